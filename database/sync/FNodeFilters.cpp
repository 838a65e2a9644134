/*
 * Computes what a view holds after a full replacement or a single child change, along with the
 * child events that follow from it. The ranged and limited filters first turn children they don't
 * admit into the empty node, then hand the result to an indexed filter, which compares it with the
 * old snapshot and reports the differences. The exception is a full limited window, where one
 * change can affect two children, so that path reports its own events. Snapshots are replaced, not
 * edited: the old one stays usable for comparison, and answering it again means the view did not
 * change.
 */
#include "database/model/FChildrenNode.h"
#include "database/sync/FChildChangeAccumulator.h"
#include "database/sync/FCompleteChildSource.h"
#include "database/sync/FIndexedFilter.h"
#include "database/sync/FLimitedFilter.h"
#include "database/sync/FRangedFilter.h"

#include <vector>

namespace vod {

namespace {

// A null accumulator makes this a no-op, so the window code can call it without checking. Only
// changed children pass `oldNode`; for additions and removals the change carries no old node.
void report(FChildChangeAccumulator* accumulator, int type, const FNodePtr& node, const std::string& key,
            const FNodePtr& oldNode = nullptr) {
  if (!accumulator) return;
  accumulator->trackChildChange(FChange(type, FIndexedNode::indexedNodeWithNode(node), key,
                                        oldNode ? FIndexedNode::indexedNodeWithNode(oldNode) : nullptr));
}

} // namespace

FNodeFilter::~FNodeFilter() = default;

// FIndexedFilter

FIndexedFilter::FIndexedFilter(FIndexPtr index) : index_(std::move(index)) {}

FIndexedNode::Ptr FIndexedFilter::updateChildIn(const FIndexedNode::Ptr& oldSnap, const std::string& childKey,
                                                const FNodePtr& newChild, const FPath& affectedPath,
                                                const FCompleteChildSource& /*source*/,
                                                FChildChangeAccumulator* accumulator) const {
  const FNode& snap = *oldSnap->node();
  FNodePtr oldChild = snap.getImmediateChild(childKey);
  // Equality at the affected path alone is not enough. If the child was absent and becomes {c: 1}
  // while the path is a/b, both sides are empty at a/b, yet the child has appeared; the isEmpty
  // comparison catches that.
  if (oldChild->childRefAtPath(affectedPath).isEqual(newChild->childRefAtPath(affectedPath)) &&
      oldChild->isEmpty() == newChild->isEmpty()) {
    // Nothing changed where the change happened; the children order stays as it is.
    return oldSnap;
  }
  if (accumulator) {
    if (!newChild->isEmpty()) {
      if (oldChild->isEmpty()) {
        report(accumulator, FChange::ChildAdded, newChild, childKey);
      } else {
        report(accumulator, FChange::ChildChanged, newChild, childKey, oldChild);
      }
    } else if (snap.hasChild(childKey)) {
      report(accumulator, FChange::ChildRemoved, oldChild, childKey);
    }
  }
  // Removing a child from a leaf value answers the same snapshot rather than asking the leaf to
  // update a child.
  if (snap.isLeafNode() && newChild->isEmpty()) return oldSnap;
  return oldSnap->updateChild(childKey, newChild);
}

FIndexedNode::Ptr FIndexedFilter::updateFullNode(const FIndexedNode::Ptr& oldSnap,
                                                 const FIndexedNode::Ptr& newSnap,
                                                 FChildChangeAccumulator* accumulator) const {
  // The result is `newSnap` either way, so without an accumulator the comparison is skipped
  // altogether.
  if (accumulator) {
    // One walk over both key-ordered children lists. Removals are reported as they come (in key
    // order); changes and additions after all of them, in key order.
    struct Pending {
      // These pointers are read after the walk has ended, so they must refer to entries stored in
      // the two nodes, which `oldSnap` and `newSnap` keep alive, and not to temporaries of the
      // callback.
      const FChildKey* key;
      const FNodePtr* oldChild; // nullptr for an addition
      const FNodePtr* newChild;
    };
    std::vector<Pending> pending;
    FChildrenNode::enumerateChildDifferences(
        *oldSnap->node(), *newSnap->node(),
        [&](const FChildKey& key, const FNodePtr* oldChild, const FNodePtr* newChild) {
          // A null `newChild` marks a removal, and then `oldChild` must be set, since it is
          // dereferenced unchecked.
          if (newChild) {
            pending.push_back(Pending{&key, oldChild, newChild});
          } else {
            report(accumulator, FChange::ChildRemoved, *oldChild, key);
          }
        });
    for (const Pending& change : pending) {
      if (change.oldChild) {
        report(accumulator, FChange::ChildChanged, *change.newChild, *change.key, *change.oldChild);
      } else {
        report(accumulator, FChange::ChildAdded, *change.newChild, *change.key);
      }
    }
  }
  return newSnap;
}

FIndexedNode::Ptr FIndexedFilter::updatePriority(const FNodePtr& priority,
                                                 const FIndexedNode::Ptr& oldSnap) const {
  if (oldSnap->node()->isEmpty()) return oldSnap;
  return oldSnap->updatePriority(priority);
}

// FRangedFilter

FRangedFilter FRangedFilter::fromQueryParams(const FQueryParams& params) {
  return FRangedFilter(params.index(), startPostFromQueryParams(params), endPostFromQueryParams(params));
}

FNamedNode FRangedFilter::startPostFromQueryParams(const FQueryParams& params) {
  // An open end still gets a post, the index's lowest or highest, so matchesKey can compare both
  // ends without a special case.
  if (!params.hasStart()) return params.index()->minPost();
  return params.index()->makePost(params.indexStartValue(), params.indexStartKey());
}

FNamedNode FRangedFilter::endPostFromQueryParams(const FQueryParams& params) {
  if (!params.hasEnd()) return params.index()->maxPost();
  return params.index()->makePost(params.indexEndValue(), params.indexEndKey());
}

// `indexedFilter_` copies the index and `index_` then takes it by move. Members initialize in
// declaration order, so `indexedFilter_` must stay declared before `index_`, or it would receive a
// moved-from pointer.
FRangedFilter::FRangedFilter(FIndexPtr index, FNamedNode startPost, FNamedNode endPost)
    : indexedFilter_(index), index_(std::move(index)), startPost_(std::move(startPost)),
      endPost_(std::move(endPost)) {}

// Both ends are inclusive: a child that compares equal to either post is in the range.
bool FRangedFilter::matchesKey(std::string_view key, const FNode& node) const {
  return index_->compareKey(startPost_.name, *startPost_.node, key, node) <= 0 &&
         index_->compareKey(key, node, endPost_.name, *endPost_.node) <= 0;
}

FIndexedNode::Ptr FRangedFilter::updateChildIn(const FIndexedNode::Ptr& oldSnap, const std::string& childKey,
                                               const FNodePtr& newChild, const FPath& affectedPath,
                                               const FCompleteChildSource& source,
                                               FChildChangeAccumulator* accumulator) const {
  // Replacing an out-of-range child by the empty node lets the indexed filter pick the right
  // event. With a range of values 1 to 5, a child going from 3 to 7 arrives as empty and is
  // reported as removed; going from 7 to 3 it is reported as added.
  const FNodePtr& child = matchesKey(childKey, *newChild) ? newChild : FEmptyNode::emptyNode();
  return indexedFilter_.updateChildIn(oldSnap, childKey, child, affectedPath, source, accumulator);
}

FIndexedNode::Ptr FRangedFilter::updateFullNode(const FIndexedNode::Ptr& oldSnap,
                                                const FIndexedNode::Ptr& newSnap,
                                                FChildChangeAccumulator* accumulator) const {
  FIndexedNode::Ptr filtered;
  if (newSnap->node()->isLeafNode()) {
    filtered = FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), index_);
  } else {
    // Priorities are not kept in a filtered view.
    filtered = newSnap->updatePriority(FEmptyNode::emptyNode());
    // The walk runs over `newSnap` while the removals go into `filtered`, so the node being
    // enumerated does not change underneath it.
    newSnap->node()->enumerateChildrenUsingBlock([&](const FChildKey& key, const FNodePtr& child, bool*) {
      if (!matchesKey(key, *child)) filtered = filtered->updateChild(key, FEmptyNode::emptyNode());
    });
  }
  // Comparing only after filtering means a child outside the range in both snapshots raises no
  // event.
  return indexedFilter_.updateFullNode(oldSnap, filtered, accumulator);
}

