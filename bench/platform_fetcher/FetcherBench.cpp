// A small JSON POST to the local backend over verified TLS: through the fetcher service (request
// copy, HTTP thread, completion hop to a queue) against a blocking libcurl POST of the same bytes
// on a reused handle.
#include "backend/Backend.h"
#include "platform/DispatchQueue.h"
#include "platform/FetcherService.h"
#include "platform/Http.h"
#include "platform/Sandbox.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <curl/curl.h>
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
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string ca = env.backend.caFile().string();
  curl_easy_setopt(easy, CURLOPT_URL, env.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, env.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(env.body.size()));
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) state.SkipWithError("bad status");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_RawCurlPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
