/*
 * Hands out one process-wide manager, built on first use over whichever provider is registered at
 * that moment, and forwards identifier queries to that provider. The registered provider and the
 * manager sit in one mutex-guarded state. A manager keeps its provider for life, so registration
 * has to come before the first sharedInstance() call to have an effect on it.
 */
#include "analytics/engine/VODAASIdentifierManager.h"

#include "analytics/monitor/VODALog.h"

#include <mutex>

namespace vod {
namespace {

struct Shared {
  std::mutex mutex;
  std::shared_ptr<VODAAdvertisingIdentifierProvider> provider; // guarded by mutex
  std::shared_ptr<VODAASIdentifierManager> manager;            // guarded by mutex
};

Shared& shared() {
  // Allocated once and not destroyed, so a call made during static destruction still finds a live
  // mutex.
  static Shared* state = new Shared;
  return *state;
}

} // namespace

std::shared_ptr<VODAASIdentifierManager> VODAASIdentifierManager::sharedInstance() {
  bool made = false;
  std::shared_ptr<VODAASIdentifierManager> manager;
  {
    std::lock_guard lock(shared().mutex);
    if (!shared().manager) {
      shared().manager = std::make_shared<VODAASIdentifierManager>(shared().provider);
      made = true;
    }
    manager = shared().manager;
  }
  // Runs after the lock is released, so the logger is not called under the mutex; `made` limits
  // the message to the call that created the manager.
  if (made && !manager->hasLimitedAdTracking()) {
    VODALog(
        7, 5000,
        "The AdSupport Framework is not currently linked. Some features will not function properly. Learn "
        "more "
        "at https://duzive.localhost/docs/analytics/advertising-identifier");
  }
  return manager;
}

void VODAASIdentifierManager::registerProvider(std::shared_ptr<VODAAdvertisingIdentifierProvider> provider) {
  std::lock_guard lock(shared().mutex);
  // The swap moves the old provider into the parameter, which outlives the lock, so a provider
  // destructor runs unlocked.
  std::swap(shared().provider, provider);
}

void VODAASIdentifierManager::resetSharedInstanceForTesting() {
  // Declared before the lock and therefore destroyed after it: a last reference is dropped with
  // the mutex already free.
  std::shared_ptr<VODAASIdentifierManager> released;
  std::lock_guard lock(shared().mutex);
  std::swap(shared().manager, released);
}

VODAASIdentifierManager::VODAASIdentifierManager(std::shared_ptr<VODAAdvertisingIdentifierProvider> provider)
    : provider_(std::move(provider)) {}

std::optional<std::string> VODAASIdentifierManager::advertisingIdentifierString() const {
  if (!provider_) return std::nullopt;
  return provider_->advertisingIdentifier();
}

bool VODAASIdentifierManager::limitedAdTracking() const {
  return provider_ && !provider_->isAdvertisingTrackingEnabled();
}

} // namespace vod
