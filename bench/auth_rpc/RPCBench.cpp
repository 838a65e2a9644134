// The authentication RPC layer's own cost and its cost on the wire.
//  - A verifyPassword pair encoded and decoded by the pipeline (body built and checked, written as
//    JSON, the reply parsed and read into the response) against a bare simdjson round trip of the
//    same two dictionaries (the body serialized, the reply parsed and its fields read).
//  - One verifyPassword RPC to the local backend over verified TLS, waited for, against a blocking
//    libcurl POST of the same body to the same URL on a reused handle; and against the same POST
//    passed through the three hops of the client's design (the caller hands the request to the
//    HTTP thread, which hands the reply to the authentication work queue, whose callback wakes the
//    caller), each a plain condition-variable hand-off. The RPC's distance from the second
//    baseline is the client's own work; the distance between the two baselines is what the hops
//    cost on this machine at this moment (mostly the scheduler waking sleeping threads).
#include "auth/rpc/VODAuthBackend.h"
#include "backend/Backend.h"
#include "bench/support/HandOffThread.h"
#include "bench/support/RawCurlPost.h"
#include "platform/network/Http.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <simdjson.h>

namespace {

using namespace vod;

const char* kReply =
    R"({"kind":"relyingparty#VerifyPasswordResponse","localId":"Qm9vdGhzdHJhcFVzZXIx",)"
    R"("email":"someone@example.localhost","displayName":"Ana","idToken":"eyJhbGciOiJSUzI1NiJ9.)"
    R"(eyJzdWIiOiJRbTl2ZEdoemRISmhjRlZ6WlhJeCJ9.c2lnbmF0dXJl","registered":true,)"
    R"("refreshToken":"AEu4IL0rXkXq2b7o6sBmJx1s","expiresIn":"3600"})";

std::shared_ptr<VODAuthRequestConfiguration> configuration() {
  static auto config = std::make_shared<VODAuthRequestConfiguration>("bench-key");
  return config;
}

// Answers every post at once with the canned reply.
class CannedIssuer : public VODAuthBackendRPCIssuer {
 public:
  void asyncPostToURLWithRequestConfiguration(const std::shared_ptr<VODAuthRequestConfiguration>&,
                                              const std::string&, std::optional<Bytes> body,
                                              const std::string&, Completion completion) override {
    benchmark::DoNotOptimize(body);
    completion(reply_, std::nullopt);
  }

 private:
  Bytes reply_ = Bytes(kReply, kReply + std::strlen(kReply));
};

void BM_VerifyPasswordPairEncodeDecode(benchmark::State& state) {
  VODIdentityServiceRequest::setHost("accounts.localhost");
  VODAuthBackendRPCImplementation backend;
  backend.setRPCIssuer(std::make_shared<CannedIssuer>());
  auto request = std::make_shared<VODVerifyPasswordRequest>("someone@example.localhost", "not-a-real-one",
                                                            configuration());
  for (auto _ : state) {
    bool ok = false;
    backend.verifyPassword(request, [&ok](std::shared_ptr<const VODVerifyPasswordResponse> response,
                                          OptionalError) { ok = response && response->IDToken.has_value(); });
    if (!ok) state.SkipWithError("pair failed");
  }
}
BENCHMARK(BM_VerifyPasswordPairEncodeDecode)->Unit(benchmark::kMicrosecond);

