#include "database/model/FIndexedNode.h"

#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FNodeArena.h"
#include "database/model/FUtilities.h"
#include "platform/text/Error.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace vod {
namespace {

struct Rank {
  int64_t number;
  uint32_t entry;
};

// Sorts `ranks` by number, keeping the order of equal numbers. Many ranks go through a radix sort
// (a byte at a time of each number's distance from the least, skipping bytes that every distance
// shares): a few linear passes instead of a comparison sort's mispredicted branches.
void sortByNumber(std::vector<Rank>& ranks) {
  auto byNumber = [](const Rank& a, const Rank& b) { return a.number < b.number; };
  if (ranks.size() < 256) {
    std::stable_sort(ranks.begin(), ranks.end(), byNumber);
    return;
  }
  auto [least, most] = std::minmax_element(ranks.begin(), ranks.end(), byNumber);
  // Unsigned: the distance of any number from the least fits, even from INT64_MIN to INT64_MAX.
  const uint64_t base = static_cast<uint64_t>(least->number);
  const uint64_t span = static_cast<uint64_t>(most->number) - base;
  std::vector<Rank> scratch(ranks.size());
  for (unsigned shift = 0; shift < 64 && (span >> shift) != 0; shift += 8) {
    auto digit = [&](const Rank& rank) {
      return static_cast<size_t>(((static_cast<uint64_t>(rank.number) - base) >> shift) & 0xff);
    };
    std::array<size_t, 256> counts{};
    for (const Rank& rank : ranks) ++counts[digit(rank)];
    if (counts[digit(ranks.front())] == ranks.size()) continue; // one digit for all: order kept
    size_t offset = 0;
    for (size_t& count : counts) offset += std::exchange(count, offset);
    for (const Rank& rank : ranks) scratch[counts[digit(rank)]++] = rank;
    ranks.swap(scratch);
  }
}

} // namespace

FIndexedNode::FIndexedNode(FNodePtr node, FIndexPtr index, const Posts* indexed)
    : node_(node ? std::move(node) : FEmptyNode::emptyNode()), index_(std::move(index)) {
  if (indexed == &fallbackIndex()) {
    indexed_.store(indexed, std::memory_order_relaxed);
  } else if (indexed != nullptr) {
    indexed_.store(new Posts(*indexed), std::memory_order_relaxed);
  }
}

FIndexedNode::~FIndexedNode() {
  const Posts* posts = indexed_.load(std::memory_order_acquire);
  if (posts != &fallbackIndex()) delete posts;
}

FIndexedNode::Ptr FIndexedNode::indexedNodeWithNode(FNodePtr node) {
  return std::make_shared<const FIndexedNode>(std::move(node), FPriorityIndex::priorityIndex());
}

FIndexedNode::Ptr FIndexedNode::indexedNodeWithNode(FNodePtr node, FIndexPtr index) {
  return std::make_shared<const FIndexedNode>(std::move(node), std::move(index));
}

const FIndexedNode::Posts& FIndexedNode::fallbackIndex() {
  static const Posts* posts = new Posts(FPostComparator{});
  return *posts;
}

const FIndexedNode::Posts& FIndexedNode::built() const {
  if (const Posts* posts = indexed_.load(std::memory_order_acquire)) return *posts;
  const Posts* made = &fallbackIndex();
  if (!index_->isEqual(*FKeyIndex::keyIndex())) {
    bool defined = false;
    node_->enumerateChildrenUsingBlock([&](const std::string&, const FNodePtr& child, bool* stop) {
      if (index_->isDefinedOn(*child)) {
        defined = true;
        *stop = true;
      }
    });
    if (defined) made = new Posts(buildPosts());
  }
  const Posts* expected = nullptr;
  if (indexed_.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    return *made;
  }
  // Another thread built it first; its set is equal and kept.
  if (made != &fallbackIndex()) delete made;
  return *expected;
}

