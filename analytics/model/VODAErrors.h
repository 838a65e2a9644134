// The analytics error objects: domain "com.duzive.dmp.measurement.ErrorDomain", an integer code, a
// description (user-info NSLocalizedDescription, when not empty) and a monitor context (user-info
// "VODAMonitorContext", when not empty) that the monitor adds to its health sample. The generic
// SQLite store uses the codes 1 (invalid argument), 2 (wrong state) and 3 (SQLite failure).
//
// Thread safety: plain functions.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <string_view>

namespace vod {

Error voda_errorWithCode(int64_t code, std::string_view description, std::string_view monitorContext = {});

// Store the error through `error` when it is not null.
void VODASetError(Error* error, int64_t code, std::string_view description);
void VODASetErrorWithContext(Error* error, int64_t code, std::string_view description,
                             std::string_view monitorContext);
// True when `condition` holds; otherwise stores the error (VODASetError) and returns false.
bool VODACheckOrSetError(bool condition, Error* error, int64_t code, std::string_view description);

// Whether `error` was set: it has a domain or a code.
bool VODAIsErrorSet(const Error& error);
// Whether a call that answers through its result and an Error out-parameter failed: it answered
// nothing and set the error. Nothing answered without an error is an empty or zero answer.
bool VODACallFailed(bool answered, const Error& error);

} // namespace vod
