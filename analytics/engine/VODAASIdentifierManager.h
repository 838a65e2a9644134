// VODAASIdentifierManager: the engine's view of the platform's advertising identifier.
//
// The platform offers the identifier through a provider registered by the app
// (VODAASIdentifierManager::registerProvider), never through a class found by name. Linux has no
// advertising-ID source, so by default no provider is registered: the shared manager then logs 5000
// once, answers no identifier and no limited-ad-tracking state, and the identity reports the vendor
// ID instead.
//
// Thread safety: every member may be called from any thread; a provider must be safe for
// concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vod {

// A platform source of the advertising identifier.
class VODAAdvertisingIdentifierProvider {
 public:
  virtual ~VODAAdvertisingIdentifierProvider() = default;
  // The advertising identifier as an upper-case UUID string with hyphens; all zeros while tracking
  // is disabled; nullopt when there is none.
  virtual std::optional<std::string> advertisingIdentifier() const = 0;
  virtual bool isAdvertisingTrackingEnabled() const = 0;
};

class VODAASIdentifierManager {
 public:
  // The manager of the process, made once with the provider registered by then; without one it
  // logs 5000 (level 7).
  static std::shared_ptr<VODAASIdentifierManager> sharedInstance();
  // The platform's provider; takes effect for a shared manager made afterwards.
  static void registerProvider(std::shared_ptr<VODAAdvertisingIdentifierProvider> provider);
  // Test support: the next sharedInstance() is made anew.
  static void resetSharedInstanceForTesting();

  // A manager over `provider` (nullptr: none).
  explicit VODAASIdentifierManager(std::shared_ptr<VODAAdvertisingIdentifierProvider> provider);

  // The provider's identifier; nullopt without a provider.
  std::optional<std::string> advertisingIdentifierString() const;
  // True when there is a provider: the limited-ad-tracking state can be known.
  bool hasLimitedAdTracking() const { return provider_ != nullptr; }
  // False without a provider; else whether tracking is disabled.
  bool limitedAdTracking() const;

 private:
  const std::shared_ptr<VODAAdvertisingIdentifierProvider> provider_;
};

} // namespace vod
