#include "database/model/FNode.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FPath.h"
#include "platform/Format.h"

#include <cstring>

namespace vod {

FNode::~FNode() = default;

std::string FNode::dataHash() const {
  if (hashState_.load(std::memory_order_acquire) == 2) return std::string(hashText_, hashLength_);
  std::string hash = computeDataHash();
  // The first computation to finish claims the cache; a concurrent one answers its own (equal)
  // text without touching the cache.
  uint8_t expected = 0;
  if (hash.size() <= sizeof hashText_ &&
      hashState_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    std::memcpy(hashText_, hash.data(), hash.size());
    hashLength_ = static_cast<uint8_t>(hash.size());
    hashState_.store(2, std::memory_order_release);
  }
  return hash;
}

void FNode::appendDataHash(std::string& out) const {
  if (hashState_.load(std::memory_order_acquire) == 2) {
    out.append(hashText_, hashLength_);
    return;
  }
  out += dataHash();
}

std::string FNode::description() const {
  return valForExport(true).description();
}

const FNode& FNode::childRefAtPath(const FPath& path) const {
  static const std::string kPriority = ".priority";
  const FNode* node = this;
  size_t length = path.length();
  for (size_t i = 0; i < length; ++i) {
    const std::string& key = path.at(i);
    if (node->isLeafNode()) {
      // A leaf has only its priority below it, and the rest of the path is not followed there.
      return key == kPriority ? *static_cast<const FLeafNode*>(node)->priorityNode()
                              : *FEmptyNode::emptyNode();
    }
    node = &node->childRef(key);
  }
  return *node;
}

FNodePtr FNode::getChild(const FPath& path) const {
  if (path.isEmpty()) return self();
  return childRefAtPath(path).self();
}

const FChildrenNode* FNode::asChildrenNode() const {
  return isLeafNode() ? nullptr : static_cast<const FChildrenNode*>(this);
}

const FLeafNode* FNode::asLeafNode() const {
  return isLeafNode() ? static_cast<const FLeafNode*>(this) : nullptr;
}

bool FNodeIsEqual(const FNodePtr& a, const FNodePtr& b) {
  if (a.get() == b.get()) return true;
  if (!a || !b) return false;
  return a->isEqual(*b);
}

} // namespace vod