std::optional<FNamedNode> FIndexedNode::childAfterPost(const FNamedNode& post, bool reverse) const {
  const Posts& posts = built();
  if (&posts == &fallbackIndex()) return childAfterPostByScan(*node_, *index_, post, reverse);
  // Forward: the first post at or after `post`; reverse: the last at or before it. Skip `post` itself.
  auto enumerator = reverse ? posts.dictionary().reverseKeyEnumeratorFrom(post)
                            : posts.dictionary().keyEnumeratorFrom(post);
  const FNamedNode* next = enumerator.nextObject();
  if (next && index_->compareNamedNode(*next, post) == 0) next = enumerator.nextObject();
  if (!next) return std::nullopt;
  return *next;
}

std::optional<FNamedNode> FIndexedNode::childAfterPostByScan(const FNode& node, const FIndex& index,
                                                             const FNamedNode& post, bool reverse) {
  std::optional<FNamedNode> best;
  node.enumerateChildrenUsingBlock([&](const FChildKey& key, const FNodePtr& child, bool*) {
    if (index.compareKey(key, *child, post.name, *post.node, reverse) <= 0) return;
    if (!best || index.compareKey(key, *child, best->name, *best->node, reverse) < 0) {
      best = FNamedNode(key, child);
    }
  });
  return best;
}

