// FImmutableSortedDictionary: the persistent ordered map of the data model (children of snapshot
// nodes, children of path trees, post sets of indexed nodes, the prune forest).
//
// A dictionary is an immutable value. Every operation that would change it returns a new dictionary
// and leaves the receiver untouched; copies share their storage, so a dictionary is cheap to copy and
// may be shared by any number of snapshots and read from any thread without locks. The one exception
// is asked for by moving the receiver (`d = std::move(d).removeKey(key)`): the receiver is used up,
// and storage nothing else holds is reused in place.
//
// Three forms, chosen by size and by how the dictionary was made, invisible to callers except
// through form():
// - the array form: parallel arrays of keys and values, for at most 25 entries;
// - the tree form: a persistent left-leaning red-black tree (FLLRBValueNode), for 26 entries on;
// - the paged form: for more than 25 entries built at once from sorted keys (fromStrictlyAscendingRange,
//   the way snapshots are read), a sorted list of pages, each a block of parallel key and value
//   arrays of up to 128 entries (64 when built). Building and releasing it take one block per page
//   instead of one per entry; an update copies the list of pages and the one page it changes, and
//   shares every other page.
// A dictionary starts in the array form, turns into the tree form when an insertion would take it past
// 25 entries, and never turns back; a paged dictionary stays paged (until it is emptied).
//
// Keys are ordered by the comparator given at creation, called as cmp(a, b) and answering exactly -1
// (a before b), 0 (same) or 1 (a after b). `Cmp` is a function-object type or a function pointer type
// such as `int (*)(std::string_view, std::string_view)`; each dictionary keeps its own copy.
//
// Pointers answered by get(), minKey(), maxKey() and getPredecessorKey() point into the dictionary's
// shared storage and stay valid while this dictionary or any copy of it lives.
#pragma once

#include "database/model/FLLRBNode.h"
#include "database/model/FSortedCollectionSupport.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vod {

// The storage and enumerators of each form: FImmutableSortedDictionaryArray.h,
// FImmutableSortedDictionaryTree.h and FImmutableSortedDictionaryPaged.h (included at the end of
// this header, with each form's operations).
namespace sorted_detail {
template <typename K> class KeyList;
template <typename K, typename V> struct ArrayStorage;
template <typename K, typename V> struct PagedStorage;
} // namespace sorted_detail
template <typename K, typename V> class FArraySortedDictionaryEnumerator;
template <typename K, typename V> class FTreeSortedDictionaryEnumerator;
template <typename K, typename V> class FPagedSortedDictionaryEnumerator;

// The key enumerator of a dictionary of either form. Single-threaded.
template <typename K, typename V> class FSortedKeyEnumerator {
 public:
  explicit FSortedKeyEnumerator(FArraySortedDictionaryEnumerator<K, V> e) : e_(std::move(e)) {}
  explicit FSortedKeyEnumerator(FTreeSortedDictionaryEnumerator<K, V> e) : e_(std::move(e)) {}
  explicit FSortedKeyEnumerator(FPagedSortedDictionaryEnumerator<K, V> e) : e_(std::move(e)) {}

  // The next key, or nullptr at the end.
  const K* nextObject() {
    if (auto* tree = std::get_if<FTreeSortedDictionaryEnumerator<K, V>>(&e_)) return tree->nextObject();
    if (auto* paged = std::get_if<FPagedSortedDictionaryEnumerator<K, V>>(&e_)) return paged->nextObject();
    return std::get_if<FArraySortedDictionaryEnumerator<K, V>>(&e_)->nextObject();
  }

 private:
  std::variant<FArraySortedDictionaryEnumerator<K, V>, FTreeSortedDictionaryEnumerator<K, V>,
               FPagedSortedDictionaryEnumerator<K, V>>
      e_;
};

template <typename K, typename V, typename Cmp = int (*)(const K&, const K&)>
class FImmutableSortedDictionary {
 public:
  using Node = FLLRBValueNode<K, V>;
  using NodePtr = typename Node::Ptr;
  using Storage = sorted_detail::ArrayStorage<K, V>;
  using Paged = sorted_detail::PagedStorage<K, V>;
  using KeyArray = std::pmr::vector<K>;
  using ValueArray = std::pmr::vector<V>;
  using KeyList = sorted_detail::KeyList<K>;
  using KeyEnumerator = FSortedKeyEnumerator<K, V>;
  enum class Form { Array, Tree, Paged };

