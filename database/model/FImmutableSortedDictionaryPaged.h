// The paged form of FImmutableSortedDictionary (see FImmutableSortedDictionary.h): for more than 25
// entries built at once from sorted keys, a sorted list of pages, each an array-form storage block
// of up to 128 entries; the enumerator over it; and the dictionary's operations in this form.
// Included by FImmutableSortedDictionary.h: include that.
//
// Thread safety: as the dictionary (pages and their list are immutable once shared); an
// enumerator is used by one thread at a time.
#pragma once

#include "database/model/FImmutableSortedDictionary.h"
#include "database/model/FImmutableSortedDictionaryArray.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

namespace vod {

namespace sorted_detail {

// The pages of the paged form: none empty, each page's keys all before the next page's.
template <typename K, typename V> struct PagedStorage {
  std::pmr::vector<std::shared_ptr<const ArrayStorage<K, V>>> pages;
};

} // namespace sorted_detail

// Walks the pages of a paged dictionary, forward or backward, from a page and a position in it
// (a position past either end of its page goes on to the next page in the direction of travel).
// Holds the pages. Single-threaded.
template <typename K, typename V> class FPagedSortedDictionaryEnumerator {
 public:
  FPagedSortedDictionaryEnumerator(std::shared_ptr<const sorted_detail::PagedStorage<K, V>> storage,
                                   int64_t page, int64_t pos, bool isReverse)
      : storage_(std::move(storage)), page_(page), pos_(pos), reverse_(isReverse) {}

  // The next key, or nullptr at the end.
  const K* nextObject() {
    if (!storage_) return nullptr;
    const auto& pages = storage_->pages;
    for (;;) {
      if (page_ < 0 || page_ >= static_cast<int64_t>(pages.size())) return nullptr;
      const auto& keys = pages[static_cast<size_t>(page_)]->keys;
      if (pos_ >= 0 && pos_ < static_cast<int64_t>(keys.size())) {
        const K* key = &keys[static_cast<size_t>(pos_)];
        pos_ += reverse_ ? -1 : 1;
        return key;
      }
      if (reverse_) {
        if (--page_ >= 0) pos_ = static_cast<int64_t>(pages[static_cast<size_t>(page_)]->keys.size()) - 1;
      } else {
        ++page_;
        pos_ = 0;
      }
    }
  }

 private:
  std::shared_ptr<const sorted_detail::PagedStorage<K, V>> storage_;
  int64_t page_;
  int64_t pos_;
  bool reverse_;
};

// ---- FImmutableSortedDictionary's operations in this form

template <typename K, typename V, typename Cmp>
template <typename KeySource>
inline auto FImmutableSortedDictionary<K, V, Cmp>::pagedFrom(KeySource* keys, V* values, size_t count,
                                                             Cmp cmp, std::pmr::memory_resource* memory,
                                                             std::pmr::memory_resource* arrayMemory)
    -> FImmutableSortedDictionary {
  std::pmr::memory_resource* blocks = memory ? memory : std::pmr::get_default_resource();
  std::pmr::memory_resource* arrays = arrayMemory ? arrayMemory : blocks;
  const size_t pageCount = (count + kPageSize - 1) / kPageSize;
  Paged paged{std::pmr::vector<std::shared_ptr<const Storage>>(arrays)};
  paged.pages.reserve(pageCount);
  size_t start = 0;
  for (size_t p = 0; p < pageCount; ++p) {
    size_t end = count * (p + 1) / pageCount;
    paged.pages.push_back(pageOf(movedInto<KeyArray>(keys + start, end - start, arrays),
                                 movedInto<ValueArray>(values + start, end - start, arrays), blocks));
    start = end;
  }
  return withPages(
      std::allocate_shared<Paged>(std::pmr::polymorphic_allocator<Paged>(blocks), std::move(paged)), count,
      std::move(cmp));
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::pageOf(KeyArray keys, ValueArray values,
                                                          std::pmr::memory_resource* blocks)
    -> std::shared_ptr<const Storage> {
  return std::allocate_shared<Storage>(std::pmr::polymorphic_allocator<Storage>(blocks),
                                       Storage{std::move(keys), std::move(values)});
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::withPages(std::shared_ptr<const Paged> paged, size_t count,
                                                             Cmp cmp) -> FImmutableSortedDictionary {
  FImmutableSortedDictionary d(std::move(cmp));
  d.paged_ = std::move(paged);
  d.count_ = count;
  return d;
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::lowerBound(const Storage& page, const K& key) const
    -> size_t {
  size_t low = 0, high = page.keys.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (cmp_(page.keys[mid], key) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::findPage(const K& key) const -> size_t {
  const auto& pages = paged_->pages;
  size_t low = 0, high = pages.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (cmp_(pages[mid]->keys.back(), key) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::pagedFind(const K& key) const
    -> std::pair<size_t, size_t> {
  size_t page = findPage(key);
  if (page == paged_->pages.size()) return {kNotFound, 0};
  const Storage& storage = *paged_->pages[page];
  size_t i = lowerBound(storage, key); // below the page's size: its last key is at or after `key`
  if (cmp_(key, storage.keys[i]) != 0) return {kNotFound, 0};
  return {page, i};
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::pagedPredecessor(const K& key) const -> const K* {
  auto [page, i] = pagedFind(key);
  if (page == kNotFound) sorted_detail::throwTreePredecessorMissing(sorted_detail::describe(key));
  if (i > 0) return &paged_->pages[page]->keys[i - 1];
  return page > 0 ? &paged_->pages[page - 1]->keys.back() : nullptr;
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::withPagesReplaced(
    size_t at, size_t replaced, std::initializer_list<std::shared_ptr<const Storage>> with,
    size_t count) const -> FImmutableSortedDictionary {
  const auto& pages = paged_->pages;
  Paged next;
  next.pages.reserve(pages.size() - replaced + with.size());
  next.pages.insert(next.pages.end(), pages.begin(), pages.begin() + static_cast<ptrdiff_t>(at));
  for (const auto& page : with) {
    if (page) next.pages.push_back(page);
  }
  next.pages.insert(next.pages.end(), pages.begin() + static_cast<ptrdiff_t>(at + replaced), pages.end());
  if (next.pages.empty()) return FImmutableSortedDictionary(cmp_);
  return withPages(std::make_shared<const Paged>(std::move(next)), count, cmp_);
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::pagedInsert(const K& key, const V& value) const
    -> FImmutableSortedDictionary {
  const auto& pages = paged_->pages;
  size_t page = std::min(findPage(key), pages.size() - 1); // after every key: onto the last page
  const Storage& old = *pages[page];
  const size_t i = lowerBound(old, key);
  const bool present = i < old.keys.size() && cmp_(key, old.keys[i]) == 0;
  const size_t size = old.keys.size() + (present ? 0 : 1);
  // The new page, or two halves of it when it would grow past the largest size.
  const size_t firstSize = size > kPageMaxSize ? size / 2 : size;
  KeyArray keys[2];
  ValueArray values[2];
  keys[0].reserve(firstSize);
  values[0].reserve(firstSize);
  if (firstSize < size) {
    keys[1].reserve(size - firstSize);
    values[1].reserve(size - firstSize);
  }
  size_t made = 0;
  auto put = [&](const K& k, const V& v) {
    size_t half = made++ < firstSize ? 0 : 1;
    keys[half].push_back(k);
    values[half].push_back(v);
  };
  for (size_t j = 0; j < i; ++j) put(old.keys[j], old.values[j]);
  put(key, value);
  for (size_t j = i + (present ? 1 : 0); j < old.keys.size(); ++j) put(old.keys[j], old.values[j]);
  std::shared_ptr<const Storage> first =
      std::make_shared<const Storage>(Storage{std::move(keys[0]), std::move(values[0])});
  std::shared_ptr<const Storage> second;
  if (firstSize < size)
    second = std::make_shared<const Storage>(Storage{std::move(keys[1]), std::move(values[1])});
  return withPagesReplaced(page, 1, {first, second}, count_ + (present ? 0 : 1));
}

template <typename K, typename V, typename Cmp>
inline auto FImmutableSortedDictionary<K, V, Cmp>::pagedRemove(const K& key) const
    -> FImmutableSortedDictionary {
  auto [page, i] = pagedFind(key);
  if (page == kNotFound) return *this;
  const Storage& old = *paged_->pages[page];
  std::shared_ptr<const Storage> rest;
  if (old.keys.size() > 1) {
    KeyArray keys;
    ValueArray values;
    keys.reserve(old.keys.size() - 1);
    values.reserve(old.keys.size() - 1);
    for (size_t j = 0; j < old.keys.size(); ++j) {
      if (j == i) continue;
      keys.push_back(old.keys[j]);
      values.push_back(old.values[j]);
    }
    rest = std::make_shared<const Storage>(Storage{std::move(keys), std::move(values)});
  }
  return withPagesReplaced(page, 1, {rest}, count_ - 1);
}

} // namespace vod
