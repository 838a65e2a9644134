// Transactions under contention against the local realtime database: two clients each start 50
// increments of one counter at the same time (100 per iteration, each conditional put may be
// refused as stale and rerun), next to the baseline of the same two clients writing 100 plain sets
// of the same path.
#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/transport/FDatabaseQueue.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace vod {
namespace {

// Starts made by each client in one iteration. The expected completion count and the reported
// items both use 2 * kPerClient, here 100, while the "Hundred" in the benchmark names is fixed
// text that would not follow a change.
constexpr int kPerClient = 50;

// Lets completion blocks that run on the callback queue report to the benchmark thread that waits
// for them. Both counters run for the life of the object and are not reset between iterations, so
// a waiter passes a running total, not the size of one batch.
class Completions {
 public:
  void add(bool ok) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    failures_ += ok ? 0 : 1;
    changed_.notify_all();
  }
  bool waitFor(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before blocking and after each wakeup, so completions that arrived
    // before the wait still count. The result is false if the total is not reached within 120
    // seconds.
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return count_ >= count; });
  }
  uint64_t failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
  uint64_t failures_ = 0;
};

// The backend with its realtime database and two signed-in clients.
struct TwoClients {
  TwoClients() {
    // Counts the instances made in this process, because the library may call a benchmark function
    // several times while it settles on an iteration count. The first instance names its apps
    // bench-tx-a-1 and bench-tx-b-1, the next ones end in 2.
    static int run = 0;
    ++run;
    root = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root);
    backend::BackendOptions options;
    options.dataDir = root / "backend";
    options.realtimeDatabase = true;
    backend = std::make_unique<backend::Backend>(options);
    // A truthy result from start() means failure here. The clients below need the running backend
    // for its port and their tokens.
    if (backend->start()) std::abort();
    names = {"bench-tx-a-" + std::to_string(run), "bench-tx-b-" + std::to_string(run)};
    a = client(names[0], "alice");
    b = client(names[1], "bob");
  }
  ~TwoClients() {
    for (const auto& name : names) {
      NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                               Dictionary{{kVODAppNameKey, Value(name)}});
    }
    // An empty sync on a queue returns once the blocks queued before it have run. The worker queue
    // goes first, as its remaining work may still post to the callback queue; only then is the
    // backend stopped and its directory removed.
    databaseWorkerQueue()->sync([] {});
    callbacks->sync([] {});
    backend->stop();
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::shared_ptr<VODDatabase> client(const std::string& name, const std::string& uid) {
    std::string url = "http://vod-local.db.localhost:" + std::to_string(backend->httpPort());
    auto options = VODOptions::initWithDuziveAppID(
        std::string("1:123456789012:ios:abcdef"), std::string("com.vod.test"), std::string("123456789012"),
        std::string("key"), std::nullopt, std::nullopt, std::nullopt, url, std::nullopt, std::nullopt);
    auto app = VODApp::initInstanceWithName(name, *options);
    std::string token = backend->database().mintIdToken(uid);
    // Answers each token request at once with the token minted above, whatever the bool argument
    // says.
    app->setGetTokenImplementation(
        [token](bool, VODApp::TokenCallback callback) { callback(token, std::nullopt); });
    apps.push_back(app);
    auto database = VODDatabase::databaseForApp(app);
    // Both clients share this one serial queue, so their completion blocks run one at a time.
    database->setCallbackQueue(callbacks);
    return database;
  }

  std::filesystem::path root;
  std::unique_ptr<backend::Backend> backend;
  // Initialized before the constructor body runs, so client() can already hand it to the
  // databases.
  std::shared_ptr<DispatchQueue> callbacks = DispatchQueue::serial("bench.database.tx.callbacks");
  std::vector<std::string> names;
  std::vector<std::shared_ptr<VODApp>> apps;
  std::shared_ptr<VODDatabase> a;
  std::shared_ptr<VODDatabase> b;
};

// Runs `start(reference, completions)` kPerClient times on each client's own thread at once.
template <typename Start>
bool runConcurrently(TwoClients& clients, Completions& completions, uint64_t& expected, Start start) {
  auto refA = clients.a->reference().child("bench/counter");
  auto refB = clients.b->reference().child("bench/counter");
  std::thread threadA([&] {
    for (int i = 0; i < kPerClient; ++i) start(refA, completions);
  });
  std::thread threadB([&] {
    for (int i = 0; i < kPerClient; ++i) start(refB, completions);
  });
  // Joining only shows that all the starts were issued; their completions are awaited below.
  threadA.join();
  threadB.join();
  // Grows along with the count in Completions: 100 after the first iteration, 200 after the
  // second.
  expected += 2 * kPerClient;
  return completions.waitFor(expected);
}

void BM_HundredConcurrentIncrementsFromTwoClients(benchmark::State& state) {
  TwoClients clients;
  Completions completions;
  uint64_t expected = 0;
  for (auto _ : state) {
    bool done =
        runConcurrently(clients, completions, expected, [](const VODDatabaseReference& ref, Completions& c) {
          ref.runTransactionBlock(
              [](VODMutableData& data) {
                // A value that is not a number, such as an empty location, counts as 0, so the
                // first increment stores 1. The block may be rerun on newer data, so it works only
                // from what it is given.
                int64_t n = data.value().isNumber() ? data.value().asInt64() : 0;
                data.setValue(Value(n + 1));
                return VODTransactionResult::successWithValue(data);
              },
              [&c](const OptionalError& error, bool committed, const std::optional<VODDataSnapshot>&) {
                // A transaction that ends uncommitted without an error is a failure too. It is
                // still counted, so the wait can finish.
                c.add(committed && !error);
              });
        });
    if (!done) return state.SkipWithError("transactions did not complete");
  }
  if (completions.failures() > 0) state.SkipWithError("a transaction was not committed");
  state.SetItemsProcessed(state.iterations() * 2 * kPerClient);
}
// The work happens on other threads while this one mostly waits, so wall time is measured instead
// of this thread's CPU time.
BENCHMARK(BM_HundredConcurrentIncrementsFromTwoClients)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_HundredPlainSetsFromTwoClients(benchmark::State& state) {
  TwoClients clients;
  Completions completions;
  uint64_t expected = 0;
  // Atomic because both client threads draw their values from it.
  std::atomic<int64_t> value{0};
  for (auto _ : state) {
    bool done = runConcurrently(
        clients, completions, expected, [&value](const VODDatabaseReference& ref, Completions& c) {
          // Each thread's values differ only to make every write a change; the order is not measured.
          ref.setValue(Value(value.fetch_add(1)),
                       [&c](const OptionalError& error, const VODDatabaseReference&) { c.add(!error); });
        });
    if (!done) return state.SkipWithError("sets did not complete");
  }
  if (completions.failures() > 0) state.SkipWithError("a set failed");
  state.SetItemsProcessed(state.iterations() * 2 * kPerClient);
}
BENCHMARK(BM_Baseline_HundredPlainSetsFromTwoClients)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace vod
