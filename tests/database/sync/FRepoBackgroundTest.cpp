#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/FInMemoryStorageEngine.h"
#include "platform/application/Application.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/database/sync/RepoTestSupport.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace vod::repotest {
namespace f_repo_background_test {

// An in-memory engine whose saves of user sets wait until the test lets them go, so the test can
// look at the application while a pending write is being saved.
class HeldSaveEngine : public FInMemoryStorageEngine {
 public:
  bool saveUserOverwrite(const FNodePtr& node, const FPath& path, int64_t writeId) override {
    std::unique_lock lock(mutex_);
    saving_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    lock.unlock();
    return FInMemoryStorageEngine::saveUserOverwrite(node, path, writeId);
  }
  bool waitUntilSaving() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return saving_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool saving_ = false;
  bool released_ = false;
};

class FRepoBackgroundTest : public RepoTest {
 protected:
  void SetUp() override { Application::setSharedForTesting(application_); }
  void TearDown() override {
    RepoTest::TearDown();
    Application::setSharedForTesting(nullptr);
  }
  std::vector<std::string> openTasks() const {
    std::vector<std::string> names;
    for (const auto& task : application_->openBackgroundTasks()) names.push_back(task.name);
    return names;
  }

  NotificationCenter center_;
  std::shared_ptr<DispatchQueue> applicationQueue_ = DispatchQueue::serial("test.application");
  std::shared_ptr<Application> application_ = std::make_shared<Application>(center_, applicationQueue_);
};

TEST_F(FRepoBackgroundTest, ATaskIsHeldWhileAPendingWriteIsSavedAndEndedAfter) {
  auto engine = std::make_shared<HeldSaveEngine>();
  auto repo = makeRepo([&](VODDatabaseConfig& config) {
    config.setPersistenceEnabled(true);
    config.setForceStorageEngine(engine);
  });
  const std::vector<std::string> held{"FRepo.didEnterBackground"};
  struct Step {
    Application::State state;
    std::vector<std::string> tasks; // open right after the change
  } steps[] = {
      {Application::State::kInactive, {}},
      {Application::State::kBackground, held}, // the save below is still running
      {Application::State::kActive, held},     // back in front: the work still finishes first
  };

  VODDatabaseReference(repo, FPath("a")).setValue(Value("pending"));
  ASSERT_TRUE(engine->waitUntilSaving());
  for (const Step& step : steps) {
    application_->setApplicationState(step.state);
    EXPECT_EQ(openTasks(), step.tasks) << static_cast<int>(step.state);
  }
  engine->release();
  onWorker([] {});
  EXPECT_TRUE(openTasks().empty()) << "ended once the queued work has run";
  EXPECT_EQ(engine->FInMemoryStorageEngine::userWrites().size(), 1u);

  // Expiry and the queue both end the task: it is ended once.
  LogSink::startCapture();
  application_->setApplicationState(Application::State::kInactive);
  application_->setApplicationState(Application::State::kBackground);
  application_->expireBackgroundTasks();
  applicationQueue_->sync([] {});
  onWorker([] {});
  std::vector<LogSink::Line> lines = LogSink::captured();
  LogSink::stopCapture();
  EXPECT_TRUE(openTasks().empty());
  for (const auto& line : lines) EXPECT_EQ(line.text.find("ackground task"), std::string::npos) << line.text;
}

// The grant runs out as the queue ends the task, again and again, while another thread asks for
// the open tasks (so either may be held up part-way): each time the expiration handler returns
// with the task ended, and nothing is ended twice.
TEST_F(FRepoBackgroundTest, AnExpiryAsTheQueueEndsTheTaskFindsItEnded) {
  auto repo = makeRepo([](VODDatabaseConfig& config) {
    config.setPersistenceEnabled(true);
    config.setForceStorageEngine(std::make_shared<FInMemoryStorageEngine>());
  });
  std::atomic<bool> done{false};
  std::thread asker([&] {
    while (!done.load()) openTasks();
  });
  LogSink::startCapture();
  for (int i = 0; i < 3000; ++i) {
    // Both queues wait at a gate, the queue's end of the task and the expiry behind it, and go
    // together.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    databaseWorkerQueue()->async([opened] { opened.wait(); });
    applicationQueue_->async([opened] { opened.wait(); });
    application_->setApplicationState(Application::State::kInactive);
    application_->setApplicationState(Application::State::kBackground);
    application_->expireBackgroundTasks();
    gate.set_value();
    applicationQueue_->sync([] {});
    onWorker([] {});
  }
  std::vector<LogSink::Line> lines = LogSink::captured();
  LogSink::stopCapture();
  done.store(true);
  asker.join();
  EXPECT_TRUE(openTasks().empty());
  for (const auto& line : lines) EXPECT_EQ(line.text.find("ackground task"), std::string::npos) << line.text;
}

TEST_F(FRepoBackgroundTest, WithoutPersistenceNoTaskIsTaken) {
  auto repo = makeRepo();
  VODDatabaseReference(repo, FPath("a")).setValue(Value("x"));
  application_->setApplicationState(Application::State::kBackground);
  onWorker([] {});
  EXPECT_TRUE(openTasks().empty());
}

} // namespace f_repo_background_test
} // namespace vod::repotest
