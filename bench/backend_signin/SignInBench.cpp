// A realtime database put on one connection to its push on another while people sign in: eight
// password sign-ins always in flight (scrypt at the backend's default cost), beside the same put and
// push with none. Both ends are Boost.Beast clients speaking the wire by hand, so only the backend's
// own latency is measured; the sign-ins are blocking libcurl POSTs on reused handles. Password
// checks run on the backend's worker pool, so the put and push, on the network threads, should
// barely notice them.
#include "backend/Backend.h"
#include "backend/accounts/AccountService.h"
#include "bench/support/RawCurlPost.h"
#include "bench/support/RawPutToPush.h"
#include "bench/support/Smoke.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace vod {
namespace {

constexpr const char* kEmail = "banco@example.com";
constexpr const char* kPassword = "clave de banco";

struct Server {
  Server() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-bench-signin-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    backend::BackendOptions options;
    options.dataDir = dir / "data";
    options.realtimeDatabase = true;
    backend = std::make_unique<backend::Backend>(options);
    if (backend->start()) std::abort();
    auto made = backend->accounts().createAccount(kEmail, kPassword);
    if (!std::holds_alternative<std::string>(made)) std::abort();
  }
  ~Server() {
    backend->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  std::unique_ptr<backend::Backend> backend;
};

// `count` threads, each signing in again as soon as its last sign-in is answered, until destroyed.
class SignIns {
 public:
  SignIns(Server& server, int count) {
    const backend::ClientConfig& config = server.backend->clientConfig();
    std::string url = "https://" + config.accountHost() +
                      "/identityservice/v3/relyingparty/verifyPassword?key=" + config.identity.apiKey;
    // Appended piece by piece: GCC 12 warns falsely of bounds on the chained operator+ here.
    std::string body = R"({"email":")";
    body.append(kEmail)
        .append(R"(","password":")")
        .append(kPassword)
        .append(R"(","returnSecureToken":true})");
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, url, body, ca = server.backend->caFile().string()] {
        bench::RawCurlPost post(url, ca, {"Content-Type: application/json"});
        while (!stop_) {
          long status = post.post(body);
          std::lock_guard lock(mutex_);
          if (status != 200) failed_ = true;
          ++answered_;
          changed_.notify_all();
        }
      });
    }
  }
  ~SignIns() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  // Waits until `count` sign-ins were answered (each thread has its next one in flight then).
  bool waitAnswered(uint64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_ >= count || failed_; }) &&
           !failed_;
  }
  uint64_t answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t answered_ = 0;
  bool failed_ = false;
  std::vector<std::thread> threads_;
};

void putToPush(benchmark::State& state, int signIns) {
  Server server;
  bench::RawPutToPush pair;
  if (std::string error = pair.open(*server.backend); !error.empty())
    return state.SkipWithError(error.c_str());

  std::unique_ptr<SignIns> load;
  if (signIns > 0) {
    load = std::make_unique<SignIns>(server, signIns);
    if (!load->waitAnswered(static_cast<uint64_t>(signIns))) return state.SkipWithError("sign-ins fail");
  }
  uint64_t before = load ? load->answered() : 0;
  for (auto _ : state) {
    if (std::string error = pair.putAndWaitForPush(); !error.empty())
      return state.SkipWithError(error.c_str());
  }
  if (load) {
    if (load->failed()) return state.SkipWithError("a sign-in was refused");
    state.counters["sign_ins"] = static_cast<double>(load->answered() - before);
  }
  pair.close();
}

void BM_RawPutToPushWhileEightSignIns(benchmark::State& state) {
  putToPush(state, 8);
}
BENCHMARK(BM_RawPutToPushWhileEightSignIns)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(bench::fullOrSmoke(2.0, 0.01));

void BM_Baseline_RawPutToPushWithNoSignIns(benchmark::State& state) {
  putToPush(state, 0);
}
BENCHMARK(BM_Baseline_RawPutToPushWithNoSignIns)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(bench::fullOrSmoke(2.0, 0.01));

} // namespace
} // namespace vod
