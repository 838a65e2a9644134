/*
 * Runs asynchronous tasks in order by keeping a serial queue suspended while a task is unfinished.
 * A block suspends the queue, hands the task a completion backed by a shared Release object, and
 * returns; the Release resumes the queue when the completion fires or its last copy dies. Each
 * suspend is thus matched by one resume.
 */
#include "auth/VODAuthSerialTaskQueue.h"

#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "core/VODLogger.h"
#include "platform/text/Error.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>

namespace vod {
namespace {

// Resumes the task queue exactly once: when the completion is called, or when the last copy of an
// uncalled completion dies.
class Release {
 public:
  explicit Release(std::shared_ptr<DispatchQueue> queue) : queue_(std::move(queue)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    if (!done_.exchange(true)) {
      VODLoggerLogWarning(kVODLoggerServiceAuth, "I-AUT000102",
                          "A task of the serial task queue ended without calling its completion; the queue "
                          "goes on.");
      queue_->resume();
    }
  }
  void fire() {
    // The exchange is atomic, so of two threads calling the completion together just one resumes
    // the queue.
    if (done_.exchange(true)) {
      VODLoggerLogWarning(
          kVODLoggerServiceAuth, "I-AUT000103",
          "A completion of the serial task queue was called twice; the second call is ignored.");
      return;
    }
    queue_->resume();
  }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  std::atomic<bool> done_{false};
};

} // namespace

VODAuthSerialTaskQueue::VODAuthSerialTaskQueue()
    : dispatchQueue_(DispatchQueue::serial(kVODAuthSerialTaskQueueLabel, VODAuthGlobalWorkQueue())) {}

void VODAuthSerialTaskQueue::enqueueTask(Task task) {
  std::shared_ptr<DispatchQueue> queue = dispatchQueue_;
  queue->async([queue, task = std::move(task)] {
    queue->suspend();
    Completion completion;
    {
      // The local pointer ends with this scope, leaving the completion and its copies as the only
      // owners.
      auto release = std::make_shared<Release>(queue);
      completion = [release] { release->fire(); };
    }
    try {
      // Moved so that this block keeps no copy: a task that drops its completion or throws
      // releases the queue without further steps.
      task(std::move(completion));
    } catch (const Exception& e) {
      VODLoggerLogError(kVODLoggerServiceAuth, "I-AUT000104", "A task of the serial task queue raised %@: %@",
                        e.name(), e.reason());
    } catch (const std::exception& e) {
      VODLoggerLogError(kVODLoggerServiceAuth, "I-AUT000104", "A task of the serial task queue raised %@: %@",
                        "std::exception", std::string(e.what()));
    }
  });
}

} // namespace vod