FIndexedNode::Ptr FRangedFilter::updatePriority(const FNodePtr&, const FIndexedNode::Ptr& oldSnap) const {
  return oldSnap;
}

// FLimitedFilter

FLimitedFilter::FLimitedFilter(FRangedFilter rangedFilter, int64_t limit, bool reverse)
    : rangedFilter_(std::move(rangedFilter)), limit_(limit), reverse_(reverse) {}

FLimitedFilter FLimitedFilter::fromQueryParams(const FQueryParams& params) {
  return FLimitedFilter(FRangedFilter::fromQueryParams(params), params.limit(), !params.isViewFromLeft());
}

FIndexedNode::Ptr FLimitedFilter::updateChildIn(const FIndexedNode::Ptr& oldSnap, const std::string& childKey,
                                                const FNodePtr& newChild, const FPath& affectedPath,
                                                const FCompleteChildSource& source,
                                                FChildChangeAccumulator* accumulator) const {
  const FNodePtr& child = rangedFilter_.matchesKey(childKey, *newChild) ? newChild : FEmptyNode::emptyNode();
  if (oldSnap->node()->childRef(childKey).isEqual(*child)) return oldSnap;
  // A window below its limit already holds every child of the range, so nothing waits outside to
  // be pulled in and nothing has to be pushed out; the plain indexed update is enough.
  if (static_cast<int64_t>(oldSnap->node()->numChildren()) < limit_) {
    return rangedFilter_.indexedFilter().updateChildIn(oldSnap, childKey, child, affectedPath, source,
                                                       accumulator);
  }
  return fullLimitUpdateNode(oldSnap, childKey, child, source, accumulator);
}

