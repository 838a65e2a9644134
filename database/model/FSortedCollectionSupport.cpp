/*
 * Raises the failures of the immutable sorted collections as exceptions with fixed names and
 * reasons. Each function is declared [[noreturn]], so every path through it must throw; returning
 * would be undefined behaviour.
 */
#include "database/model/FSortedCollectionSupport.h"

#include "platform/text/Error.h"

namespace vod::sorted_detail {

void throwSameOrdering() {
  throw Exception(kInvalidArgumentException,
                  "Can't create FImmutableSortedDictionary with keys with same ordering!");
}

void throwArrayPredecessorMissing() {
  throw Exception(kInternalInconsistencyException, "Can't get predecessor key for non-existent key");
}

// The key travels as text in the user info under "key", so the reason stays the same for every
// key.
void throwTreePredecessorMissing(const std::string& keyDescription) {
  Dictionary userInfo;
  userInfo.set("key", Value(keyDescription));
  throw Exception("NonexistentKey", "getPredecessorKey called with nonexistent key.", std::move(userInfo));
}

void throwRedNodeHasRedChild() {
  throw Exception("check", "Red node has a red child");
}

void throwRightChildIsRed() {
  throw Exception("check", "Right child is red");
}

void throwBlackDepthMismatch(const std::string& valueDescription, bool red, int leftDepth, int rightDepth) {
  throw Exception("check", format("(%@ -> %@)blackDepth: %d ; self.right check: %d", valueDescription,
                                  red ? "red" : "black", leftDepth, rightDepth));
}

} // namespace vod::sorted_detail
