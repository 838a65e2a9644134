// Structural checks run on property-list bytes before they reach the platform's plist library.
//
// The library trusts its input in places: a dictionary key or string holding U+0000 fails an
// assertion when it is read back, references may form cycles, and shared objects are copied once
// per reference (a short file can expand without bound). These checks refuse all of that, so the
// library only ever sees lists it handles. Internal to the platform library.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vod::plist_check {

// Most values one list may expand to once every shared reference is copied.
inline constexpr size_t kMaxExpandedObjects = 1 << 20;

// Checks a binary list ("bplist00" header): trailer, offset table, every object reachable from
// the top one (markers, lengths, references), dictionary keys are strings, no text holds U+0000 or
// a lone surrogate, no cycle, nesting at most maxDepth, expanded size at most kMaxExpandedObjects.
// Returns an empty string when the list may be handed to the library, else why not.
std::string checkBinary(std::string_view bytes, int maxDepth);

// Checks an XML list: no NUL byte anywhere. Same return convention.
std::string checkXml(std::string_view bytes);

} // namespace vod::plist_check
