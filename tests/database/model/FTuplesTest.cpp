/*
 * Checks that small holder types keep what they are given and that a stored callback can be run
 * later with its stored arguments.
 */
#include "database/model/FTuples.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

TEST(FTuplesTest, HeldCompletionRunsWithItsStatus) {
  std::string seenStatus;
  std::optional<std::string> seenReason;
  FTupleCallbackStatus held{[&](const std::string& status, const std::optional<std::string>& reason) {
                              seenStatus = status;
                              seenReason = reason;
                            },
                            "permission_denied", "no access"};
  // The block does not read the holder's fields by itself; the caller hands it the status and the
  // reason.
  held.block(held.status, held.errorReason);
  EXPECT_EQ(seenStatus, "permission_denied");
  EXPECT_EQ(seenReason, "no access");
}

TEST(FTuplesTest, PathValueAndOnDisconnectHoldTheirFields) {
  FTuplePathValue<int> found(FPath("/a/b"), 7);
  EXPECT_EQ(found.path, FPath("/a/b"));
  EXPECT_EQ(found.value, 7);
  // The null callback becomes an empty one, which tests false below.
  FTupleOnDisconnect request{"/a", "o", Value(Dictionary{{"x", Value(1)}}), nullptr};
  EXPECT_EQ(request.pathString, "/a");
  EXPECT_EQ(request.action, "o");
  EXPECT_EQ(request.data["x"], Value(1));
  EXPECT_FALSE(request.onComplete);
}

} // namespace
} // namespace vod
