/*
 * Creates the authentication work queue on demand and gives callers a waiting and a non-waiting
 * way onto it, plus a wrapper that carries a completion back to the main queue. Both ways fetch
 * the same queue object, so work from either runs in one serial order.
 */
#include "auth/rpc/VODAuthGlobalWorkQueue.h"

#include "core/VODLogger.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"

#include <cstdlib>
#include <string>

namespace vod {

std::shared_ptr<DispatchQueue> VODAuthGlobalWorkQueue() {
  // The pointer is never deleted, so the queue survives static destruction at exit.
  static auto* queue =
      new std::shared_ptr<DispatchQueue>(DispatchQueue::serial(kVODAuthGlobalWorkQueueLabel));
  return *queue;
}

void VODAuthSyncOnWorkQueue(std::string_view accessor, const std::function<void()>& block) {
  std::shared_ptr<DispatchQueue> queue = VODAuthGlobalWorkQueue();
  if (queue->isCurrent()) {
    // Written straight to the sink: the logger's own queue would not get to run before the abort.
    LogSink::write(static_cast<int>(VODLoggerLevel::Error),
                   std::string(kVODLoggerServiceAuth) + "[I-AUT000101] " + std::string(accessor) +
                       " must not be called on the authentication work queue.");
    std::abort();
  }
  queue->sync(block);
}

void VODAuthAsyncOnWorkQueue(std::function<void()> work) {
  VODAuthGlobalWorkQueue()->async(std::move(work));
}

std::function<void(OptionalError)> VODAuthErrorOnMain(std::function<void(OptionalError)> completion) {
  return [completion = std::move(completion)](OptionalError error) {
    // The inner block copies completion and error, since it may run after the wrapper and its
    // arguments are gone.
    if (completion) DispatchQueue::main()->async([completion, error] { completion(error); });
  };
}

} // namespace vod
