// A small JSON POST to the local backend over verified TLS: through the fetcher service (request
// copy, HTTP thread, completion hop to a queue) against a blocking libcurl POST of the same bytes
// on a reused handle.
#include "backend/Backend.h"
#include "bench/support/RawCurlPost.h"
#include "platform/network/FetcherService.h"
#include "platform/network/Http.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

using namespace vod;

struct Environment {
  Environment() : root(Sandbox::makeTemporaryRoot()), backend(options(root)) {
    if (OptionalError error = backend.start()) std::abort();
    backend.addRoute("POST", "/bench/sink", [](const backend::HttpRequest&) {
      return backend::HttpResponse::json(200, "{\"ok\":true}");
    });
    Http::setExtraTrustedCAFile(backend.caFile());
    url = "https://localhost:" + std::to_string(backend.httpsPort()) + "/bench/sink?key=bench";
    std::string text = "{\"email\":\"someone@example.localhost\",\"password\":\"not-a-real-one\","
                       "\"returnSecureToken\":true}";
    body.assign(text.begin(), text.end());
  }
  static backend::BackendOptions options(const std::filesystem::path& root) {
    backend::BackendOptions o;
    o.dataDir = root / "backend";
    return o;
  }
  std::filesystem::path root;
  backend::Backend backend;
  std::string url;
  Bytes body;
};

Environment& environment() {
  static Environment* env = new Environment();
  return *env;
}

// One POST through `service`, waited for; true when it succeeded.
bool postOnce(FetcherService& service, const Environment& env) {
  std::mutex mutex;
  std::condition_variable cv;
  HttpRequest request;
  request.url = env.url;
  request.headers.set("Content-Type", "application/json");
  auto fetcher = service.fetcherWithRequest(std::move(request));
  fetcher->setBodyData(env.body);
  bool done = false;
  bool ok = false;
  fetcher->beginFetchWithCompletionHandler([&](std::optional<Bytes> body, OptionalError error) {
    std::lock_guard lock(mutex);
    ok = !error && body;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  return ok;
}

void BM_FetcherServicePost(benchmark::State& state) {
  Environment& env = environment();
  auto service = FetcherService::create();
  service->setCallbackQueue(DispatchQueue::serial("bench.fetcher"));
  // The first request opens the connection and loads the trust store; the baseline's handle pays
  // that once too, before it is reused.
  if (!postOnce(*service, env)) state.SkipWithError("warm-up post failed");
  for (auto _ : state) {
    if (!postOnce(*service, env)) state.SkipWithError("post failed");
  }
}
BENCHMARK(BM_FetcherServicePost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same POST with one blocking libcurl call on a reused handle.
void BM_RawCurlPost(benchmark::State& state) {
  Environment& env = environment();
  bench::RawCurlPost curl(env.url, env.backend.caFile().string(), {"Content-Type: application/json"});
  if (curl.post(env.body.data(), env.body.size()) != 200) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (curl.post(env.body.data(), env.body.size()) != 200) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_RawCurlPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
