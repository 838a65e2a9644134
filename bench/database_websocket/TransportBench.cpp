// Websocket client costs, each beside a baseline from the same run:
//  - unmasking 1 MiB read in 2048-byte pieces, against copying it with memcpy;
//  - echoes of 100 B and 16 KiB messages through the local backend, our client against a
//    Boost.Beast client, plain and TLS: one message at a time (latency), and a window of messages
//    in flight (throughput).
#include "backend/Backend.h"
#include "backend/http/WebSocketEndpoint.h"
#include "bench/support/BeastWebSocketClient.h"
#include "bench/support/Smoke.h"
#include "database/transport/websocket/FSRFrame.h"
#include "database/transport/websocket/FSRWebSocket.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdlib.h>

namespace vod {
namespace {

// 1 MiB is exactly 512 pieces of 2048 bytes, so the loops below can pass kChunk each time without
// handling a short last piece. A piece size that does not divide kMiB would make the last step run
// past the buffer.
constexpr size_t kMiB = 1 << 20;
constexpr size_t kChunk = 2048;

// Masking is an XOR done in place, so successive iterations flip the same buffer back and forth;
// the work per iteration stays the same. 2048 is a multiple of the 4-byte key, so each piece
// begins at the key's first byte.
void BM_Unmask1MiBIn2048ByteReads(benchmark::State& state) {
  Bytes data(kMiB, 0x5A);
  const uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    uint64_t offset = 0;
    for (size_t at = 0; at < data.size(); at += kChunk) FSRMaskBytes(data.data() + at, kChunk, key, offset);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Unmask1MiBIn2048ByteReads);

// Both buffers are allocated before the loop, so only the copying is timed.
void BM_Baseline_Memcpy1MiBIn2048ByteReads(benchmark::State& state) {
  Bytes source(kMiB, 0x5A);
  Bytes target(kMiB);
  for (auto _ : state) {
    for (size_t at = 0; at < source.size(); at += kChunk)
      std::memcpy(target.data() + at, source.data() + at, kChunk);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Baseline_Memcpy1MiBIn2048ByteReads);

// One echoing backend for the whole run.
struct EchoServer {
  // mkdtemp fills in the X's inside the pattern's own buffer and returns a pointer to it, which
  // dir copies. A true result from start() means failure, and without a server there is nothing to
  // measure, hence the abort.
  EchoServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    backend::BackendOptions options;
    options.dataDir = dir / "data";
    server = std::make_unique<backend::Backend>(options);
    if (server->start()) std::abort();
    backend::WebSocketBehaviour behaviour;
    // EchoCounter counts every incoming message as an echo, so a message the server sent on its
    // own would put the counts off by one.
    behaviour.sendHandshake = false;
    behaviour.echo = true;
    server->webSocketEndpoint().setBehaviour(behaviour);
  }
  // The server stops before its data directory is removed from under it. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~EchoServer() {
    server->stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  uint16_t port(bool secure) const { return secure ? server->httpsPort() : server->httpPort(); }
  std::filesystem::path dir;
  std::unique_ptr<backend::Backend> server;
};

// Built on the first call, so a run filtered to the unmasking benchmarks starts no backend.
EchoServer& echoServer() {
  static EchoServer server;
  return server;
}

// Counts echoes. With a refill set, each echo lets the next copy go, from the delegate queue, until
// the refill is used up: the window of messages in flight stays full.
class EchoCounter : public FSRWebSocketDelegate {
 public:
  void webSocketDidReceiveMessage(FSRWebSocket& socket, const Value& message) override {
    bool again = false;
    bool reached = false;
    {
      // The count and the refill change under one lock, and both decisions are taken there; the
      // notify and the send wait until it is released, so the socket is not called with the mutex
      // held.
      std::lock_guard<std::mutex> lock(mutex_);
      ++messages_;
      if (refill_ > 0) {
        --refill_;
        again = true;
      }
      // Wakes the waiter once the awaited total is reached instead of on each echo, which would
      // add needless wakeups to the streaming figures.
      reached = messages_ >= awaited_;
    }
    if (reached) changed_.notify_all(); // after unlocking: the waiter does not wake into a held lock
    if (again) socket.send(message);
  }
  void webSocketDidOpen(FSRWebSocket&) override { signal(opened_); }
  void webSocketDidFailWithError(FSRWebSocket&, const Error&) override { signal(ended_); }
  void webSocketDidCloseWithCode(FSRWebSocket&, int64_t, const std::optional<std::string>&, bool) override {
    signal(ended_);
  }
  bool waitOpen() { return wait(opened_, 1); }
  // The echo may arrive before this call. No wakeup is lost, because wait() tests the total under
  // the mutex before it sleeps.
  bool waitMessages(uint64_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      awaited_ = count;
    }
    return wait(messages_, count);
  }
  void addRefill(uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    refill_ += count;
  }