FIndexedNode::Posts FIndexedNode::buildPosts() const {
  size_t count = node_->numChildren();
  FPostComparator comparator{index_};
  // The value, priority and path indexes order children by one node read from each child, then by
  // key. That node is read once per child and the posts sorted on it, instead of reading it twice
  // in every comparison. The sort compares exactly as the index does, and child keys are distinct,
  // so the posts come out strictly ascending in the index's order.
  const auto* pathIndex = dynamic_cast<const FPathIndex*>(index_.get());
  bool byValue = dynamic_cast<const FValueIndex*>(index_.get()) != nullptr;
  bool byPriority = dynamic_cast<const FPriorityIndex*>(index_.get()) != nullptr;
  if (pathIndex || byValue || byPriority) {
    static const std::string kPriority = ".priority";
    struct Entry {
      const FNode* indexed;
      const FChildKey* key;
      const FNode* child;
      bool isInt; // the indexed node is a leaf of a 64-bit integer (the common timestamps and counts)
      int64_t number;
    };
    std::vector<Entry> entries;
    entries.reserve(count);
    node_->asChildrenNode()->children().enumerateKeysAndObjectsUsingBlock(
        [&](const FChildKey& key, const FNodePtr& child, bool*) {
          entries.push_back(Entry{nullptr, &key, child.get(), false, 0});
        });
    // Reading the indexed node of each child is a chain of dependent loads (the child, its
    // children's storage, their keys) into memory the children were spread over. The chain is
    // fetched ahead a stage at a time: the child 24 entries ahead, the storage of the one 16 ahead
    // and the keys and values of the one 8 ahead; the indexed nodes are read in a second pass.
    auto storageOf = [](const FNode* child) -> const FChildrenNode::Children* {
      const FChildrenNode* children = child->asChildrenNode();
      if (!children || children->children().form() != FChildrenNode::Children::Form::Array) return nullptr;
      return &children->children();
    };
    // Children written by one program mostly hold the same keys in the same order: a one-key path
    // is looked for first where the previous child had it (one plain comparison instead of a
    // search in the key order).
    const std::string* onlyKey =
        pathIndex && pathIndex->path().length() == 1 ? &pathIndex->path().front() : nullptr;
    size_t keyHint = 0;
    auto indexedChild = [&](const FNode& child) -> const FNode* {
      const FChildrenNode* node = onlyKey ? child.asChildrenNode() : nullptr;
      if (node) {
        const FChildrenNode::Children& children = node->children();
        if (children.form() == FChildrenNode::Children::Form::Array) {
          const auto& keys = children.keys();
          if (keyHint >= keys.size() || keys[keyHint] != *onlyKey) {
            keyHint = static_cast<size_t>(std::find(keys.begin(), keys.end(), *onlyKey) - keys.begin());
          }
          return keyHint < keys.size() ? children.values()[keyHint].get() : FEmptyNode::emptyNode().get();
        }
      }
      return pathIndex ? &child.childRefAtPath(pathIndex->path())
                       : (byValue ? &child : &child.childRef(kPriority));
    };
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 24 < entries.size()) {
        const char* child = reinterpret_cast<const char*>(entries[i + 24].child);
        __builtin_prefetch(child);
        __builtin_prefetch(child + 64); // a children node spans two lines
      }
      if (i + 16 < entries.size()) {
        if (const auto* storage = storageOf(entries[i + 16].child)) __builtin_prefetch(&storage->keys());
      }
      if (i + 8 < entries.size()) {
        if (const auto* storage = storageOf(entries[i + 8].child)) {
          const auto& keys = storage->keys();
          if (onlyKey && keyHint < keys.size()) {
            // Where the key is expected: its line and its child's.
            __builtin_prefetch(keys.data() + keyHint);
            __builtin_prefetch(storage->values().data() + keyHint);
          } else {
            const char* bytes = reinterpret_cast<const char*>(keys.data());
            size_t size = keys.size() * sizeof(FChildKey);
            for (size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
            __builtin_prefetch(storage->values().data());
          }
        }
      }
      entries[i].indexed = indexedChild(*entries[i].child);
    }
    // Then the indexed nodes themselves, fetched 16 entries ahead.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 16 < entries.size()) __builtin_prefetch(entries[i + 16].indexed);
      Entry& entry = entries[i];
      const FLeafNode* leaf = entry.indexed->asLeafNode();
      entry.isInt = leaf && leaf->valueType() == Value::Type::Int;
      entry.number = entry.isInt ? leaf->int64Value() : 0;
    }
    std::vector<FNamedNode> posts;
    posts.reserve(count);
    // Each post borrows its child from node_, which holds the child anyway, so building and
    // dropping the set touch no child's own count. A set carried forward by updateChild belongs to
    // an indexed node whose node holds every child the set still reaches (the one changed post is
    // replaced by a held one). The keys are read in sorted order, not in the order they lie in
    // memory: each key's string and then its text are fetched ahead.
    auto addPosts = [&](size_t size, auto&& entryAt) {
      for (size_t i = 0; i < size; ++i) {
        if (i + 16 < size) __builtin_prefetch(entryAt(i + 16).key);
        const Entry& entry = entryAt(i);
        posts.emplace_back(*entry.key, FNodePtr::borrowing(entry.child));
      }
    };
    const bool allInt = std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.isInt; });
    if (allInt) {
      // Every indexed value an integer (timestamps, counts): sorted as small (value, entry) pairs,
      // which move cheaply, by value alone. The entries come in the children's key order
      // (FUtilities::compareKey, the order the index breaks ties in) and the sort keeps the order of
      // equal values, so each run of equal values is already in key order.
      std::vector<Rank> ranks(entries.size());
      for (size_t i = 0; i < entries.size(); ++i)
        ranks[i] = Rank{entries[i].number, static_cast<uint32_t>(i)};
      sortByNumber(ranks);
      addPosts(ranks.size(), [&](size_t i) -> const Entry& { return entries[ranks[i].entry]; });
    } else {
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Two integers compare as the leaves would (exactly, as 64-bit integers), without a call.
        int order = a.isInt && b.isInt ? (a.number < b.number ? -1 : (a.number > b.number ? 1 : 0))
                                       : a.indexed->compare(*b.indexed);
        if (order == 0) order = FUtilities::compareKey(*a.key, *b.key);
        return order < 0;
      });
      addPosts(entries.size(), [&](size_t i) -> const Entry& { return entries[i]; });
    }
    // The set's tree nodes share one arena: one allocation per chunk instead of one per post, and
    // freed together once the set and every set carried forward from it have let go of them.
    struct Hold {
      FNodeArena* arena;
      ~Hold() { arena->release(); }
    } hold{FNodeArena::make()};
    return Posts(Posts::Dictionary::fromStrictlyAscendingKeys(std::move(posts), std::vector<FNull>(count),
                                                              std::move(comparator), hold.arena));
  }
  std::vector<std::pair<FNamedNode, FNull>> posts;
  posts.reserve(count);
  node_->enumerateChildrenUsingBlock([&](const FChildKey& key, const FNodePtr& child, bool*) {
    posts.emplace_back(FNamedNode(key, child), FNull{});
  });
  return Posts(Posts::Dictionary::fromDictionary(posts, std::move(comparator)));
}

