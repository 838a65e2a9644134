// The database's process-wide serial worker queue "RivudizaWorker": all repo, sync-tree and
// connection work runs on it, the transport's timers and delegate calls included.
//
// Thread safety: may be called from any thread; the queue is made once, on first use.
#pragma once

#include "platform/threads/DispatchQueue.h"

#include <memory>

namespace vod {

std::shared_ptr<DispatchQueue> databaseWorkerQueue();

} // namespace vod
