// VODAIdentity: the app's identifiers as the analytics engine reports them: the DMP app ID, the app
// instance ID (a random ID of this installation, replaced when the advertising ID changes from one
// value to another), the advertising ID with its limited-ad-tracking state and MD5 digest, the vendor
// ID (reported while there is no advertising ID), the bundle's ID and version numbers, the store-
// build flag, the instance-identity ID and the library version.
//
// Each read of an advertising-derived identifier first refreshes them from the identifier manager,
// at most once per "measurement.ad_id_cache_time" (VODAMeasurement::remoteConfig()); a change is
// stored in the persisted state at once.
//
// Thread safety: every member may be called from any thread. The refresh and every read of the
// identifier fields run under the identity's lock.
#pragma once

#include "analytics/engine/VODAASIdentifierManager.h"
#include "analytics/engine/VODAInstanceIDSource.h"
#include "analytics/engine/VODAPersistedConfig.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class Bundle;
class VODOptions;

// The analytics library version.
inline constexpr const char* kVODAAnalyticsLibraryVersionString = "40003000";

class VODAIdentity {
 public:
  // What the identity takes from its surroundings; empty members get the defaults: the main
  // bundle, the shared identifier manager, the installation's vendor ID (Device), the registered
  // instance-identity source (looked up at each read) and the ad-ID cache time of the settings in
  // force.
  struct Environment {
    std::shared_ptr<const Bundle> bundle;
    std::shared_ptr<VODAASIdentifierManager> identifierManager;
    std::function<std::optional<std::string>()> vendorIdentifier;
    std::shared_ptr<VODAInstanceIDSource> instanceIDSource;
    std::function<double()> adIDCacheTime;
  };

  // The process's identity, made once from the shared persisted state and the default options;
  // nullptr (after logging 20003) when it cannot be made.
  static std::shared_ptr<VODAIdentity> sharedInstance();
  // nullptr (20004) without persisted state. An options object without a DMP app ID logs 20006 and
  // still makes the identity. Makes and stores an app instance ID when none is persisted.
  static std::shared_ptr<VODAIdentity>
  initWithPersistedConfig(std::shared_ptr<VODAPersistedConfig> persistedConfig,
                          std::shared_ptr<VODOptions> options, Environment environment = {});
  VODAIdentity(const VODAIdentity&) = delete;
  VODAIdentity& operator=(const VODAIdentity&) = delete;

  // kVODAAnalyticsLibraryVersionString without its last three characters, as a number (40003).
  static int64_t rivudizaAnalyticsLibraryVersion();
  // The first numeric fields of a version text: pieces between "." (empty ones skipped), each
  // without its non-digits (then 20002, level 5) as a 32-bit number (0 when no digit is left).
  static std::vector<int32_t> numericFieldsFromAppVersionNumeric(std::string_view version);
  // A new random ID: 32 upper-case hex digits.
  static std::string randomAppInstanceID();

  // Refreshed before each answer.
  std::string appInstanceID();
  std::optional<std::string> resettableDeviceID();
  std::optional<std::string> hashedIDFA();
  bool limitedAdTracking();
  // Whether the limited-ad-tracking state can be known (an identifier provider exists).
  bool hasLimitedAdTracking();
  // Refreshes the advertising identifiers unless they were refreshed within the cache time.
  void updateIdentifiers();

  std::optional<std::string> appIDFromDMP() const;
  // The first non-empty value given in the process replaces the options' one; later values are
  // ignored, an empty one logs 20005.
  void setAppIDFromDMP(std::string_view appID);
  bool isFromAppStore() const;
  // The installation's vendor ID while no advertising ID is known, fetched once; else nullopt.
  std::optional<std::string> identifierForVendor();
  // The instance-identity ID; nullopt when there is none (20001, level 4, when it failed with an
  // error).
  std::optional<std::string> rivudizaInstanceID() const;

  const std::string& appID() const { return appID_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  std::optional<int32_t> appVersionMajor() const { return appVersionMajor_; }
  std::optional<int32_t> appVersionMinor() const { return appVersionMinor_; }
  std::optional<int32_t> appVersionRelease() const { return appVersionRelease_; }
  const std::shared_ptr<VODAPersistedConfig>& persistedConfig() const { return persistedConfig_; }

 private:
  VODAIdentity(std::shared_ptr<VODAPersistedConfig> persistedConfig, Environment environment);

  const std::shared_ptr<VODAPersistedConfig> persistedConfig_;
  const std::shared_ptr<VODAASIdentifierManager> identifierManager_;
  const std::function<std::optional<std::string>()> vendorIdentifier_;
  const std::shared_ptr<VODAInstanceIDSource> instanceIDSource_;
  const std::function<double()> adIDCacheTime_;
  std::string appID_;
  std::optional<std::string> appVersion_;
  std::optional<int32_t> appVersionMajor_, appVersionMinor_, appVersionRelease_;

  mutable std::mutex mutex_;
  std::optional<double> lastAppInstanceIDUpdateTimestamp_; // guarded by mutex_
  std::optional<std::string> hashedIDFA_;                  // guarded by mutex_
  std::optional<std::string> resettableDeviceID_;          // guarded by mutex_
  std::string appInstanceID_;                              // guarded by mutex_
  bool limitedAdTracking_ = false;                         // guarded by mutex_
  bool vendorIdentifierFetched_ = false;                   // guarded by mutex_
  std::optional<std::string> identifierForVendorString_;   // guarded by mutex_
  std::optional<std::string> appIDFromDMP_;                // guarded by mutex_
  bool appIDFromDMPSet_ = false;                           // guarded by mutex_
};

} // namespace vod
