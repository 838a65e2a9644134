// FImmutableSortedSet: an immutable ordered set whose elements are the keys of an
// FImmutableSortedDictionary (the values are the meaningless FNull). It follows the dictionary's
// 25-entry rule for its form.
//
// A set is an immutable value: adding or removing answers a new set and shares storage with the old
// one. Sets may be read from any thread.
#pragma once

#include "database/model/FImmutableSortedDictionary.h"

#include <string>
#include <utility>

namespace vod {

template <typename K, typename Cmp = int (*)(const K&, const K&)> class FImmutableSortedSet {
 public:
  using Dictionary = FImmutableSortedDictionary<K, FNull, Cmp>;

  // An empty set (array form).
  explicit FImmutableSortedSet(Cmp cmp = Cmp()) : dictionary_(std::move(cmp)) {}
  // A set over `dictionary`, kept as given.
  explicit FImmutableSortedSet(Dictionary dictionary) : dictionary_(std::move(dictionary)) {}

  // A set of the keys of `source` (any range of (key, value) pairs; the values are dropped).
  // Throws like FImmutableSortedDictionary::fromDictionary when two keys compare the same.
  template <typename Range>
  static FImmutableSortedSet setWithKeysFromDictionary(const Range& source, Cmp cmp) {
    std::vector<std::pair<K, FNull>> keys;
    if constexpr (requires { source.size(); }) keys.reserve(source.size());
    for (const auto& entry : source) keys.emplace_back(entry.first, FNull{});
    return FImmutableSortedSet(Dictionary::fromDictionary(keys, std::move(cmp)));
  }

  bool contains(const K& object) const { return dictionary_.contains(object); }
  bool containsObject(const K& object) const { return contains(object); }

  // A new set with `object` added (an element that compares the same is replaced).
  FImmutableSortedSet addObject(const K& object) const {
    Dictionary next = dictionary_.insertKey(object, FNull{});
    if (next.isSameObject(dictionary_)) return *this;
    return FImmutableSortedSet(std::move(next));
  }
  // A set without `object`; this very set (isSameObject) when it is absent.
  FImmutableSortedSet removeObject(const K& object) const {
    Dictionary next = dictionary_.removeObjectForKey(object);
    if (next.isSameObject(dictionary_)) return *this;
    return FImmutableSortedSet(std::move(next));
  }

  // The first / last element; nullptr when empty.
  const K* firstObject() const { return dictionary_.minKey(); }
  const K* lastObject() const { return dictionary_.maxKey(); }
  // The element before `object`; nullptr for the first. Throws like the dictionary when absent.
  const K* predecessorEntry(const K& object) const { return dictionary_.getPredecessorKey(object); }

  int32_t count() const { return static_cast<int32_t>(dictionary_.count()); }
  bool isEmpty() const { return dictionary_.isEmpty(); }

  // Calls block(element, &stop) in ascending (or descending) order until the block sets stop.
  template <typename F> void enumerateObjectsUsingBlock(F&& block) const {
    enumerateObjectsReverse(false, block);
  }
  template <typename F> void enumerateObjectsReverse(bool reverse, F&& block) const {
    dictionary_.enumerateKeysAndObjectsReverse(
        reverse, [&](const K& key, const FNull&, bool* stop) { block(key, stop); });
  }

  typename Dictionary::KeyEnumerator objectEnumerator() const { return dictionary_.keyEnumerator(); }

  // "FImmutableSortedSet ( a, b )".
  std::string description() const {
    std::string out = "FImmutableSortedSet ( ";
    bool first = true;
    enumerateObjectsUsingBlock([&](const K& key, bool*) {
      if (!first) out += ", ";
      first = false;
      out += format("%@", key);
    });
    out += " )";
    return out;
  }

  bool isSameObject(const FImmutableSortedSet& other) const {
    return dictionary_.isSameObject(other.dictionary_);
  }
  const Dictionary& dictionary() const { return dictionary_; }

 private:
  Dictionary dictionary_;
};

} // namespace vod
