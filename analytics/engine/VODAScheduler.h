// VODAScheduler: the engine's one serial worker queue, on which every change of analytics state and
// all database work run.
//
// Blocks run one at a time in the order they were scheduled, on a background-priority thread. A
// vod::Exception escaping a block is caught and logged (level 1, code 30000, with the block's
// identifier) and the queue goes on with its next block; any other exception is a bug and ends the
// process as on every queue. Block identifiers are fixed strings, the class name, a colon and a
// number per call site ("VODAMeasurement:1584"); they only name the block in that log line.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include "platform/threads/DispatchQueue.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vod {

// The label of the engine's worker queue.
inline constexpr const char* kVODAWorkerQueueLabel = "com.duzive.voda.worker";

class VODAScheduler {
 public:
  // A scheduler whose worker queue is a new serial queue of that label, run on the global
  // background-priority queue.
  explicit VODAScheduler(std::string label);
  VODAScheduler(const VODAScheduler&) = delete;
  VODAScheduler& operator=(const VODAScheduler&) = delete;

  // Queues `block` on the worker queue and returns at once. REQUIRES: block is not empty.
  void scheduleOnWorkerQueueBlockID(std::string blockID, std::function<void()> block);

  // False, after logging 30001 (level 1) with the method name, on the main thread; true elsewhere.
  // Callers only log: none of them stops on false. The worker-queue members check their queue
  // itself with VOD_DCHECK_ON_QUEUE first (aborting in a checked build); this line is what is left
  // of that check in a release build.
  static bool checkOnBackgroundThreadWithMethodName(std::string_view methodName);

  // For components that dispatch onto it themselves (alarms, network completions).
  const std::shared_ptr<DispatchQueue>& workerQueue() const { return workerQueue_; }

 private:
  const std::shared_ptr<DispatchQueue> workerQueue_;
};

} // namespace vod