  // The largest size of the array form.
  static constexpr size_t kArrayMaxSize = 25;
  // The size of the paged form's pages when built, and the largest a page grows to before it is
  // split in two.
  static constexpr size_t kPageSize = 64;
  static constexpr size_t kPageMaxSize = 2 * kPageSize;

  // An empty dictionary in the array form.
  explicit FImmutableSortedDictionary(Cmp cmp = Cmp()) : cmp_(std::move(cmp)) {}
  static FImmutableSortedDictionary dictionaryWithComparator(Cmp cmp) {
    return FImmutableSortedDictionary(std::move(cmp));
  }

  // A dictionary of the entries of `source`, any range of (key, value) pairs with distinct keys
  // (std::map, std::unordered_map, a vector of pairs). More than 25 entries give the tree form.
  // Throws Exception NSInvalidArgumentException "Can't create FImmutableSortedDictionary with keys
  // with same ordering!" when two keys compare as not strictly apart; nothing is built.
  template <typename Range> static FImmutableSortedDictionary fromDictionary(const Range& source, Cmp cmp) {
    KeyArray keys;
    ValueArray values;
    sortedFrom(source, cmp, keys, values);
    if (keys.size() > kArrayMaxSize)
      return treeFromSorted(std::move(keys), std::move(values), std::move(cmp));
    return arrayFrom(std::move(keys), std::move(values), std::move(cmp));
  }
  // The same, always in the array form (whatever the size).
  template <typename Range>
  static FImmutableSortedDictionary arrayFromDictionary(const Range& source, Cmp cmp) {
    KeyArray keys;
    ValueArray values;
    sortedFrom(source, cmp, keys, values);
    return arrayFrom(std::move(keys), std::move(values), std::move(cmp));
  }
  // The same, always in the tree form, built bottom-up in linear time after the sort.
  template <typename Range>
  static FImmutableSortedDictionary treeFromDictionary(const Range& source, Cmp cmp) {
    KeyArray keys;
    ValueArray values;
    sortedFrom(source, cmp, keys, values);
    return treeFromSorted(std::move(keys), std::move(values), std::move(cmp));
  }

  // A dictionary of `keys`, already in ascending order, and their `values` (values[i] belongs to
  // keys[i]), taken without sorting. More than 25 entries give the tree form. Throws like
  // fromDictionary when two neighbouring keys are not strictly ascending; nothing is built.
  // The arrays are std::vector or std::pmr::vector (on the heap: taken as they are).
  template <typename KeyVector, typename ValueVector>
  static FImmutableSortedDictionary fromSortedKeys(KeyVector keys, ValueVector values, Cmp cmp) {
    for (size_t i = 1; i < keys.size(); ++i) {
      if (cmp(keys[i - 1], keys[i]) != -1) sorted_detail::throwSameOrdering();
    }
    return fromStrictlyAscendingKeys(std::move(keys), std::move(values), std::move(cmp));
  }
  // fromSortedKeys without the check, for a caller that has just sorted the keys and compared each
  // with its neighbour.
  // REQUIRES: cmp(keys[i - 1], keys[i]) == -1 for every i.
  template <typename KeyVector, typename ValueVector>
  static FImmutableSortedDictionary fromStrictlyAscendingKeys(KeyVector keys, ValueVector values, Cmp cmp) {
    return fromStrictlyAscendingKeys(std::move(keys), std::move(values), std::move(cmp), nullptr);
  }
  // The same with the tree's nodes, or the array form's block and arrays, taken from `memory`
  // (nullptr: the heap). Dictionaries derived from it by later updates take their new nodes from the
  // heap.
  template <typename KeyVector, typename ValueVector>
  static FImmutableSortedDictionary fromStrictlyAscendingKeys(KeyVector keys, ValueVector values, Cmp cmp,
                                                              std::pmr::memory_resource* memory) {
    if (keys.size() > kArrayMaxSize)
      return treeFromSorted(std::move(keys), std::move(values), std::move(cmp), memory);
    return arrayFrom(std::move(keys), std::move(values), std::move(cmp), memory);
  }
  // The same from the `count` keys and values at `keys` and `values`, moved out of them (they are
  // left in a moved-from state); keys may also be given as anything a key is explicitly made from
  // (a std::string_view for std::string keys). More than 25 entries give the paged form. The blocks
  // (the array form's storage, the pages and their list) are taken from `memory`; their key, value
  // and page arrays from `arrayMemory` when given (memory that needs to stay valid only as long as
  // the block taken from `memory` that holds them), else from `memory`.
  // REQUIRES: cmp(keys[i - 1], keys[i]) == -1 for every i below count.
  template <typename KeySource>
  static FImmutableSortedDictionary
  fromStrictlyAscendingRange(KeySource* keys, V* values, size_t count, Cmp cmp,
                             std::pmr::memory_resource* memory,
                             std::pmr::memory_resource* arrayMemory = nullptr) {
    if (!arrayMemory) arrayMemory = memory;
    if (count > kArrayMaxSize) return pagedFrom(keys, values, count, std::move(cmp), memory, arrayMemory);
    return arrayFromArrays(movedInto<KeyArray>(keys, count, arrayMemory),
                           movedInto<ValueArray>(values, count, arrayMemory), std::move(cmp), memory);
  }

