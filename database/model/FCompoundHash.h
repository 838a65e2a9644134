// FCompoundHash: the summary of a large cached tree sent with a listen, so that the server can
// answer with only what differs. The tree is cut, in depth-first order, into consecutive ranges of
// roughly equal text size; `posts` are the cut points (the path of the last leaf of each range) and
// `hashes` the base64 SHA-1 of each range's text, followed by one empty string.
// FCompoundHashBuilder produces it.
//
// An FCompoundHash is an immutable value, safe to read from any thread. A builder is used by one
// thread for one tree.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class FCompoundHashBuilder;
class FLeafNode;

// Decides after each leaf whether the current range ends there.
using FCompoundHashSplitStrategy = std::function<bool(const FCompoundHashBuilder& builder)>;

class FCompoundHash {
 public:
  // Throws Exception NSInvalidArgumentException "Number of posts need to be n-1 for n hashes in
  // FCompoundHash" unless posts.size() + 1 == hashes.size().
  FCompoundHash(std::vector<FPath> posts, std::vector<std::string> hashes);

  const std::vector<FPath>& posts() const { return posts_; }
  const std::vector<std::string>& hashes() const { return hashes_; }

  // Ends a range after a leaf once its text is longer than max(512, sqrt(estimated size * 100))
  // UTF-16 units, unless that leaf is a priority.
  static FCompoundHashSplitStrategy simpleSizeSplitStrategyForNode(const FNode& node);
  // The compound hash of `node` with the simple size strategy / with `strategy`. The empty node
  // gives no posts and the hashes [""].
  static FCompoundHash fromNode(const FNode& node);
  static FCompoundHash fromNode(const FNode& node, const FCompoundHashSplitStrategy& strategy);
  // Walks `node` depth-first into `builder`: children and priority in the order of
  // FChildrenNode::enumerateChildrenAndPriorityUsingBlock, the priority as the child ".priority".
  static void processNode(const FNode& node, FCompoundHashBuilder& builder);

 private:
  std::vector<FPath> posts_;
  std::vector<std::string> hashes_;
};

class FCompoundHashBuilder {
 public:
  explicit FCompoundHashBuilder(FCompoundHashSplitStrategy splitStrategy);
  FCompoundHashBuilder(const FCompoundHashBuilder&) = delete;
  FCompoundHashBuilder& operator=(const FCompoundHashBuilder&) = delete;

  // Whether a range is open.
  bool isBuildingRange() const { return building_; }
  // The length of the open range's text in UTF-16 units; 0 when none is open.
  uint64_t currentHashLength() const { return building_ ? textUnits_ : 0; }
  // The path of the first currentPathDepth keys / of the first `depth` keys.
  FPath currentPath() const { return currentPathWithDepth(currentPathDepth_); }
  FPath currentPathWithDepth(int64_t depth) const;
  // The key at the end of currentPath(); nullptr for the root.
  const std::string* lastKeyOfCurrentPath() const;

  // Appends the quoted, escaped form of `key` (the version-2 string form).
  static void appendKey(std::string_view key, std::string& out);

  // Opens a range when none is open, repeating the keys of the current path.
  void ensureRange();
  void processLeaf(const FLeafNode& leaf);
  void startChild(const std::string& key);
  void endChild();
  // Closes the open range and adds the closing empty hash.
  void finishHashing();
  // Closes every open level and the range; records its post and hash.
  void endRange();

  const FCompoundHashSplitStrategy& splitStrategy() const { return splitStrategy_; }
  const std::vector<FPath>& currentPaths() const { return currentPaths_; }
  const std::vector<std::string>& currentHashes() const { return currentHashes_; }

 private:
  void append(std::string_view text);

  std::string text_;       // the open range's text
  bool building_ = false;  // a range is open
  uint64_t textUnits_ = 0; // UTF-16 length of text_
  std::vector<std::string> currentPath_;
  int64_t lastLeafDepth_ = -1;
  int64_t currentPathDepth_ = 0;
  bool needsComma_ = true;
  FCompoundHashSplitStrategy splitStrategy_;
  std::vector<FPath> currentPaths_;
  std::vector<std::string> currentHashes_;
};

} // namespace vod
