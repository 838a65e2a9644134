#include "database/model/FChildrenNode.h"

#include "database/model/FLeafNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FPath.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FStringUtilities.h"
#include "platform/text/Error.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vod {
namespace {

const std::string& childrenPriorityKey() {
  static const std::string* key = new std::string(".priority");
  return *key;
}

// An integer key of the array export: decimal digits only, no leading zero unless it is "0", and
// within the signed 64-bit range.
bool arrayIndexOf(std::string_view key, int64_t& index) {
  if (key.size() >= 2 && key[0] == '0') return false;
  std::optional<int64_t> value = FUtilities::intForString(key);
  if (!value) return false;
  index = *value;
  return true;
}

const FNode& storedPriorityOf(const FNode& node) {
  if (const FLeafNode* leaf = node.asLeafNode()) return *leaf->priorityNode();
  return *static_cast<const FChildrenNode&>(node).priorityNode();
}

// The hash text of a priority: that of its leaf (a priority is always a leaf in data that
// conversion makes); any other node by its data hash, so hashing never fails on it.
void appendPriorityText(const FNode& priority, std::string& out) {
  if (const FLeafNode* leaf = priority.asLeafNode()) {
    FSnapshotUtilities::appendHashRepresentationForLeafNode(*leaf, out, 0);
  } else {
    out += "object:";
    priority.appendDataHash(out);
  }
}

// The children of a node in key order, one at a time, without a call per child: an index over the
// arrays of the small form and of each page of the paged form, an explicit stack over the tree form.
// A leaf has none. Valid while the node lives.
class ChildCursor {
 public:
  explicit ChildCursor(const FNode& node) {
    const FChildrenNode* parent = node.asChildrenNode();
    if (!parent) return;
    const FChildrenNode::Children& children = parent->children();
    if (children.form() == FChildrenNode::Children::Form::Array) {
      keys_ = children.keys().data();
      values_ = children.values().data();
      end_ = children.count();
    } else if (const auto* paged = children.pages()) {
      pages_ = paged->pages.data();
      pageCount_ = paged->pages.size();
      openPage();
    } else {
      pushLeftmostPath(children.root().get());
    }
  }
  ChildCursor(const ChildCursor&) = delete;
  ChildCursor& operator=(const ChildCursor&) = delete;

  bool atEnd() const { return keys_ ? index_ == end_ : depth_ == 0; }
  // The key and child at the cursor. REQUIRES: !atEnd().
  const FChildKey& key() const { return keys_ ? keys_[index_] : stack_[depth_ - 1]->key; }
  const FNodePtr& child() const { return keys_ ? values_[index_] : stack_[depth_ - 1]->value; }
  // On to the next key. REQUIRES: !atEnd().
  void next() {
    if (keys_) {
      if (++index_ == end_ && pages_ && page_ + 1 < pageCount_) {
        ++page_;
        openPage();
      }
      return;
    }
    const TreeNode* visited = stack_[--depth_];
    pushLeftmostPath(visited->right.get());
  }

 private:
  using TreeNode = FChildrenNode::Children::Node;
  using Page = std::shared_ptr<const FChildrenNode::Children::Storage>;
  // A left-leaning red-black tree of n keys is at most 2 log2(n + 1) deep.
  static constexpr size_t kMaxDepth = 2 * 64;

  // Reads the arrays of page page_ (never empty).
  void openPage() {
    const auto& page = *pages_[page_];
    keys_ = page.keys.data();
    values_ = page.values.data();
    index_ = 0;
    end_ = page.keys.size();
  }

  void pushLeftmostPath(const TreeNode* node) {
    for (; node != nullptr; node = node->left.get()) stack_[depth_++] = node;
  }

  const FChildKey* keys_ = nullptr; // the small form or a page; nullptr for the tree (or no children)
  const FNodePtr* values_ = nullptr;
  size_t index_ = 0;
  size_t end_ = 0;
  const Page* pages_ = nullptr; // the paged form
  size_t pageCount_ = 0;
  size_t page_ = 0;
  const TreeNode* stack_[kMaxDepth]; // the tree nodes still to visit, the cursor's on top
  size_t depth_ = 0;
};

bool sameOrEqual(const FNodePtr& a, const FNodePtr& b) {
  return a.get() == b.get() || a->isEqual(*b);
}

} // namespace

FChildrenNode::FChildrenNode(PrivateTag, FNodePtr priority, Children children)
    : FNode(false), priorityNode_(std::move(priority)), children_(std::move(children)) {}

