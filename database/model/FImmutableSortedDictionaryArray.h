// The array form of FImmutableSortedDictionary (see FImmutableSortedDictionary.h): parallel arrays
// of keys and values, for at most 25 entries, in one storage block; the enumerator over it; and the
// dictionary's operations in this form. Included by FImmutableSortedDictionary.h: include that.
//
// Thread safety: as the dictionary (storage blocks are immutable once shared); an enumerator is
// used by one thread at a time.
#pragma once

#include "database/model/FImmutableSortedDictionary.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <type_traits>
#include <utility>
#include <vector>

namespace vod {

namespace sorted_detail {

// The keys of an array-form storage block, read as a const array: its own array, or one shared by
// the blocks of many dictionaries with the same keys (the records of one kind read from a
// document), which lives in memory that outlasts every block that shares it (their arena). A copy
// always has an array of its own, on the heap; a move carries the array, or the sharing, along.
template <typename K> class KeyList {
 public:
  using value_type = K;
  using const_iterator = const K*;
  using iterator = const K*;

  KeyList() noexcept = default;
  KeyList(std::pmr::vector<K> keys) noexcept
      : own_(std::move(keys)), data_(own_.data()), size_(own_.size()) {}
  // The `count` keys at `keys`, not copied. REQUIRES: they outlive the list and every list moved
  // from it.
  static KeyList sharing(const K* keys, size_t count) noexcept {
    KeyList list;
    list.data_ = keys;
    list.size_ = count;
    return list;
  }
  KeyList(const KeyList& other) : KeyList(std::pmr::vector<K>(other.begin(), other.end())) {}
  KeyList(KeyList&& other) noexcept
      : own_(std::move(other.own_)), data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  // Storage blocks are made once and never assigned.
  KeyList& operator=(const KeyList&) = delete;
  KeyList& operator=(KeyList&&) = delete;

  const K* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const K& operator[](size_t i) const noexcept { return data_[i]; }
  const K& front() const noexcept { return data_[0]; }
  const K& back() const noexcept { return data_[size_ - 1]; }
  const K* begin() const noexcept { return data_; }
  const K* end() const noexcept { return data_ + size_; }

 private:
  std::pmr::vector<K> own_; // empty when the keys are shared
  const K* data_ = nullptr;
  size_t size_ = 0;
};

// Both arrays live in the memory the storage was made in (the heap unless a builder gave an arena),
// or the keys in memory shared with other blocks (see KeyList); a copy of them is always made on the
// heap.
template <typename K, typename V> struct ArrayStorage {
  KeyList<K> keys;            // strictly ascending in comparator order
  std::pmr::vector<V> values; // values[i] belongs to keys[i]
};

} // namespace sorted_detail

// Walks the key array of an array-form dictionary, forward or backward. Single-threaded.
template <typename K, typename V> class FArraySortedDictionaryEnumerator {
 public:
  FArraySortedDictionaryEnumerator(std::shared_ptr<const sorted_detail::ArrayStorage<K, V>> storage,
                                   int64_t startPos, bool isReverse)
      : storage_(std::move(storage)), pos_(startPos), reverse_(isReverse) {}

  // The next key, or nullptr at the end.
  const K* nextObject() {
    if (!storage_ || pos_ < 0 || pos_ >= static_cast<int64_t>(storage_->keys.size())) return nullptr;
    const K* key = &storage_->keys[static_cast<size_t>(pos_)];
    pos_ += reverse_ ? -1 : 1;
    return key;
  }
  int64_t pos() const { return pos_; }
  bool reverse() const { return reverse_; }

 private:
  std::shared_ptr<const sorted_detail::ArrayStorage<K, V>> storage_;
  int64_t pos_;
  bool reverse_;
};

// ---- FImmutableSortedDictionary's operations in this form

template <typename K, typename V, typename Cmp>
template <typename KeyVector, typename ValueVector>
inline auto FImmutableSortedDictionary<K, V, Cmp>::arrayFrom(KeyVector keys, ValueVector values, Cmp cmp,
                                                             std::pmr::memory_resource* memory)
    -> FImmutableSortedDictionary {
  std::pmr::memory_resource* wanted = memory ? memory : std::pmr::get_default_resource();
  if constexpr (std::is_same_v<KeyVector, KeyArray> && std::is_same_v<ValueVector, ValueArray>) {
    if (keys.get_allocator().resource() == wanted && values.get_allocator().resource() == wanted)
      return arrayFromArrays(std::move(keys), std::move(values), std::move(cmp), memory);
  }
  size_t count = keys.size();
  return arrayFromArrays(movedInto<KeyArray>(keys.data(), count, memory),
                         movedInto<ValueArray>(values.data(), count, memory), std::move(cmp), memory);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::arrayFromArrays(KeyList keys, ValueArray values, Cmp cmp,
                                                                   std::pmr::memory_resource* memory)
    -> FImmutableSortedDictionary {
  FImmutableSortedDictionary d(std::move(cmp));
  d.count_ = keys.size();
  if (d.count_ > 0) {
    d.array_ = memory ? std::allocate_shared<Storage>(std::pmr::polymorphic_allocator<Storage>(memory),
                                                      Storage{std::move(keys), std::move(values)})
                      : std::make_shared<Storage>(Storage{std::move(keys), std::move(values)});
  }
  return d;
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::findKey(const K& key) const -> size_t {
  size_t i = findInsertPosition(key);
  if (i < count_ && cmp_(key, array_->keys[i]) == 0) return i;
  return kNotFound;
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::findInsertPosition(const K& key) const -> size_t {
  return count_ == 0 ? 0 : lowerBound(*array_, key);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::arrayInsert(const K& key, const V& value) const
    -> FImmutableSortedDictionary {
  size_t i = findKey(key);
  if (i != kNotFound) {
    KeyArray keys(array_->keys.begin(), array_->keys.end());
    ValueArray values = array_->values;
    keys[i] = key;
    values[i] = value;
    return arrayFrom(std::move(keys), std::move(values), cmp_);
  }
  size_t pos = findInsertPosition(key);
  KeyArray keys;
  ValueArray values;
  keys.reserve(count_ + 1);
  values.reserve(count_ + 1);
  if (count_ > 0) {
    keys.insert(keys.end(), array_->keys.begin(), array_->keys.begin() + pos);
    values.insert(values.end(), array_->values.begin(), array_->values.begin() + pos);
  }
  keys.push_back(key);
  values.push_back(value);
  if (count_ > 0) {
    keys.insert(keys.end(), array_->keys.begin() + pos, array_->keys.end());
    values.insert(values.end(), array_->values.begin() + pos, array_->values.end());
  }
  // The keys are already in order and apart, so the tree is built without sorting again.
  if (count_ >= kArrayMaxSize) return treeFromSorted(std::move(keys), std::move(values), cmp_);
  return arrayFrom(std::move(keys), std::move(values), cmp_);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::arrayRemove(const K& key) const
    -> FImmutableSortedDictionary {
  size_t i = findKey(key);
  if (i == kNotFound) return *this;
  KeyArray keys;
  ValueArray values;
  keys.reserve(count_ - 1);
  values.reserve(count_ - 1);
  for (size_t j = 0; j < count_; ++j) {
    if (j == i) continue;
    keys.push_back(array_->keys[j]);
    values.push_back(array_->values[j]);
  }
  return arrayFrom(std::move(keys), std::move(values), cmp_);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::arrayPredecessor(const K& key) const -> const K* {
  size_t i = findKey(key);
  if (i == kNotFound) sorted_detail::throwArrayPredecessorMissing();
  return i == 0 ? nullptr : &array_->keys[i - 1];
}

} // namespace vod
