/*
 * Cuts a node tree into consecutive ranges in key order and hashes each one, giving a list of
 * posts (the path of the last leaf in each range) and a list of hashes. processNode walks the tree
 * depth first and drives the builder: startChild, then the child's content, then endChild, with
 * finishHashing once at the end. The builder gathers the text of the open range and asks the split
 * strategy after each leaf whether to close it. Every range's text is balanced in parentheses,
 * because the keys leading to its start are written again when it opens.
 */
#include "database/model/FCompoundHash.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FStringUtilities.h"
#include "platform/text/Error.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace vod {
namespace {

// UTF-16 units of UTF-8 text: one per character, two for characters beyond the basic plane.
uint64_t utf16Units(std::string_view text) {
  uint64_t units = 0;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) add nothing, so a two-byte character counts 1; a four-byte one
    // counts 1 here and 1 more below, its surrogate pair.
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

} // namespace

FCompoundHash::FCompoundHash(std::vector<FPath> posts, std::vector<std::string> hashes)
    : posts_(std::move(posts)), hashes_(std::move(hashes)) {
  if (posts_.size() + 1 != hashes_.size()) {
    throw Exception(kInvalidArgumentException,
                    "Number of posts need to be n-1 for n hashes in FCompoundHash");
  }
}

FCompoundHashSplitStrategy FCompoundHash::simpleSizeSplitStrategyForNode(const FNode& node) {
  uint64_t estimate = FSnapshotUtilities::estimateSerializedNodeSize(node);
  auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(estimate * 100)));
  // The threshold grows with the square root of the size: an estimate of 10000 gives 1000, while
  // estimates up to 2621 stay at 512.
  uint64_t threshold = std::max<uint64_t>(512, root);
  return [threshold](const FCompoundHashBuilder& builder) {
    // A range is not closed right after a priority, so no post made with this strategy ends in
    // ".priority".
    const std::string* last = builder.lastKeyOfCurrentPath();
    return builder.currentHashLength() > threshold && !(last && *last == ".priority");
  };
}

FCompoundHash FCompoundHash::fromNode(const FNode& node) {
  return fromNode(node, simpleSizeSplitStrategyForNode(node));
}

FCompoundHash FCompoundHash::fromNode(const FNode& node, const FCompoundHashSplitStrategy& strategy) {
  if (node.isEmpty()) return FCompoundHash({}, {std::string()});
  FCompoundHashBuilder builder(strategy);
  processNode(node, builder);
  builder.finishHashing();
  return FCompoundHash(builder.currentPaths(), builder.currentHashes());
}

void FCompoundHash::processNode(const FNode& node, FCompoundHashBuilder& builder) {
  if (const FLeafNode* leaf = node.asLeafNode()) {
    builder.processLeaf(*leaf);
    return;
  }
  node.asChildrenNode()->enumerateChildrenAndPriorityUsingBlock(
      [&](const std::string& key, const FNodePtr& child, bool*) {
        builder.startChild(key);
        processNode(*child, builder);
        builder.endChild();
      });
}

FCompoundHashBuilder::FCompoundHashBuilder(FCompoundHashSplitStrategy splitStrategy)
    : splitStrategy_(std::move(splitStrategy)) {}

FPath FCompoundHashBuilder::currentPathWithDepth(int64_t depth) const {
  if (depth <= 0) return FPath::empty();
  // The keys are copied, since later startChild calls overwrite currentPath_ in place.
  auto pieces = std::make_shared<FPath::Pieces>(currentPath_.begin(), currentPath_.begin() + depth);
  return FPath(std::move(pieces), 0);
}

const std::string* FCompoundHashBuilder::lastKeyOfCurrentPath() const {
  return currentPathDepth_ > 0 ? &currentPath_[static_cast<size_t>(currentPathDepth_ - 1)] : nullptr;
}

void FCompoundHashBuilder::appendKey(std::string_view key, std::string& out) {
  FSnapshotUtilities::appendHashV2RepresentationForString(key, out);
}

void FCompoundHashBuilder::append(std::string_view text) {
  text_.append(text);
  textUnits_ += utf16Units(text);
}

// Opens a range if none is open. At depth 2 under a/b it writes three opening parentheses: the
// outer one and one after each key.
void FCompoundHashBuilder::ensureRange() {
  if (building_) return;
  building_ = true;
  text_.clear();
  textUnits_ = 0;
  append("(");
  std::string piece;
  for (int64_t i = 0; i < currentPathDepth_; ++i) {
    piece.clear();
    appendKey(currentPath_[static_cast<size_t>(i)], piece);
    piece += ":(";
    append(piece);
  }
  needsComma_ = false;
}

void FCompoundHashBuilder::processLeaf(const FLeafNode& leaf) {
  ensureRange();
  lastLeafDepth_ = currentPathDepth_;
  std::string piece;
  FSnapshotUtilities::appendHashRepresentationForLeafNode(leaf, piece, 1);
  append(piece);
  needsComma_ = true;
  if (splitStrategy_ && splitStrategy_(*this)) endRange();
}

void FCompoundHashBuilder::startChild(const std::string& key) {
  // Must come before the key is added: a new range writes only the ancestors and clears
  // needsComma_.
  ensureRange();
  std::string piece;
  if (needsComma_) piece += ',';
  appendKey(key, piece);
  piece += ":(";
  append(piece);
  auto depth = static_cast<size_t>(currentPathDepth_);
  if (depth < currentPath_.size()) {
    currentPath_[depth] = key;
  } else {
    currentPath_.push_back(key);
  }
  ++currentPathDepth_;
  needsComma_ = false;
}

void FCompoundHashBuilder::endChild() {
  // The key stays in currentPath_ beyond the depth, so endRange can still build the last leaf's
  // path after the walk has climbed back up.
  --currentPathDepth_;
  // With no range open, endRange has already closed this level.
  if (building_) append(")");
  needsComma_ = true;
}

void FCompoundHashBuilder::finishHashing() {
  if (building_) endRange();
  // The closing empty hash makes one more hash than posts, as the FCompoundHash constructor
  // demands.
  currentHashes_.emplace_back();
}

void FCompoundHashBuilder::endRange() {
  // Closes each level still open plus the outer parenthesis: three at depth 2.
  append(std::string(static_cast<size_t>(std::max<int64_t>(currentPathDepth_, 0)) + 1, ')'));
  currentPaths_.push_back(currentPathWithDepth(lastLeafDepth_));
  currentHashes_.push_back(FStringUtilities::base64EncodedSha1(text_));
  building_ = false;
  text_.clear();
  textUnits_ = 0;
}

} // namespace vod