 private:
  void signal(uint64_t& counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  // Failure and close both raise ended_, so a lost connection ends the wait instead of hanging it.
  // The result is still true if the count was reached before the connection ended.
  bool wait(uint64_t& counter, uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return counter >= count || ended_ > 0; });
    return counter >= count;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  // Running totals that are not reset between iterations, so callers must await cumulative counts:
  // 1, 2, 3 for single echoes, 512, 1024 for batches. Only refill_ goes down.
  uint64_t opened_ = 0;
  uint64_t messages_ = 0;
  uint64_t awaited_ = 0;
  uint64_t refill_ = 0;
  uint64_t ended_ = 0;
};

// Our client connected to the echo server, its delegate calls on a serial queue of their own.
struct OurEchoClient {
  explicit OurEchoClient(bool secure) {
    EchoServer& echo = echoServer();
    FSRURLRequest request(std::string(secure ? "wss" : "ws") +
                          "://localhost:" + std::to_string(echo.port(secure)) + "/.ws");
    request.trustedCAFile = echo.server->caFile().string();
    // The benchmark thread blocks in the counter's wait, so the delegate calls need a queue that
    // does not depend on that thread.
    socket = FSRWebSocket::initWithURLRequest(request, std::nullopt, DispatchQueue::serial("bench.delegate"));
    // Set before open(), so that the open or failure call the constructor's user waits for has a
    // receiver.
    socket->setDelegate(counter);
    socket->open();
  }
  ~OurEchoClient() { socket->close(); }
  std::shared_ptr<EchoCounter> counter = std::make_shared<EchoCounter>();
  std::shared_ptr<FSRWebSocket> socket;
};

// Turns a connection exception into a skipped benchmark. Callers must return on null, as the state
// is already marked.
std::unique_ptr<bench::BeastWebSocketClient> beastClient(benchmark::State& state, bool secure) {
  EchoServer& echo = echoServer();
  try {
    return std::make_unique<bench::BeastWebSocketClient>(echo.port(secure), secure,
                                                         echo.server->caFile().string());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// ---- latency: one message at a time ----

void BM_EchoOurClient(benchmark::State& state) {
  bool secure = state.range(0) != 0;
  size_t size = static_cast<size_t>(state.range(1));
  OurEchoClient client(secure);
  if (!client.counter->waitOpen()) return state.SkipWithError("cannot connect");
  Value message(std::string(size, 'm'));
  uint64_t sent = 0;
  for (auto _ : state) {
    client.socket->send(message);
    if (!client.counter->waitMessages(++sent)) return state.SkipWithError("connection ended");
  }
  // Each message travels out and back, hence the factor 2: 10000 iterations of 100 bytes count as
  // 2,000,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}
// Real time, because much of the work happens on other threads while this one sleeps; its CPU time
// would leave that out.
BENCHMARK(BM_EchoOurClient)
    ->ArgNames({"tls", "bytes"})
    ->Args({0, 100})
    ->Args({0, 16384})
    ->Args({1, 100})
    ->Args({1, 16384})
    ->Iterations(bench::fullOrSmoke<benchmark::IterationCount>(10000, 20))
    ->UseRealTime();

void BM_Baseline_EchoBeastClient(benchmark::State& state) {
  bool secure = state.range(0) != 0;
  size_t size = static_cast<size_t>(state.range(1));
  auto client = beastClient(state, secure);
  if (!client) return;
  std::string message(size, 'm');
  for (auto _ : state) {
    if (!client->roundTrip(message)) return state.SkipWithError("connection ended");
  }
  // Connecting and closing both stay outside the timed loop.
  client->close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_Baseline_EchoBeastClient)
    ->ArgNames({"tls", "bytes"})
    ->Args({0, 100})
    ->Args({0, 16384})
    ->Args({1, 100})
    ->Args({1, 16384})
    ->Iterations(bench::fullOrSmoke<benchmark::IterationCount>(10000, 20))
    ->UseRealTime();

// ---- throughput: a window of messages in flight ----

// Each iteration streams kStreamBatch messages with kStreamWindow unanswered at a time and waits
// for the last echo.
constexpr uint64_t kStreamBatch = 512;
// Must not exceed kStreamBatch: the refill is their unsigned difference, which would wrap to a
// huge count.
constexpr uint64_t kStreamWindow = 32;

void streamCounters(benchmark::State& state, size_t size) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStreamBatch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBatch * size * 2));
}

void BM_EchoStreamOurClient(benchmark::State& state) {
  bool secure = state.range(0) != 0;
  size_t size = static_cast<size_t>(state.range(1));
  OurEchoClient client(secure);
  if (!client.counter->waitOpen()) return state.SkipWithError("cannot connect");
  Value message(std::string(size, 'm'));
  uint64_t echoes = 0;
  for (auto _ : state) {
    // Added before the first send. 32 sends plus 480 refills make 512 messages: 480 echoes each
    // release another, and the last 32 release none. An echo arriving before the refill was added
    // would release nothing, leaving the total short and the wait below unfinished.
    client.counter->addRefill(kStreamBatch - kStreamWindow);
    for (uint64_t i = 0; i < kStreamWindow; ++i) client.socket->send(message);
    echoes += kStreamBatch;
    if (!client.counter->waitMessages(echoes)) return state.SkipWithError("connection ended");
  }
  streamCounters(state, size);
}
BENCHMARK(BM_EchoStreamOurClient)
    ->ArgNames({"tls", "bytes"})
    ->Args({0, 100})
    ->Args({0, 16384})
    ->Args({1, 100})
    ->Args({1, 16384})
    ->Iterations(bench::fullOrSmoke<benchmark::IterationCount>(40, 2))
    ->UseRealTime();

void BM_Baseline_EchoStreamBeastClient(benchmark::State& state) {
  bool secure = state.range(0) != 0;
  size_t size = static_cast<size_t>(state.range(1));
  auto client = beastClient(state, secure);
  if (!client) return;
  std::string message(size, 'm');
  for (auto _ : state) {
    if (!client->stream(message, kStreamBatch, kStreamWindow)) return state.SkipWithError("connection ended");
  }
  client->close();
  streamCounters(state, size);
}
// Same arguments and iteration counts as the benchmark of our client, so the rows compare pair by
// pair.
BENCHMARK(BM_Baseline_EchoStreamBeastClient)
    ->ArgNames({"tls", "bytes"})
    ->Args({0, 100})
    ->Args({0, 16384})
    ->Args({1, 100})
    ->Args({1, 16384})
    ->Iterations(bench::fullOrSmoke<benchmark::IterationCount>(40, 2))
    ->UseRealTime();

} // namespace
} // namespace vod
