/*
 * Compares, hashes and describes posts, and makes the two boundary posts on first use.
 */
#include "database/model/FNamedNode.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FUtilities.h"
#include "platform/text/Format.h"

#include <functional>

namespace vod {

const FNamedNode& FNamedNode::min() {
  // Never deleted, so the reference stays valid even while statics are destroyed at exit.
  static const FNamedNode* post = new FNamedNode(FUtilities::minName(), FEmptyNode::emptyNode());
  return *post;
}

const FNamedNode& FNamedNode::max() {
  static const FNamedNode* post = new FNamedNode(FUtilities::maxName(), FMaxNode::maxNode());
  return *post;
}

bool FNamedNode::isEqual(const FNamedNode& other) const {
  if (this == &other) return true;
  return name == other.name && FNodeIsEqual(node, other.node);
}

uint64_t FNamedNode::hash() const {
  // Reads the same two fields as isEqual, so equal posts hash alike; a null node adds 0.
  return 31 * static_cast<uint64_t>(std::hash<std::string>{}(name)) + (node ? node->hash() : 0);
}

std::string FNamedNode::description() const {
  return format("NamedNode[%@] %@", name, node);
}

} // namespace vod
