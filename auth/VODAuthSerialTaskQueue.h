// VODAuthSerialTaskQueue: runs tasks one at a time on the authentication work queue, where a task
// may finish long after it returns (in a network callback, say).
//
// A task receives a completion; the next task starts only once the completion has been called.
// Tasks run as work-queue tasks (the queue targets the work queue), so they never overlap other
// work-queue blocks and may touch authentication state.
//
// A task must call its completion once. The queue survives tasks that do not: a completion whose
// every copy is destroyed uncalled (the task dropped it, or threw) releases the queue then and logs
// a warning; a second call is logged and ignored. An exception escaping a task is logged and
// dropped.
//
// Thread safety: enqueueTask may be called from any thread; the completion from any thread.
#pragma once

#include <functional>
#include <memory>

namespace vod {

class DispatchQueue;

inline constexpr const char* kVODAuthSerialTaskQueueLabel = "com.duzive.rivudiza.auth.serialTaskQueue";

class VODAuthSerialTaskQueue {
 public:
  using Completion = std::function<void()>;
  using Task = std::function<void(Completion completion)>;

  VODAuthSerialTaskQueue();
  VODAuthSerialTaskQueue(const VODAuthSerialTaskQueue&) = delete;
  VODAuthSerialTaskQueue& operator=(const VODAuthSerialTaskQueue&) = delete;

  // Queues `task` and returns at once. REQUIRES: task is not empty.
  void enqueueTask(Task task);

  const std::shared_ptr<DispatchQueue>& dispatchQueue() const { return dispatchQueue_; }

 private:
  std::shared_ptr<DispatchQueue> dispatchQueue_;
};

} // namespace vod
