#include "database/model/FNode.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FPath.h"
#include "platform/Crypto.h"
#include "platform/Format.h"

#include <cstring>
#include <deque>

namespace vod {

FNode::~FNode() = default;

namespace {

// The hash texts being built on this thread, one per depth of the tree (a node's text holds its
// children's hashes, computed first): reused from node to node, so that hashing a tree allocates
// only while the buffers grow.
class HashTextBuffer {
 public:
  HashTextBuffer() : text_(depth_ < buffers_.size() ? buffers_[depth_] : buffers_.emplace_back()) {
    ++depth_;
    text_.clear();
  }
  ~HashTextBuffer() { --depth_; }
  HashTextBuffer(const HashTextBuffer&) = delete;
  HashTextBuffer& operator=(const HashTextBuffer&) = delete;
  std::string& text() { return text_; }

 private:
  static thread_local std::deque<std::string> buffers_; // a deque: growing keeps references valid
  static thread_local size_t depth_;
  std::string& text_;
};
thread_local std::deque<std::string> HashTextBuffer::buffers_;
thread_local size_t HashTextBuffer::depth_ = 0;

} // namespace

std::string FNode::dataHash() const {
  std::string hash;
  appendDataHash(hash);
  return hash;
}

void FNode::appendDataHash(std::string& out) const {
  if (hashState_.load(std::memory_order_acquire) == 2) {
    out.append(hashText_, hashLength_);
    return;
  }
  const size_t mark = out.size();
  {
    HashTextBuffer buffer;
    appendHashText(buffer.text());
    if (!buffer.text().empty()) {
      uint8_t digest[20];
      sha1(buffer.text(), digest);
      appendBase64Encode(ByteView(digest, sizeof digest), out);
    }
  }
  // The first computation to finish claims the cache; a concurrent one answers its own (equal)
  // text without touching the cache.
  const size_t length = out.size() - mark;
  uint8_t expected = 0;
  if (length <= sizeof hashText_ &&
      hashState_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    std::memcpy(hashText_, out.data() + mark, length);
    hashLength_ = static_cast<uint8_t>(length);
    hashState_.store(2, std::memory_order_release);
  }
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
  return isLeaf_ ? nullptr : static_cast<const FChildrenNode*>(this);
}

const FLeafNode* FNode::asLeafNode() const {
  return isLeaf_ ? static_cast<const FLeafNode*>(this) : nullptr;
}

bool FNodeIsEqual(const FNodePtr& a, const FNodePtr& b) {
  if (a.get() == b.get()) return true;
  if (!a || !b) return false;
  return a->isEqual(*b);
}

} // namespace vod
