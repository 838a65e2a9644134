// Photo transfers against the local storage service over verified TLS, each beside raw libcurl
// doing the same job in the same run:
//  - uploads of 100 KiB, 1 MiB and 16 MiB through the resumable protocol (upload fetcher with the
//    storage authorizer) in chunks of 64 KiB, 256 KiB, 1 MiB and the whole object, against raw
//    libcurl storing the same bytes through the same protocol in one PUT (the floor the chunk size
//    is judged by), and against one raw POST of them to a sink (the wire alone);
//  - downloads of the same sizes through dataWithMaxSize and writeToFile, against a raw GET into
//    memory and into a file.
#include "backend/Backend.h"
#include "backend/storage/StorageService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/network/Http.h"
#include "platform/network/UploadFetcher.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageDownloadTask.h"
#include "storage/VODStorageUtils.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <mutex>

namespace {

using namespace vod;

struct Environment {
  // Members are built in the order they are declared, so root exists before options(root) reads
  // it. The body's order matters too: the server has to be running before its port is asked for,
  // and the app must be configured before its default instance and the storage are used.
  Environment() : root(Sandbox::makeTemporaryRoot()), backend(options(root)) {
    LogSink::startCapture(); // the core's start-up notices
    // A true result from start() means failure. Nothing can be measured without the server, so the
    // run ends here.
    if (backend.start()) std::abort();
    // The sink ignores the request and answers with a fixed body, so the raw POST does no storage
    // work on the server.
    backend.addRoute("POST", "/bench/sink", [](const backend::HttpRequest&) {
      return backend::HttpResponse::json(200, "{\"ok\":true}");
    });
    Http::setExtraTrustedCAFile(backend.caFile());
    VODStorageUtils::setStorageHost(backend.clientConfig().storageHost());
    VODApp::configureWithOptions(VODOptions::initWithContentsOfFile(backend.clientConfigFile()));
    token = backend.issueDeveloperToken("bench-user");
    // The token provider captures its own copy, so it does not depend on this object. The member
    // stays for the raw handles, which put it into their headers themselves.
    std::string userToken = token;
    VODApp::defaultApp()->setGetTokenImplementation(
        [userToken](bool, VODApp::TokenCallback callback) { callback(userToken, std::nullopt); });
    storage = VODStorage::storage();
    storage->setCallbackQueue(DispatchQueue::serial("bench.storage.transfers"));
    // The sizes are 102,400, 1,048,576 and 16,777,216 bytes, and each object is named by its size
    // in decimal. The download benchmarks rebuild that name from their argument, so a new download
    // size must be added here as well.
    for (int64_t size : {int64_t{100} << 10, int64_t{1} << 20, int64_t{16} << 20}) {
      std::string name = "bench/" + std::to_string(size);
      if (!std::holds_alternative<backend::StorageObject>(backend.storage().seedObject(
              storage->storageBucket(), name, std::string(static_cast<size_t>(size), 'b')))) {
        std::abort();
      }
    }
    sink = "https://localhost:" + std::to_string(backend.httpsPort()) + "/bench/sink";
  }
  // Static because it runs in the constructor's initializer list, before the backend exists.
  static backend::BackendOptions options(const std::filesystem::path& root) {
    backend::BackendOptions o;
    o.dataDir = root / "backend";
    o.accounts = true;
    return o;
  }
  // Works only for a size seeded by the constructor. The added query asks for the object's content
  // in place of its metadata.
  std::string mediaURL(int64_t size) const {
    return VODStorageUtils::defaultRequestForPath(
               VODStoragePath(storage->storageBucket(), "bench/" + std::to_string(size)))
               .url +
           "?alt=media";
  }
  std::filesystem::path root;
  backend::Backend backend;
  std::shared_ptr<VODStorage> storage;
  std::string token;
  std::string sink;
};

// The environment is created on first use and never deleted, so no member destructors run at exit.
// Each benchmark calls this before its loop, which keeps the start-up out of the timing.
Environment& environment() {
  static Environment* env = new Environment();
  return *env;
}

// Waits for one completion.
class Waiter {
 public:
  // Notifying while the mutex is held means wait() cannot return, and its caller cannot destroy
  // this object, before notify_all has finished.
  void done(bool ok) {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    done_ = true;
    cv_.notify_all();
  }
  // The predicate covers a completion that arrives before the wait begins, as well as spurious
  // wake-ups. Nothing resets done_, so each operation needs a new Waiter.
  bool wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return ok_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

// Runs one resumable upload from start to finish and blocks until its completion, returning true
// when there was no error. Each call uses the same object name.
bool uploadOnce(Environment& env, const Bytes& data, int64_t chunkSize) {
  VODStoragePath path(env.storage->storageBucket(), std::string("bench/upload"));
  HttpRequest request = VODStorageUtils::defaultRequestForPath(path);
  request.method = "POST";
  // %2F is the slash of the object name escaped for the query. The decoded name has to agree with
  // the path above and with the JSON body.
  request.url += "?uploadType=resumable&name=bench%2Fupload";
  request.headers.set("Content-Type", "application/json; charset=UTF-8");
  auto fetcher = UploadFetcher::uploadFetcherWithRequest(request, "image/jpeg", chunkSize,
                                                         env.storage->fetcherServiceForApp());
  std::string body = "{\"name\":\"bench/upload\",\"contentType\":\"image/jpeg\"}";
  // The body is the JSON that opens the session; the object's own bytes are passed separately as
  // upload data.
  fetcher->setBodyData(Bytes(body.begin(), body.end()));
  fetcher->setUploadData(data);
  Waiter waiter;
  // The handler holds the local waiter by reference, which works because this function does not
  // return before the handler has called done().
  fetcher->beginFetchWithCompletionHandler(
      [&](std::optional<Bytes>, OptionalError error) { waiter.done(!error); });
  return waiter.wait();
}

void BM_StorageUpload(benchmark::State& state) {
  Environment& env = environment();
  Bytes data(static_cast<size_t>(state.range(0)), 'u');
  // A second argument of 0 stands for the whole object: with 1 MiB and 0, the chunk is 1,048,576
  // bytes.
  int64_t chunk = state.range(1) == 0 ? state.range(0) : state.range(1);
  for (auto _ : state) {
    if (!uploadOnce(env, data, chunk)) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The first list is the object sizes and the second the chunk sizes, giving 12 combinations. Real
// time is used because the calling thread mostly waits, so its CPU time would miss most of the
// work.
BENCHMARK(BM_StorageUpload)
    ->ArgsProduct({{100 << 10, 1 << 20, 16 << 20}, {64 << 10, 256 << 10, 1 << 20, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Without a write callback libcurl prints the body to standard output. The full byte count must be
// returned, since any other number makes the transfer fail.
size_t discardBody(char*, size_t size, size_t count, void*) {
  return size * count;
}

// libcurl may deliver one body over several calls, so this appends, and the caller has to clear
// the string before the next transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// fwrite returns the number of items written, and multiplying by size turns that into bytes. A
// short write therefore returns too little and libcurl fails the transfer.
size_t writeFile(char* data, size_t size, size_t count, void* out) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(out)) * size;
}

// A handle with the environment's CA and the user's headers.
struct RawHandle {
  // libcurl copies the CA path but not the header list, so the list has to live as long as
  // transfers use it. Reusing one handle lets later requests keep the open connection.
  explicit RawHandle(Environment& env) : easy(curl_easy_init()), ca(env.backend.caFile().string()) {
    headers = curl_slist_append(headers, ("Authorization: Rivudiza " + env.token).c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  }
  ~RawHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
  // The status is read only after a successful transfer, and any answer other than 200 counts as
  // failure.
  bool perform() {
    long status = 0;
    return curl_easy_perform(easy) == CURLE_OK &&
           curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }
  CURL* easy;
  curl_slist* headers = nullptr;
  std::string ca;
};

// Baseline: the same bytes in one raw POST on a reused handle.
void BM_RawCurlUpload(benchmark::State& state) {
  Environment& env = environment();
  std::string data(static_cast<size_t>(state.range(0)), 'u');
  RawHandle raw(env);
  curl_easy_setopt(raw.easy, CURLOPT_URL, env.sink.c_str());
  // libcurl keeps only the pointer, so data must outlive the transfers. The explicit size on the
  // next line keeps it from measuring the bytes as a C string.
  curl_easy_setopt(raw.easy, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(raw.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(raw.easy, CURLOPT_WRITEFUNCTION, discardBody);
  for (auto _ : state) {
    if (!raw.perform()) state.SkipWithError("post failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawCurlUpload)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// libcurl calls this for each header line, with the line ending included and no terminating zero,
// hence the string_view. Given "X-Upload-Session-URL: abc" and its line ending, it stores "abc".
size_t keepSessionHeader(char* data, size_t size, size_t count, void* out) {
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "x-upload-session-url:";
  if (line.size() > kName.size() && equalsIgnoringAsciiCase(line.substr(0, kName.size()), kName)) {
    line.remove_prefix(kName.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    *static_cast<std::string*>(out) = std::string(line);
  }
  // Lines that do not match must also report their full length, or libcurl would abort the
  // transfer.
  return size * count;
}

// Baseline: raw libcurl storing the same bytes through the resumable protocol with no chunking:
// the session's POST, then one PUT of every byte that finalizes the object.
void BM_RawCurlUploadPut(benchmark::State& state) {
  Environment& env = environment();
  std::string data(static_cast<size_t>(state.range(0)), 'u');
  std::string start = VODStorageUtils::defaultRequestForPath(
                          VODStoragePath(env.storage->storageBucket(), std::string("bench/upload")))
                          .url +
                      "?uploadType=resumable&name=bench%2Fupload";
  std::string metadata = "{\"name\":\"bench/upload\",\"contentType\":\"image/jpeg\"}";
  // Two handles keep the options of the POST and the PUT apart, so neither has to be set up again
  // between requests.
  RawHandle open(env);
  curl_slist* openHeaders = curl_slist_append(nullptr, ("Authorization: Rivudiza " + env.token).c_str());
  openHeaders = curl_slist_append(openHeaders, "Content-Type: application/json; charset=UTF-8");
  std::string session;
  // This replaces the list installed by RawHandle, which is why the Authorization header is
  // repeated in the new one. RawHandle still frees its own list; this function frees the
  // replacement.
  curl_easy_setopt(open.easy, CURLOPT_HTTPHEADER, openHeaders);
  curl_easy_setopt(open.easy, CURLOPT_URL, start.c_str());
  curl_easy_setopt(open.easy, CURLOPT_POSTFIELDS, metadata.c_str());
  curl_easy_setopt(open.easy, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(open.easy, CURLOPT_HEADERFUNCTION, keepSessionHeader);
  curl_easy_setopt(open.easy, CURLOPT_HEADERDATA, &session);
  RawHandle put(env);
  curl_slist* putHeaders = curl_slist_append(nullptr, ("Authorization: Rivudiza " + env.token).c_str());
  // One request both sends the bytes and finishes the object, so the offset is 0.
  putHeaders = curl_slist_append(putHeaders, "X-Upload-Command: upload, finalize");
  putHeaders = curl_slist_append(putHeaders, "X-Upload-Offset: 0");
  putHeaders = curl_slist_append(putHeaders, "Content-Type: image/jpeg");
  // A name with nothing after the colon removes the header. Otherwise libcurl may add "Expect:
  // 100-continue" to a large body and wait for the server's go-ahead before sending it.
  putHeaders = curl_slist_append(putHeaders, "Expect:");
  curl_easy_setopt(put.easy, CURLOPT_HTTPHEADER, putHeaders);
  // POSTFIELDS alone would send a POST; this changes the method name while the body is still sent
  // the same way.
  curl_easy_setopt(put.easy, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(put.easy, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(put.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(put.easy, CURLOPT_WRITEFUNCTION, discardBody);
  for (auto _ : state) {
    // Clearing first means a reply without the session header is noticed, and the previous pass's
    // URL is not used again.
    session.clear();
    if (!open.perform() || session.empty()) {
      state.SkipWithError("session refused");
      // There is no URL to send the bytes to, so the loop ends before the PUT.
      break;
    }
    curl_easy_setopt(put.easy, CURLOPT_URL, session.c_str());
    if (!put.perform()) state.SkipWithError("put failed");
  }
  // The handles still point at these lists, so no transfer may follow.
  curl_slist_free_all(openHeaders);
  curl_slist_free_all(putHeaders);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawCurlUploadPut)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StorageDownloadToMemory(benchmark::State& state) {
  Environment& env = environment();
  VODStorageReference ref = env.storage->referenceWithPath("bench/" + std::to_string(state.range(0)));
  for (auto _ : state) {
    Waiter waiter;
    int64_t expected = state.range(0);
    // The expected size serves both as the download limit and as the check on the result, so a
    // body of another length counts as failure.
    ref.dataWithMaxSize(expected, [&](std::optional<Bytes> data, OptionalError error) {
      waiter.done(!error && data && static_cast<int64_t>(data->size()) == expected);
    });
    if (!waiter.wait()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StorageDownloadToMemory)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RawCurlDownloadToMemory(benchmark::State& state) {
  Environment& env = environment();
  RawHandle raw(env);
  std::string url = env.mediaURL(state.range(0));
  std::string body;
  curl_easy_setopt(raw.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw.easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(raw.easy, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Clearing normally keeps the string's capacity, so passes after the first seldom need to grow
    // it.
    body.clear();
    if (!raw.perform() || static_cast<int64_t>(body.size()) != state.range(0))
      state.SkipWithError("get failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawCurlDownloadToMemory)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StorageDownloadToFile(benchmark::State& state) {
  Environment& env = environment();
  VODStorageReference ref = env.storage->referenceWithPath("bench/" + std::to_string(state.range(0)));
  // Each pass writes to the same path, and the raw baseline uses a different name in the same
  // directory.
  std::filesystem::path file = env.root / "download.bin";
  for (auto _ : state) {
    Waiter waiter;
    ref.writeToFile(file, [&](std::optional<std::filesystem::path> path, OptionalError error) {
      waiter.done(!error && path);
    });
    if (!waiter.wait()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StorageDownloadToFile)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RawCurlDownloadToFile(benchmark::State& state) {
  Environment& env = environment();
  RawHandle raw(env);
  std::string url = env.mediaURL(state.range(0));
  std::filesystem::path file = env.root / "raw-download.bin";
  curl_easy_setopt(raw.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(raw.easy, CURLOPT_WRITEFUNCTION, writeFile);
  for (auto _ : state) {
    // Opening and closing are inside the timing, and "wb" empties the file left by the previous
    // pass.
    std::FILE* out = std::fopen(file.c_str(), "wb");
    // The stream is new on each pass, so the handle must be given it before every transfer.
    curl_easy_setopt(raw.easy, CURLOPT_WRITEDATA, out);
    // If the file did not open, the && skips the transfer, so the callback never gets a null
    // stream.
    bool ok = out && raw.perform();
    if (out) std::fclose(out);
    if (!ok) state.SkipWithError("get failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawCurlDownloadToFile)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
