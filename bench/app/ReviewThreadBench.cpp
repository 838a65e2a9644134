// Opening a task review whose comment thread holds 1,000 comments, until the table lists its last
// row, next to the baseline of a bare database observer of the same query receiving its 1,000
// child events. Both run against the local backend in-process, each iteration on a fresh listen.
#include "app/ReviewTaskViewController.h"
#include "bench/app/AppBenchRun.h"
#include "tests/app/TaskFixture.h"

#include <benchmark/benchmark.h>

namespace vod::app::testing {
namespace {

constexpr int kComments = 1000;

class BenchApp : public TaskFixture {
 public:
  void TestBody() override {}

  bool start() {
    SetUp();
    if (::testing::Test::HasFatalFailure() || !signUp(5)) return false;
    seedUser("olga0001", "Olga", 1);
    task_ = taskId(1);
    seedTask(task_, "olga0001", me_, "Piso", 0, 1);
    Dictionary thread;
    for (int n = 0; n < kComments; ++n) {
      char key[32];
      std::snprintf(key, sizeof key, "-Ncomm%014d", n);
      thread.set(key, Dictionary{{"Comment", Value("c" + std::to_string(n))},
                                 {"Author", Value("Olga")},
                                 {"Date", Value("Mon Mar 05 2018 09:07")},
                                 {"Foto", Value(n % 7 == 0 ? 1 : 0)},
                                 {"TimeStamp", Value(n + 1)}});
    }
    write("/comments/" + task_, thread);
    return true;
  }
  void stop() { TearDown(); }

  // Shows a new review screen and pumps until its table lists every comment; then drops it.
  bool openReview() {
    auto screen = showReview(task_);
    if (!screen) return false;
    bool listed = driver().runUntil(
        [&] {
          return screen->comments().size() == size_t(kComments) &&
                 screen->table()->numberOfRowsInSection(0) == kComments;
        },
        kWait);
    onMain([&] { driver().setRoot(std::make_shared<uikit::ViewController>()); });
    return listed;
  }

  // Observes the same query for child-added and pumps until 1,000 events came; then removes it.
  bool observeBare() {
    size_t events = 0;
    VODDatabaseQuery query = onMain([&] {
      return VODDatabase::database()
          ->reference()
          .child("comments")
          .child(task_)
          .queryOrderedByChild("TimeStamp");
    });
    VODDatabaseHandle handle = onMain([&] {
      return query.observeEventType(VODDataEventTypeChildAdded, [&](const VODDataSnapshot&) { ++events; });
    });
    bool done = driver().runUntil([&] { return events >= size_t(kComments); }, kWait);
    onMain([&] { query.removeObserverWithHandle(handle); });
    return done;
  }

  std::string task_;
};

void BM_ReviewOpensThreadOf1000(benchmark::State& state) {
  runAgainstApp(state, &BenchApp::openReview, "the thread did not list every comment", kComments);
}
BENCHMARK(BM_ReviewOpensThreadOf1000)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareObserverOfThread(benchmark::State& state) {
  runAgainstApp(state, &BenchApp::observeBare, "the observer did not get every child", kComments);
}
BENCHMARK(BM_BareObserverOfThread)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod::app::testing
