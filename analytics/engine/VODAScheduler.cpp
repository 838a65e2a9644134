/*
 * Puts each block on one serial queue at background priority and turns an Exception that escapes
 * it into a log line, and tells callers whether they are off the main thread.
 */
#include "analytics/engine/VODAScheduler.h"

#include "analytics/monitor/VODALog.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"

namespace vod {

VODAScheduler::VODAScheduler(std::string label)
    : workerQueue_(DispatchQueue::serial(std::move(label),
                                         DispatchQueue::global(DispatchQueue::Priority::Background))) {}

void VODAScheduler::scheduleOnWorkerQueueBlockID(std::string blockID, std::function<void()> block) {
  // The task owns its copies of the ID and the block, because it runs after this call has
  // returned.
  workerQueue_->async([blockID = std::move(blockID), block = std::move(block)] {
    try {
      block();
    } catch (const Exception& exception) {
      VODALog(1, 30000, format("Exception on worker queue. Block ID=%@. Exception", blockID), exception);
    }
  });
}

bool VODAScheduler::checkOnBackgroundThreadWithMethodName(std::string_view methodName) {
  if (!DispatchQueue::main()->isCurrent()) return true;
  VODALog(1, 30001,
          format("Method %@ should execute on background thread",
                 methodName.empty() ? std::string_view("<empty method name>") : methodName));
  return false;
}

} // namespace vod
