/*
 * Keeps database settings that can change only until the config is frozen. Each setter here calls
 * assertUnfrozen() before anything else, so a frozen config throws and keeps its old value.
 */
#include "database/sync_types/VODDatabaseConfig.h"

#include "platform/text/Error.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {

// Default construction just throws; a config is built with a session identifier and a token
// provider instead.
VODDatabaseConfig::VODDatabaseConfig() {
  throw Exception(kInvalidArgumentException, "Can't create config objects!");
}

VODDatabaseConfig::VODDatabaseConfig(std::string sessionIdentifier,
                                     std::shared_ptr<FAuthTokenProvider> authTokenProvider)
    : sessionIdentifier_(std::move(sessionIdentifier)), authTokenProvider_(std::move(authTokenProvider)) {}

void VODDatabaseConfig::assertUnfrozen() const {
  if (frozen_) {
    throw Exception(kGenericException,
                    "Can't modify config objects after they are in use for VODDatabaseReferences.");
  }
}

void VODDatabaseConfig::setPersistenceEnabled(bool enabled) {
  assertUnfrozen();
  persistenceEnabled_ = enabled;
}

void VODDatabaseConfig::setPersistenceCacheSizeBytes(uint64_t bytes) {
  assertUnfrozen();
  // Both limits are inclusive, and a rejected size leaves the stored one as it was.
  if (bytes < kMinCacheSizeBytes) {
    throw Exception(kInvalidArgumentException, "The minimum cache size must be at least 1MB");
  }
  if (bytes > kMaxCacheSizeBytes) {
    throw Exception(kInvalidArgumentException,
                    "Rivudiza Database currently doesn't support a cache size larger than 100MB");
  }
  persistenceCacheSizeBytes_ = bytes;
}

// The main queue is looked up on each read and not stored, so setting a null queue restores that
// default.
std::shared_ptr<DispatchQueue> VODDatabaseConfig::callbackQueue() const {
  return callbackQueue_ ? callbackQueue_ : DispatchQueue::main();
}

void VODDatabaseConfig::setCallbackQueue(std::shared_ptr<DispatchQueue> queue) {
  assertUnfrozen();
  callbackQueue_ = std::move(queue);
}

void VODDatabaseConfig::setAuthTokenProvider(std::shared_ptr<FAuthTokenProvider> provider) {
  assertUnfrozen();
  authTokenProvider_ = std::move(provider);
}

} // namespace vod
