/*
 * Matches an id, character by character, against three fixed shapes; isSafePathSegment accepts any
 * one of them.
 */
#include "app/PathSegment.h"

namespace vod::app {

namespace {
// ASCII ranges only, whatever the locale: the bytes of an accented UTF-8 letter fail.
bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
} // namespace

bool isPushId(std::string_view segment) {
  if (segment.size() != 20) return false;
  for (char c : segment)
    if (!isAsciiAlnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool isUid(std::string_view segment) {
  if (segment.empty() || segment.size() > 128) return false;
  for (char c : segment)
    if (!isAsciiAlnum(c)) return false;
  return true;
}

bool isUpperCaseUuid(std::string_view segment) {
  if (segment.size() != 36) return false;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    // Each hyphen takes an index too: 8, then 8 + 1 + 4 = 13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool isSafePathSegment(std::string_view segment) {
  // No shape below admits these characters either; this keeps them out should one be loosened.
  if (segment.empty() || segment.find_first_of("/.#$[]") != std::string_view::npos) return false;
  return isPushId(segment) || isUid(segment) || isUpperCaseUuid(segment);
}

} // namespace vod::app
