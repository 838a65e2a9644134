/*
 * Builds Clearlog request bodies with the message classes, decodes them with
 * decodeClearlogLogRequest and compares the resulting Value tree with what went in. The helpers
 * nest as an upload does: diagnosticsEvent makes one event's bytes, record puts a length in front
 * of them, and requestBody stores the joined records as one file of a request. The tests cover a
 * readable body, a payload left as bytes, broken bodies and the bound on values. Two of them also
 * install the decoder in a LogCollector and read the outcome from its HTTP status.
 */
#include "backend/measurement/ClearlogDecoder.h"

#include "backend/http/Http.h"
#include "backend/measurement/LogCollector.h"
#include "core/nano/ClearlogMessages.h"
#include "core/nano/DiagnosticsMessages.h"

#include <gtest/gtest.h>

namespace vod::backend::testing {
namespace {

// A failed encoding is recorded with EXPECT, which does not stop the test, so the empty string
// stands in and the empty optional is not dereferenced.
std::string bytesOf(const NANOMessageBase& message) {
  auto encoded = message.protoBuffer();
  EXPECT_TRUE(encoded.has_value());
  return encoded ? std::string(encoded->begin(), encoded->end()) : std::string();
}

// Writes the length as a base-128 varint, lowest seven bits first, then the bytes: a size of 300
// becomes 0xAC 0x02. Empty input gives a single zero byte, which the test of too many values
// relies on.
std::string record(const std::string& bytes) {
  std::string out;
  uint64_t length = bytes.size();
  while (length >= 0x80) {
    // The cast keeps the low eight bits: seven of the length plus the bit that says more follow.
    // For 300, 0x1AC becomes 0xAC.
    out.push_back(static_cast<char>(length | 0x80));
    length >>= 7;
  }
  out.push_back(static_cast<char>(length));
  return out + bytes;
}

// A diagnostics upload as the client builds it, with `files` as its stored file contents.
std::string requestBody(int32_t source, const std::string& file) {
  auto request = CLRPBLogRequest::initWithMessageInfo();
  auto client = CLRPBClientInfo::initWithMessageInfo();
  auto ios = CLRPBIosClientInfo::initWithMessageInfo();
  NANOSetString(ios.get(), CLRPBIosClientInfo::application_build, "0");
  NANOSetString(ios.get(), CLRPBIosClientInfo::install_identifier, "ABC");
  NANOSetInt32(client.get(), CLRPBClientInfo::client_type, 3);
  NANOSetMessage(client.get(), CLRPBClientInfo::ios_client_info, ios.get());
  NANOSetMessage(request.get(), CLRPBLogRequest::client_info, client.get());
  NANOSetInt32(request.get(), CLRPBLogRequest::log_source, source);
  NANOSetInt64(request.get(), CLRPBLogRequest::request_time_ms, 1'700'000'000'000);
  // The whole file is one element of the repeated field, so however many records it holds, they
  // decode as the events of files[0].
  NANOSetArray(request.get(), CLRPBLogRequest::serialized_log_events,
               Array{Value(Bytes(file.begin(), file.end()))});
  return bytesOf(*request);
}

// Serializes twice: the report becomes bytes first, and those bytes become the event's payload, so
// the decoder has to parse a message inside a message.
std::string diagnosticsEvent(const std::string& appID, int64_t time) {
  auto report = VODPBICoreConfiguration::initWithMessageInfo();
  NANOSetInt32(report.get(), VODPBICoreConfiguration::configuration_type, 1);
  NANOSetString(report.get(), VODPBICoreConfiguration::app_id, appID);
  NANOSetArray(report.get(), VODPBICoreConfiguration::sdk_service_installed, Array{Value(15), Value(17)});
  // A negative number checks that the sign survives the trip through the encoding.
  NANOSetInt32(report.get(), VODPBICoreConfiguration::linked_framework_count, -1);
  std::string payload = bytesOf(*report);
  auto event = CLRPBLogEvent::initWithMessageInfo();
  NANOSetInt64(event.get(), CLRPBLogEvent::event_time_ms, time);
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return bytesOf(*event);
}

const Value& at(const Value& value, std::string_view key) {
  return value[key];
}

// The report is read from the second event, so the decoder must have stepped over exactly the
// first record's length to get there.
TEST(ClearlogDecoderTest, ReadsTheRequestItsEventsAndTheirDiagnostics) {
  std::string file = record(diagnosticsEvent("1:1:ios:aa", 10)) + record(diagnosticsEvent("1:2:ios:bb", 20));
  std::optional<Value> decoded = decodeClearlogLogRequest(requestBody(137, file));
  ASSERT_TRUE(decoded.has_value());
  const Value& request = *decoded;
  EXPECT_EQ(at(request, "log_source"), Value(137));
  // This time does not fit in 32 bits, so the expected Value is built from an int64_t.
  EXPECT_EQ(at(request, "request_time_ms"), Value(int64_t{1'700'000'000'000}));
  EXPECT_EQ(at(at(request, "client_info"), "client_type"), Value(3));
  EXPECT_EQ(at(at(at(request, "client_info"), "ios_client_info"), "install_identifier"), Value("ABC"));
  EXPECT_EQ(request.find("log_event"), nullptr) << "empty repeated fields are absent";

  const Array& files = at(request, "serialized_log_events").asArray();
  ASSERT_EQ(files.size(), 1u);
  const Array& events = files[0].asArray();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(at(events[0], "event_time_ms"), Value(10));
  // The raw payload stays in the event next to the "diagnostics" read from it.
  EXPECT_TRUE(at(events[0], "event_payload").isData());
  const Value& report = at(events[1], "diagnostics");
  EXPECT_EQ(at(report, "configuration_type"), Value(1));
  EXPECT_EQ(at(report, "app_id"), Value("1:2:ios:bb"));
  EXPECT_EQ(at(report, "sdk_service_installed"), Value(Array{Value(15), Value(17)}));
  EXPECT_EQ(at(report, "linked_framework_count"), Value(-1));
}

// With source 5 the payload is handed on as bytes. These two bytes could not be parsed as a
// message, so the decoding succeeds only if nobody tries.
TEST(ClearlogDecoderTest, OtherSourcesKeepTheirPayloadUnread) {
  auto event = CLRPBLogEvent::initWithMessageInfo();
  std::vector<uint8_t> payload = {0xff, 0xff}; // not a report
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload, std::span<const uint8_t>(payload));
  std::optional<Value> decoded = decodeClearlogLogRequest(requestBody(5, record(bytesOf(*event))));
  ASSERT_TRUE(decoded.has_value());
  const Value& only = (*decoded)["serialized_log_events"].asArray()[0].asArray()[0];
  EXPECT_EQ(only.find("diagnostics"), nullptr);
  EXPECT_EQ(only["event_payload"], Value(Bytes(payload)));
}

TEST(ClearlogDecoderTest, MalformedBodiesAreRefused) {
  std::string good = record(diagnosticsEvent("1:1:ios:aa", 10));
  // Each body breaks at a different depth. 0x0b is field 1 with wire type 3; dropping the last
  // byte leaves a record one byte shorter than its prefix says; 0x80 announces another length byte
  // that never comes.
  const std::string cases[] = {
      std::string("\x0b", 1),                               // a tag with a wire type that cannot be
      requestBody(137, good.substr(0, good.size() - 1)),    // a record cut short
      requestBody(137, std::string("\x80", 1)),             // a length prefix cut short
      requestBody(137, record(std::string("\xff\xff", 2))), // a record that is no event
  };
  for (const auto& body : cases) EXPECT_FALSE(decodeClearlogLogRequest(body).has_value());

  // A diagnostics payload that is no report.
  auto event = CLRPBLogEvent::initWithMessageInfo();
  // 0x0a opens a length-delimited field 1 and 0x05 promises five bytes, but none follow. The
  // request and the event around it are well formed, so the fault in the report alone must refuse
  // the whole body.
  std::vector<uint8_t> payload = {0x0a, 0x05};
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload, std::span<const uint8_t>(payload));
  EXPECT_FALSE(decodeClearlogLogRequest(requestBody(137, record(bytesOf(*event)))).has_value());
}

