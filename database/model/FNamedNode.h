// FNamedNode: a post, the pair of a child name and a child node. Children are compared as posts, and
// the bounds of queries (start and end points, the extremes of an index) are posts too.
//
// A post is an immutable value: copies share the node. Posts may be read from any thread.
#pragma once

#include "database/model/FNodePtr.h"

#include <cstdint>
#include <string>
#include <utility>

namespace vod {

struct FNamedNode {
  FNamedNode() = default;
  FNamedNode(std::string name, FNodePtr node) : name(std::move(name)), node(std::move(node)) {}

  static FNamedNode nodeWithName(std::string name, FNodePtr node) {
    return FNamedNode(std::move(name), std::move(node));
  }
  // The post before every child: (FUtilities::minName(), the shared empty node). Made once.
  static const FNamedNode& min();
  // The post after every child: (FUtilities::maxName(), the shared max node). Made once.
  static const FNamedNode& max();

  // Equal names and equal nodes (FNode::isEqual). A post without a node equals only such a post.
  bool isEqual(const FNamedNode& other) const;
  bool operator==(const FNamedNode& other) const { return isEqual(other); }
  // 31 * hash(name) + hash(node), wrapping.
  uint64_t hash() const;
  // "NamedNode[<name>] <node>".
  std::string description() const;

  std::string name;
  FNodePtr node;
};

} // namespace vod

// The counting of FNodePtr lives beside the node.
#include "database/model/FNode.h"
