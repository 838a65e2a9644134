/*
 * Turns one operation into a new view cache plus a list of changes. applyOperationOn picks a step
 * by operation type; user writes go straight to the event cache, while server overwrites and
 * merges update the server cache first and then recompute the event cache from it.
 * Acknowledgements, reverts and listen-complete bring no new data and recompute what is shown from
 * the server cache and the remaining writes. One accumulator is passed through the steps of a
 * call, and the value change is decided last, by comparing the old and new caches. The caches are
 * immutable, so a step that changes nothing can answer the pointer it was given.
 */
#include "database/sync/FViewProcessor.h"

#include "database/model/FChildrenNode.h"
#include "database/sync/FChildChangeAccumulator.h"
#include "database/sync/FCompleteChildSource.h"
#include "database/sync/FIndexedFilter.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"

namespace vod {

namespace {

// Path segment that addresses a node's priority rather than a child. Paths starting with it must
// go through the priority update or a full rebuild, not through updateChildIn.
const std::string kPriorityKey = ".priority";

FWriteTreeCompleteChildSource childSource(const FWriteTreeRef& writes, const FViewCachePtr& viewCache,
                                          const FNodePtr& completeCache) {
  return FWriteTreeCompleteChildSource(writes, viewCache, completeCache);
}

} // namespace

FViewProcessor::FViewProcessor(FNodeFilterPtr filter) : filter_(std::move(filter)) {}

bool FViewProcessor::cache(const FViewCache& viewCache, const std::string& child) {
  return viewCache.cachedEventSnap()->isCompleteForChild(child);
}

FViewProcessorResult FViewProcessor::applyOperationOn(const FViewCachePtr& oldViewCache,
                                                      const FOperation& operation,
                                                      const FWriteTreeRef& writesCache,
                                                      const FNodePtr& completeCache) const {
  // Shared by all the steps of this call, so a merge split into several overwrites still ends in a
  // single list of changes.
  FChildChangeAccumulator accumulator;
  FViewCachePtr newViewCache;
  // The source is dereferenced whatever the type, so acknowledgements and listen-complete
  // operations must carry one too.
  const FOperationSource& source = *operation.source();
  const FCacheNode& serverCache = *oldViewCache->cachedServerSnap();
  const auto* overwrite = dynamic_cast<const FOverwrite*>(&operation);
  const auto* merge = dynamic_cast<const FMerge*>(&operation);
  const auto* ack = dynamic_cast<const FAckUserWrite*>(&operation);
  // The type tag and the dynamic class must agree. An operation tagged as an overwrite that is not
  // an FOverwrite matches none of the branches and ends in the throw below.
  if (operation.type() == FOperationTypeOverwrite && overwrite) {
    if (source.fromUser()) {
      newViewCache = applyUserOverwriteTo(oldViewCache, overwrite->path(), overwrite->snap(), writesCache,
                                          completeCache, accumulator);
    } else {
      // A server overwrite below the root of a filtered server cache must keep the cache filtered.
      const bool filterServerNode =
          source.isTagged() || (serverCache.isFiltered() && !overwrite->path().isEmpty());
      newViewCache = applyServerOverwriteTo(oldViewCache, overwrite->path(), overwrite->snap(), writesCache,
                                            completeCache, filterServerNode, accumulator);
    }
  } else if (operation.type() == FOperationTypeMerge && merge) {
    if (source.fromUser()) {
      newViewCache = applyUserMergeTo(oldViewCache, merge->path(), merge->children(), writesCache,
                                      completeCache, accumulator);
    } else {
      // Unlike an overwrite, a merge at the root names only some children and does not replace the
      // whole node, so a filtered cache is kept filtered whatever the path.
      const bool filterServerNode = source.isTagged() || serverCache.isFiltered();
      newViewCache = applyServerMergeTo(oldViewCache, merge->path(), merge->children(), writesCache,
                                        completeCache, filterServerNode, accumulator);
    }
  } else if (operation.type() == FOperationTypeAckUserWrite && ack) {
    if (!ack->revert()) {
      newViewCache = ackUserWriteOn(oldViewCache, ack->path(), ack->affectedTree(), writesCache,
                                    completeCache, accumulator);
    } else {
      newViewCache = revertUserWriteOn(oldViewCache, ack->path(), writesCache, completeCache, accumulator);
    }
  } else if (operation.type() == FOperationTypeListenComplete) {
    newViewCache =
        listenCompleteOldCache(oldViewCache, operation.path(), writesCache, completeCache, accumulator);
  } else {
    throw Exception("NSInternalInconsistencyException",
                    format("Unknown operation encountered %zd.", operation.type()));
  }
  // Must follow the step above: whether a value change is due depends on the changes the step has
  // recorded.
  std::vector<FChange> changes =
      maybeAddValueFromOldViewCache(*oldViewCache, *newViewCache, accumulator.changes());
  return FViewProcessorResult(std::move(newViewCache), std::move(changes));
}

std::vector<FChange> FViewProcessor::maybeAddValueFromOldViewCache(const FViewCache& oldViewCache,
                                                                   const FViewCache& newViewCache,
                                                                   std::vector<FChange> changes) const {
  const FCacheNode& eventSnap = *newViewCache.cachedEventSnap();
  // Observers get no value for a location that is only partly known; the child changes already
  // recorded are still returned.
  if (!eventSnap.isFullyInitialized()) return changes;
  const FNode& node = *eventSnap.node();
  // Some child change, or the event cache becoming complete for the first time, is enough to
  // require a value change, even if the node is empty.
  bool addValue = !changes.empty() || !oldViewCache.cachedEventSnap()->isFullyInitialized();
  if (!addValue) {
    const FNodePtr oldComplete = oldViewCache.completeEventSnap(); // not null: the old cache is complete
    // With no child change recorded, a leaf or empty node is compared as a whole, so a leaf going
    // from 5 to 6 still counts. A node with children is compared by its priority alone.
    addValue = ((node.isLeafNode() || node.isEmpty()) && !node.isEqual(*oldComplete)) ||
               !node.getPriority()->isEqual(*oldComplete->getPriority());
  }
  // Appended at the end, so observers' child changes precede the value change that sums them up.
  if (addValue) changes.emplace_back(FChange::ValueChange, eventSnap.indexedNode());
  return changes;
}

FViewCachePtr FViewProcessor::applyUserOverwriteTo(const FViewCachePtr& viewCache, const FPath& changePath,
                                                   const FNodePtr& changedSnap,
                                                   const FWriteTreeRef& writesCache,
                                                   const FNodePtr& completeCache,
                                                   FChildChangeAccumulator& accumulator) const {
  const FNodeFilter& filter = *filter_;
  const FCacheNode& eventSnap = *viewCache->cachedEventSnap();
  // A write at the root supplies the whole location, so the event cache becomes complete even if
  // the server has sent nothing yet. revertUserWriteOn has to take that completeness back.
  if (changePath.isEmpty()) {
    FIndexedNode::Ptr newEventCache =
        filter.updateFullNode(eventSnap.indexedNode(),
                              FIndexedNode::indexedNodeWithNode(changedSnap, filter.index()), &accumulator);
    return viewCache->updateEventSnap(std::move(newEventCache), true, filter.filtersNodes());
  }
  const std::string& childKey = changePath.front();
  if (childKey == kPriorityKey) {
    FIndexedNode::Ptr newEventCache = filter.updatePriority(changedSnap, eventSnap.indexedNode());
    // A priority says nothing about which children are known, so both flags are carried over as
    // they were.
    return viewCache->updateEventSnap(std::move(newEventCache), eventSnap.isFullyInitialized(),
                                      eventSnap.isFiltered());
  }
  // For the path a/b/c the child key is a and the rest is b/c. An empty rest means the write
  // replaces the whole child.
  FPath childChangePath = changePath.popFront();
  FNodePtr oldChild = eventSnap.node()->getImmediateChild(childKey);
  FWriteTreeCompleteChildSource source = childSource(writesCache, viewCache, completeCache);
  FNodePtr newChild;
  if (childChangePath.isEmpty()) {
    newChild = changedSnap;
  } else if (FNodePtr completeChild = source.completeChild(childKey)) {
    // getBack and parent need a non-empty path, which the branch above ensures. For a/b/.priority
    // the rest is b/.priority, and the test looks at b inside child a: if b is empty, the child is
    // kept as it is.
    if (*childChangePath.getBack() == kPriorityKey &&
        completeChild->getChild(*childChangePath.parent())->isEmpty()) {
      // A priority is not set on a location without data.
      newChild = completeChild;
    } else {
      newChild = completeChild->updateChild(childChangePath, changedSnap);
    }
  } else {
    // A deep write into a child whose data is unknown.
    newChild = FEmptyNode::emptyNode();
  }
  // Answers the given pointer, so the filter is not run and nothing is recorded. A deep write into
  // an unknown child also ends here when the event cache shows nothing under that key, since both
  // sides are then empty.
  if (newChild->isEqual(*oldChild)) return viewCache;
  FIndexedNode::Ptr newEventCache = filter.updateChildIn(eventSnap.indexedNode(), childKey, newChild,
                                                         childChangePath, source, &accumulator);
  // Writing one child does not make the rest of the location known, so completeness is carried
  // over and not set as it is for a root write.
  return viewCache->updateEventSnap(std::move(newEventCache), eventSnap.isFullyInitialized(),
                                    filter.filtersNodes());
}

FViewCachePtr FViewProcessor::applyServerOverwriteTo(const FViewCachePtr& viewCache, const FPath& changePath,
                                                     const FNodePtr& snap, const FWriteTreeRef& writesCache,
                                                     const FNodePtr& completeCache, bool filterServerNode,
                                                     FChildChangeAccumulator& accumulator) const {
  const FCacheNode& serverSnap = *viewCache->cachedServerSnap();
  // The view's own filter is used only when the server cache is to be filtered; otherwise the
  // indexed filter takes the data. The choice also decides the filtered flag stored below.
  const FNodeFilter& serverFilter = filterServerNode ? *filter_ : filter_->indexedFilter();
  FIndexedNode::Ptr newServerCache;
  if (changePath.isEmpty()) {
    // The accumulator is left out of the server cache updates in this method. Observers hear of
    // what the event cache shows, and that update runs at the end; recording here as well could
    // report data that pending writes hide.
    newServerCache = serverFilter.updateFullNode(
        serverSnap.indexedNode(), FIndexedNode::indexedNodeWithNode(snap, serverFilter.index()), nullptr);
  } else if (serverFilter.filtersNodes() && !serverSnap.isFiltered()) {
    // An unfiltered cache becomes filtered: filter the whole updated node.
    const std::string& childKey = changePath.front();
    FPath childChangePath = changePath.popFront();
    FNodePtr newChild = serverSnap.node()->getImmediateChild(childKey)->updateChild(childChangePath, snap);
    // The update is built on the unfiltered node first, with the priority handled apart from
    // children, so that the filter then sees the full updated content and not just the changed
    // child.
    FIndexedNode::Ptr updated = childKey == kPriorityKey
                                    ? serverSnap.indexedNode()->updatePriority(newChild)
                                    : serverSnap.indexedNode()->updateChild(childKey, newChild);
    newServerCache = serverFilter.updateFullNode(serverSnap.indexedNode(), updated, nullptr);
  } else {
    // For a/b with a unknown, storing b alone would make a partial child look like the whole of a,
    // so the operation is dropped. A one-segment path such as a passes, because the snapshot is
    // then the entire child.
    if (!serverSnap.isCompleteForPath(changePath) && changePath.length() > 1) {
      // A deep overwrite into a child the server cache does not know.
      return viewCache;
    }
    const std::string& childKey = changePath.front();
    FPath childChangePath = changePath.popFront();
    FNodePtr childNode = serverSnap.node()->getImmediateChild(childKey)->updateChild(childChangePath, snap);
    if (childKey == kPriorityKey) {
      newServerCache = serverFilter.updatePriority(childNode, serverSnap.indexedNode());
    } else {
      // The source without complete children is passed on purpose: the write-tree source takes in
      // pending user writes, and those must not end up in the server cache.
      newServerCache =
          serverFilter.updateChildIn(serverSnap.indexedNode(), childKey, childNode, childChangePath,
                                     FNoCompleteChildSource::instance(), nullptr);
    }
  }
  // Completeness is gained by a root overwrite and is not lost by a change further down.
  FViewCachePtr newViewCache = viewCache->updateServerSnap(
      std::move(newServerCache), serverSnap.isFullyInitialized() || changePath.isEmpty(),
      serverFilter.filtersNodes());
  // Built from the new view cache, so that a filter asking for further children draws on the
  // server data just stored, not on the state before it.
  FWriteTreeCompleteChildSource source = childSource(writesCache, newViewCache, completeCache);
  return generateEventCacheAfterServerEvent(newViewCache, changePath, writesCache, source, accumulator);
}

FViewCachePtr FViewProcessor::generateEventCacheAfterServerEvent(const FViewCachePtr& viewCache,
                                                                 const FPath& changePath,
                                                                 const FWriteTreeRef& writesCache,
                                                                 const FCompleteChildSource& source,
                                                                 FChildChangeAccumulator& accumulator) const {
  // The view cache passed in already holds the updated server cache, so the new server data is
  // kept for later although the event cache stays as it was.
  if (writesCache.shadowingWriteAtPath(changePath)) return viewCache; // pending writes hide the change
  return generateEventCacheAfterUnshadowedServerEvent(viewCache, changePath, writesCache, source,
                                                      accumulator);
}

// Recomputes what observers see from the server cache inside viewCache, so callers must have
// stored the server data there first. A root path rebuilds the whole node; a longer path touches
// only its first child or the priority.
FViewCachePtr FViewProcessor::generateEventCacheAfterUnshadowedServerEvent(
    const FViewCachePtr& viewCache, const FPath& changePath, const FWriteTreeRef& writesCache,
    const FCompleteChildSource& source, FChildChangeAccumulator& accumulator) const {
  const FNodeFilter& filter = *filter_;
  const FCacheNode& eventSnap = *viewCache->cachedEventSnap();
  const FCacheNode& serverSnap = *viewCache->cachedServerSnap();
  FIndexedNode::Ptr newEventCache;
  if (changePath.isEmpty()) {
    FNodePtr completeNode;
    // A filtered server cache vouches only for the children it holds, so the writes are laid over
    // those children one by one. A missing or leaf server node has no children to offer and is
    // replaced by the empty node.
    if (serverSnap.isFiltered()) {
      FNodePtr completeServer = viewCache->completeServerSnap();
      completeNode = writesCache.calculateCompleteEventChildrenWithCompleteServerChildren(
          completeServer && !completeServer->isLeafNode() ? completeServer : FEmptyNode::emptyNode());
    } else {
      completeNode =
          writesCache.calculateCompleteEventCacheWithCompleteServerCache(viewCache->completeServerSnap());
    }
    if (!completeNode) completeNode = FEmptyNode::emptyNode(); // only when no complete server data is known
    newEventCache =
        filter.updateFullNode(eventSnap.indexedNode(),
                              FIndexedNode::indexedNodeWithNode(completeNode, filter.index()), &accumulator);
  } else {
    const std::string& childKey = changePath.front();
    if (childKey == kPriorityKey) {
      // A null answer means there is no new priority to show, and the current indexed node is
      // reused as it is.
      FNodePtr updatedPriority = writesCache.calculateEventCacheAfterServerOverwriteWithChildPath(
          changePath, eventSnap.node(), serverSnap.node());
      newEventCache = updatedPriority ? filter.updatePriority(updatedPriority, eventSnap.indexedNode())
                                      : eventSnap.indexedNode();
    } else {
      FPath childChangePath = changePath.popFront();
      FNodePtr newChild;
      // With a complete child in the event cache only the value at the changed path has to be
      // worked out. Otherwise the whole child must be assembled from the server cache and the
      // writes, which can fail and answer null.
      if (eventSnap.isCompleteForChild(childKey)) {
        FNodePtr eventChildUpdate = writesCache.calculateEventCacheAfterServerOverwriteWithChildPath(
            changePath, eventSnap.node(), serverSnap.node());
        FNodePtr eventChild = eventSnap.node()->getImmediateChild(childKey);
        // An update equal to what the event cache shows there (an acknowledged write the server
        // confirmed) leaves the child as it is.
        // The event cache holds the child as it is, so every filter keeps its node.
        const bool unchanged =
            !eventChildUpdate || eventChildUpdate->isEqual(eventChild->childRefAtPath(childChangePath));
        // For a/b only b is replaced, and the other children of a stay as the event cache shows
        // them. If nothing changed, newChild stays null and the event node is kept below.
        if (!unchanged) newChild = eventChild->updateChild(childChangePath, eventChildUpdate);
      } else {
        newChild = writesCache.calculateCompleteChild(childKey, serverSnap);
      }
      newEventCache = newChild ? filter.updateChildIn(eventSnap.indexedNode(), childKey, newChild,
                                                      childChangePath, source, &accumulator)
                               : eventSnap.indexedNode();
    }
  }
  const bool complete = eventSnap.isFullyInitialized() || changePath.isEmpty();
  // The node test compares pointers, so an equal but rebuilt node merely produces a new view
  // cache. The flags must be tested too: when a listen completes on unchanged data, only
  // completeness flips, and the first value change depends on that flip.
  if (newEventCache == eventSnap.indexedNode() && complete == eventSnap.isFullyInitialized() &&
      filter.filtersNodes() == eventSnap.isFiltered()) {
    return viewCache; // nothing the observers see has changed
  }
  return viewCache->updateEventSnap(std::move(newEventCache), complete, filter.filtersNodes());
}

FViewCachePtr FViewProcessor::applyUserMergeTo(const FViewCachePtr& viewCache, const FPath& path,
                                               const FCompoundWrite& changedChildren,
                                               const FWriteTreeRef& writesCache,
                                               const FNodePtr& completeCache,
                                               FChildChangeAccumulator& accumulator) const {
  // Children the event cache already knows first, then the others, so that a limited window is
  // settled before children from outside it are considered.
  FViewCachePtr current = viewCache;
  // Each write is handled in exactly one pass because the test reads the original viewCache, not
  // current. Tested against current, a write that pushes its own child out of a limited window
  // could be applied again in the second pass, and a child drawn in meanwhile could be skipped.
  for (const bool knownPass : {true, false}) {
    changedChildren.enumerateWrites([&](const FPath& relativePath, const FNodePtr& node, bool*) {
      FPath writePath = path.child(relativePath);
      // A write to the location itself has no first key and counts as unknown, so it runs in the
      // second pass.
      const bool known = !writePath.isEmpty() && cache(*viewCache, writePath.front());
      if (known == knownPass) {
        current = applyUserOverwriteTo(current, writePath, node, writesCache, completeCache, accumulator);
      }
    });
  }
  return current;
}

FViewCachePtr FViewProcessor::applyServerMergeTo(const FViewCachePtr& viewCache, const FPath& path,
                                                 const FCompoundWrite& changedChildren,
                                                 const FWriteTreeRef& writesCache,
                                                 const FNodePtr& completeCache, bool filterServerNode,
                                                 FChildChangeAccumulator& accumulator) const {
  const FCacheNode& serverSnap = *viewCache->cachedServerSnap();
  // A merge gives only some of the children. With no server data to lay it on, the result would
  // pass for more than is known, so it is ignored.
  if (serverSnap.node()->isEmpty() && !serverSnap.isFullyInitialized()) return viewCache;
  // Rebases the merge to the view's root so that it can be grouped by first key: a merge at a that
  // sets b to 1 becomes a write of a/b.
  const FCompoundWrite actualMerge =
      path.isEmpty() ? changedChildren : FCompoundWrite::emptyWrite().addCompoundWrite(changedChildren, path);
  const std::map<std::string, FCompoundWrite> childWrites = actualMerge.childCompoundWrites();
  // Both loops test this original node while current moves on, so a key falls into one loop only,
  // even after the first loop has changed the cache.
  const FNodePtr serverNode = serverSnap.node();
  FViewCachePtr current = viewCache;
  // First the children the server cache holds, then the new ones.
  for (const auto& [childKey, childMerge] : childWrites) {
    if (!serverNode->hasChild(childKey)) continue;
    FNodePtr newChild = childMerge.applyToNode(serverNode->getImmediateChild(childKey));
    // The merge is folded into the full child and sent as a one-segment overwrite, which avoids
    // the check in applyServerOverwriteTo that drops deep paths into unknown children.
    current = applyServerOverwriteTo(current, FPath(childKey), newChild, writesCache, completeCache,
                                     filterServerNode, accumulator);
  }
  for (const auto& [childKey, childMerge] : childWrites) {
    if (serverNode->hasChild(childKey)) continue;
    // A deep merge into a child whose data is unknown is skipped.
    if (!serverSnap.isCompleteForChild(childKey) && !childMerge.rootWrite()) continue;
    FNodePtr newChild = childMerge.applyToNode(serverNode->getImmediateChild(childKey));
    current = applyServerOverwriteTo(current, FPath(childKey), newChild, writesCache, completeCache,
                                     filterServerNode, accumulator);
  }
  return current;
}

FViewCachePtr FViewProcessor::ackUserWriteOn(const FViewCachePtr& viewCache, const FPath& ackPath,
                                             const FImmutableTree<bool>::Ptr& affectedTree,
                                             const FWriteTreeRef& writesCache, const FNodePtr& completeCache,
                                             FChildChangeAccumulator& accumulator) const {
  // Another pending write still covers the path, so the end of this one changes nothing that
  // observers can see.
  if (writesCache.shadowingWriteAtPath(ackPath)) return viewCache;
  const FCacheNode& serverSnap = *viewCache->cachedServerSnap();
  // An acknowledgement brings no server data, so the server cache keeps the filtering it has.
  const bool filterServerNode = serverSnap.isFiltered();
  // A value at the root of the affected tree means the write covered the whole of ackPath. Without
  // one it was a merge, and the tree lists the paths below ackPath that it touched.
  if (affectedTree->value()) {
    if ((ackPath.isEmpty() && serverSnap.isFullyInitialized()) || serverSnap.isCompleteForPath(ackPath)) {
      if (!ackPath.isEmpty() && !filterServerNode) {
        // Writing the server cache's own node back at the path leaves an unfiltered server cache
        // as it is (the same node and flags): only the event cache is recomputed without the write
        // (no write shadows the path: checked above).
        FWriteTreeCompleteChildSource source = childSource(writesCache, viewCache, completeCache);
        return generateEventCacheAfterUnshadowedServerEvent(viewCache, ackPath, writesCache, source,
                                                            accumulator);
      }
      // At the root or with a filtered cache, the server's own node is sent through the normal
      // overwrite route, so that the filter runs again and the event cache is recomputed without
      // the write.
      return applyServerOverwriteTo(viewCache, ackPath, serverSnap.node()->getChild(ackPath), writesCache,
                                    completeCache, filterServerNode, accumulator);
    }
    if (ackPath.isEmpty()) {
      // The server cache is not complete: re-apply the children it has.
      FCompoundWrite changes = FCompoundWrite::emptyWrite();
      // Only children the server cache actually holds are collected, and completeness is not
      // claimed: the merge reaches the caches as child overwrites, which leave that flag alone.
      serverSnap.node()->enumerateChildrenUsingBlock(
          [&](const std::string& key, const FNodePtr& child, bool*) {
            changes = changes.addWriteAtKey(child, key);
          });
      return applyServerMergeTo(viewCache, ackPath, changes, writesCache, completeCache, filterServerNode,
                                accumulator);
    }
    // The server's value at the path is not known, so there is nothing to replace the written data
    // with and the event cache goes on showing it.
    return viewCache;
  }
  FCompoundWrite changes = FCompoundWrite::emptyWrite();
  affectedTree->forEach([&](const FPath& mergePath, const bool&) {
    FPath serverCachePath = ackPath.child(mergePath);
    // Paths without known server data are left out. For a merge at a that touched b and c, with
    // only a/b known, the server's b is applied again and c stays as shown.
    if (serverSnap.isCompleteForPath(serverCachePath)) {
      changes = changes.addWrite(serverSnap.node()->getChild(serverCachePath), mergePath);
    }
  });
  return applyServerMergeTo(viewCache, ackPath, changes, writesCache, completeCache, filterServerNode,
                            accumulator);
}

FViewCachePtr FViewProcessor::revertUserWriteOn(const FViewCachePtr& viewCache, const FPath& path,
                                                const FWriteTreeRef& writesCache,
                                                const FNodePtr& completeCache,
                                                FChildChangeAccumulator& accumulator) const {
  // A write that still covers the path after the removal was made before the reverted one (a later
  // covering write makes the removal invisible, and then no revert is applied): the reverted write
  // had been folded into it, so observers must see its data again. The steps below read that data
  // from the write tree.
  const bool shadowed = writesCache.shadowingWriteAtPath(path) != nullptr;
  const FNodeFilter& filter = *filter_;
  const FCacheNode& eventSnap = *viewCache->cachedEventSnap();
  const FCacheNode& serverSnap = *viewCache->cachedServerSnap();
  FIndexedNode::Ptr newEventCache;
  // A reverted priority is treated like a reverted root write: the whole node is rebuilt, and the
  // filter compares it with the old one to find the changes.
  if (path.isEmpty() || path.front() == kPriorityKey) {
    FNodePtr newNode;
    if (serverSnap.isFullyInitialized()) {
      newNode =
          writesCache.calculateCompleteEventCacheWithCompleteServerCache(viewCache->completeServerSnap());
    } else {
      // Without complete server data the children known so far are the base, with the remaining
      // writes laid over them.
      newNode = writesCache.calculateCompleteEventChildrenWithCompleteServerChildren(serverSnap.node());
    }
    newEventCache = filter.updateFullNode(
        eventSnap.indexedNode(), FIndexedNode::indexedNodeWithNode(newNode, filter.index()), &accumulator);
  } else {
    const std::string& childKey = path.front();
    FPath childChangePath = path.popFront();
    // Assembles the child from server data and the writes still pending. Null means these do not
    // determine it; the fallback below keeps the shown child if the server cache is complete for
    // that key.
    FNodePtr newChild = writesCache.calculateCompleteChild(childKey, serverSnap);
    if (!newChild && serverSnap.isCompleteForChild(childKey))
      newChild = eventSnap.node()->getImmediateChild(childKey);
    if (!newChild && shadowed) return viewCache; // the child's data is not known: keep what is shown
    FWriteTreeCompleteChildSource source = childSource(writesCache, viewCache, completeCache);
    // With no known data and no covering write, nothing but the reverted write backs the child
    // shown, so it is replaced with the empty node.
    if (newChild) {
      newEventCache = filter.updateChildIn(eventSnap.indexedNode(), childKey, newChild, childChangePath,
                                           source, &accumulator);
    } else if (eventSnap.node()->hasChild(childKey)) {
      newEventCache = filter.updateChildIn(eventSnap.indexedNode(), childKey, FEmptyNode::emptyNode(),
                                           childChangePath, source, &accumulator);
    } else {
      newEventCache = eventSnap.indexedNode();
    }
    // Say the server holds the leaf 5 and the user wrote a = 1, so observers saw an object with
    // only a. Reverting removes a and leaves an empty node, where the leaf 5 must show again.
    if (newEventCache->node()->isEmpty() && serverSnap.isFullyInitialized()) {
      // The reverted write may have been all that made the location an object over a leaf.
      FNodePtr complete =
          writesCache.calculateCompleteEventCacheWithCompleteServerCache(viewCache->completeServerSnap());
      if (complete && complete->isLeafNode()) {
        // Starts from newEventCache and not from the old event node, because the removal of the
        // child is already in the accumulator and would otherwise be recorded a second time.
        newEventCache =
            filter.updateFullNode(newEventCache, FIndexedNode::indexedNodeWithNode(complete), &accumulator);
      }
    }
  }
  // Completeness is worked out afresh and may drop to false, unlike in the other steps. If a user
  // write at the root was all that made the event cache complete, its revert leaves only the
  // server cache or another write covering the root to vouch for it.
  const bool complete =
      serverSnap.isFullyInitialized() || writesCache.shadowingWriteAtPath(FPath::empty()) != nullptr;
  return viewCache->updateEventSnap(std::move(newEventCache), complete, filter.filtersNodes());
}

FViewCachePtr FViewProcessor::listenCompleteOldCache(const FViewCachePtr& viewCache, const FPath& path,
                                                     const FWriteTreeRef& writesCache,
                                                     const FNodePtr& /*serverCache*/,
                                                     FChildChangeAccumulator& accumulator) const {
  const FCacheNode& serverSnap = *viewCache->cachedServerSnap();
  // The data stays the same and only completeness can change, and only for the root path. With no
  // write shadowing the root, this lets even an empty location become complete and report its
  // first value change.
  FViewCachePtr newViewCache = viewCache->updateServerSnap(
      serverSnap.indexedNode(), serverSnap.isFullyInitialized() || path.isEmpty(), serverSnap.isFiltered());
  return generateEventCacheAfterServerEvent(newViewCache, path, writesCache,
                                            FNoCompleteChildSource::instance(), accumulator);
}

} // namespace vod
