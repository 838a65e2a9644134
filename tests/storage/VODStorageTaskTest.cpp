/*
 * Checks the states, observers and snapshots of storage tasks without any transfer. A scripted
 * task exposes the state and error setters, so a test moves it by hand and fires a status when it
 * wants to. Handlers run on the callback queue and append to a list guarded by a mutex; the test
 * drains that queue before it reads the list. Registering an observer for a status the task is
 * already in fires too, and two of the tests depend on this.
 */
#include "storage/VODStorageTask.h"

#include "tests/storage/StorageTestSupport.h"

#include <vector>

namespace vod {
namespace {

// An observable task whose state the test sets, as uploads and downloads do while they run.
class ScriptedTask : public VODStorageObservableTask {
 public:
  using VODStorageObservableTask::VODStorageObservableTask;
  void enqueue() override {}
  // The state is set first because the snapshot takes its status from it. Setting the state fires
  // no handler by itself, so the second call is needed.
  void moveTo(VODStorageTaskState state, VODStorageTaskStatus fire) {
    setState(state);
    fireHandlersForStatus(fire, snapshot());
  }
  using VODStorageTask::setError;
  using VODStorageTask::setState;
};

class VODStorageTaskTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage_ = VODStorage::storage();
    storage_->setCallbackQueue(queue_);
    // Made after the callback queue is set on the storage, since the task works with that
    // storage's fetcher service.
    task_ = std::make_shared<ScriptedTask>(storage_->referenceWithPath("tasks/1.jpg"),
                                           storage_->fetcherServiceForApp());
  }
  void TearDown() override {
    // The queue belongs to a service that other storages of the same app and bucket share, so it
    // is taken off before the base fixture is torn down.
    storage_->setCallbackQueue(nullptr);
    StorageTest::TearDown();
  }