  // A dictionary in the array form of `keys` and `values` (values[i] belongs to keys[i]), the arrays
  // taken as they are wherever they live: the block holding them is taken from `memory` (nullptr:
  // the heap). For a builder that makes the entries straight into arrays of an arena.
  // REQUIRES: at most kArrayMaxSize entries; cmp(keys[i - 1], keys[i]) == -1 for every i; the
  // arrays' memory stays valid as long as the block taken from `memory`.
  static FImmutableSortedDictionary fromStrictlyAscendingArrays(KeyArray keys, ValueArray values, Cmp cmp,
                                                                std::pmr::memory_resource* memory) {
    return arrayFromArrays(std::move(keys), std::move(values), std::move(cmp), memory);
  }
  // The same with the `values.size()` keys at `keys` shared, not copied: for the records of one
  // kind, which have the same keys. REQUIRES besides: the keys outlive the block taken from
  // `memory` (they lie in the same arena).
  static FImmutableSortedDictionary fromStrictlyAscendingSharedKeys(const K* keys, ValueArray values, Cmp cmp,
                                                                    std::pmr::memory_resource* memory) {
    const size_t count = values.size();
    return arrayFromArrays(KeyList::sharing(keys, count), std::move(values), std::move(cmp), memory);
  }

  // A dictionary in which `key` maps to `value`; an entry whose key compares the same is replaced
  // (the key object too in the array form; the tree form keeps its stored key). Always a new
  // dictionary.
  FImmutableSortedDictionary insertKey(const K& key, const V& value) const {
    if (paged_) return pagedInsert(key, value);
    return tree_ ? treeInsert(key, value) : arrayInsert(key, value);
  }
  // A dictionary without `key`; this very dictionary (isSameObject) when the key is absent.
  FImmutableSortedDictionary removeKey(const K& key) const& {
    if (paged_) return pagedRemove(key);
    return tree_ ? treeRemove(key) : arrayRemove(key);
  }
  // The same, consuming this dictionary (`d = std::move(d).removeKey(key)`): tree nodes that only
  // this dictionary holds are changed in place instead of copied. Every node a copy of it, an
  // enumerator or another dictionary also holds is copied first, so they all keep their entries.
  // The key is looked for on the way down, so an absent key answers a dictionary with the same
  // entries that need not be the same object. The dictionary moved from is left empty.
  FImmutableSortedDictionary removeKey(const K& key) && {
    FImmutableSortedDictionary result(cmp_);
    if (paged_) {
      result = pagedRemove(key);
      paged_.reset();
    } else if (!tree_) {
      result = arrayRemove(key);
      array_.reset();
    } else {
      result = treeWithout(std::move(root_), key, count_, cmp_);
      root_.reset();
    }
    count_ = 0;
    return result;
  }
  // The value of `key`, to be changed in place, when this dictionary alone holds it: every tree node
  // from the root down to the key's (or the array form's arrays) held by nothing else. nullptr when
  // the key is absent or anything else shares that storage (change the dictionary through
  // insertKey then). The pointer is good until the dictionary is next changed.
  V* valueHeldOnlyHere(const K& key) {
    if (paged_) {
      if (paged_.use_count() != 1) return nullptr;
      std::atomic_thread_fence(std::memory_order_acquire);
      auto [page, i] = pagedFind(key);
      if (page == kNotFound) return nullptr;
      const std::shared_ptr<const Storage>& storage = paged_->pages[page];
      if (storage.use_count() != 1) return nullptr;
      std::atomic_thread_fence(std::memory_order_acquire);
      return &const_cast<Storage*>(storage.get())->values[i]; // made non-const, held only here
    }
    if (tree_) {
      NodePtr* link = &root_;
      while (*link && link->use_count() == 1) {
        Node* node = const_cast<Node*>(link->get());         // made non-const, held only here
        std::atomic_thread_fence(std::memory_order_acquire); // after the last other holder let go
        int c = cmp_(key, node->key);
        if (c == 0) return &node->value;
        link = c == -1 ? &node->left : &node->right;
      }
      return nullptr;
    }
    if (!array_ || array_.use_count() != 1) return nullptr;
    std::atomic_thread_fence(std::memory_order_acquire);
    size_t i = findKey(key);
    if (i == kNotFound) return nullptr;
    return &const_cast<Storage*>(array_.get())->values[i]; // made non-const, held only here
  }

