// Latency of a write from one persistent connection to the data push on another, through the local
// realtime database, next to the baseline of a Boost.Beast client's websocket echo round trip
// through the same backend, and to the same put and push made by two Boost.Beast clients, also with
// the connections' thread hops.
#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "backend/http/WebSocketEndpoint.h"
#include "bench/support/BackendEcho.h"
#include "bench/support/RawPutToPush.h"
#include "database/model/FRepoInfo.h"
#include "database/sync_types/FQuerySpec.h"
#include "database/sync_types/FSyncTreeHash.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FPersistentConnection.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace vod {
namespace {

class FixedTokenProvider : public FAuthTokenProvider {
 public:
  FixedTokenProvider(std::string token, std::shared_ptr<DispatchQueue> queue)
      : token_(std::move(token)), queue_(std::move(queue)) {}
  void fetchTokenForcingRefresh(bool, TokenCallback callback) override {
    queue_->async([callback, token = token_] { callback(token, std::nullopt); });
  }
  void listenForTokenChanges(TokenListener) override {}

 private:
  std::string token_;
  std::shared_ptr<DispatchQueue> queue_;
};

class EmptyHash : public FSyncTreeHash {
 public:
  std::string simpleHash() const override { return ""; }
  std::shared_ptr<const FCompoundHash> compoundHash() const override { return nullptr; }
  bool includeCompoundHash() const override { return false; }
};

// Counts what a connection reports; waits for counts.
class Counter : public FRepoConnectionDelegate {
 public:
  void onDataUpdate(const std::string&, const Value&, bool, std::optional<int64_t>) override {
    signal(data_);
  }
  void onRangeMerge(const std::vector<FRangeMerge>&, const std::string&, std::optional<int64_t>) override {}
  void onConnect() override { signal(ready_); }
  void onDisconnect() override {}
  void onServerInfoUpdate(const Dictionary&) override {}

  bool waitReady() { return wait(ready_, 1); }
  bool waitData(uint64_t count) { return wait(data_, count); }
  uint64_t data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }

 private:
  void signal(uint64_t& counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counter;
    changed_.notify_all();
  }
  bool wait(uint64_t& counter, uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return counter >= count; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t ready_ = 0;
  uint64_t data_ = 0;
};

struct Server {
  // With `database` the realtime database serves "/.ws"; without, the endpoint is scriptable.
  explicit Server(bool database) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-bench-conn-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    FHostCache::setShared(std::make_shared<MemoryHostCache>());
    backend::BackendOptions options;
    options.dataDir = dir / "data";
    options.realtimeDatabase = database;
    backend = std::make_unique<backend::Backend>(options);
    if (backend->start()) std::abort();
  }
  ~Server() {
    backend->stop();
    FHostCache::setShared(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  struct MemoryHostCache : FHostCache {
    std::optional<std::string> stringForKey(const std::string&) override { return std::nullopt; }
    void setString(const std::string&, const std::string&) override {}
    void removeKey(const std::string&) override {}
  };

  std::filesystem::path dir;
  std::unique_ptr<backend::Backend> backend;
};

std::shared_ptr<FPersistentConnection> connect(Server& server, const std::shared_ptr<DispatchQueue>& queue,
                                               const std::string& uid,
                                               const std::shared_ptr<Counter>& counter) {
  auto repoInfo = std::make_shared<FRepoInfo>("localhost:" + std::to_string(server.backend->httpPort()),
                                              false, "vod-local");
  auto config = std::make_shared<VODDatabaseConfig>("", nullptr);
  config->setAuthTokenProvider(
      std::make_shared<FixedTokenProvider>(server.backend->database().mintIdToken(uid), queue));
  FPersistentConnectionOptions options;
  options.monitorReachability = false;
  options.observeForeground = false;
  auto connection = FPersistentConnection::initWithRepoInfo(repoInfo, queue, config, options);
  connection->setDelegate(counter);
  queue->sync([&] { connection->open(); });
  if (!counter->waitReady()) return nullptr;
  return connection;
}

void BM_PutToPushAcrossConnections(benchmark::State& state) {
  Server server(true);
  auto queue = DispatchQueue::serial("bench.database.worker");
  auto writerCounter = std::make_shared<Counter>();
  auto readerCounter = std::make_shared<Counter>();
  auto writer = connect(server, queue, "writer", writerCounter);
  auto reader = connect(server, queue, "reader", readerCounter);
  if (!writer || !reader) return state.SkipWithError("cannot connect");
  // Data at the location, so that the listen starts with a push.
  if (server.backend->database().write("vod-local", "/bench/value", Value(0)))
    return state.SkipWithError("no write");
  queue->sync([&] {
    reader->listen(FQuerySpec::defaultQueryAtPath(FPath("/bench")), std::nullopt,
                   std::make_shared<EmptyHash>(), nullptr);
  });
  if (!readerCounter->waitData(1)) return state.SkipWithError("no initial data");
  uint64_t expected = readerCounter->data();
  int64_t value = 0;
  for (auto _ : state) {
    queue->async(
        [&writer, v = ++value] { writer->putData(Value(v), "/bench/value", std::nullopt, nullptr); });
    if (!readerCounter->waitData(++expected)) return state.SkipWithError("no push");
  }
  queue->sync([&] {
    writer->interruptForReason("bench_over");
    reader->interruptForReason("bench_over");
  });
}
BENCHMARK(BM_PutToPushAcrossConnections)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same path with the raw library at both ends: two Boost.Beast clients speaking the wire by
// hand, one putting and one listening, so that only the backend's own work per put (rules,
// storage, fan-out) is measured. Not a goal's baseline: it shows how much of the path is the
// server's.
void BM_Baseline_RawPutToPushThroughTheBackend(benchmark::State& state) {
  Server server(true);
  bench::rawPutToPushThroughTheBackend(state, *server.backend);
}
BENCHMARK(BM_Baseline_RawPutToPushThroughTheBackend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same pair with the thread hops of BM_PutToPushAcrossConnections: the put written from a worker
// thread (the connections' queue), the push read on a network thread and handed to the worker,
// which wakes the benchmark's thread. It shows what those hops cost on this machine at this
// moment, apart from the connections' own work.
void BM_Baseline_RawPutToPushThroughTheSameHandOffs(benchmark::State& state) {
  Server server(true);
  bench::rawPutToPushThroughHandOffs(state, *server.backend, 1);
}
BENCHMARK(BM_Baseline_RawPutToPushThroughTheSameHandOffs)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Baseline_RawWebSocketEchoThroughTheBackend(benchmark::State& state) {
  Server server(false);
  bench::rawWebSocketEchoThroughTheBackend(state, *server.backend);
}
BENCHMARK(BM_Baseline_RawWebSocketEchoThroughTheBackend)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
} // namespace vod
