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

  // Every callback ran on `expected`, and there was at least one besides the completion.
  static void expectAllOn(const std::shared_ptr<Recorder>& calls, const std::string& expected) {
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->completions, 1);
    EXPECT_FALSE(calls->result.second) << calls->result.second->description();
    EXPECT_GT(calls->kinds.size(), 1u);
    for (size_t i = 0; i < calls->kinds.size(); ++i) {
      EXPECT_EQ(calls->queues[i], expected) << calls->kinds[i] << " (callback " << i << ")";
    }
  }
};

TEST_F(VODStorageCallbackQueueTest, AnUploadSwitchedToAnotherQueueAfterItsFirstChunkStaysOnItsOwn) {
  Bytes bytes(4 * 256 * 1024 - 1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  auto calls = std::make_shared<Recorder>();
  auto task =
      storage_->referenceWithPath("tasks/switched.jpg").putData(bytes, std::nullopt, completion(calls));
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
  auto later = std::make_shared<Recorder>();
  auto next = storage_->referenceWithPath("tasks/later.jpg").putData(bytes, std::nullopt, completion(later));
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
    auto calls = std::make_shared<Recorder>();
    auto done = completion(calls);
    std::shared_ptr<VODStorageDownloadTask> task =
        toFile ? ref.writeToFile(file,
                                 [done](auto, OptionalError error) { done(std::nullopt, std::move(error)); })
               : ref.dataWithMaxSize(1 << 20, [done](std::optional<Bytes>, OptionalError error) {
                   done(std::nullopt, std::move(error));
                 });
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
