// Encode and decode of a LogRequest carrying one 1 MiB log file (the largest value the runtime
// accepts), through the nano runtime and, as the baseline, through the full protocol-buffer
// library with the same schema.
#include "clearlog.pb.h"
#include "core/nano/ClearlogMessages.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace vod {
namespace {

// Builds the same log request twice, once per runtime, and times encoding, decoding and the two
// together. Matching field values in nanoRequest() and protobufRequest() are what make each pair
// comparable, so a change to one builder must be made in the other. Requests, and the wire bytes
// for the decode-only runs, are prepared before the loops.
constexpr size_t kPayloadSize = 1048576;

std::string payload() {
  std::string bytes(kPayloadSize, '\0');
  // The cast keeps the low eight bits, giving 7, 138, then 13 (from 269). As 131 is odd, all 256
  // byte values appear before the pattern repeats.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

// Built from the inside out: the innermost message is filled, then set into its parent, which is
// set into the request.
std::shared_ptr<CLRPBLogRequest> nanoRequest() {
  auto ios = CLRPBIosClientInfo::initWithMessageInfo();
  NANOSetString(ios.get(), CLRPBIosClientInfo::application_build, "0");
  NANOSetString(ios.get(), CLRPBIosClientInfo::os_version, "6.1.0");
  auto client = CLRPBClientInfo::initWithMessageInfo();
  NANOSetInt32(client.get(), CLRPBClientInfo::client_type, 3);
  NANOSetMessage(client.get(), CLRPBClientInfo::ios_client_info, ios.get());
  auto request = CLRPBLogRequest::initWithMessageInfo();
  NANOSetMessage(request.get(), CLRPBLogRequest::client_info, client.get());
  NANOSetInt32(request.get(), CLRPBLogRequest::log_source, 137);
  NANOSetInt64(request.get(), CLRPBLogRequest::request_time_ms, 1718000000000);
  NANOSetInt64(request.get(), CLRPBLogRequest::request_uptime_ms, 123456789);
  std::string bytes = payload();
  // The field is repeated, so even a single log file has to be wrapped in an array.
  NANOSetArray(request.get(), CLRPBLogRequest::serialized_log_events,
               Array{Value(Bytes(bytes.begin(), bytes.end()))});
  return request;
}

clearlog::LogRequest protobufRequest() {
  clearlog::LogRequest request;
  // The mutable accessors create the submessage on first use and return the same one afterwards.
  // The request owns it, so nothing here is deleted.
  auto* client = request.mutable_client_info();
  client->set_client_type(3);
  client->mutable_ios_client_info()->set_application_build("0");
  client->mutable_ios_client_info()->set_os_version("6.1.0");
  request.set_log_source(137);
  request.set_request_time_ms(1718000000000);
  request.set_request_uptime_ms(123456789);
  request.add_serialized_log_events(payload());
  return request;
}

void BM_NanoEncode(benchmark::State& state) {
  auto request = nanoRequest();
  for (auto _ : state) {
    auto bytes = request->protoBuffer();
    benchmark::DoNotOptimize(bytes);
  }
  // Counts only the payload, not the few bytes of other fields and framing, so both runtimes are
  // rated on the same figure: 10 iterations make 10485760 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_NanoEncode);

void BM_ProtobufEncode(benchmark::State& state) {
  auto request = protobufRequest();
  for (auto _ : state) {
    std::string bytes = request.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_ProtobufEncode);

void BM_NanoDecode(benchmark::State& state) {
  // The bytes are kept in a local of their own, since the request that produced them is a
  // temporary gone after this statement.
  auto wire = *nanoRequest()->protoBuffer();
  for (auto _ : state) {
    auto request = CLRPBLogRequest::initWithBuffer(wire);
    if (!request) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_NanoDecode);

void BM_ProtobufDecode(benchmark::State& state) {
  std::string wire = protobufRequest().SerializeAsString();
  for (auto _ : state) {
    // Declared inside the loop so that each pass pays for creating and destroying the message, as
    // the nano decode does with its new object. A message reused across passes could keep its
    // buffers and look faster.
    clearlog::LogRequest request;
    if (!request.ParseFromString(wire)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_ProtobufDecode);

void BM_NanoEncodeDecode(benchmark::State& state) {
  auto request = nanoRequest();
  for (auto _ : state) {
    // The encoded bytes are a temporary that lasts until this full expression ends, long enough
    // for the decoder to read them.
    auto decoded = CLRPBLogRequest::initWithBuffer(*request->protoBuffer());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_NanoEncodeDecode);

void BM_ProtobufEncodeDecode(benchmark::State& state) {
  auto request = protobufRequest();
  for (auto _ : state) {
    clearlog::LogRequest decoded;
    decoded.ParseFromString(request.SerializeAsString());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadSize));
}
BENCHMARK(BM_ProtobufEncodeDecode);

} // namespace
} // namespace vod