// Updates a window that already holds `limit` children, keeping it at that size where the source
// can supply a replacement. Comparisons take `reverse_`, so "after" means further along in viewing
// order. Removals are reported before the additions that take their place.
FIndexedNode::Ptr FLimitedFilter::fullLimitUpdateNode(const FIndexedNode::Ptr& oldSnap,
                                                      const std::string& childKey, const FNodePtr& newChild,
                                                      const FCompleteChildSource& source,
                                                      FChildChangeAccumulator* accumulator) const {
  const FIndex& index = *rangedFilter_.index();
  const FNode& snap = *oldSnap->node();
  // The boundary is the child furthest from where counting starts: the last in index order, or the
  // first when the window is counted from the end.
  std::optional<FNamedNode> windowBoundary = reverse_ ? oldSnap->firstChild() : oldSnap->lastChild();
  if (!windowBoundary) return oldSnap; // a window without children (never full with limit > 0)
  const bool inRange = rangedFilter_.matchesKey(childKey, *newChild);

  if (snap.hasChild(childKey)) {
    FNodePtr oldChild = snap.getImmediateChild(childKey);
    // The first child beyond the window that the window does not already hold. While the children
    // of one update are applied one by one, the complete data may already order children of the
    // window after the boundary, so every such child is passed over (not only the first).
    std::optional<FNamedNode> next = source.childByIndex(index, *windowBoundary, reverse_);
    while (next && (next->name == childKey || snap.hasChild(next->name))) {
      next = source.childByIndex(index, *next, reverse_);
    }
    // The child stays if nothing waits beyond the window or if it does not sort after the next
    // candidate. With limit 2, window a=1, b=2 and c=3 waiting, b changing to 2.5 stays and is
    // reported as changed; b changing to 5 sorts after c, so b is removed and c added.
    const bool remainsInWindow =
        inRange && !newChild->isEmpty() &&
        (!next || index.compareKey(next->name, *next->node, childKey, *newChild, reverse_) >= 0);
    if (remainsInWindow) {
      report(accumulator, FChange::ChildChanged, newChild, childKey, oldChild);
      return oldSnap->updateChild(childKey, newChild);
    }
    report(accumulator, FChange::ChildRemoved, oldChild, childKey);
    FIndexedNode::Ptr withoutChild = oldSnap->updateChild(childKey, FEmptyNode::emptyNode());
    // The source is asked by index only and may answer a child past the end of the range. In that
    // case, or when there is no candidate, the window shrinks below its limit.
    if (next && rangedFilter_.matchesKey(next->name, *next->node)) {
      report(accumulator, FChange::ChildAdded, next->node, next->name);
      return withoutChild->updateChild(next->name, next->node);
    }
    return withoutChild;
  }
  if (newChild->isEmpty()) return oldSnap; // a child outside the window was deleted
  // With limit 2 and window a=1, b=3, a new c=2 sorts before boundary b, so b leaves and the
  // window becomes a, c. A new c=4 sorts after b and leaves the window as it was.
  if (inRange &&
      index.compareKey(windowBoundary->name, *windowBoundary->node, childKey, *newChild, reverse_) >= 0) {
    // The new child sorts inside the window and pushes the boundary child out.
    report(accumulator, FChange::ChildRemoved, windowBoundary->node, windowBoundary->name);
    report(accumulator, FChange::ChildAdded, newChild, childKey);
    // The two updates cannot hit the same child: `childKey` is not in the window here, while the
    // boundary is.
    return oldSnap->updateChild(childKey, newChild)
        ->updateChild(windowBoundary->name, FEmptyNode::emptyNode());
  }
  return oldSnap;
}

