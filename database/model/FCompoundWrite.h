// FCompoundWrite: an immutable set of overwrites keyed by path, each saying that the data at its
// path is exactly its node. It represents a merge, the writes not yet acknowledged by the server,
// and the merges the persistence layer stores (as valForExport(true)) and reads back
// (compoundWriteWithValueDictionary).
//
// A compound write is a small value: it holds one pointer to a persistent path tree, copies share
// it, and every operation that changes it answers a new write. Safe to read from any thread.
#pragma once

#include "database/model/FImmutableTree.h"
#include "database/model/FNamedNode.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "platform/text/Value.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vod {

class FCompoundWrite {
 public:
  using Tree = FImmutableTree<FNodePtr>;

  // A write over `writeTree` (nullptr gives the empty tree).
  explicit FCompoundWrite(Tree::Ptr writeTree);
  // The shared empty write (no writes), made once.
  static const FCompoundWrite& emptyWrite();

  // This write with `node` written at `path`. The empty path replaces every write. When a write
  // lies at or above `path`, the node is placed inside the one nearest the root; otherwise it
  // replaces every write at or below `path`. So no write ever lies below another.
  FCompoundWrite addWrite(const FNodePtr& node, const FPath& path) const;
  // addWrite at the one-key path `key`.
  FCompoundWrite addWriteAtKey(const FNodePtr& node, const std::string& key) const;
  // Every write of `write` added at `path` joined with its own path (deeper writes first).
  FCompoundWrite addCompoundWrite(const FCompoundWrite& write, const FPath& path) const;
  // This write without the writes at or below `path` (a write above it stays as it is); the empty
  // write for the empty path.
  FCompoundWrite removeWriteAtPath(const FPath& path) const&;
  // The same, consuming this write (`w = std::move(w).removeWriteAtPath(path)`): the parts of its
  // tree that nothing else holds are changed in place (see FImmutableTree's consuming setTree). The
  // write moved from is left empty.
  FCompoundWrite removeWriteAtPath(const FPath& path) &&;

  // Whether completeNodeAtPath(path) gives a node.
  bool hasCompleteWriteAtPath(const FPath& path) const { return completeNodeAtPath(path) != nullptr; }
  // The node the writes fix at `path` (possibly the empty node), or nullptr when no write lies at or
  // above it.
  FNodePtr completeNodeAtPath(const FPath& path) const;
  // With a write at the root, its children in key order; otherwise the immediate children that are
  // written exactly, in the tree's child order.
  std::vector<FNamedNode> completeChildren() const;
  // A write over each immediate child's subtree.
  std::map<std::string, FCompoundWrite> childCompoundWrites() const;
  // The writes below `path`, relative to it (a covering write is narrowed to its child there).
  FCompoundWrite childCompoundWriteAtPath(const FPath& path) const;

  // `node` with the writes of `tree` applied at `path`. A priority written to a location that ends
  // up empty is dropped.
  static FNodePtr applySubtreeWrite(const Tree::Ptr& tree, const FPath& path, const FNodePtr& node);
  // `node` with every write applied.
  FNodePtr applyToNode(const FNodePtr& node) const {
    return applySubtreeWrite(writeTree_, FPath::empty(), node);
  }

  // Calls `block` for every write (deeper writes before their ancestors, siblings in literal key
  // order) until it sets *stop.
  void enumerateWrites(
      const std::function<void(const FPath& path, const FNodePtr& node, bool* stop)>& block) const;

  bool isEmpty() const { return writeTree_->isEmpty(); }
  // The node written at the root, or nullptr.
  FNodePtr rootWrite() const { return writeTree_->value().value_or(nullptr); }

  // One entry per write: the path's wire format ("/" for the root) to the node's
  // valForExport(exportFormat). The stored form of merges.
  Value valForExport(bool exportFormat) const;
  // Equal exported forms (with priorities), whatever the tree shapes.
  bool isEqual(const FCompoundWrite& other) const;
  bool operator==(const FCompoundWrite& other) const { return isEqual(other); }
  uint64_t hash() const;
  std::string description() const;

  const Tree::Ptr& writeTree() const { return writeTree_; }

  // Reads the stored form back: each value converted with FSnapshotUtilities::nodeFrom and placed at
  // the path parsed from its key, replacing what was at or below it (no folding). Throws as nodeFrom.
  static FCompoundWrite compoundWriteWithValueDictionary(const Dictionary& dictionary);
  // The same with nodes given directly.
  static FCompoundWrite
  compoundWriteWithNodeDictionary(const std::vector<std::pair<std::string, FNodePtr>>& nodes);

 private:
  Tree::Ptr writeTree_;
};

} // namespace vod
