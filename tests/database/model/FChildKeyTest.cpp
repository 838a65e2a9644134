#include "database/model/FChildKey.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Json.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace vod {
namespace f_child_key_test {

// Texts on both sides of the in-place limit (23 bytes), a push id among them.
std::vector<std::string> keyTexts() {
  return {"",
          "a",
          "0123456789abcde",
          "-N000000042xQ7kLm3Za9",
          std::string(FChildKey::kInlineCapacity, 'x'),
          std::string(FChildKey::kInlineCapacity + 1, 'y'),
          std::string(100, 'z') + "\xC3\xA9"};
}

TEST(FChildKeyTest, HoldsItsTextThroughCopiesMovesAndAssignments) {
  for (const std::string& text : keyTexts()) {
    SCOPED_TRACE(text);
    FChildKey key(text);
    EXPECT_EQ(key.view(), text);
    EXPECT_EQ(key.size(), text.size());
    EXPECT_EQ(key.str(), text);
    EXPECT_EQ(key.hash(), std::hash<std::string>{}(text)); // as a std::string key hashed
    FChildKey copy(key);
    EXPECT_EQ(copy, key);
    FChildKey moved(std::move(copy));
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move): a moved-from key is empty
    for (const std::string& other : keyTexts()) {
      FChildKey target(other);
      target = key; // every pair of forms, in place and on the heap
      EXPECT_EQ(target.view(), text);
      FChildKey source(other);
      target = std::move(source);
      EXPECT_EQ(target.view(), other);
    }
    FChildKey& self = key;
    key = self;
    EXPECT_EQ(key.view(), text);
  }
}

// A key held in place is copied in a few fixed-size steps that overlap: every length up to the
// largest held in place, and the first on the heap, keep each of their bytes where it was.
TEST(FChildKeyTest, EveryLengthKeepsEachByteInItsPlace) {
  for (size_t size = 0; size <= FChildKey::kInlineCapacity + 1; ++size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += static_cast<char>('A' + i);
    FChildKey key(text);
    EXPECT_EQ(key.view(), text) << size;
    EXPECT_EQ(FChildKey(std::string_view(text)).view(), text) << size;
  }
}

// Keys of every length make nodes whose keys read back, and update, as the texts they were made of,
// in both forms of the children (up to 25 children, then a tree).
TEST(FChildKeyTest, NodesKeepKeysOfEveryLengthThroughUpdates) {
  for (size_t count : {3u, 40u}) {
    SCOPED_TRACE(count);
    Dictionary data;
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
      std::string text = "k" + std::to_string(i) + std::string(i % 30, 'p');
      texts.push_back(text);
      data.set(text, Value(static_cast<int64_t>(i)));
    }
    FNodePtr fromValue = FSnapshotUtilities::nodeFrom(Value(data));
    FNodePtr fromJson = FSnapshotUtilities::nodeFromJson(writeJson(Value(data)).value());
    EXPECT_TRUE(fromValue->isEqual(*fromJson));
    EXPECT_EQ(fromValue->dataHash(), fromJson->dataHash());
    FNodePtr node = fromJson;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(node->getImmediateChild(texts[i])->val(), Value(static_cast<int64_t>(i))) << texts[i];
      node = node->updateImmediateChild(texts[i], FLeafNode::make(Value(texts[i])));
    }
    fromJson.reset(); // the updated node's keys do not lean on the tree they came from
    std::vector<std::string> seen;
    node->enumerateChildrenUsingBlock([&](const FChildKey& key, const FNodePtr& child, bool*) {
      EXPECT_EQ(child->val(), Value(key.str()));
      seen.push_back(key.str());
    });
    EXPECT_EQ(seen.size(), count);
    for (const std::string& text : texts) {
      node = node->updateImmediateChild(text, FEmptyNode::emptyNode());
    }
    EXPECT_TRUE(node->isEmpty());
  }
}

} // namespace f_child_key_test
} // namespace vod
