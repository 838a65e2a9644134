// FCachePolicy: when the persistence manager measures the server cache, when it prunes, and how many
// tracked queries one pruning pass drops. FLRUCachePolicy is the policy in use (size-bounded, least
// recently used first); FNoCachePolicy never prunes.
//
// Thread safety: policies are used on the database worker queue only.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

namespace vod {

class FCachePolicy {
 public:
  virtual ~FCachePolicy() = default;
  // True when a cache of `cacheSize` bytes with `numberOfTrackedQueries` prunable queries must shrink.
  virtual bool shouldPruneCacheWithSize(uint64_t cacheSize, uint64_t numberOfTrackedQueries) const = 0;
  // True when `numberOfServerUpdatesSinceLastCheck` server updates warrant measuring the cache.
  virtual bool shouldCheckCacheSize(uint64_t numberOfServerUpdatesSinceLastCheck) const = 0;
  // The fraction of prunable queries one pass drops at least.
  virtual float percentOfQueriesToPruneAtOnce() const = 0;
  // The most prunable queries left after a pass.
  virtual uint64_t maxNumberOfQueriesToKeep() const = 0;
};

class FLRUCachePolicy : public FCachePolicy {
 public:
  explicit FLRUCachePolicy(uint64_t maxSize) : maxSize_(maxSize) {}

  // size > maxSize or more than 1000 queries.
  bool shouldPruneCacheWithSize(uint64_t cacheSize, uint64_t numberOfTrackedQueries) const override;
  // More than 1000 updates.
  bool shouldCheckCacheSize(uint64_t numberOfServerUpdatesSinceLastCheck) const override;
  float percentOfQueriesToPruneAtOnce() const override { return 0.2f; }
  uint64_t maxNumberOfQueriesToKeep() const override { return 1000; }

  uint64_t maxSize() const { return maxSize_; }
  void setMaxSize(uint64_t maxSize) { maxSize_ = maxSize; }

 private:
  uint64_t maxSize_;
};

class FNoCachePolicy : public FCachePolicy {
 public:
  static std::shared_ptr<FNoCachePolicy> noCachePolicy() { return std::make_shared<FNoCachePolicy>(); }

  bool shouldPruneCacheWithSize(uint64_t, uint64_t) const override { return false; }
  bool shouldCheckCacheSize(uint64_t) const override { return false; }
  float percentOfQueriesToPruneAtOnce() const override { return 0.0f; }
  uint64_t maxNumberOfQueriesToKeep() const override { return std::numeric_limits<uint64_t>::max(); }
};

} // namespace vod