  // The value for `key`, or nullptr.
  const V* get(const K& key) const {
    if (paged_) {
      auto [page, i] = pagedFind(key);
      return page == kNotFound ? nullptr : &paged_->pages[page]->values[i];
    }
    if (tree_) {
      const Node* n = Node::find(root_.get(), key, cmp_);
      return n ? &n->value : nullptr;
    }
    size_t i = findKey(key);
    return i == kNotFound ? nullptr : &array_->values[i];
  }

  // The key sorted immediately before `key`; nullptr when `key` is the first. Throws when `key` is
  // absent: NSInternalInconsistencyException "Can't get predecessor key for non-existent key" in the
  // array form, "NonexistentKey" "getPredecessorKey called with nonexistent key." in the tree form.
  // The paged form throws as the tree form does.
  const K* getPredecessorKey(const K& key) const {
    if (paged_) return pagedPredecessor(key);
    return tree_ ? treePredecessor(key) : arrayPredecessor(key);
  }

  bool isEmpty() const { return count_ == 0; }
  size_t count() const { return count_; }

  // The first / last key; nullptr when empty.
  const K* minKey() const {
    if (count_ == 0) return nullptr;
    if (paged_) return &paged_->pages.front()->keys.front();
    return tree_ ? &Node::min(root_.get())->key : &array_->keys.front();
  }
  const K* maxKey() const {
    if (count_ == 0) return nullptr;
    if (paged_) return &paged_->pages.back()->keys.back();
    return tree_ ? &Node::max(root_.get())->key : &array_->keys.back();
  }

  // Calls block(key, value, &stop) in ascending (or, with reverse, descending) order until the block
  // sets stop.
  template <typename F> void enumerateKeysAndObjectsUsingBlock(F&& block) const {
    enumerateKeysAndObjectsReverse(false, block);
  }
  template <typename F> void enumerateKeysAndObjectsReverse(bool reverse, F&& block) const {
    bool stop = false;
    if (tree_) {
      auto step = [&](const K& key, const V& value) {
        block(key, value, &stop);
        return stop;
      };
      if (reverse) {
        Node::reverseTraversal(root_.get(), step);
      } else {
        Node::inorderTraversal(root_.get(), step);
      }
      return;
    }
    if (count_ == 0) return;
    if (paged_) {
      const auto& pages = paged_->pages;
      if (reverse) {
        for (size_t p = pages.size(); p-- > 0;) {
          const Storage& page = *pages[p];
          for (size_t i = page.keys.size(); i-- > 0;) {
            block(page.keys[i], page.values[i], &stop);
            if (stop) return;
          }
        }
      } else {
        for (const auto& storage : pages) {
          const Storage& page = *storage;
          for (size_t i = 0; i < page.keys.size(); ++i) {
            block(page.keys[i], page.values[i], &stop);
            if (stop) return;
          }
        }
      }
      return;
    }
    const KeyList& keys = array_->keys;
    const ValueArray& values = array_->values;
    if (reverse) {
      for (size_t i = keys.size(); i-- > 0;) {
        block(keys[i], values[i], &stop);
        if (stop) return;
      }
    } else {
      for (size_t i = 0; i < keys.size(); ++i) {
        block(keys[i], values[i], &stop);
        if (stop) return;
      }
    }
  }

