// VODDatabaseConfig: the settings of one database client that the transport and persistence read:
// offline persistence on or off, the cache size, the session identifier naming the cache folder,
// an optional storage engine to use instead of the LevelDB one, and the auth token provider.
//
// Thread safety: not safe for concurrent use; configure it before the database starts and do not
// change it afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vod {

class FStorageEngine;
class FAuthTokenProvider;

class VODDatabaseConfig {
 public:
  static constexpr uint64_t kDefaultCacheSizeBytes = 10 * 1024 * 1024;
  static constexpr uint64_t kMinCacheSizeBytes = 1024 * 1024;
  static constexpr uint64_t kMaxCacheSizeBytes = 100 * 1024 * 1024;

  // Off by default.
  bool persistenceEnabled() const { return persistenceEnabled_; }
  void setPersistenceEnabled(bool enabled) { persistenceEnabled_ = enabled; }

  // 10485760 by default.
  uint64_t persistenceCacheSizeBytes() const { return persistenceCacheSizeBytes_; }
  // Throws NSInvalidArgumentException "The minimum cache size must be at least 1MB" below 1048576
  // bytes and "Rivudiza Database currently doesn't support a cache size larger than 100MB" above
  // 104857600; the size is unchanged then.
  void setPersistenceCacheSizeBytes(uint64_t bytes);

  const std::string& sessionIdentifier() const { return sessionIdentifier_; }
  void setSessionIdentifier(std::string sessionIdentifier) { sessionIdentifier_ = std::move(sessionIdentifier); }

  // The engine to use instead of a LevelDB one in the cache folder; none by default.
  const std::shared_ptr<FStorageEngine>& forceStorageEngine() const { return forceStorageEngine_; }
  void setForceStorageEngine(std::shared_ptr<FStorageEngine> engine) { forceStorageEngine_ = std::move(engine); }

  const std::shared_ptr<FAuthTokenProvider>& authTokenProvider() const { return authTokenProvider_; }
  void setAuthTokenProvider(std::shared_ptr<FAuthTokenProvider> provider) { authTokenProvider_ = std::move(provider); }

 private:
  bool persistenceEnabled_ = false;
  uint64_t persistenceCacheSizeBytes_ = kDefaultCacheSizeBytes;
  std::string sessionIdentifier_;
  std::shared_ptr<FStorageEngine> forceStorageEngine_;
  std::shared_ptr<FAuthTokenProvider> authTokenProvider_;
};

}  // namespace vod
