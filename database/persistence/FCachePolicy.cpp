/*
 * Decides by strict comparison when the size-bounded cache is measured and pruned, so a value
 * exactly at its limit triggers nothing.
 */
#include "database/persistence/FCachePolicy.h"

namespace vod {

namespace {
constexpr uint64_t kMaxNumberOfPrunableQueriesToKeep = 1000;
constexpr uint64_t kServerUpdatesBetweenCacheSizeChecks = 1000;
} // namespace

// Either limit suffices: 1001 queries prune even a tiny cache.
bool FLRUCachePolicy::shouldPruneCacheWithSize(uint64_t cacheSize, uint64_t numberOfTrackedQueries) const {
  return cacheSize > maxSize_ || numberOfTrackedQueries > kMaxNumberOfPrunableQueriesToKeep;
}

bool FLRUCachePolicy::shouldCheckCacheSize(uint64_t numberOfServerUpdatesSinceLastCheck) const {
  return numberOfServerUpdatesSinceLastCheck > kServerUpdatesBetweenCacheSizeChecks;
}

} // namespace vod
