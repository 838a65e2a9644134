// Opening a task review whose thread holds one comment of the largest size the backend accepts
// (the comment field's bound, all of it one word without a space), until the table lists the row
// laid out, next to the same review holding a one-line comment; the goal is at most 3x. Beside
// each, the baseline of a bare database observer of the same query receiving its comment: what the
// database alone takes to bring it. All run against the local backend in-process, each iteration
// on a new screen or a new listen.
#include "app/CommentSize.h"
#include "app/ReviewTaskViewController.h"
#include "bench/app/AppBenchRun.h"
#include "tests/app/TaskFixture.h"

#include <benchmark/benchmark.h>

namespace vod::app::testing {
namespace {

template <bool kLargest> class BenchApp : public TaskFixture {
 public:
  void TestBody() override {}

  bool start() {
    SetUp();
    if (::testing::Test::HasFatalFailure() || !signUp(5)) return false;
    seedUser("olga0001", "Olga", 1);
    task_ = taskId(1);
    seedTask(task_, "olga0001", me_, "Piso", 0, 1);
    Dictionary record{{"Comment", Value("")},
                      {"Author", Value("Olga")},
                      {"Date", Value("Mon Mar 05 2018 09:07")},
                      {"Foto", Value(int64_t(0))},
                      {"TimeStamp", Value(Dictionary{{".sv", Value("timestamp")}})}};
    const std::string path = "/comments/" + task_ + "/-Ncomm00000000000001";
    size_t room = kDatabaseMessageBytes - writeMessageBytes(path, Value(record));
    comment_ = kLargest ? std::string(room, 'x') : std::string("Listo, el anaquel 3 ya quedó");
    record.set("Comment", Value(comment_));
    record.set("TimeStamp", Value(int64_t(1)));
    write(path, Value(record));
    // Once untimed: the process's first megabyte-sized buffers (fresh pages, the allocator still
    // mapping each one) are not what is measured.
    return openReview() && observeBare();
  }
  void stop() { TearDown(); }

  // Shows a new review screen and pumps until its table lists the comment, laid out; then drops it.
  bool openReview() {
    auto screen = showReview(task_);
    if (!screen) return false;
    bool listed = driver().runUntil(
        [&] {
          if (screen->table()->numberOfRowsInSection(0) != 1) return false;
          auto cell =
              std::dynamic_pointer_cast<CommTableViewCell>(screen->table()->cellForRowAtIndexPath({0, 0}));
          return cell && cell->txtComm->text().size() == comment_.size() && cell->frame().size.height > 0;
        },
        kWait);
    onMain([&] { driver().setRoot(std::make_shared<uikit::ViewController>()); });
    return listed;
  }

  // Observes the thread's query for child-added and pumps until the comment came; then removes it.
  bool observeBare() {
    bool came = false;
    VODDatabaseQuery query = onMain([&] {
      return VODDatabase::database()
          ->reference()
          .child("comments")
          .child(task_)
          .queryOrderedByChild("TimeStamp");
    });
    VODDatabaseHandle handle = onMain([&] {
      return query.observeEventType(VODDataEventTypeChildAdded, [&](const VODDataSnapshot&) { came = true; });
    });
    bool done = driver().runUntil([&] { return came; }, kWait);
    onMain([&] { query.removeObserverWithHandle(handle); });
    return done;
  }

  std::string task_;
  std::string comment_;
};

using LargestComment = BenchApp<true>;
using OneLineComment = BenchApp<false>;

void BM_ReviewOpensLargestComment(benchmark::State& state) {
  runAgainstApp(state, &LargestComment::openReview, "the thread did not list the comment", 1);
}
BENCHMARK(BM_ReviewOpensLargestComment)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReviewOpensOneLineComment(benchmark::State& state) {
  runAgainstApp(state, &OneLineComment::openReview, "the thread did not list the comment", 1);
}
BENCHMARK(BM_ReviewOpensOneLineComment)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareObserverOfLargestComment(benchmark::State& state) {
  runAgainstApp(state, &LargestComment::observeBare, "the observer did not get the comment", 1);
}
BENCHMARK(BM_BareObserverOfLargestComment)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareObserverOfOneLineComment(benchmark::State& state) {
  runAgainstApp(state, &OneLineComment::observeBare, "the observer did not get the comment", 1);
}
BENCHMARK(BM_BareObserverOfOneLineComment)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vod::app::testing
