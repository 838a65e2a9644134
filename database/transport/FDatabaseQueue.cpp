/*
 * A function-local static makes the shared queue once, even under concurrent first calls.
 */
#include "database/transport/FDatabaseQueue.h"

namespace vod {

std::shared_ptr<DispatchQueue> databaseWorkerQueue() {
  static const std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("RivudizaWorker");
  return queue;
}

} // namespace vod
