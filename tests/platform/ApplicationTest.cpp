/*
 * Checks how an application announces state changes, keeps track of background tasks, swaps its
 * shared instance and records permission requests. The fixture gives it a private notification
 * center and serial queue: an observer collects the posted names for the test to take step by
 * step, and waiting on the queue lets tests check the effects of handlers that run there.
 */
#include "platform/application/Application.h"

#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/NotificationCenter.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace vod {
namespace {

using State = Application::State;

class ApplicationTest : public ::testing::Test {
 protected:
  // The observer is added in the constructor's body, when all members already exist, and it checks
  // that the fixture's application is the sender. The lock guards the list, which takePosted also
  // changes.
  ApplicationTest() {
    observer_ = center_.addObserver("", nullptr, nullptr, [this](const Notification& notification) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(notification.sender, application_.get());
      posted_.push_back(notification.name);
    });
  }
  // The callback uses posted_ and mutex_, which are destroyed before application_ and center_, so
  // the observer has to go before any member does.
  ~ApplicationTest() override { center_.removeObserver(observer_); }

  // Swaps in an empty list under the lock, so each call returns just the names posted since the
  // previous call.
  std::vector<std::string> takePosted() {
    std::lock_guard lock(mutex_);
    return std::exchange(posted_, {});
  }
  // Waits until every handler queued so far has run.
  void drain() {
    // The queue is serial, so an empty block that has finished means that the work queued before
    // it has finished too.
    queue_->sync([] {});
  }

  NotificationCenter center_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("application-test");
  // Needs center_ and queue_, so it is declared after both.
  std::shared_ptr<Application> application_ = std::make_shared<Application>(center_, queue_);
  NotificationCenter::Token observer_ = 0;
  std::mutex mutex_;
  std::vector<std::string> posted_;
};

// The steps form one walk: each starts in the state the previous one left, so reordering the rows
// changes what is expected. A jump between active and background posts the notifications of both
// stages, in order; going to the current state posts nothing.
TEST_F(ApplicationTest, StateChangesPostEachStepsNotification) {
  struct Step {
    State to;
    std::vector<std::string> posted;
  } steps[] = {
      {State::kActive, {}},
      {State::kInactive, {kApplicationWillResignActiveNotification}},
      {State::kBackground, {kApplicationDidEnterBackgroundNotification}},
      {State::kActive,
       {kApplicationWillEnterForegroundNotification, kApplicationDidBecomeActiveNotification}},
      {State::kBackground,
       {kApplicationWillResignActiveNotification, kApplicationDidEnterBackgroundNotification}},
      {State::kInactive, {kApplicationWillEnterForegroundNotification}},
      {State::kActive, {kApplicationDidBecomeActiveNotification}},
  };
  // The first row relies on this starting state.
  EXPECT_EQ(application_->applicationState(), State::kActive);
  for (const Step& step : steps) {
    application_->setApplicationState(step.to);
    EXPECT_EQ(application_->applicationState(), step.to);
    EXPECT_EQ(takePosted(), step.posted) << static_cast<int>(step.to);
  }
}

TEST_F(ApplicationTest, TasksEndOnceAndUnknownEndsAreIgnored) {
  std::atomic<int> expired{0};
  BackgroundTaskIdentifier first = application_->beginBackgroundTask("first", [&] { ++expired; });
  BackgroundTaskIdentifier second = application_->beginBackgroundTask("second", nullptr);
  EXPECT_NE(first, kBackgroundTaskInvalid);
  EXPECT_NE(first, second);
  ASSERT_EQ(application_->openBackgroundTasks().size(), 2u);
  EXPECT_EQ(application_->openBackgroundTasks()[0].name, "first");

  // Capture covers only the three ends below. The first is valid and logs nothing, which leaves
  // two lines.
  LogSink::startCapture();
  application_->endBackgroundTask(first);
  application_->endBackgroundTask(first);
  application_->endBackgroundTask(kBackgroundTaskInvalid);
  std::vector<LogSink::Line> lines = LogSink::captured();
  LogSink::stopCapture();
  EXPECT_EQ(lines.size(), 2u) << "a second end and an invalid id are each logged";
  ASSERT_EQ(application_->openBackgroundTasks().size(), 1u);
  EXPECT_EQ(application_->openBackgroundTasks()[0].identifier, second);

  // Only the second task is still open, and it has no handler. Expiry must close it anyway, while
  // the first task's counter stays at zero.
  application_->expireBackgroundTasks();
  drain();
  EXPECT_EQ(expired.load(), 0) << "an ended task never expires";
  EXPECT_TRUE(application_->openBackgroundTasks().empty()) << "expiry ends what its handler left open";
}

