// FSparseSnapshotTree: values remembered at scattered paths, each standing for its whole subtree;
// the repo keeps in one the values that the server will write when this client disconnects, so the
// local view can apply the same values when the client itself sees the connection drop.
//
// A node holds a value (and no children), or children (and no value), or neither.
//
// Not locked: used on the database worker queue only.
#pragma once

#include "database/model/FNode.h"
#include "database/model/FPath.h"
#include "platform/text/Value.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vod {

class FSparseSnapshotTree {
 public:
  FSparseSnapshotTree() = default;
  FSparseSnapshotTree(const FSparseSnapshotTree&) = delete;
  FSparseSnapshotTree& operator=(const FSparseSnapshotTree&) = delete;

  // Remembers `data` at `path`: at the empty path it replaces everything; below a remembered value
  // it updates that value's child.
  void rememberData(const FNodePtr& data, const FPath& path);
  // Forgets what is remembered at and below `path`. Answers true when this tree is now empty (its
  // parent may drop it). Forgetting below a leaf value changes nothing.
  bool forgetPath(const FPath& path);
  // Calls `block` with the path (below `prefixPath`) and value of every remembered value.
  void forEachTreeAtPath(const FPath& prefixPath,
                         const std::function<void(const FPath&, const FNodePtr&)>& block) const;
  // Calls `block` with each child key and child tree, in key order.
  void forEachChild(const std::function<void(const std::string&, const FSparseSnapshotTree&)>& block) const;

  const FNodePtr& value() const { return value_; }
  bool isEmpty() const { return !value_ && children_.empty(); }

  // A new tree with every remembered value's server-value placeholders resolved
  // (FServerValues::resolveDeferredValueSnapshot).
  static std::unique_ptr<FSparseSnapshotTree> resolveDeferredValueTree(const FSparseSnapshotTree& tree,
                                                                       const Dictionary& serverValues);

 private:
  FNodePtr value_;
  std::map<std::string, std::unique_ptr<FSparseSnapshotTree>> children_;
};

} // namespace vod