// Rebuilds the window from scratch by walking the new children in viewing order and blanking those
// outside it. The old snapshot plays no part in choosing children, only in the final comparison
// that yields the events.
FIndexedNode::Ptr FLimitedFilter::updateFullNode(const FIndexedNode::Ptr& oldSnap,
                                                 const FIndexedNode::Ptr& newSnap,
                                                 FChildChangeAccumulator* accumulator) const {
  const FIndex& index = *rangedFilter_.index();
  FIndexedNode::Ptr filtered;
  const FNode& newNode = *newSnap->node();
  if (newNode.isLeafNode() || newNode.isEmpty()) {
    filtered = FIndexedNode::indexedNodeWithNode(FEmptyNode::emptyNode(), rangedFilter_.index());
  } else {
    filtered = newSnap->updatePriority(FEmptyNode::emptyNode());
    // Viewed from the right, the walk meets the end of the range first, so the posts swap roles
    // and the comparisons are reversed to match.
    const FNamedNode& startPost = reverse_ ? rangedFilter_.endPost() : rangedFilter_.startPost();
    const FNamedNode& endPost = reverse_ ? rangedFilter_.startPost() : rangedFilter_.endPost();
    bool foundStart = false;
    int64_t count = 0;
    // Because the walk is ordered, `foundStart` never needs resetting. With range 2 to 5, limit 2,
    // reversed, and values 1, 3, 4, 5, 6, the walk drops 6 as before the start, keeps 5 and 4,
    // then drops 3 and 1 because the count has reached 2.
    newSnap->enumerateChildrenReverse(reverse_, [&](const FChildKey& key, const FNodePtr& child, bool*) {
      if (!foundStart && index.compareKey(startPost.name, *startPost.node, key, *child, reverse_) <= 0) {
        foundStart = true;
      }
      const bool inRange = foundStart && count < limit_ &&
                           index.compareKey(key, *child, endPost.name, *endPost.node, reverse_) <= 0;
      if (inRange) {
        ++count;
      } else {
        filtered = filtered->updateChild(key, FEmptyNode::emptyNode());
      }
    });
  }
  return rangedFilter_.indexedFilter().updateFullNode(oldSnap, filtered, accumulator);
}

FIndexedNode::Ptr FLimitedFilter::updatePriority(const FNodePtr&, const FIndexedNode::Ptr& oldSnap) const {
  return oldSnap;
}

// Query parameters

FNodeFilterPtr nodeFilterForQueryParams(const FQueryParams& params) {
  if (params.loadsAllData()) return std::make_shared<const FIndexedFilter>(params.index());
  // The limit is tested before falling back to a range because parameters may have both:
  // FLimitedFilter carries the range inside it, whereas an FRangedFilter would lose the limit.
  if (params.limitSet())
    return std::make_shared<const FLimitedFilter>(FLimitedFilter::fromQueryParams(params));
  return std::make_shared<const FRangedFilter>(FRangedFilter::fromQueryParams(params));
}

} // namespace vod
