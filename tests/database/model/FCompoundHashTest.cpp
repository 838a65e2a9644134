#include "database/model/FCompoundHash.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FStringUtilities.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <gtest/gtest.h>
#include <string>

namespace vod {
namespace f_compound_hash_test {

FNodePtr json(std::string_view text) {
  return FSnapshotUtilities::nodeFrom(parseJson(text, {.allowFragments = true}).value());
}
std::string posts(const FCompoundHash& hash) {
  std::string text;
  for (const FPath& post : hash.posts()) text += post.wireFormat() + " ";
  return text;
}
// Splits after every leaf whose range text is longer than `threshold`, as the size strategy does.
FCompoundHashSplitStrategy splitAbove(uint64_t threshold) {
  return [threshold](const FCompoundHashBuilder& builder) {
    const std::string* last = builder.lastKeyOfCurrentPath();
    return builder.currentHashLength() > threshold && !(last && *last == ".priority");
  };
}

TEST(FCompoundHashTest, Fixtures) {
  FCompoundHash empty = FCompoundHash::fromNode(*FEmptyNode::emptyNode());
  EXPECT_TRUE(empty.posts().empty());
  EXPECT_EQ(empty.hashes(), std::vector<std::string>{""});

  FCompoundHash two = FCompoundHash::fromNode(*json(R"({"a":1,"b":"x"})"));
  EXPECT_EQ(posts(two), "b ");
  EXPECT_EQ(two.hashes(), (std::vector<std::string>{"S0C9uofeev2oaEPPFbZ7iMskq6U=", ""}));
  EXPECT_EQ(two.hashes()[0],
            FStringUtilities::base64EncodedSha1(R"(("a":(number:3ff0000000000000),"b":(string:"x")))"));
  // A root leaf: one range whose post is the root.
  FCompoundHash leaf = FCompoundHash::fromNode(*json(R"("x")"));
  EXPECT_EQ(posts(leaf), "/ ");
  EXPECT_EQ(leaf.hashes()[0], FStringUtilities::base64EncodedSha1(R"((string:"x"))"));
}

TEST(FCompoundHashTest, RangesInsideNestedChildrenRepeatTheirPath) {
  FNodePtr node = json(R"({"a":{"b":1,"c":2},"d":3})");
  FCompoundHash hash = FCompoundHash::fromNode(*node, splitAbove(0)); // a range per leaf
  EXPECT_EQ(posts(hash), "a/b a/c d ");
  ASSERT_EQ(hash.hashes().size(), 4u);
  EXPECT_EQ(hash.hashes()[0],
            FStringUtilities::base64EncodedSha1(R"(("a":("b":(number:3ff0000000000000))))"));
  EXPECT_EQ(hash.hashes()[1],
            FStringUtilities::base64EncodedSha1(R"(("a":("c":(number:4000000000000000))))"));
  EXPECT_EQ(hash.hashes()[2], FStringUtilities::base64EncodedSha1(R"(("d":(number:4008000000000000)))"));
  EXPECT_EQ(hash.hashes()[3], "");
}

TEST(FCompoundHashTest, APriorityNeverEndsARange) {
  FNodePtr node = json(R"({".priority":5,"a":{"b":1}})");
  FCompoundHash hash = FCompoundHash::fromNode(*node, splitAbove(0));
  EXPECT_EQ(posts(hash), "a/b ");
  EXPECT_EQ(hash.hashes()[0],
            FStringUtilities::base64EncodedSha1(
                R"((".priority":(number:4014000000000000),"a":("b":(number:3ff0000000000000))))"));
  // Keys are quoted and escaped.
  FCompoundHash quoted = FCompoundHash::fromNode(*json(R"({"a\"b":"c\\d"})"));
  EXPECT_EQ(quoted.hashes()[0], FStringUtilities::base64EncodedSha1(R"(("a\"b":(string:"c\\d")))"));
}

TEST(FCompoundHashTest, SizeStrategyThresholdIsAtLeast512) {
  // 40 leaves of about 30 characters each: one range of ~1300 characters would pass 512.
  Dictionary children;
  for (int i = 0; i < 40; ++i) children.set("k" + std::to_string(i), Value("value-" + std::to_string(i)));
  FNodePtr node = FSnapshotUtilities::nodeFrom(Value(children));
  FCompoundHash hash = FCompoundHash::fromNode(*node);
  ASSERT_GE(hash.posts().size(), 2u);
  EXPECT_EQ(hash.posts().size() + 1, hash.hashes().size());
  EXPECT_EQ(hash.hashes().back(), "");
  EXPECT_EQ(hash.posts().back().wireFormat(), "k9"); // the last key in key order
  // The estimate of this tree is small, so the threshold is the floor of 512.
  EXPECT_LT(FSnapshotUtilities::estimateSerializedNodeSize(*node) * 100, 512u * 512u);
  EXPECT_EQ(posts(hash), posts(FCompoundHash::fromNode(*node, splitAbove(512))));
  EXPECT_NE(posts(hash), posts(FCompoundHash::fromNode(*node, splitAbove(100))));
  // A tree within the threshold: one post, two hashes.
  EXPECT_EQ(FCompoundHash::fromNode(*json(R"({"a":{"b":"x"}})")).hashes().size(), 2u);
  try {
    FCompoundHash({FPath("a")}, {"x"});
    FAIL() << "expected an exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.reason(), "Number of posts need to be n-1 for n hashes in FCompoundHash");
  }
}

} // namespace f_compound_hash_test
} // namespace vod
