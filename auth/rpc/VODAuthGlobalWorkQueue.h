// The authentication work queue: the one serial queue that owns all authentication state.
//
// Work reaches it asynchronously, or synchronously through VODAuthSyncOnWorkQueue(), the one
// function every synchronous accessor waits with. A synchronous wait from the work queue itself, or
// from a queue that targets it (a task queue), could never end in the original design; here it is a
// programming error that is logged with the accessor's name and aborts at once instead of hanging.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "platform/text/Error.h"

#include <functional>
#include <memory>
#include <string_view>

namespace vod {

class DispatchQueue;

inline constexpr const char* kVODAuthGlobalWorkQueueLabel = "com.duzive.rivudiza.auth.globalWorkQueue";

// The work queue, created on the first call (safe against concurrent first calls) and kept for the
// life of the process.
std::shared_ptr<DispatchQueue> VODAuthGlobalWorkQueue();

// Runs `block` on the work queue and returns when it has run. `accessor` names the caller in the
// failure message.
// REQUIRES: not called on the work queue or on a queue that targets it (checked: logs
// "<accessor> must not be called on the authentication work queue." and aborts).
void VODAuthSyncOnWorkQueue(std::string_view accessor, const std::function<void()>& block);

// Runs `work` on the work queue, later.
void VODAuthAsyncOnWorkQueue(std::function<void()> work);

// Wraps `completion` so that it is called on the main queue with the error it is given; the wrapper
// of an empty completion does nothing.
std::function<void(OptionalError)> VODAuthErrorOnMain(std::function<void(OptionalError)> completion);

} // namespace vod