  bool contains(const K& key) const {
    if (paged_) return pagedFind(key).first != kNotFound;
    return tree_ ? Node::find(root_.get(), key, cmp_) != nullptr : findKey(key) != kNotFound;
  }

  // Enumerators over the keys. "From" starts forward at the first key at or after `key`, reverse at
  // the last key at or before it.
  KeyEnumerator keyEnumerator() const {
    if (paged_) return KeyEnumerator(FPagedSortedDictionaryEnumerator<K, V>(paged_, 0, 0, false));
    if (tree_) return KeyEnumerator(treeEnumerator(nullptr, false));
    return KeyEnumerator(FArraySortedDictionaryEnumerator<K, V>(array_, 0, false));
  }
  KeyEnumerator keyEnumeratorFrom(const K& key) const {
    if (paged_) {
      size_t page = findPage(key);
      size_t pos = page < paged_->pages.size() ? lowerBound(*paged_->pages[page], key) : 0;
      return KeyEnumerator(FPagedSortedDictionaryEnumerator<K, V>(paged_, static_cast<int64_t>(page),
                                                                  static_cast<int64_t>(pos), false));
    }
    if (tree_) return KeyEnumerator(treeEnumerator(&key, false));
    return KeyEnumerator(
        FArraySortedDictionaryEnumerator<K, V>(array_, static_cast<int64_t>(findInsertPosition(key)), false));
  }
  KeyEnumerator reverseKeyEnumerator() const {
    if (paged_) {
      const auto& pages = paged_->pages;
      return KeyEnumerator(
          FPagedSortedDictionaryEnumerator<K, V>(paged_, static_cast<int64_t>(pages.size()) - 1,
                                                 static_cast<int64_t>(pages.back()->keys.size()) - 1, true));
    }
    if (tree_) return KeyEnumerator(treeEnumerator(nullptr, true));
    return KeyEnumerator(
        FArraySortedDictionaryEnumerator<K, V>(array_, static_cast<int64_t>(count_) - 1, true));
  }
  KeyEnumerator reverseKeyEnumeratorFrom(const K& key) const {
    if (paged_) {
      // The largest key at or before `key`: in its page, or the last of the page before.
      const auto& pages = paged_->pages;
      size_t page = findPage(key);
      int64_t pos;
      if (page == pages.size()) {
        --page;
        pos = static_cast<int64_t>(pages[page]->keys.size()) - 1;
      } else {
        size_t i = lowerBound(*pages[page], key);
        pos = static_cast<int64_t>(i) - (cmp_(pages[page]->keys[i], key) == 0 ? 0 : 1);
      }
      return KeyEnumerator(
          FPagedSortedDictionaryEnumerator<K, V>(paged_, static_cast<int64_t>(page), pos, true));
    }
    if (tree_) return KeyEnumerator(treeEnumerator(&key, true));
    size_t p = findInsertPosition(key);
    int64_t start = static_cast<int64_t>(p);
    if (p >= count_ || cmp_(array_->keys[p], key) != 0) start -= 1;
    return KeyEnumerator(FArraySortedDictionaryEnumerator<K, V>(array_, start, true));
  }

  // Same entries (any form, comparators not compared); values match when they are the same object
  // or equal.
  bool isEqual(const FImmutableSortedDictionary& other) const {
    if (count_ != other.count_) return false;
    bool matches = true;
    enumerateKeysAndObjectsUsingBlock([&](const K& key, const V& value, bool* stop) {
      const V* theirs = other.get(key);
      if (theirs == nullptr || !sorted_detail::sameOrEqual(value, *theirs)) {
        matches = false;
        *stop = true;
      }
    });
    return matches;
  }
  bool operator==(const FImmutableSortedDictionary& other) const { return isEqual(other); }

  // For each entry in ascending order: h = (h * 31 + hash(key)) * 17 + hash(value), wrapping.
  uint64_t hash() const {
    uint64_t h = 0;
    enumerateKeysAndObjectsUsingBlock([&](const K& key, const V& value, bool*) {
      h = (h * 31 + sorted_detail::hashOf(key)) * 17 + sorted_detail::hashOf(value);
    });
    return h;
  }