FChildrenNode::~FChildrenNode() {
  // Releasing the children next reads each one's count: ask for them all at once rather than one
  // wait after the other.
  prefetchChildren(*this);
}

FNodePtr FChildrenNode::make(FNodePtr priority, Children children) {
  if (children.isEmpty()) {
    if (priority && !priority->isEmpty()) {
      throw Exception(kInvalidArgumentException, "Can't create empty node with priority!");
    }
    return FEmptyNode::emptyNode();
  }
  if (priority && priority->isEmpty()) priority.reset(); // none: no hold on the shared empty node
  return makeNode<FChildrenNode>(PrivateTag{}, std::move(priority), std::move(children));
}

FNodePtr FChildrenNode::make(FNodeArena& arena, FNodePtr priority, Children children) {
  if (children.isEmpty()) return make(std::move(priority), std::move(children)); // the empty node, or throws
  if (priority && priority->isEmpty()) priority.reset();
  return makeNodeIn<FChildrenNode>(arena, PrivateTag{}, std::move(priority), std::move(children));
}

const FNodePtr& FEmptyNode::emptyNode() {
  static const FNodePtr* node = [] {
    // Held without a priority (which reads as the empty node, itself); it lives for the whole process.
    auto* made = new FChildrenNode(FChildrenNode::PrivateTag{}, nullptr, FChildrenNode::emptyChildren());
    return new FNodePtr(FNodePtr::holding(made));
  }();
  return *node;
}

FMaxNode::FMaxNode(PrivateTag tag) : FChildrenNode(tag, nullptr, emptyChildren()) {}

const FNodePtr& FMaxNode::maxNode() {
  static const FNodePtr* node = new FNodePtr(FNodePtr::holding(new FMaxNode(PrivateTag{})));
  return *node;
}

int FMaxNode::compare(const FNode& other) const {
  return &other == this ? 0 : 1;
}
bool FMaxNode::isEqual(const FNode& other) const {
  return &other == this;
}
FNodePtr FMaxNode::getImmediateChild(const std::string&) const {
  return FEmptyNode::emptyNode();
}
const FNode& FMaxNode::childRef(const std::string&) const {
  return *FEmptyNode::emptyNode();
}

const FChildrenNode* FNode::asChildrenNode() const {
  return isLeaf_ ? nullptr : static_cast<const FChildrenNode*>(this);
}

void FChildrenNode::appendDataHashTo(std::string& out) const {
  if (hashState_.load(std::memory_order_acquire) == 2) {
    out.append(hashText_, hashLength_);
    return;
  }
  char hash[28];
  size_t length = computeDataHash(hash);
  out.append(hash, length);
  // The first computation to finish claims the cache; a concurrent one answers its own (equal)
  // text without touching the cache.
  uint8_t expected = 0;
  if (hashState_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    std::memcpy(hashText_, hash, length);
    hashLength_ = static_cast<uint8_t>(length);
    hashState_.store(2, std::memory_order_release);
  }
}

FNodePtr FChildrenNode::updatePriority(const FNodePtr& priority) const {
  if (children_.isEmpty()) return FEmptyNode::emptyNode();
  FNodePtr stored = priority && !priority->isEmpty() ? priority : nullptr;
  return makeNode<FChildrenNode>(PrivateTag{}, std::move(stored), children_);
}

FNodePtr FChildrenNode::getImmediateChild(const std::string& key) const {
  if (key == childrenPriorityKey()) return priorityNode();
  const FNodePtr* child = children_.get(key);
  return child ? *child : FEmptyNode::emptyNode();
}

const FNode& FChildrenNode::childRef(const std::string& key) const {
  if (key.size() == 9 && key == childrenPriorityKey()) return *priorityNode();
  if (children_.form() == Children::Form::Array) {
    // At most 25 keys: a scan for the equal key beats a binary search in key order (which answers
    // 0 only for equal keys, so both find the same child).
    const auto& keys = children_.keys();
    size_t length = key.size();
    char first = length ? key[0] : '\0';
    for (size_t i = 0; i < keys.size(); ++i) {
      const FChildKey& candidate = keys[i];
      if (candidate.size() == length && length && candidate[0] == first &&
          std::memcmp(candidate.data(), key.data(), length) == 0) {
        return *children_.values()[i];
      }
    }
    return *FEmptyNode::emptyNode();
  }
  const FNodePtr* child = children_.get(key);
  return child ? **child : *FEmptyNode::emptyNode();
}

bool FChildrenNode::hasChild(const std::string& key) const {
  return !childRef(key).isEmpty();
}

