// FIndex: an order of a node's children for queries and views: by key (FKeyIndex), by value
// (FValueIndex), by priority (FPriorityIndex) or by the value at a child path (FPathIndex). Ties of
// the indexed value are broken by the key order, so two distinct children never compare the same.
// An index names itself in a query-definition string (".key", ".value", ".priority" or the path)
// that travels on the wire and in persisted queries; indexFromQueryDefinition() turns it back.
//
// Indexes are immutable, owned by FIndexPtr, and may be used from any thread. The key, value and
// priority indexes are single shared instances made once.
#pragma once

#include "database/model/FNamedNode.h"
#include "database/model/FNode.h"
#include "database/model/FPath.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vod {

class FIndex;
using FIndexPtr = std::shared_ptr<const FIndex>;

class FIndex {
 public:
  virtual ~FIndex();

  // The order of (key1, node1) against (key2, node2): -1, 0 (only for the same key) or 1.
  virtual int compareKey(std::string_view key1, const FNode& node1, std::string_view key2,
                         const FNode& node2) const = 0;
  // The same with the two pairs swapped when `reverse`.
  int compareKey(std::string_view key1, const FNode& node1, std::string_view key2, const FNode& node2,
                 bool reverse) const {
    return reverse ? compareKey(key2, node2, key1, node1) : compareKey(key1, node1, key2, node2);
  }
  // compareKey on the posts' names and nodes. REQUIRES: both posts hold a node.
  int compareNamedNode(const FNamedNode& a, const FNamedNode& b) const {
    return compareKey(a.name, *a.node, b.name, *b.node);
  }
  // Whether a child has a value for this index.
  virtual bool isDefinedOn(const FNode& node) const = 0;
  // Whether changing a child from `oldNode` to `newNode` can move it in this order.
  virtual bool indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const = 0;
  // The posts before and after every child.
  FNamedNode minPost() const { return FNamedNode::min(); }
  virtual FNamedNode maxPost() const = 0;
  // The post that sorts where a child named `name` with index value `indexValue` would sort.
  virtual FNamedNode makePost(const FNodePtr& indexValue, const std::string& name) const = 0;
  // ".key", ".value", ".priority", or the path's wire format.
  virtual std::string queryDefinition() const = 0;
  virtual std::string description() const = 0;
  virtual bool isEqual(const FIndex& other) const = 0;
  bool operator==(const FIndex& other) const { return isEqual(other); }
  virtual uint64_t hash() const = 0;

  // ".key", ".value" and ".priority" give the shared indexes; any other text a path index on the
  // path parsed from it. Throws as FPathIndex's constructor for a text without keys or one whose
  // first key is ".priority".
  static FIndexPtr indexFromQueryDefinition(std::string_view definition);
};

// Children by key; nodes are ignored.
class FKeyIndex final : public FIndex {
  struct PrivateTag {};

 public:
  explicit FKeyIndex(PrivateTag);
  static const FIndexPtr& keyIndex();

  int compareKey(std::string_view key1, const FNode& node1, std::string_view key2,
                 const FNode& node2) const override;
  bool isDefinedOn(const FNode&) const override { return true; }
  bool indexedValueChangedBetween(const FNode&, const FNode&) const override { return false; }
  // (the max name, the empty node), made once.
  FNamedNode maxPost() const override { return maxPost_; }
  // (the text of indexValue's value, the empty node); `name` is not used.
  FNamedNode makePost(const FNodePtr& indexValue, const std::string& name) const override;
  std::string queryDefinition() const override { return ".key"; }
  std::string description() const override { return "FKeyIndex"; }
  bool isEqual(const FIndex& other) const override { return &other == this; }
  uint64_t hash() const override;

 private:
  FNamedNode maxPost_;
};

// Children by their own node order (FNode::compare), then by key.
class FValueIndex final : public FIndex {
  struct PrivateTag {};

 public:
  explicit FValueIndex(PrivateTag) {}
  static const FIndexPtr& valueIndex();

  int compareKey(std::string_view key1, const FNode& node1, std::string_view key2,
                 const FNode& node2) const override;
  bool isDefinedOn(const FNode&) const override { return true; }
  bool indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const override;
  FNamedNode maxPost() const override { return FNamedNode::max(); }
  // (name, indexValue).
  FNamedNode makePost(const FNodePtr& indexValue, const std::string& name) const override;
  std::string queryDefinition() const override { return ".value"; }
  std::string description() const override { return "FValueIndex"; }
  bool isEqual(const FIndex& other) const override { return &other == this; }
  uint64_t hash() const override;
};

// Children by priority (compared as nodes), then by key.
class FPriorityIndex final : public FIndex {
  struct PrivateTag {};

 public:
  explicit FPriorityIndex(PrivateTag) {}
  static const FIndexPtr& priorityIndex();

  int compareKey(std::string_view key1, const FNode& node1, std::string_view key2,
                 const FNode& node2) const override;
  bool isDefinedOn(const FNode& node) const override;
  bool indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const override;
  // makePost(the max node, the max name).
  FNamedNode maxPost() const override;
  // (name, a leaf "[PRIORITY-POST]" whose priority is indexValue).
  FNamedNode makePost(const FNodePtr& indexValue, const std::string& name) const override;
  std::string queryDefinition() const override { return ".priority"; }
  std::string description() const override { return "FPriorityIndex"; }
  // Any priority index.
  bool isEqual(const FIndex& other) const override;
  // 3155577.
  uint64_t hash() const override { return 3155577; }
};

// Children by the node at a path below each child (the empty node where there is none), then by
// key.
class FPathIndex final : public FIndex {
 public:
  // Throws Exception NSInvalidArgumentException "Invalid path for PathIndex: <path>" when `path` is
  // empty or its first key is ".priority".
  explicit FPathIndex(FPath path);
  static FIndexPtr make(FPath path) { return std::make_shared<const FPathIndex>(std::move(path)); }

  int compareKey(std::string_view key1, const FNode& node1, std::string_view key2,
                 const FNode& node2) const override;
  bool isDefinedOn(const FNode& node) const override;
  bool indexedValueChangedBetween(const FNode& oldNode, const FNode& newNode) const override;
  // (the max name, the empty node with the max node at the path), made on each call.
  FNamedNode maxPost() const override;
  // (name, the empty node with indexValue at the path).
  FNamedNode makePost(const FNodePtr& indexValue, const std::string& name) const override;
  std::string queryDefinition() const override { return path_.wireFormat(); }
  std::string description() const override;
  // A path index on an equal path.
  bool isEqual(const FIndex& other) const override;
  uint64_t hash() const override { return path_.hash(); }

  const FPath& path() const { return path_; }

 private:
  FPath path_;
};

} // namespace vod
