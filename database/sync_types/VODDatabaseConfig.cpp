#include "database/sync_types/VODDatabaseConfig.h"

#include "platform/Error.h"

namespace vod {

void VODDatabaseConfig::setPersistenceCacheSizeBytes(uint64_t bytes) {
  if (bytes < kMinCacheSizeBytes) {
    throw Exception(kInvalidArgumentException, "The minimum cache size must be at least 1MB");
  }
  if (bytes > kMaxCacheSizeBytes) {
    throw Exception(kInvalidArgumentException,
                    "Rivudiza Database currently doesn't support a cache size larger than 100MB");
  }
  persistenceCacheSizeBytes_ = bytes;
}

}  // namespace vod
