// The storage's callback queue changed while tasks run: each task keeps delivering everything on the
// queue it started with; tasks started afterwards use the new one.
#include "storage/VODStorageDownloadTask.h"
#include "storage/VODStorageUploadTask.h"
#include "tests/storage/StorageEndToEndFixture.h"

namespace vod {
namespace {

using testing::VODStorageEndToEndTest;

class VODStorageCallbackQueueTest : public VODStorageEndToEndTest {
 protected:
  void SetUp() override {
    VODStorageEndToEndTest::SetUp();
    signIn();
  }

  // Every callback a task gave: its kind, and whether it ran on the first queue, on the second or
  // elsewhere.
  struct Calls {
    std::mutex mutex;
    std::vector<std::string> kinds;
    std::vector<std::string> queues;
    int completions = 0;
    OptionalError error;
  };
  std::string where() const {
    if (queue_->isCurrent()) return "first";
    if (other_->isCurrent()) return "second";
    return "elsewhere";
  }
  void record(const std::shared_ptr<Calls>& calls, const std::string& kind) {
    std::lock_guard lock(calls->mutex);
    calls->kinds.push_back(kind);
    calls->queues.push_back(where());
  }
  template <typename Task>
  void observe(const std::shared_ptr<Task>& task, const std::shared_ptr<Calls>& calls) {
    for (auto status :
         {VODStorageTaskStatus::Progress, VODStorageTaskStatus::Success, VODStorageTaskStatus::Failure,
          VODStorageTaskStatus::Pause, VODStorageTaskStatus::Resume}) {
      task->observeStatus(status, [this, calls](const VODStorageTaskSnapshot& snapshot) {
        record(calls, "status " + std::to_string(static_cast<int>(snapshot.status())));
      });
    }
  }
  std::function<void(OptionalError)> completion(const std::shared_ptr<Calls>& calls) {
    return [this, calls](OptionalError error) {
      record(calls, "completion");
      std::lock_guard lock(calls->mutex);
      ++calls->completions;
      calls->error = std::move(error);
    };
  }
  bool waitForCompletion(const std::shared_ptr<Calls>& calls) {
    bool done = testing::waitUntil(
        [&] {
          std::lock_guard lock(calls->mutex);
          return calls->completions > 0;
        },
        std::chrono::seconds(60));
    settle();
    other_->sync([] {});
    return done;
  }
  // Every callback ran on `expected`, and there was at least one besides the completion.
  static void expectAllOn(const std::shared_ptr<Calls>& calls, const std::string& expected) {
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->completions, 1);
    EXPECT_FALSE(calls->error) << calls->error->description();
    EXPECT_GT(calls->kinds.size(), 1u);
    for (size_t i = 0; i < calls->kinds.size(); ++i) {
      EXPECT_EQ(calls->queues[i], expected) << calls->kinds[i] << " (callback " << i << ")";
    }
  }

  std::shared_ptr<DispatchQueue> other_ = DispatchQueue::serial("test.storage.e2e.other");
};

TEST_F(VODStorageCallbackQueueTest, AnUploadSwitchedToAnotherQueueAfterItsFirstChunkStaysOnItsOwn) {
  Bytes bytes(4 * 256 * 1024 - 1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  auto calls = std::make_shared<Calls>();
  auto done = completion(calls);
  auto task = storage_->referenceWithPath("tasks/switched.jpg")
                  .putData(bytes, std::nullopt,
                           [done](std::optional<VODStorageMetadata>, OptionalError error) { done(error); });
  observe(task, calls);
  // The first progress report (on the first queue) switches the storage to the second queue while
  // the upload has chunks left to send.
  auto switched = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<VODStorage> storage = storage_;
  std::shared_ptr<DispatchQueue> other = other_;
  task->observeStatus(VODStorageTaskStatus::Progress,
                      [storage, other, switched](const VODStorageTaskSnapshot&) {
                        if (!switched->exchange(true)) storage->setCallbackQueue(other);
                      });
  ASSERT_TRUE(waitForCompletion(calls));
  EXPECT_TRUE(switched->load());
  EXPECT_EQ(backend_->storage().uploadOffsetsSeen().size(), 4u);
  expectAllOn(calls, "first");
  EXPECT_EQ(task->state(), VODStorageTaskState::Success);

  // A task started after the change uses the new queue.
  auto later = std::make_shared<Calls>();
  auto laterDone = completion(later);
  auto next =
      storage_->referenceWithPath("tasks/later.jpg")
          .putData(bytes, std::nullopt,
                   [laterDone](std::optional<VODStorageMetadata>, OptionalError error) { laterDone(error); });
  observe(next, later);
  ASSERT_TRUE(waitForCompletion(later));
  expectAllOn(later, "second");
}

TEST_F(VODStorageCallbackQueueTest, ADownloadResumedAfterTheQueueChangedStaysOnItsOwn) {
  std::string bytes(600000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  seed("tasks/paused.jpg", bytes);
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "to a file" : "in memory");
    storage_->setCallbackQueue(queue_);
    // The first answer stalls after 250000 bytes; the pause comes while it holds them.
    backend_->storage().cutMediaAfter(250000, 1, std::chrono::seconds(20));
    VODStorageReference ref = storage_->referenceWithPath("tasks/paused.jpg");
    std::filesystem::path file = root_ / "paused.jpg";
    auto calls = std::make_shared<Calls>();
    auto done = completion(calls);
    std::shared_ptr<VODStorageDownloadTask> task =
        toFile ? ref.writeToFile(file, [done](auto, OptionalError error) { done(error); })
               : ref.dataWithMaxSize(1 << 20,
                                     [done](std::optional<Bytes>, OptionalError error) { done(error); });
    observe(task, calls);
    ASSERT_TRUE(testing::waitUntil([&] { return task->progress().completedUnitCount == 250000; },
                                   std::chrono::seconds(20)));
    task->pause();
    storage_->setCallbackQueue(other_);
    task->resume();
    ASSERT_TRUE(waitForCompletion(calls));
    expectAllOn(calls, "first");
    EXPECT_EQ(task->state(), VODStorageTaskState::Success);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

} // namespace
} // namespace vod
