// What a test control remembers of the requests a service answered: only the most recent ones, at
// most `maxCount` records and `maxBytes` bytes in all (the oldest go first; a record larger than
// `maxBytes` alone is not kept). Anyone can send requests, so nothing grows without bound.
//
// Threading: not thread-safe; the owning service calls it under its lock.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace vod::backend {

inline constexpr size_t kRecentRecordsCount = 256;
inline constexpr size_t kRecentRecordsBytes = size_t{4} << 20;

template <typename T> class RecentRecords {
 public:
  explicit RecentRecords(size_t maxCount = kRecentRecordsCount, size_t maxBytes = kRecentRecordsBytes)
      : maxCount_(maxCount), maxBytes_(maxBytes) {}

  // Keeps `record`, which holds about `bytes` bytes.
  void add(T record, size_t bytes) {
    if (bytes > maxBytes_ || maxCount_ == 0) return;
    items_.emplace_back(std::move(record), bytes);
    bytes_ += bytes;
    while (items_.size() > maxCount_ || bytes_ > maxBytes_) {
      bytes_ -= items_.front().second;
      items_.pop_front();
    }
  }
  std::vector<T> list() const {
    std::vector<T> result;
    result.reserve(items_.size());
    for (const auto& item : items_) result.push_back(item.first);
    return result;
  }
  void clear() {
    items_.clear();
    bytes_ = 0;
  }

 private:
  const size_t maxCount_;
  const size_t maxBytes_;
  std::deque<std::pair<T, size_t>> items_;
  size_t bytes_ = 0;
};

// The bytes of the texts of a header list.
template <typename Pairs> size_t pairBytes(const Pairs& pairs) {
  size_t bytes = 0;
  for (const auto& [name, value] : pairs) bytes += name.size() + value.size() + 2 * sizeof(void*);
  return bytes;
}

} // namespace vod::backend