std::optional<std::string> FChildrenNode::predecessorChildKey(const std::string& key) const {
  const FChildKey* predecessor = children_.getPredecessorKey(key);
  if (!predecessor) return std::nullopt;
  return *predecessor;
}

FNodePtr FChildrenNode::updateImmediateChild(const std::string& key, const FNodePtr& newChild) const {
  if (key == childrenPriorityKey()) return updatePriority(newChild);
  const bool removing = !newChild || newChild->isEmpty();
  // Putting back the very child that is there, or removing an absent one, changes nothing.
  if (!removing) {
    const FNodePtr* current = children_.get(key);
    if (current && current->get() == newChild.get()) return self();
  }
  Children next = removing ? children_.removeKey(key) : children_.insertKey(key, newChild);
  if (removing && next.isSameObject(children_)) return self();
  if (next.isEmpty()) return FEmptyNode::emptyNode();
  return makeNode<FChildrenNode>(PrivateTag{}, priorityNode_, std::move(next));
}

FNodePtr FChildrenNode::updateChild(const FPath& path, const FNodePtr& newChild) const {
  if (path.isEmpty()) return newChild ? newChild : FEmptyNode::emptyNode();
  const std::string& front = path.front();
  FNodePtr replaced = childRef(front).updateChild(path.popFront(), newChild);
  return updateImmediateChild(front, replaced);
}

Value FChildrenNode::valForExport(bool exportFormat) const {
  if (isEmpty()) return Value();
  bool withPriority = exportFormat && !priorityNode()->isEmpty();
  int64_t firstIndex = 0;
  if (exportFormat || !arrayIndexOf(*children_.minKey(), firstIndex)) {
    // No array: integer keys sort first, so a first key that is not one rules an array out.
    Dictionary dictionary;
    dictionary.reserve(children_.count() + (withPriority ? 1 : 0));
    children_.enumerateKeysAndObjectsUsingBlock([&](const FChildKey& key, const FNodePtr& child, bool*) {
      dictionary.set(key, child->valForExport(exportFormat));
    });
    if (withPriority) dictionary.set(childrenPriorityKey(), priorityNode()->val());
    return Value(std::move(dictionary));
  }
  struct Entry {
    const FChildKey* key;
    Value value;
    int64_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(children_.count());
  bool allIntegerKeys = true;
  int64_t maxKey = 0;
  children_.enumerateKeysAndObjectsUsingBlock([&](const FChildKey& key, const FNodePtr& child, bool*) {
    int64_t index = 0;
    if (allIntegerKeys) {
      if (arrayIndexOf(key, index)) {
        if (index > maxKey) maxKey = index;
      } else {
        allIntegerKeys = false;
      }
    }
    entries.push_back(Entry{&key, child->valForExport(exportFormat), index});
  });
  int64_t count = static_cast<int64_t>(entries.size());
  if (!exportFormat && allIntegerKeys && maxKey < 2 * count) {
    Array array(static_cast<size_t>(maxKey) + 1);
    for (Entry& entry : entries) array[static_cast<size_t>(entry.index)] = std::move(entry.value);
    return Value(std::move(array));
  }
  Dictionary dictionary;
  dictionary.reserve(entries.size() + (withPriority ? 1 : 0));
  for (Entry& entry : entries) dictionary.set(*entry.key, std::move(entry.value));
  if (withPriority) dictionary.set(childrenPriorityKey(), priorityNode()->val());
  return Value(std::move(dictionary));
}

void FChildrenNode::appendHashText(std::string& text) const {
  if (!priorityNode()->isEmpty()) {
    text += "priority:";
    appendPriorityText(*priorityNode(), text);
    text += ':';
  }
  // Children go in key order when none has a priority or all have one; otherwise in priority order
  // (priorities compared as nodes, ties by key), which then differs from key order.
  auto append = [&](const FChildKey& key, const FNode& child) {
    size_t mark = text.size();
    text += ':';
    text += key;
    text += ':';
    size_t before = text.size();
    child.appendDataHash(text);
    if (text.size() == before) text.resize(mark); // an empty hash adds nothing
  };
  if (children_.form() == Children::Form::Array) {
    // A few children: they and their leaves' texts were asked for ahead by the parent (below).
    prefetchChildren(*this);
    bool anyWithout = false, anyWith = false;
    children_.enumerateKeysAndObjectsUsingBlock([&](const FChildKey&, const FNodePtr& child, bool* stop) {
      if (const FLeafNode* leaf = child->asLeafNode()) __builtin_prefetch(leaf->stringValue().data());
      (storedPriorityOf(*child).isEmpty() ? anyWithout : anyWith) = true;
      if (anyWithout && anyWith) *stop = true;
    });
    if (!(anyWithout && anyWith)) {
      children_.enumerateKeysAndObjectsUsingBlock(
          [&](const FChildKey& key, const FNodePtr& child, bool*) { append(key, *child); });
      return;
    }
  }
  std::vector<std::pair<const FChildKey*, const FNode*>> ordered;
  ordered.reserve(children_.count());
  children_.enumerateKeysAndObjectsUsingBlock(
      [&](const FChildKey& key, const FNodePtr& child, bool*) { ordered.emplace_back(&key, child.get()); });
  // Many children lie spread over memory, so they are read once: hashed in key order while their
  // priorities are looked at. Reaching a child's leaves is a chain of dependent reads (the child, its
  // children block, the block's arrays, the leaves, their texts): while one child is hashed, each
  // link is asked for one child further ahead than the next, so every read finds its line already
  // on its way.
  const size_t start = text.size();
  bool anyWithout = false, anyWith = false;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (i + 5 < ordered.size()) prefetchNode(*ordered[i + 5].second);
    if (i + 4 < ordered.size()) prefetchChildBlock(*ordered[i + 4].second);
    if (i + 3 < ordered.size()) prefetchChildArrays(*ordered[i + 3].second);
    if (i + 2 < ordered.size()) prefetchChildren(*ordered[i + 2].second);
    if (i + 1 < ordered.size()) prefetchLeafTexts(*ordered[i + 1].second);
    const FNode& child = *ordered[i].second;
    (storedPriorityOf(child).isEmpty() ? anyWithout : anyWith) = true;
    append(*ordered[i].first, child);
  }
  if (!(anyWithout && anyWith)) return;
  // Some children have a priority and some not: the text is made again in priority order, from
  // the children's hashes, which are cached by now.
  text.resize(start);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    int c = storedPriorityOf(*a.second).compare(storedPriorityOf(*b.second));
    if (c == 0) c = FUtilities::compareKey(*a.first, *b.first);
    return c < 0;
  });
  for (const auto& [key, child] : ordered) append(*key, *child);
}