  // "{ k1: v1, k2: v2 }"; "{  }" when empty.
  std::string description() const {
    std::string out = "{ ";
    bool first = true;
    enumerateKeysAndObjectsUsingBlock([&](const K& key, const V& value, bool*) {
      if (!first) out += ", ";
      first = false;
      out += format("%@: %@", key, value);
    });
    out += " }";
    return out;
  }

  // Aliases with the argument order of a mutable map; the receiver is never changed.
  FImmutableSortedDictionary setObject(const V& value, const K& key) const { return insertKey(key, value); }
  FImmutableSortedDictionary removeObjectForKey(const K& key) const { return removeKey(key); }
  const V* objectForKey(const K& key) const { return get(key); }

  // True when both share the very same storage: `removeKey` of an absent key answers such a copy.
  bool isSameObject(const FImmutableSortedDictionary& other) const {
    return tree_ == other.tree_ && array_ == other.array_ && root_ == other.root_ && paged_ == other.paged_ &&
           count_ == other.count_;
  }

  Form form() const { return paged_ ? Form::Paged : (tree_ ? Form::Tree : Form::Array); }
  const Cmp& comparator() const { return cmp_; }
  // The root of the tree form (nullptr when empty or in the array form).
  const NodePtr& root() const { return root_; }
  // The pages of the paged form (nullptr in the other forms).
  const Paged* pages() const { return paged_.get(); }
  // The key and value arrays of the array form (empty in the other forms).
  const KeyList& keys() const { return array_ ? array_->keys : emptyStorage().keys; }
  const ValueArray& values() const { return array_ ? array_->values : emptyStorage().values; }

 private:
  static constexpr size_t kNotFound = static_cast<size_t>(-1);

  static const Storage& emptyStorage() {
    static const Storage empty;
    return empty;
  }

  // Collects, sorts and checks the entries of `source`.
  template <typename Range>
  static void sortedFrom(const Range& source, const Cmp& cmp, KeyArray& keys, ValueArray& values) {
    std::vector<std::pair<K, V>> entries;
    if constexpr (requires { source.size(); }) entries.reserve(source.size());
    for (const auto& entry : source) entries.emplace_back(entry.first, entry.second);
    std::sort(entries.begin(), entries.end(),
              [&](const std::pair<K, V>& a, const std::pair<K, V>& b) { return cmp(a.first, b.first) < 0; });
    for (size_t i = 1; i < entries.size(); ++i) {
      if (cmp(entries[i - 1].first, entries[i].first) != -1) sorted_detail::throwSameOrdering();
    }
    keys.reserve(entries.size());
    values.reserve(entries.size());
    for (auto& entry : entries) {
      keys.push_back(std::move(entry.first));
      values.push_back(std::move(entry.second));
    }
  }

  // `count` elements moved from `items` into a new array in `memory` (nullptr: the heap).
  template <typename Array, typename T>
  static Array movedInto(T* items, size_t count, std::pmr::memory_resource* memory) {
    Array array(memory ? memory : std::pmr::get_default_resource());
    array.reserve(count);
    for (size_t i = 0; i < count; ++i) array.emplace_back(std::move(items[i]));
    return array;
  }

  // Arrays not in `memory` (std::vector, or a std::pmr::vector elsewhere) are moved into new ones.
  template <typename KeyVector, typename ValueVector>
  static FImmutableSortedDictionary arrayFrom(KeyVector keys, ValueVector values, Cmp cmp,
                                              std::pmr::memory_resource* memory = nullptr);

  // The storage is made non-const (and held as const) so that valueHeldOnlyHere may change it while
  // nothing else holds it.
  static FImmutableSortedDictionary arrayFromArrays(KeyList keys, ValueArray values, Cmp cmp,
                                                    std::pmr::memory_resource* memory);

  // A new tree node, from `memory` or the heap.
  template <typename T, typename... Args>
  static std::shared_ptr<T> makeTreeNode(std::pmr::memory_resource* memory, Args&&... args);

  static FImmutableSortedDictionary withRoot(NodePtr root, size_t count, Cmp cmp);

  // ---- Array form

  // The index of `key`, or kNotFound. A binary search: with a comparator that orders consistently it
  // finds exactly what a scan from the front would, in fewer comparisons.
  size_t findKey(const K& key) const;

