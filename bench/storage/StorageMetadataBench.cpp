// Metadata reads of one object from the local storage service over verified TLS, 1,000 round trips
// each: through the storage client (task, authorizer with a signed-in user's token, fetcher, JSON
// into VODStorageMetadata, completion on a queue) against raw libcurl GETs of the same URL with the
// same headers on a reused handle, waited for on the caller's thread and passed through as many
// thread hand-offs as the client's read crosses.
#include "backend/Backend.h"
#include "backend/storage/StorageService.h"
#include "bench/support/HandOffThread.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/network/Http.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageMetadata.h"
#include "storage/VODStorageTokenAuthorizer.h"
#include "storage/VODStorageUtils.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <curl/curl.h>
#include <filesystem>
#include <mutex>

namespace {

using namespace vod;

constexpr const char* kObject = "tasks/bench/1.jpg";

struct Environment {
  Environment() : root(Sandbox::makeTemporaryRoot()), backend(options(root)) {
    LogSink::startCapture(); // the core's start-up notices
    if (backend.start()) std::abort();
    Http::setExtraTrustedCAFile(backend.caFile());
    VODStorageUtils::setStorageHost(backend.clientConfig().storageHost());
    VODApp::configureWithOptions(VODOptions::initWithContentsOfFile(backend.clientConfigFile()));
    token = backend.issueDeveloperToken("bench-user");
    std::string userToken = token;
    VODApp::defaultApp()->setGetTokenImplementation(
        [userToken](bool, VODApp::TokenCallback callback) { callback(userToken, std::nullopt); });
    storage = VODStorage::storage();
    storage->setCallbackQueue(DispatchQueue::serial("bench.storage"));
    if (!std::holds_alternative<backend::StorageObject>(
            backend.storage().seedObject(storage->storageBucket(), kObject, std::string(2048, 'p'),
                                         Dictionary{{"contentType", Value("image/jpeg")}}))) {
      std::abort();
    }
    url =
        VODStorageUtils::defaultRequestForPath(VODStoragePath(storage->storageBucket(), std::string(kObject)))
            .url;
    appID = VODApp::defaultApp()->options()->duziveAppID().value_or("");
  }
  ~Environment() {
    backend.stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  static backend::BackendOptions options(const std::filesystem::path& root) {
    backend::BackendOptions o;
    o.dataDir = root / "backend";
    o.accounts = true;
    return o;
  }
  std::filesystem::path root;
  backend::Backend backend;
  std::shared_ptr<VODStorage> storage;
  std::string token;
  std::string url;
  std::string appID;
};

Environment& environment() {
  static Environment* env = new Environment();
  return *env;
}

// One metadata read through the storage client, waited for; true when it succeeded.
bool readMetadata(const VODStorageReference& ref) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  ref.metadataWithCompletion([&](std::optional<VODStorageMetadata> metadata, OptionalError error) {
    std::lock_guard lock(mutex);
    ok = !error && metadata && metadata->size() == 2048;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
  return ok;
}

void BM_StorageMetadataRoundTrip(benchmark::State& state) {
  Environment& env = environment();
  VODStorageReference ref = env.storage->referenceWithPath(kObject);
  // The first read opens the connection and loads the trust store; the baseline pays that once too.
  if (!readMetadata(ref)) state.SkipWithError("warm-up read failed");
  for (auto _ : state) {
    if (!readMetadata(ref)) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_StorageMetadataRoundTrip)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The same GET with the same headers, one blocking libcurl call on a reused handle.
class RawMetadataGet {
 public:
  explicit RawMetadataGet(const Environment& env)
      : ca_(env.backend.caFile().string()), easy_(curl_easy_init()) {
    // Each line appended piece by piece: GCC 12 warns falsely of bounds on a chained operator+ here.
    std::string version = kVODStorageVersionHeader;
    version.append(": ios/2.0.2");
    std::string appID = kVODStorageAppIDHeader;
    appID.append(": ").append(env.appID);
    headers_ = curl_slist_append(headers_, version.c_str());
    headers_ = curl_slist_append(headers_, appID.c_str());
    headers_ = curl_slist_append(headers_, ("Authorization: Rivudiza " + env.token).c_str());
    headers_ =
        curl_slist_append(headers_, ("User-Agent: " + FetcherService::standardUserAgentString()).c_str());
    curl_easy_setopt(easy_, CURLOPT_URL, env.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~RawMetadataGet() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  RawMetadataGet(const RawMetadataGet&) = delete;
  RawMetadataGet& operator=(const RawMetadataGet&) = delete;

  // True when the GET answered 200.
  bool get() {
    body_.clear();
    long status = 0;
    return curl_easy_perform(easy_) == CURLE_OK &&
           curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  std::string ca_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// Baseline: the raw GET, waited for on the caller's thread.
void BM_RawCurlMetadataGet(benchmark::State& state) {
  RawMetadataGet raw(environment());
  if (!raw.get()) state.SkipWithError("warm-up get failed");
  for (auto _ : state) {
    if (!raw.get()) state.SkipWithError("get failed");
  }
}
BENCHMARK(BM_RawCurlMetadataGet)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the raw GET through four condition-variable hand-offs, as many hops as a metadata read
// crosses (the caller to the callback queue, where the authorizer lets the request go; to the HTTP
// thread; its reply back to the callback queue; and the completion waking the caller).
void BM_RawCurlMetadataGetThroughFourHandOffs(benchmark::State& state) {
  RawMetadataGet raw(environment());
  bench::HandOffThread callbacks;
  bench::HandOffThread transfer;
  bench::DoneSignal done;
  bool ok = false; // written by the callback thread before it signals
  auto once = [&] {
    done.reset();
    callbacks.post([&] {
      transfer.post([&] {
        bool answered = raw.get();
        callbacks.post([&, answered] {
          ok = answered;
          done.signal();
        });
      });
    });
    done.wait();
    return ok;
  };
  if (!once()) state.SkipWithError("warm-up get failed");
  for (auto _ : state) {
    if (!once()) state.SkipWithError("get failed");
  }
}
BENCHMARK(BM_RawCurlMetadataGetThroughFourHandOffs)
    ->Iterations(1000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
