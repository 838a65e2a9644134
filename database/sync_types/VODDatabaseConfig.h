// VODDatabaseConfig: the settings of one database client: offline persistence on or off, the cache
// size, the session identifier naming the configuration (its repos and cache folder), the callback
// queue on which events and completions run, an optional storage engine to use instead of the LevelDB
// one, an optional maker of the server connection to use instead of the persistent connection, and
// the auth token provider. Frozen once a repo is made from it: the checked setters then
// throw NSGenericException "Can't modify config objects after they are in use for
// VODDatabaseReferences.".
//
// Thread safety: the fields are plain, not locked; configure the object from one thread before the
// database starts and do not change it afterwards. configForName and defaultConfig are safe on any
// thread.
#pragma once

#include "platform/text/Error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vod {

class DispatchQueue;
class FAuthTokenProvider;
class FRepoConnection;
class FRepoInfo;
class FStorageEngine;
class VODDatabaseConfig;

// Makes the server connection of a repo: for its endpoint, on the database worker queue given, with
// the repo's configuration.
using FRepoConnectionFactory = std::function<std::shared_ptr<FRepoConnection>(
    std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<DispatchQueue> queue,
    std::shared_ptr<VODDatabaseConfig> config)>;

class VODDatabaseConfig {
 public:
  static constexpr uint64_t kDefaultCacheSizeBytes = 10 * 1024 * 1024;
  static constexpr uint64_t kMinCacheSizeBytes = 1024 * 1024;
  static constexpr uint64_t kMaxCacheSizeBytes = 100 * 1024 * 1024;

  // Refused: throws NSInvalidArgumentException "Can't create config objects!". A configuration is
  // made with a name (below), or taken from configForName / defaultConfig.
  VODDatabaseConfig();
  // A configuration with the defaults and the given name and token provider (none: no token is sent).
  VODDatabaseConfig(std::string sessionIdentifier, std::shared_ptr<FAuthTokenProvider> authTokenProvider);
  VODDatabaseConfig(const VODDatabaseConfig&) = delete;
  VODDatabaseConfig& operator=(const VODDatabaseConfig&) = delete;

  // The process-wide configuration of that name, made on first request with the default app's
  // token provider. Throws NSInvalidArgumentException "Name can only contain [a-zA-Z0-9-_]" unless
  // the name is one or more of those characters. (Defined with the sync engine, which knows the app.)
  static std::shared_ptr<VODDatabaseConfig> configForName(const std::string& name);
  // configForName("default"), made once.
  static std::shared_ptr<VODDatabaseConfig> defaultConfig();

  // Off by default. The setter throws when frozen.
  bool persistenceEnabled() const { return persistenceEnabled_; }
  void setPersistenceEnabled(bool enabled);

  // 10485760 by default. The setter throws when frozen; then NSInvalidArgumentException "The minimum
  // cache size must be at least 1MB" below 1048576 bytes and "Rivudiza Database currently doesn't
  // support a cache size larger than 100MB" above 104857600; the size is unchanged then.
  uint64_t persistenceCacheSizeBytes() const { return persistenceCacheSizeBytes_; }
  void setPersistenceCacheSizeBytes(uint64_t bytes);

  const std::string& sessionIdentifier() const { return sessionIdentifier_; }
  void setSessionIdentifier(std::string sessionIdentifier) {
    sessionIdentifier_ = std::move(sessionIdentifier);
  }

  // The queue of events and completion blocks: the main queue unless set. The setter throws when
  // frozen.
  std::shared_ptr<DispatchQueue> callbackQueue() const;
  void setCallbackQueue(std::shared_ptr<DispatchQueue> queue);

  // The engine to use instead of a LevelDB one in the cache folder; none by default. Not checked
  // against freezing.
  const std::shared_ptr<FStorageEngine>& forceStorageEngine() const { return forceStorageEngine_; }
  void setForceStorageEngine(std::shared_ptr<FStorageEngine> engine) {
    forceStorageEngine_ = std::move(engine);
  }

  // Makes each repo's server connection instead of the persistent connection (tests script their
  // replies this way); none by default. Not checked against freezing: set it before the first repo
  // is made from this configuration.
  const FRepoConnectionFactory& connectionFactory() const { return connectionFactory_; }
  void setConnectionFactory(FRepoConnectionFactory factory) { connectionFactory_ = std::move(factory); }

  // The setter throws when frozen.
  const std::shared_ptr<FAuthTokenProvider>& authTokenProvider() const { return authTokenProvider_; }
  void setAuthTokenProvider(std::shared_ptr<FAuthTokenProvider> provider);

  // Accepts no further changes through the checked setters.
  void freeze() { frozen_ = true; }
  bool isFrozen() const { return frozen_; }

 private:
  void assertUnfrozen() const;

  bool persistenceEnabled_ = false;
  uint64_t persistenceCacheSizeBytes_ = kDefaultCacheSizeBytes;
  std::string sessionIdentifier_;
  std::shared_ptr<DispatchQueue> callbackQueue_;
  std::shared_ptr<FStorageEngine> forceStorageEngine_;
  FRepoConnectionFactory connectionFactory_;
  std::shared_ptr<FAuthTokenProvider> authTokenProvider_;
  std::atomic<bool> frozen_{false};
};

} // namespace vod
