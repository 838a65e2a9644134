// A bare observer of one server answer of 1k and 10k comments (keys like those childByAutoId makes,
// five leaves a comment), from the answer handed to the repo on its queue to the observer's value
// event, with the offline store on, beside the baseline of the same observer with the store off.
// Every answer changes every comment (two generations by turns). The clock starts with the worker
// queue idle, so a figure is what the observer waits for, not the store write of the answer before.
#include "bench/support/EventCounter.h"
#include "bench/support/RemoveSandbox.h"
#include "database/model/FRepoInfo.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync/FRepo.h"
#include "database/sync/FRepoManager.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FDatabaseQueue.h"
#include "database/transport/FRepoConnection.h"
#include "database/transport/FServerDataPush.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace vod {
namespace {

// A connection that never answers: the benchmark hands the repo its server data itself.
class SilentConnection final : public FRepoConnection {
 public:
  void setDelegate(std::weak_ptr<FRepoConnectionDelegate>) override {}
  void open() override {}
  void listen(const FQuerySpec&, std::optional<int64_t>, std::shared_ptr<const FSyncTreeHash>,
              ListenCallback) override {}
  void unlisten(const FQuerySpec&, std::optional<int64_t>) override {}
  void putData(const Value&, const std::string&, std::optional<std::string>,
               FCompletionStatusBlock) override {}
  void mergeData(const Dictionary&, const std::string&, FCompletionStatusBlock) override {}
  void onDisconnectPutData(const Value&, const FPath&, FCompletionStatusBlock) override {}
  void onDisconnectMergeData(const Dictionary&, const FPath&, FCompletionStatusBlock) override {}
  void onDisconnectCancelPath(const FPath&, FCompletionStatusBlock) override {}
  void purgeOutstandingWrites() override {}
  void refreshAuthToken(std::optional<std::string>) override {}
  void interruptForReason(const std::string&) override {}
  void resumeForReason(const std::string&) override {}
  std::string dumpListens() const override { return ""; }
};

using Counter = bench::EventCounter;

// `count` comments of a review thread; `generation` changes every comment's text.
FNodePtr comments(int64_t count, int generation) {
  Dictionary thread;
  thread.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "-Nq%08lldxK3mW9pLz", static_cast<long long>(i));
    thread.set(key,
               Value(Dictionary{{"Comment", Value("Faltan " + std::to_string(i % 90) + " cajas, version " +
                                                  std::to_string(generation))},
                                {"Owner", Value("uid" + std::to_string(i % 37) + "aB3dE5fG7hJ9kL1mN3pQ5r")},
                                {"OwnerName", Value("Maria Fernanda Lopez")},
                                {"Date", Value("2024-05-" + std::to_string(10 + i % 20) + " 09:31:10 +0000")},
                                {"TimeStamp", Value(int64_t{1715000000000} + i * 1000)}}));
  }
  return FSnapshotUtilities::nodeFrom(Value(std::move(thread)));
}

void observeOneAnswer(benchmark::State& state, bool store) {
  const int64_t count = state.range(0);
  std::filesystem::path root = Sandbox::makeTemporaryRoot();
  Sandbox::setRoot(root);
  static int sessions = 0;
  auto callbacks = DispatchQueue::serial("bench.database.store.callbacks");
  auto config = std::make_shared<VODDatabaseConfig>("bench-store-" + std::to_string(sessions++),
                                                    std::make_shared<VODNoopAuthTokenProvider>());
  config->setCallbackQueue(callbacks);
  config->setPersistenceEnabled(store);
  config->setConnectionFactory(
      [](std::shared_ptr<FRepoInfo>, std::shared_ptr<DispatchQueue>, std::shared_ptr<VODDatabaseConfig>) {
        return std::make_shared<SilentConnection>();
      });
  {
    auto repo =
        FRepoManager::getRepo(std::make_shared<FRepoInfo>("bench.db.localhost", true, "bench"), config);
    const FPath path("comments/task1");
    FServerData answers[2];
    for (int generation = 0; generation < 2; ++generation)
      answers[generation].node = comments(count, generation);
    Counter events;
    VODDatabaseReference(repo, path)
        .observeEventType(VODDataEventTypeValue, [&events](const VODDataSnapshot&) { events.add(); });
    uint64_t expected = 0;
    int generation = 0;
    for (auto _ : state) {
      state.PauseTiming();
      databaseWorkerQueue()->sync([] {}); // the answer before is stored
      state.ResumeTiming();
      const FServerData& answer = answers[generation];
      generation ^= 1;
      databaseWorkerQueue()->async(
          [&repo, &path, &answer] { repo->onServerDataUpdate(path.toString(), answer, std::nullopt); });
      if (!events.waitFor(++expected)) {
        state.SkipWithError("no event");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * count);
    FRepoManager::disposeRepos(config);
    databaseWorkerQueue()->sync([] {});
    callbacks->sync([] {});
  }
  bench::removeSandbox(root);
}

void BM_ObserverOfOneAnswerStoreOn(benchmark::State& state) {
  observeOneAnswer(state, true);
}
BENCHMARK(BM_ObserverOfOneAnswerStoreOn)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_ObserverOfOneAnswerStoreOff(benchmark::State& state) {
  observeOneAnswer(state, false);
}
BENCHMARK(BM_Baseline_ObserverOfOneAnswerStoreOff)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace vod
