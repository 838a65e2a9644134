#include "database/model/FNode.h"

#include "database/model/FLeafNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FPath.h"
#include "platform/crypto/ShortTextSha1.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"

#include <cstring>
#include <deque>

namespace vod {

FNode::~FNode() = default;

void* FNode::allocateIn(FNodeArena& arena, size_t bytes, size_t alignment) {
  return arena.allocateBlock(bytes, alignment);
}

void FNode::giveBackTo(FNodeArena& arena) noexcept {
  arena.giveBack();
}

void FNodePtr::release(const FNode* node) noexcept {
  // The last hold needs no atomic step: nothing else can take a hold on the node any more (a hold
  // is only taken from another one, or by its maker), and the acquiring read follows every other
  // hold's release. Most nodes of a tree being released are held once, by their parent.
  if (node->holds_.load(std::memory_order_acquire) == 1 ||
      node->holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FNode::destroy(node);
  }
}

void FNode::destroy(const FNode* node) noexcept {
  FNodeArena* arena = node->arena_;
  if (!arena) {
    delete node;
    return;
  }
  // A leaf with nothing but its block (its text lies in it) has nothing to destroy: most nodes of a
  // tree released are such leaves, counted back without a call.
  if (node->isLeaf_ && static_cast<const FLeafNode*>(node)->holdsNothingElse()) {
    arena->giveBack();
    return;
  }
  // The node's own block and those of what it alone held in the same arena (children, their
  // dictionaries' blocks) are given back in one step.
  FNodeArena::GiveBackBatch batch(*arena);
  node->~FNode();
  arena->giveBack();
}

std::string FNodePtr::description() const {
  return *this ? get()->description() : std::string("(null)");
}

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

// The 28-character base64 text (standard alphabet, "=" padded) of a SHA-1 digest.
void encodeDigest(const uint8_t (&digest)[20], char (&text)[28]) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char* o = text;
  for (size_t i = 0; i < 18; i += 3) {
    const uint32_t v = (uint32_t{digest[i]} << 16) | (uint32_t{digest[i + 1]} << 8) | digest[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  const uint32_t v = (uint32_t{digest[18]} << 16) | (uint32_t{digest[19]} << 8);
  o[0] = kAlphabet[v >> 18];
  o[1] = kAlphabet[(v >> 12) & 63];
  o[2] = kAlphabet[(v >> 6) & 63];
  o[3] = '=';
}

} // namespace

std::string FNode::dataHash() const {
  std::string hash;
  appendDataHash(hash);
  return hash;
}

size_t FNode::computeDataHash(char (&hash)[28]) const {
  HashTextBuffer buffer;
  appendHashText(buffer.text());
  if (buffer.text().empty()) return 0;
  uint8_t digest[20];
  shortTextSha1(buffer.text(), digest);
  encodeDigest(digest, hash);
  return sizeof hash;
}

std::string FNode::description() const {
  return valForExport(true).description();
}

const FNode& FNode::childRefAtPath(const FPath& path) const {
  const FNode* node = this;
  size_t length = path.length();
  for (size_t i = 0; i < length; ++i) {
    const std::string& key = path.at(i);
    if (node->isLeafNode()) {
      // A leaf has only its priority below it (any other key gives the empty node), and the rest
      // of the path is not followed there.
      return node->childRef(key);
    }
    node = &node->childRef(key);
  }
  return *node;
}

FNodePtr FNode::getChild(const FPath& path) const {
  if (path.isEmpty()) return self();
  return childRefAtPath(path).self();
}

bool FNodeIsEqual(const FNodePtr& a, const FNodePtr& b) {
  if (a.get() == b.get()) return true;
  if (!a || !b) return false;
  return a->isEqual(*b);
}

} // namespace vod
