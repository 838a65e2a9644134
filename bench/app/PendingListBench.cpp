// The pending list's first load of 2,000 tasks (half owned by the signed-in user, half assigned to
// her), from the list's appearance to the end of its busy state, next to the baseline of bare
// database observers of the same two indexes receiving their 2,000 child events. Both run against
// the local backend in-process, each iteration on a fresh listen.
#include "app/UserDatabase.h"
#include "bench/app/AppBenchRun.h"
#include "tests/app/TaskFixture.h"

#include <benchmark/benchmark.h>

namespace vod::app::testing {
namespace {

constexpr int kTasks = 2000;

// The end-to-end fixture outside a test run: a backend, the app, a signed-in user and the tasks.
class BenchApp : public TaskFixture {
 public:
  void TestBody() override {}

  bool start() {
    SetUp();
    if (::testing::Test::HasFatalFailure() || !signUp(5)) return false;
    seedUser("olga0001", "Olga", 1);
    seedUser("xavi0001", "Xavi", 10);
    Dictionary owned, assigned, global;
    for (int n = 0; n < kTasks; ++n) {
      std::string id = taskId(n);
      bool mine = n % 2 == 0;
      Value record =
          taskRecord(id, mine ? me_ : "olga0001", mine ? "xavi0001" : me_, "T" + std::to_string(n), 0, n);
      (mine ? owned : assigned).set(id, record);
      global.set(id, record);
    }
    write("/tasks/global", global);
    write("/tasks/by-owner/" + me_, owned);
    write("/tasks/by-user/" + me_, assigned);
    return true;
  }
  void stop() { TearDown(); }

  // Shows a new tab bar and pumps until its pending list has listed every task and is idle.
  bool loadPendingList() {
    showTabBar();
    auto list = pending();
    return list && driver().runUntil(
                       [&] {
                         return list->initialLoads() >= 1 && list->tareas().size() == size_t(kTasks) &&
                                !uikit::Application::sharedApplication().isIgnoringInteractionEvents();
                       },
                       kWait);
  }

  // Observes both indexes for child-added and pumps until 2,000 events came; then removes both.
  bool observeBare() {
    size_t events = 0;
    std::vector<VODDatabaseQuery> queries;
    std::vector<VODDatabaseHandle> handles;
    onMain([&] {
      auto root = VODDatabase::database()->reference();
      for (const char* index : {"by-owner", "by-user"}) {
        queries.push_back(root.child("tasks").child(index).child(me_).queryOrderedByChild("TimeStamp"));
        handles.push_back(queries.back().observeEventType(VODDataEventTypeChildAdded,
                                                          [&](const VODDataSnapshot&) { ++events; }));
      }
    });
    bool done = driver().runUntil([&] { return events >= size_t(kTasks); }, kWait);
    onMain([&] {
      for (size_t i = 0; i < queries.size(); ++i) queries[i].removeObserverWithHandle(handles[i]);
    });
    return done;
  }
};

void BM_PendingListFirstLoad(benchmark::State& state) {
  runAgainstApp(state, &BenchApp::loadPendingList, "the list did not load", kTasks);
}
BENCHMARK(BM_PendingListFirstLoad)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same with the person's client keeping no offline store.
class StorelessBenchApp : public BenchApp {
 public:
  bool start() {
    onMain([] { setUserDatabaseKeepsStore(false); });
    return BenchApp::start();
  }
  void stop() {
    BenchApp::stop();
    onMain([] { setUserDatabaseKeepsStore(true); });
  }
};

void BM_Baseline_PendingListFirstLoadStoreOff(benchmark::State& state) {
  runAgainstApp<StorelessBenchApp>(state, &StorelessBenchApp::loadPendingList, "the list did not load",
                                   kTasks);
}
BENCHMARK(BM_Baseline_PendingListFirstLoadStoreOff)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_BareObserversOfBothIndexes(benchmark::State& state) {
  runAgainstApp(state, &BenchApp::observeBare, "the observers did not get every child", kTasks);
}
BENCHMARK(BM_BareObserversOfBothIndexes)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod::app::testing
