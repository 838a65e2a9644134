/*
 * Applies a range merge by walking the existing node and the update node together from the root of
 * the merge down. At each path it takes the update, keeps the existing node or, where a bound lies
 * at or below the path, descends child by child. The input nodes are not modified; changed
 * children go into a new result.
 */
#include "database/sync_types/FRangeMerge.h"

#include "database/model/FChildrenNode.h"
#include "platform/text/Format.h"

#include <set>

namespace vod {

namespace {

void collectChildKeys(const FNode& node, std::set<std::string>& keys) {
  node.enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr&, bool*) { keys.insert(key); });
}

} // namespace

FRangeMerge::FRangeMerge(std::optional<FPath> optExclusiveStart, std::optional<FPath> optInclusiveEnd,
                         FNodePtr updates)
    : optExclusiveStart_(std::move(optExclusiveStart)), optInclusiveEnd_(std::move(optInclusiveEnd)),
      updates_(std::move(updates)) {}

// For the range after a up to c, {a:1, b:9, c:8, d:4} with updates {b:2, c:3} becomes {a:1, b:2,
// c:3, d:4}.
FNodePtr FRangeMerge::applyToNode(const FNodePtr& node) const {
  return updateRangeInNode(FPath::empty(), node, updates_);
}

FNodePtr FRangeMerge::updateRangeInNode(const FPath& path, const FNodePtr& node,
                                        const FNodePtr& updates) const {
  // -1: path before the bound, 0: at it, 1: after it. A missing start lies before every path, a
  // missing end after every path.
  const int startComparison = optExclusiveStart_ ? path.compare(*optExclusiveStart_) : 1;
  const int endComparison = optInclusiveEnd_ ? path.compare(*optInclusiveEnd_) : -1;
  const bool startInNode = optExclusiveStart_ && path.contains(*optExclusiveStart_);
  const bool endInNode = optInclusiveEnd_ && path.contains(*optInclusiveEnd_);

  // The endInNode test matters because an ancestor sorts before the end yet can hold children
  // after it: with end c/m, path c must be merged so that c/n survives.
  if (!endInNode && startComparison > 0 && endComparison < 0) {
    // Wholly inside the range.
    return updates;
  }
  if (startComparison > 0 && endInNode && updates->isLeafNode()) return updates;
  // A node with children is kept because they sort after their parent, so beyond the end.
  if (startComparison > 0 && endComparison == 0) {
    // The end itself: a leaf there is covered by the range and not in the update.
    return node->isLeafNode() ? FEmptyNode::emptyNode() : node;
  }
  if (startInNode || endInNode) {
    // Keys from both sides are needed: the update brings new children, and existing ones it lacks
    // must be visited to be dropped from the range.
    std::set<std::string> keys;
    collectChildKeys(*node, keys);
    collectChildKeys(*updates, keys);
    FNodePtr result = node;
    auto mergeChild = [&](const std::string& key) {
      FNodePtr current = node->getImmediateChild(key);
      FNodePtr merged = updateRangeInNode(path.child(FPath(key)), current, updates->getImmediateChild(key));
      // An untouched child comes back as the same pointer, and skipping it keeps `result` shared
      // with `node`.
      if (merged != current) result = result->updateImmediateChild(key, merged);
    };
    for (const std::string& key : keys) mergeChild(key);
    if (!updates->getPriority()->isEmpty() || !node->getPriority()->isEmpty()) mergeChild(".priority");
    return result;
  }
  // Wholly outside the range.
  return node;
}

std::string FRangeMerge::description() const {
  return format("FRangeMerge (optExclusiveStart = %@, optExclusiveEnd = %@, updates = %@)",
                optExclusiveStart_ ? optExclusiveStart_->description() : std::string("(null)"),
                optInclusiveEnd_ ? optInclusiveEnd_->description() : std::string("(null)"),
                updates_->description());
}

} // namespace vod
