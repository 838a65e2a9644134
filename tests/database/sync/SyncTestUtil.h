// Small builders shared by the sync engine tests.
#pragma once

#include "database/model/FChildrenNode.h"
#include "database/model/FCompoundWrite.h"
#include "database/model/FIndexedNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync/FViewCache.h"
#include "platform/text/Json.h"

#include <string>
#include <string_view>

namespace vod::synctest {

// The node of a JSON text (any value; "null" gives the empty node).
inline FNodePtr node(std::string_view json) {
  return FSnapshotUtilities::nodeFrom(parseJson(json, JsonReadOptions{true}).value());
}

// A compound write from a JSON object of relative paths to values.
inline FCompoundWrite writes(std::string_view json) {
  return FCompoundWrite::compoundWriteWithValueDictionary(parseJson(json).value().asDictionary());
}

// The compact JSON text of a node's plain value with priorities ("null" for the empty node).
inline std::string json(const FNodePtr& node) {
  return writeJson(node->valForExport(true), JsonWriteOptions{true}).value();
}

inline FCacheNodePtr cacheNode(const FNodePtr& node, bool complete, bool filtered,
                               const FIndexPtr& index = FPriorityIndex::priorityIndex()) {
  return std::make_shared<const FCacheNode>(FIndexedNode::indexedNodeWithNode(node, index), complete,
                                            filtered);
}

inline FViewCachePtr viewCache(const FCacheNodePtr& eventCache, const FCacheNodePtr& serverCache) {
  return std::make_shared<const FViewCache>(eventCache, serverCache);
}

// A view cache whose two caches hold `node`, complete and not filtered.
inline FViewCachePtr completeViewCache(const FNodePtr& node,
                                       const FIndexPtr& index = FPriorityIndex::priorityIndex()) {
  return viewCache(cacheNode(node, true, false, index), cacheNode(node, true, false, index));
}

inline FViewCachePtr emptyViewCache(const FIndexPtr& index = FPriorityIndex::priorityIndex()) {
  return viewCache(cacheNode(FEmptyNode::emptyNode(), false, false, index),
                   cacheNode(FEmptyNode::emptyNode(), false, false, index));
}

} // namespace vod::synctest
