// The check every screen applies to an id that came from outside (a hand-over key, a record field,
// a selected row) before putting it into a database or storage path: one non-empty segment with
// none of "/.#$[]", shaped as one of the ids the app makes itself: a push id (20 characters of the
// push-id alphabet), a user uid (1 to 128 letters and digits) or an upper-case UUID text
// (8-4-4-4-12 hex digits). Anything else could name another location and is refused.
#pragma once

#include <string_view>

namespace vod::app {

bool isPushId(std::string_view segment);
bool isUid(std::string_view segment);
bool isUpperCaseUuid(std::string_view segment);

// True when `segment` is safe to use as one path segment (see above).
bool isSafePathSegment(std::string_view segment);

} // namespace vod::app
