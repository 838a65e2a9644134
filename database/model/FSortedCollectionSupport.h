// Small helpers shared by the immutable sorted collections: how their elements are hashed, compared
// for equality and described, the unit value of sets, and the exceptions the collections raise.
//
// Element rules, in order of preference:
// - a std::shared_ptr (or a node pointer) is hashed, compared and described through what it
//   points to; two pointers to the same object are always equal, a null pointer hashes to 0 and equals only a
//   null pointer;
// - a type with a `hash()` member is hashed by it, otherwise by std::hash;
// - a type with an `isEqual(const T&)` member is compared by it, otherwise by ==;
// - descriptions are those of "%@" in format().
#pragma once

#include "platform/text/Format.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace vod {

// The value that a sorted set stores beside each of its elements: it carries no meaning.
struct FNull {
  bool operator==(const FNull&) const { return true; }
  uint64_t hash() const { return 0; }
  std::string description() const { return "<null>"; }
};

class FNodePtr;

namespace sorted_detail {

template <typename T> struct IsSharedPtr : std::false_type {};
template <typename T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <> struct IsSharedPtr<FNodePtr> : std::true_type {};

template <typename T> uint64_t hashOf(const T& value) {
  if constexpr (IsSharedPtr<T>::value) {
    return value ? hashOf(*value) : 0;
  } else if constexpr (requires { value.hash(); }) {
    return static_cast<uint64_t>(value.hash());
  } else {
    return static_cast<uint64_t>(std::hash<T>{}(value));
  }
}

template <typename T> bool sameOrEqual(const T& a, const T& b) {
  if constexpr (IsSharedPtr<T>::value) {
    if (a.get() == b.get()) return true;
    if (!a || !b) return false;
    return sameOrEqual(*a, *b);
  } else if constexpr (requires {
                         { a.isEqual(b) } -> std::convertible_to<bool>;
                       }) {
    return a.isEqual(b);
  } else {
    return a == b;
  }
}

template <typename T> std::string describe(const T& value) {
  return format("%@", value);
}

// The exceptions of the collections; out of line so that the templates stay small.
[[noreturn]] void throwSameOrdering();
[[noreturn]] void throwArrayPredecessorMissing();
[[noreturn]] void throwTreePredecessorMissing(const std::string& keyDescription);
[[noreturn]] void throwRedNodeHasRedChild();
[[noreturn]] void throwRightChildIsRed();
[[noreturn]] void throwBlackDepthMismatch(const std::string& valueDescription, bool red, int leftDepth,
                                          int rightDepth);

} // namespace sorted_detail
} // namespace vod