TEST(ClearlogDecoderTest, TheCollectorKeepsWhatItDecodedAndRefusesTheRest) {
  LogCollector collector;
  // Comes before the first request, because a body is decoded while handle runs: the status
  // already tells the outcome.
  installClearlogDecoder(collector);
  HttpRequest good;
  good.method = "POST";
  good.body = requestBody(137, record(diagnosticsEvent("1:1:ios:aa", 10)));
  EXPECT_EQ(collector.handle(good).status, 200);
  // A copy, so that the body is the only difference between the two requests.
  HttpRequest bad = good;
  bad.body = "\x0b";
  EXPECT_EQ(collector.handle(bad).status, 400);
  auto logs = collector.received();
  // The refused request is kept as well, after the good one, and marked by decodeFailed.
  ASSERT_EQ(logs.size(), 2u);
  ASSERT_TRUE(logs[0].decoded.has_value());
  EXPECT_EQ((*logs[0].decoded)["log_source"], Value(137));
  EXPECT_TRUE(logs[1].decodeFailed);
}

// A few kilobytes can stand for millions of values (empty records, empty files, a packed array):
// the decoder stops at its bound of values and refuses the body instead of building them all.
TEST(ClearlogDecoderTest, ABodyOfTooManyValuesIsRefusedWhateverItsSize) {
  constexpr size_t kMany = kMaxClearlogValues + 1000;
  auto manyFiles = CLRPBLogRequest::initWithMessageInfo();
  NANOSetInt32(manyFiles.get(), CLRPBLogRequest::log_source, 137);
  NANOSetArray(manyFiles.get(), CLRPBLogRequest::serialized_log_events, Array(kMany, Value(Bytes())));
  auto report = VODPBICoreConfiguration::initWithMessageInfo();
  // 15 fits in one varint byte, so the encoded array stays small beside the number of values it
  // stands for.
  NANOSetArray(report.get(), VODPBICoreConfiguration::sdk_service_installed, Array(kMany, Value(15)));
  std::string payload = bytesOf(*report);
  auto event = CLRPBLogEvent::initWithMessageInfo();
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  // The counterpart to the refused bodies: a thousand full events stay within the bound and must
  // still decode.
  std::string fewEvents;
  for (int i = 0; i < 1000; ++i) fewEvents += record(diagnosticsEvent("1:1:ios:aa", i));
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
  };
  // In the first body every zero byte is a complete record of length 0, so kMany bytes make kMany
  // events.
  const Case cases[] = {
      {"empty records in one file", requestBody(137, std::string(kMany, '\0')), false},
      {"empty stored files", bytesOf(*manyFiles), false},
      {"a diagnostics report with a huge array", requestBody(137, record(bytesOf(*event))), false},
      {"a thousand diagnostics events", requestBody(137, fewEvents), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeClearlogLogRequest(c.body).has_value(), c.decodes);
    // A new collector for each body, so the status depends on this body alone.
    LogCollector collector;
    installClearlogDecoder(collector);
    HttpRequest post;
    post.method = "POST";
    post.body = c.body;
    EXPECT_EQ(collector.handle(post).status, c.decodes ? 200 : 400);
  }
}

} // namespace
} // namespace vod::backend::testing