TEST_F(ApplicationTest, GrantRunsOutOnlyInTheBackgroundAndEachHandlerRunsOnce) {
  application_->setBackgroundTaskTimeout(std::chrono::milliseconds(1));
  std::atomic<int> expired{0};
  // The handler reads this variable by reference, because the identifier is known only after
  // beginBackgroundTask returns. The application is still in front at that point, so the handler
  // does not run before the assignment unless expiry is forced.
  BackgroundTaskIdentifier task = kBackgroundTaskInvalid;
  task = application_->beginBackgroundTask("work", [&] {
    ++expired;
    application_->endBackgroundTask(task);
  });
  // In front the grant does not run out.
  application_->expireBackgroundTasks(); // forced: runs the handler even in front
  drain();
  EXPECT_EQ(expired.load(), 1);
  EXPECT_TRUE(application_->openBackgroundTasks().empty());

  std::promise<void> ran;
  // This handler does not end its task, so the application has to. A second run would also make
  // set_value throw, since a promise can be fulfilled only once.
  application_->beginBackgroundTask("later", [&] { ran.set_value(); });
  application_->setApplicationState(State::kBackground);
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The promise is fulfilled inside the handler, before the task is closed, so the queue has to be
  // drained before looking at the open tasks.
  drain();
  EXPECT_TRUE(application_->openBackgroundTasks().empty());
  application_->expireBackgroundTasks();
  drain();
  EXPECT_EQ(expired.load(), 1) << "a handler never runs twice";
}

TEST_F(ApplicationTest, SharedApplicationCanBeReplacedForTests) {
  // The shared instance outlives the test, so the original is kept and put back for whatever runs
  // next.
  std::shared_ptr<Application> original = Application::shared();
  EXPECT_EQ(Application::shared(), original);
  Application::setSharedForTesting(application_);
  EXPECT_EQ(Application::shared(), application_);
  Application::setSharedForTesting(original);
}

TEST_F(ApplicationTest, PermissionRequestsAreKeptInOrderAndAuthorizationAnswersOnceOnTheQueue) {
  // Atomic because the completion writes on the queue's thread while the test reads on its own.
  std::atomic<int> answers{0};
  std::atomic<bool> granted{false};
  application_->requestNotificationAuthorization(7, [&](bool ok, OptionalError error) {
    EXPECT_TRUE(queue_->isCurrent());
    EXPECT_FALSE(error);
    granted = ok;
    ++answers;
  });
  application_->registerUserNotificationSettings(3);
  application_->requestNotificationAuthorization(4, nullptr); // no completion: still kept
  drain();
  EXPECT_EQ(answers.load(), 1);
  EXPECT_TRUE(granted.load());
  using Request = Application::NotificationPermissionRequest;
  // Both forms of request share one list, in call order and with their option values unchanged: 7,
  // 3, then 4.
  std::vector<Request> expected = {
      {Request::Form::kAuthorization, 7}, {Request::Form::kSettings, 3}, {Request::Form::kAuthorization, 4}};
  EXPECT_EQ(application_->notificationPermissionRequests(), expected);
}

} // namespace
} // namespace vod