void FChildrenNode::prefetchNode(const FNode& node) {
  const char* bytes = reinterpret_cast<const char*>(&node);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + sizeof(FChildrenNode) - 1);
}

void FChildrenNode::prefetchChildBlock(const FNode& node) {
  const FChildrenNode* children = node.asChildrenNode();
  if (!children || children->children_.form() != Children::Form::Array) return;
  // Only the addresses of the block's arrays are taken here: the block is read by the next step.
  __builtin_prefetch(&children->children_.keys());
  __builtin_prefetch(&children->children_.values());
}

void FChildrenNode::prefetchChildArrays(const FNode& node) {
  const FChildrenNode* children = node.asChildrenNode();
  if (!children || children->children_.form() != Children::Form::Array) return;
  auto lines = [](const void* begin, size_t bytes) {
    const char* p = static_cast<const char*>(begin);
    for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(p + offset);
    if (bytes) __builtin_prefetch(p + bytes - 1);
  };
  const auto& keys = children->children_.keys();
  const auto& values = children->children_.values();
  lines(keys.data(), keys.size() * sizeof(keys[0]));
  lines(values.data(), values.size() * sizeof(values[0]));
}

void FChildrenNode::prefetchChildren(const FNode& node) {
  const FChildrenNode* children = node.asChildrenNode();
  if (!children || children->children_.form() != Children::Form::Array) return;
  for (const FNodePtr& child : children->children_.values()) {
    const char* bytes = reinterpret_cast<const char*>(child.get());
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + 64);
    __builtin_prefetch(bytes + 127);
  }
}

void FChildrenNode::prefetchLeafTexts(const FNode& node) {
  const FChildrenNode* children = node.asChildrenNode();
  if (!children || children->children_.form() != Children::Form::Array) return;
  for (const FNodePtr& child : children->children_.values()) {
    if (const FLeafNode* leaf = child->asLeafNode()) __builtin_prefetch(leaf->stringValue().data());
  }
}

int FChildrenNode::compare(const FNode& other) const {
  if (isEmpty()) return other.isEmpty() ? 0 : -1;
  if (other.isLeafNode() || other.isEmpty()) return 1;
  if (&other == FMaxNode::maxNode().get()) return -1;
  return 0;
}

