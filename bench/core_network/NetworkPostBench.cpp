// A 1 MiB payload posted gzipped to the local backend over verified TLS: through VODNetwork (gzip,
// one-shot session, HTTP thread, main-queue and caller-queue hops) against the same compressed
// bytes posted with a plain blocking libcurl call on a reused handle.
#include "backend/Backend.h"
#include "bench/support/RawCurlPost.h"
#include "core/VODNetwork.h"
#include "platform/gzip/Gzip.h"
#include "platform/network/Http.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

using namespace vod;

// Text-like data that compresses about as well as log batches do.
Bytes makePayload() {
  static const char* kWords[] = {"event", "session", "screen_view", "42",     "engagement", "user",
                                 "0.75",  "true",    "timestamp",   "origin", "app",        "param",
                                 "value", "null",    "{",           "}"};
  // The seed is fixed, so every run builds the same bytes and compresses them to the same size,
  // which keeps timings comparable between runs.
  std::mt19937 random(7);
  Bytes out;
  out.reserve(1 << 20);
  // The last word can overshoot the target: at 1048575 bytes, "screen_view" plus its separator
  // adds 12 and leaves 1048587. The resize below trims that back to exactly 1 MiB.
  while (out.size() < (1u << 20)) {
    const char* word = kWords[random() % 16];
    out.insert(out.end(), word, word + std::strlen(word));
    out.push_back(random() % 5 == 0 ? '\n' : ' ');
  }
  out.resize(1 << 20);
  return out;
}

// Set-up shared by the benchmarks here. Member order matters: backend is initialised from root, so
// root must stay declared before it. The constructor body then starts the backend before asking
// for its port.
struct Environment {
  Environment() : root(Sandbox::makeTemporaryRoot()), backend(options(root)) {
    Sandbox::setRoot(root);
    // A set error means the start failed. The process aborts, since without a backend there is
    // nothing to measure.
    if (OptionalError error = backend.start()) std::abort();
    // The sink answers 200 with an empty body, so the reply adds little to the measured time.
    backend.addRoute("POST", "/bench/sink",
                     [](const backend::HttpRequest&) { return backend::HttpResponse::text(200, ""); });
    // The client has to know the backend's CA before the first request, or verification of its
    // certificate would fail.
    Http::setExtraTrustedCAFile(backend.caFile());
    url = "https://localhost:" + std::to_string(backend.httpsPort()) + "/bench/sink";
    payload = makePayload();
    compressed = gzipCompress(payload).value();
  }
  // Static because it runs in the constructor's initialiser list, before backend exists; it uses
  // only the root passed in.
  static backend::BackendOptions options(const std::filesystem::path& root) {
    backend::BackendOptions o;
    o.dataDir = root / "backend";
    return o;
  }
  std::filesystem::path root;
  backend::Backend backend;
  std::string url;
  Bytes payload;
  Bytes compressed;
};

// Built on the first call and deliberately never deleted, so the backend serves until the process
// ends and no destructor runs at exit. Callers fetch it before their timing loop, which keeps the
// set-up out of the results.
Environment& environment() {
  static Environment* env = new Environment();
  return *env;
}

void BM_VODNetworkPost(benchmark::State& state) {
  Environment& env = environment();
  auto network = VODNetwork::initWithReachabilityHost("localhost");
  bool background = state.range(0) != 0;
  for (auto _ : state) {
    // A plain bool without a lock: the wait relies on the callback running on this thread, from
    // inside runUntil.
    bool done = false;
    bool ok = false;
    network->postURL(env.url, env.payload, nullptr, background,
                     [&](const std::optional<HttpResponse>& response, const std::optional<Bytes>&,
                         const OptionalError& error) {
                       ok = !error && response && response->statusCode == 200;
                       done = true;
                     });
    RunLoop::main().runUntil([&] { return done; }, std::chrono::seconds(60));
    // ok starts false in each iteration, so a wait that times out is reported just like an error
    // or a status other than 200.
    if (!ok) state.SkipWithError("post failed");
  }
  // Throughput counts the uncompressed megabyte, not the bytes sent, so that it compares directly
  // with the curl and HTTP client results.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(env.payload.size()));
}
// Wall-clock time is needed because much of the work happens on other threads, which this thread's
// CPU time would miss.
BENCHMARK(BM_VODNetworkPost)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("background")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void rawCurlPost(benchmark::State& state, bool compressEachTime) {
  Environment& env = environment();
  // One object serves all iterations. In libcurl's header syntax "Expect:" with no value removes
  // that header, so a large post does not wait for a 100 Continue.
  bench::RawCurlPost curl(
      env.url, env.backend.caFile().string(),
      {"Content-Type: application/x-www-form-urlencoded", "Content-Encoding: gzip", "Expect:"});
  for (auto _ : state) {
    // Without compression the ready bytes are still copied inside the timed loop, so the two curl
    // benchmarks differ by the gzip work less that copy.
    Bytes body = compressEachTime ? gzipCompress(env.payload).value() : env.compressed;
    if (curl.post(body.data(), body.size()) != 200) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(env.payload.size()));
}

// Baseline: the same compressed bytes, posted with one blocking libcurl call.
void BM_RawCurlPostSameBytes(benchmark::State& state) {
  rawCurlPost(state, false);
}
BENCHMARK(BM_RawCurlPostSameBytes)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline including the compression that VODNetwork does per request.
void BM_RawCurlPostWithGzip(benchmark::State& state) {
  rawCurlPost(state, true);
}
BENCHMARK(BM_RawCurlPostWithGzip)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

namespace {
// Small requests show the fixed cost per request (no compression worth speaking of).
void BM_VODNetworkSmallPost(benchmark::State& state) {
  Environment& env = environment();
  auto network = VODNetwork::initWithReachabilityHost("localhost");
  Bytes small(100, 'a');
  for (auto _ : state) {
    bool done = false;
    network->postURL(env.url, small, nullptr, false,
                     [&](const std::optional<HttpResponse>&, const std::optional<Bytes>&,
                         const OptionalError&) { done = true; });
    RunLoop::main().runUntil([&] { return done; }, std::chrono::seconds(60));
  }
}
BENCHMARK(BM_VODNetworkSmallPost)->UseRealTime()->Unit(benchmark::kMicrosecond);
} // namespace

namespace {
// The platform client alone with the compressed bytes: isolates the transfer thread's cost.
void BM_HttpClientPostSameBytes(benchmark::State& state) {
  Environment& env = environment();
  // Copied once before timing; the requests then share this buffer through the pointer.
  auto body = std::make_shared<Bytes>(env.compressed);
  for (auto _ : state) {
    HttpRequest request;
    request.url = env.url;
    request.method = "POST";
    // The body is already compressed and VODNetwork is bypassed, so the encoding has to be
    // declared by hand.
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Encoding", "gzip"}};
    request.bodyData = body;
    bool done = false;
    HttpTaskOptions options;
    (void)Http::start(request, options, [&](HttpResult) { done = true; });
    RunLoop::main().runUntil([&] { return done; }, std::chrono::seconds(60));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(env.payload.size()));
}
BENCHMARK(BM_HttpClientPostSameBytes)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