// Baseline: the same two dictionaries through simdjson alone.
void BM_Baseline_SimdjsonRoundTrip(benchmark::State& state) {
  std::string bodyText =
      R"({"email":"someone@example.localhost","password":"not-a-real-one","returnSecureToken":true})";
  simdjson::dom::parser bodyParser;
  simdjson::padded_string paddedBody(bodyText);
  simdjson::dom::element body = bodyParser.parse(paddedBody).value();
  simdjson::dom::parser parser;
  simdjson::padded_string reply(std::string_view{kReply});
  for (auto _ : state) {
    std::string written = simdjson::to_string(body);
    benchmark::DoNotOptimize(written);
    simdjson::dom::element root;
    if (parser.parse(reply).get(root)) state.SkipWithError("parse failed");
    size_t total = 0;
    for (const char* key :
         {"localId", "email", "displayName", "idToken", "refreshToken", "expiresIn", "photoUrl"}) {
      std::string_view field;
      if (!root[key].get(field)) total += field.size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_Baseline_SimdjsonRoundTrip)->Unit(benchmark::kMicrosecond);

struct Environment {
  Environment() : root(Sandbox::makeTemporaryRoot()), backend(options(root)) {
    if (OptionalError error = backend.start()) std::abort();
    backend.addRoute("POST", "/bench/identityservice/v3/relyingparty/verifyPassword",
                     [](const backend::HttpRequest&) { return backend::HttpResponse::json(200, kReply); });
    Http::setExtraTrustedCAFile(backend.caFile());
    host = "localhost:" + std::to_string(backend.httpsPort()) + "/bench";
    url = "https://" + host + "/identityservice/v3/relyingparty/verifyPassword?key=bench-key";
  }
  static backend::BackendOptions options(const std::filesystem::path& root) {
    backend::BackendOptions o;
    o.dataDir = root / "backend";
    return o;
  }
  std::filesystem::path root;
  backend::Backend backend;
  std::string host;
  std::string url;
};

Environment& environment() {
  static Environment* env = new Environment();
  return *env;
}

bool rpcOnce(VODAuthBackendRPCImplementation& backend,
             const std::shared_ptr<VODVerifyPasswordRequest>& request) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  backend.verifyPassword(request,
                         [&](std::shared_ptr<const VODVerifyPasswordResponse> response, OptionalError error) {
                           std::lock_guard lock(mutex);
                           ok = !error && response && response->IDToken;
                           done = true;
                           cv.notify_all();
                         });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  return ok;
}

void BM_VerifyPasswordRPC(benchmark::State& state) {
  Environment& env = environment();
  VODIdentityServiceRequest::setHost(env.host);
  VODAuthBackendRPCImplementation backend;
  auto request = std::make_shared<VODVerifyPasswordRequest>("someone@example.localhost", "not-a-real-one",
                                                            configuration());
  // The first RPC opens the connection; the baseline's handle pays that once too.
  if (!rpcOnce(backend, request)) state.SkipWithError("warm-up RPC failed");
  for (auto _ : state) {
    if (!rpcOnce(backend, request)) state.SkipWithError("RPC failed");
  }
}
BENCHMARK(BM_VerifyPasswordRPC)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same POST with one blocking libcurl call on a reused handle.
void BM_Baseline_RawCurlPost(benchmark::State& state) {
  Environment& env = environment();
  std::string body =
      R"({"email":"someone@example.localhost","password":"not-a-real-one","returnSecureToken":true})";
  bench::RawCurlPost curl(env.url, env.backend.caFile().string(), {"Content-Type: application/json"});
  if (curl.post(body) != 200) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (curl.post(body) != 200) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_Baseline_RawCurlPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same blocking POST on a reused handle, run on a transfer thread the caller hands it
// to; the status goes to a callback thread, which wakes the caller: three sleeping hand-offs, as
// many as an RPC crosses.
void BM_Baseline_RawCurlPostThroughThreeHandOffs(benchmark::State& state) {
  Environment& env = environment();
  std::string body =
      R"({"email":"someone@example.localhost","password":"not-a-real-one","returnSecureToken":true})";
  bench::RawCurlPost curl(env.url, env.backend.caFile().string(), {"Content-Type: application/json"});
  bench::HandOffThread transfer;
  bench::HandOffThread callbacks;
  bench::DoneSignal done;
  long status = 0; // written by the callback thread before it signals
  auto postOnce = [&] {
    done.reset();
    transfer.post([&] {
      long answer = curl.post(body);
      callbacks.post([&, answer] {
        status = answer;
        done.signal();
      });
    });
    done.wait();
    return status;
  };
  if (postOnce() != 200) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (postOnce() != 200) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_Baseline_RawCurlPostThroughThreeHandOffs)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
