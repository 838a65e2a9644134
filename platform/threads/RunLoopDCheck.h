// VOD_DCHECK_ON_RUN_LOOP(loop): the run loop's counterpart of VOD_DCHECK_ON_QUEUE
// (platform/threads/DispatchQueue.h), for objects that live on one RunLoop: logs and aborts unless the
// caller runs that loop now (RunLoop::isCurrent(): inside its run(), runUntil() or runOnce(), or
// under a RunLoop::Scope of it). `loop` is a RunLoop reference. On exactly when VOD_DCHECK_ON_QUEUE
// is: VOD_ENABLE_DCHECKS, in every build but a release one.
#pragma once

#include "platform/threads/RunLoop.h"

#if defined(VOD_ENABLE_DCHECKS)
namespace vod::detail {
[[noreturn]] void dcheckOnRunLoopFailed(const RunLoop& loop, const char* file, int line);
} // namespace vod::detail

#define VOD_DCHECK_ON_RUN_LOOP(loop)                                                                         \
  do {                                                                                                       \
    const ::vod::RunLoop& vod_dcheck_loop_ = (loop);                                                         \
    if (!vod_dcheck_loop_.isCurrent())                                                                       \
      ::vod::detail::dcheckOnRunLoopFailed(vod_dcheck_loop_, __FILE__, __LINE__);                            \
  } while (0)
#else
#define VOD_DCHECK_ON_RUN_LOOP(loop)                                                                         \
  do {                                                                                                       \
  } while (0)
#endif