  // The index of the first key at or after `key`; the count when there is none.
  size_t findInsertPosition(const K& key) const;

  FImmutableSortedDictionary arrayInsert(const K& key, const V& value) const;

  FImmutableSortedDictionary arrayRemove(const K& key) const;

  const K* arrayPredecessor(const K& key) const;

  // ---- Tree form

  FImmutableSortedDictionary treeInsert(const K& key, const V& value) const;

  FImmutableSortedDictionary treeRemove(const K& key) const;
  // The tree form of the `count` entries under `root` without `key`; nodes only `root` leads to are
  // changed in place (pass a copy of a root to keep its tree).
  static FImmutableSortedDictionary treeWithout(NodePtr root, const K& key, size_t count, const Cmp& cmp);

  // ---- Paged form

  // The pages of the `count` entries at `keys` and `values` (more than the array form holds), moved
  // out of them: as few pages as hold kPageSize entries each, the entries spread evenly over them.
  template <typename KeySource>
  static FImmutableSortedDictionary pagedFrom(KeySource* keys, V* values, size_t count, Cmp cmp,
                                              std::pmr::memory_resource* memory,
                                              std::pmr::memory_resource* arrayMemory);

  static std::shared_ptr<const Storage> pageOf(KeyArray keys, ValueArray values,
                                               std::pmr::memory_resource* blocks);

  static FImmutableSortedDictionary withPages(std::shared_ptr<const Paged> paged, size_t count, Cmp cmp);

  // The index of the first key of `page` (a page, or the array form's storage) at or after `key`;
  // the page's size when there is none.
  size_t lowerBound(const Storage& page, const K& key) const;

  // The index of the first page whose last key is at or after `key` (the page `key` is in, or would
  // go in between); the page count when `key` is after every key.
  size_t findPage(const K& key) const;

  // The page and position of `key`; (kNotFound, 0) when absent.
  std::pair<size_t, size_t> pagedFind(const K& key) const;

  const K* pagedPredecessor(const K& key) const;

  // A copy of the list of pages with pages[at, at + replaced) replaced by `with` (on the heap).
  FImmutableSortedDictionary withPagesReplaced(size_t at, size_t replaced,
                                               std::initializer_list<std::shared_ptr<const Storage>> with,
                                               size_t count) const;

  FImmutableSortedDictionary pagedInsert(const K& key, const V& value) const;

  FImmutableSortedDictionary pagedRemove(const K& key) const;

  const K* treePredecessor(const K& key) const;

  FTreeSortedDictionaryEnumerator<K, V> treeEnumerator(const K* startKey, bool reverse) const;

  // A perfect black subtree of keys[start, start + length) (cut at `count`), moving the keys and
  // values out. The nodes are made in key order (each after its left subtree and before its right
  // one), so that a tree built in an arena lies there in the order it is walked and released in.
  template <typename KeySource>
  static NodePtr buildBalancedTree(KeySource* keys, V* values, size_t count, size_t start, size_t length,
                                   std::pmr::memory_resource* memory);

  // The root of a valid tree over the `count` sorted, strictly ascending keys: a chain of "pennants"
  // (a node with a perfect subtree on its right), from the largest keys down, each linked as the left
  // child of the previous one. The pennants are made from the smallest keys up, each node in key
  // order as buildBalancedTree makes them.
  template <typename KeySource>
  static NodePtr rootFrom12List(KeySource* keys, V* values, size_t count, std::pmr::memory_resource* memory);

  template <typename KeyVector, typename ValueVector>
  static FImmutableSortedDictionary treeFromSorted(KeyVector keys, ValueVector values, Cmp cmp,
                                                   std::pmr::memory_resource* memory = nullptr);

  std::shared_ptr<const Storage> array_; // array form; nullptr when empty
  NodePtr root_;                         // tree form; nullptr when empty
  std::shared_ptr<const Paged> paged_;   // paged form; never empty (an emptied one is the array form)
  size_t count_ = 0;
  bool tree_ = false;
  [[no_unique_address]] Cmp cmp_;
};

} // namespace vod

// Each form's storage, enumerator and operations.
#include "database/model/FImmutableSortedDictionaryArray.h"
#include "database/model/FImmutableSortedDictionaryPaged.h"
#include "database/model/FImmutableSortedDictionaryTree.h"