  // A handler that records the status it saw and whether it ran on the callback queue.
  VODStorageObservableTask::Handler recorder(const std::string& name) {
    // The handler holds `this`, so a test has to drain the queue, as handled() does, before the
    // fixture goes away. One call off the queue turns onQueue_ false for good.
    return [this, name](const VODStorageTaskSnapshot& snapshot) {
      std::lock_guard lock(mutex_);
      seen_.push_back(name + ":" + std::to_string(static_cast<int>(snapshot.status())));
      onQueue_ = onQueue_ && queue_->isCurrent();
    };
  }
  std::vector<std::string> handled() {
    // The empty block waits behind the handlers queued before it, so once sync returns they have
    // been recorded. The mutex is taken afterwards, as holding it here would block those handlers.
    queue_->sync([] {});
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::shared_ptr<VODStorage> storage_;
  std::shared_ptr<ScriptedTask> task_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  bool onQueue_ = true;
};

TEST_F(VODStorageTaskTest, StatesReportTheirStatuses) {
  using S = VODStorageTaskStatus;
  // Indexed by the state's number, 0 to 12. Several states share a status: 1, 2 and 3 all report
  // Resume, and the first and last report Unknown.
  S expected[] = {S::Unknown, S::Resume, S::Resume,  S::Resume,  S::Progress, S::Pause,  S::Success,
                  S::Failure, S::Pause,  S::Failure, S::Success, S::Failure,  S::Unknown};
  for (int state = 0; state <= 12; ++state) {
    EXPECT_EQ(VODStorageTaskStatusForState(static_cast<VODStorageTaskState>(state)), expected[state])
        << state;
  }
}

TEST_F(VODStorageTaskTest, ALateSuccessObserverFiresAsynchronouslyARunningOneDoesNot) {
  task_->setState(VODStorageTaskState::Running);
  // With the queue suspended, a handler sent to it can only wait, so an entry in seen_ before
  // resume() would mean that it was called directly.
  queue_->suspend(); // nothing may run inside observeStatus
  task_->observeStatus(VODStorageTaskStatus::Success, recorder("early"));
  task_->setState(VODStorageTaskState::Success);
  // The task is already in Success here, so this registration is what fires, and it reaches the
  // earlier handler as well.
  task_->observeStatus(VODStorageTaskStatus::Success, recorder("late"));
  {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(seen_.empty());
  }
  queue_->resume();
  std::vector<std::string> seen = handled();
  // Sorted because the order of the two handlers is not what is being checked.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"early:4", "late:4"}));
  EXPECT_TRUE(onQueue_);
}

TEST_F(VODStorageTaskTest, ASecondProgressObserverInStateProgressFiresBoth) {
  task_->setState(VODStorageTaskState::Progress);
  task_->observeStatus(VODStorageTaskStatus::Progress, recorder("first"));
  task_->observeStatus(VODStorageTaskStatus::Progress, recorder("second"));
  std::vector<std::string> seen = handled();
  // The first registration fires "first"; the second fires every Progress handler, "first" again
  // and "second". That makes two and one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "first:2"), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "second:2"), 1);
}

TEST_F(VODStorageTaskTest, InvalidStatusesRaiseAndRemovalsForgetHandlers) {
  // 0 is Unknown, which cannot be observed, and 6 and -1 lie on either side of the valid 1 to 5.
  for (int status : {0, 6, -1}) {
    try {
      task_->observeStatus(static_cast<VODStorageTaskStatus>(status), recorder("x"));
      ADD_FAILURE() << status;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), kInternalInconsistencyException);
      EXPECT_EQ(e.reason(),
                "Invalid observer status requested, use one of: VODStorageTaskStatusPause, Resume, "
                "Progress, Complete, or Failure");
    }
  }
  std::string pause = task_->observeStatus(VODStorageTaskStatus::Pause, recorder("pause"));
  std::string failure = task_->observeStatus(VODStorageTaskStatus::Failure, recorder("failure"));
  task_->observeStatus(VODStorageTaskStatus::Resume, recorder("resume"));
  // An unknown handle is ignored and leaves the other handlers in place.
  task_->removeObserverWithHandle("no-such-handle");
  task_->removeObserverWithHandle(pause);
  // Fires nothing, as the Pause handler was just removed. The Resume move after it is silent as
  // well, and the first Failure reaches the one handler still registered.
  task_->moveTo(VODStorageTaskState::Paused, VODStorageTaskStatus::Pause);
  task_->removeAllObserversForStatus(VODStorageTaskStatus::Resume);
  task_->moveTo(VODStorageTaskState::Running, VODStorageTaskStatus::Resume);
  task_->moveTo(VODStorageTaskState::Failed, VODStorageTaskStatus::Failure);
  task_->removeAllObservers();
  // Repeats the failure with no observers left, so the list below must still hold a single entry.
  task_->moveTo(VODStorageTaskState::Failed, VODStorageTaskStatus::Failure);
  EXPECT_EQ(handled(), (std::vector<std::string>{"failure:5"}));
  (void)failure;
}

TEST_F(VODStorageTaskTest, SnapshotsDescribeTheirStatus) {
  task_->setState(VODStorageTaskState::Cancelled);
  task_->setError(Error("d", 7, Dictionary{{kLocalizedDescriptionKey, Value("boom")}}));
  // Cancelled has no status of its own: it reports Failure, and the description says Failed with
  // the error's text.
  VODStorageTaskSnapshot cancelled = task_->snapshot();
  EXPECT_EQ(cancelled.status(), VODStorageTaskStatus::Failure);
  EXPECT_EQ(cancelled.description(), "<State: Failed, Error: Error Domain=d Code=7 \"boom\">");
  EXPECT_EQ(cancelled.task(), task_);
  EXPECT_EQ(cancelled.reference().fullPath(), "tasks/1.jpg");
  struct Case {
    VODStorageTaskState state;
    const char* description;
  } cases[] = {{VODStorageTaskState::Running, "<State: Resume>"},
               {VODStorageTaskState::Paused, "<State: Paused>"},
               {VODStorageTaskState::Success, "<State: Success>"},
               {VODStorageTaskState::Unknown, "<State: Unknown>"}};
  for (const Case& c : cases) {
    // The error set above is still on the task, yet these descriptions do not show it; it is
    // printed for a failure only.
    task_->setState(c.state);
    EXPECT_EQ(task_->snapshot().description(), c.description);
  }
}

} // namespace
} // namespace vod