void FIndexedNode::ensureIndexed() const {
  (void)built();
}

FIndexedNode::Ptr FIndexedNode::updateChild(const std::string& key, const FNodePtr& newChild) const {
  const FNodePtr& child = newChild ? newChild : FEmptyNode::emptyNode();
  FNodePtr newNode = node_->updateImmediateChild(key, child);
  const Posts* current = indexed();
  if (current == &fallbackIndex() && !index_->isDefinedOn(*child)) {
    return std::make_shared<const FIndexedNode>(std::move(newNode), index_, current);
  }
  if (current != nullptr && current != &fallbackIndex()) {
    Posts posts = current->removeObject(FNamedNode(key, node_->getImmediateChild(key)));
    if (!child->isEmpty()) posts = posts.addObject(FNamedNode(key, child));
    return std::make_shared<const FIndexedNode>(std::move(newNode), index_, &posts);
  }
  return std::make_shared<const FIndexedNode>(std::move(newNode), index_);
}

FIndexedNode::Ptr FIndexedNode::updatePriority(const FNodePtr& priority) const {
  return std::make_shared<const FIndexedNode>(node_->updatePriority(priority), index_, indexed());
}

std::optional<FNamedNode> FIndexedNode::firstChild() const {
  const FChildrenNode* children = node_->asChildrenNode();
  if (!children) return std::nullopt;
  const Posts& posts = built();
  if (&posts == &fallbackIndex()) return children->firstChild();
  const FNamedNode* first = posts.firstObject();
  return first ? std::optional<FNamedNode>(*first) : std::nullopt;
}

std::optional<FNamedNode> FIndexedNode::lastChild() const {
  const FChildrenNode* children = node_->asChildrenNode();
  if (!children) return std::nullopt;
  const Posts& posts = built();
  if (&posts == &fallbackIndex()) return children->lastChild();
  const FNamedNode* last = posts.lastObject();
  return last ? std::optional<FNamedNode>(*last) : std::nullopt;
}

std::optional<std::string> FIndexedNode::predecessorForChildKey(const std::string& key,
                                                                const FNodePtr& childNode,
                                                                const FIndex& index) const {
  if (!index.isEqual(*index_))
    throw Exception(kInvalidArgumentException, "Index not available in IndexedNode!");
  const Posts& posts = built();
  if (&posts == &fallbackIndex()) return node_->predecessorChildKey(key);
  const FNamedNode* predecessor =
      posts.predecessorEntry(FNamedNode(key, childNode ? childNode : FEmptyNode::emptyNode()));
  if (!predecessor) return std::nullopt;
  return predecessor->name;
}

void FIndexedNode::enumerateChildrenReverse(bool reverse, const FNodeChildBlock& block) const {
  const Posts& posts = built();
  if (&posts == &fallbackIndex()) {
    node_->enumerateChildrenReverse(reverse, block);
    return;
  }
  posts.enumerateObjectsReverse(
      reverse, [&](const FNamedNode& post, bool* stop) { block(post.name, post.node, stop); });
}

FNamedNodeEnumerator FIndexedNode::childEnumerator() const {
  const Posts& posts = built();
  if (&posts == &fallbackIndex()) return node_->childEnumerator();
  auto walk = std::make_shared<Posts::Dictionary::KeyEnumerator>(posts.objectEnumerator());
  // The walk holds the set's storage, whose posts borrow their children from node_: the enumerator
  // holds node_ as well, so that the children it hands out outlive this indexed node.
  return FNamedNodeEnumerator([walk = std::move(walk), node = node_]() -> std::optional<FNamedNode> {
    const FNamedNode* post = walk->nextObject();
    if (!post) return std::nullopt;
    return *post;
  });
}

} // namespace vod