bool FChildrenNode::isEqual(const FNode& other) const {
  if (this == &other) return true;
  if (other.isLeafNode() || &other == FMaxNode::maxNode().get()) return false;
  const auto& theirs = static_cast<const FChildrenNode&>(other);
  if (isEmpty() && theirs.isEmpty()) return true;
  if (!priorityNode()->isEqual(*theirs.priorityNode())) return false;
  if (children_.count() != theirs.children_.count()) return false;
  // As many children on both sides, each list in key order: equal when they match entry by entry.
  if (children_.form() == Children::Form::Array && theirs.children_.form() == Children::Form::Array) {
    const auto& keys = children_.keys();
    const auto& theirKeys = theirs.children_.keys();
    const auto& values = children_.values();
    const auto& theirValues = theirs.children_.values();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != theirKeys[i] || !sameOrEqual(values[i], theirValues[i])) return false;
    }
    return true;
  }
  for (ChildCursor mine(*this), their(theirs); !mine.atEnd(); mine.next(), their.next()) {
    if (mine.key() != their.key() || !sameOrEqual(mine.child(), their.child())) return false;
  }
  return true;
}

void FChildrenNode::enumerateChildDifferences(const FNode& from, const FNode& to,
                                              const ChildDifferenceBlock& block) {
  ChildCursor before(from), after(to);
  while (!before.atEnd() || !after.atEnd()) {
    int order;
    if (before.atEnd()) {
      order = 1;
    } else if (after.atEnd()) {
      order = -1;
    } else {
      const FChildKey& beforeKey = before.key();
      const FChildKey& afterKey = after.key();
      order = beforeKey == afterKey ? 0 : FUtilities::compareKey(beforeKey, afterKey);
    }
    if (order < 0) {
      block(before.key(), &before.child(), nullptr);
      before.next();
    } else if (order > 0) {
      block(after.key(), nullptr, &after.child());
      after.next();
    } else {
      if (!sameOrEqual(before.child(), after.child())) block(after.key(), &before.child(), &after.child());
      before.next();
      after.next();
    }
  }
}

uint64_t FChildrenNode::hash() const {
  uint64_t h = 0;
  std::hash<std::string> hashKey;
  children_.enumerateKeysAndObjectsUsingBlock([&](const FChildKey& key, const FNodePtr& child, bool*) {
    h = 31 * h + static_cast<uint64_t>(hashKey(key));
    h = 17 * h + child->hash();
  });
  uint64_t priorityHash = priorityNode()->isEmpty() ? 0 : priorityNode()->hash();
  return 17 * h + priorityHash;
}

void FChildrenNode::enumerateChildrenReverse(bool reverse, const FNodeChildBlock& block) const {
  children_.enumerateKeysAndObjectsReverse(
      reverse, [&](const FChildKey& key, const FNodePtr& child, bool* stop) { block(key, child, stop); });
}

void FChildrenNode::enumerateChildrenAndPriorityUsingBlock(const FNodeChildBlock& block) const {
  if (priorityNode()->isEmpty()) {
    enumerateChildrenUsingBlock(block);
    return;
  }
  bool priorityDelivered = false;
  children_.enumerateKeysAndObjectsUsingBlock([&](const FChildKey& key, const FNodePtr& child, bool* stop) {
    if (!priorityDelivered && FUtilities::compareKey(key, childrenPriorityKey()) == 1) {
      priorityDelivered = true;
      block(childrenPriorityKey(), priorityNode(), stop);
      if (*stop) return;
    }
    block(key, child, stop);
  });
}

FNamedNodeEnumerator FChildrenNode::childEnumerator() const {
  auto keys = std::make_shared<Children::KeyEnumerator>(children_.keyEnumerator());
  return FNamedNodeEnumerator([self = self(), keys = std::move(keys)]() -> std::optional<FNamedNode> {
    const FChildKey* key = keys->nextObject();
    if (!key) return std::nullopt;
    return FNamedNode(*key, self->getImmediateChild(*key));
  });
}

std::optional<FNamedNode> FChildrenNode::firstChild() const {
  std::optional<FNamedNode> first;
  children_.enumerateKeysAndObjectsReverse(false,
                                           [&](const FChildKey& key, const FNodePtr& child, bool* stop) {
                                             first.emplace(key, child);
                                             *stop = true;
                                           });
  return first;
}

std::optional<FNamedNode> FChildrenNode::lastChild() const {
  std::optional<FNamedNode> last;
  children_.enumerateKeysAndObjectsReverse(true,
                                           [&](const FChildKey& key, const FNodePtr& child, bool* stop) {
                                             last.emplace(key, child);
                                             *stop = true;
                                           });
  return last;
}

} // namespace vod
