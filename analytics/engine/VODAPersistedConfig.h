// VODAPersistedConfig: the engine's small state that outlives the process but does not belong in the
// analytics database: identifiers, upload and fetch stamps, session and search-ad bookkeeping and
// the random offset of the day boundary of the daily counters. A typed wrapper over one
// user-defaults suite, Library/Preferences/<suite>.plist of the sandbox (written atomically, 0600).
//
// Every read and write runs synchronously on the private serial queue "VODAPersistedConfig", so the
// accesses of one instance are totally ordered. Each write is written through to the suite file at
// once and also asks for a synchronisation (scheduleSynchronizeToDisk): one second after the last
// write of a burst, from whichever thread, the suite is synchronised and, once per instance, its
// file is excluded from backup. The timer is the instance's own (it does not depend on the writing
// thread having a run loop); destruction flushes a pending synchronisation.
//
// A key never written reads as 0, 0.0, false or nullopt; a stored value of the wrong type reads the
// same, and nothing is logged.
//
// Thread safety: every member may be called from any thread except from the instance's own queue.
#pragma once

#include "analytics/engine/VODATimerSource.h"
#include "analytics/storage/VODADatabaseSettings.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

inline constexpr const char* kVODAPersistedConfigSuiteName = "com.duzive.dmp.measurement";
inline constexpr const char* kVODAPersistedConfigQueueLabel = "VODAPersistedConfig";

// The keys of the suite.
inline constexpr const char* kVODALastDeleteStaleKey = "/duzive/measurement/last_delete_stale";
inline constexpr const char* kVODASearchAdCampaignKey = "/duzive/measurement/is_search_ad_campaign";
inline constexpr const char* kVODASearchAdLastAttemptKey =
    "/duzive/measurement/search_ad_last_attempt_timestamp";
inline constexpr const char* kVODASearchAdRetriesKey = "/duzive/measurement/search_ad_number_of_retries";
inline constexpr const char* kVODAAppInstanceIDKey = "/duzive/measurement/app_instance_id";
inline constexpr const char* kVODADMPAppIDKey = "/duzive/measurement/dmp_app_id";
inline constexpr const char* kVODAHashedIDFAKey = "/duzive/measurement/hashed_idfa";
inline constexpr const char* kVODALastBackoffKey = "/duzive/measurement/last_backoff";
inline constexpr const char* kVODALastSuccessfulUploadKey = "/duzive/measurement/last_successful_upload";
inline constexpr const char* kVODALastFailedUploadKey = "/duzive/measurement/last_failed_upload";
inline constexpr const char* kVODAAppVersionKey = "/duzive/measurement/app_version";
inline constexpr const char* kVODAOSVersionKey = "/duzive/measurement/os_version";
inline constexpr const char* kVODAMidnightOffsetKey = "/duzive/measurement/midnight_offset";
inline constexpr const char* kVODALastMonitorDataSampledKey =
    "/duzive/measurement/last_monitor_data_sampled_timestamp";
inline constexpr const char* kVODAFirstOpenTimestampKey = "/duzive/measurement/first_open_timestamp_ms";
inline constexpr const char* kVODAConfigLastModifiedKey = "/duzive/measurement/last_modified_since_key";
inline constexpr const char* kVODAStartNewSessionKey = "/duzive/measurement/start_new_session";
inline constexpr const char* kVODALastEngagementEndKey = "/duzive/measurement/last_engagement_end";
inline constexpr const char* kVODAEngagementBeforeSessionStartKey =
    "/duzive/measurement/et_before_session_start";
// Keys of the same family kept in the standard defaults.
inline constexpr const char* kVODAMeasurementEnabledStateKey =
    "/duzive/measurement/measurement_enabled_state";
inline constexpr const char* kVODADeepLinkKey = "/duzive/measurement/deep_link";

// Seconds between the last write and the synchronisation it asks for.
inline constexpr double kVODAPersistedConfigSynchronizeDelay = 1.0;

// The day of the daily counters that `time` (seconds since 1970) falls in: floor((time -
// midnightOffset) / 86400), computed exactly (no rounding moves a time across a boundary); 0 for a
// time or offset that is not finite. The day depends on no time zone.
int64_t VODADayNumber(double time, double midnightOffset);

class VODAPersistedConfig : public VODADatabasePersistedValues,
                            public std::enable_shared_from_this<VODAPersistedConfig> {
 public:
  // What the instance takes from its surroundings; empty members get the defaults: the suite file
  // of the sandbox, the standard user defaults, the system timer source and the secure random
  // source.
  struct Environment {
    std::shared_ptr<UserDefaults> suite;
    std::shared_ptr<UserDefaults> standardDefaults;
    std::shared_ptr<VODATimerSource> timers;
    std::function<uint32_t(uint32_t bound)> randomBelow;
  };

  // The instance on kVODAPersistedConfigSuiteName, made once; nullptr (after logging 27001) when it
  // cannot be made.
  static std::shared_ptr<VODAPersistedConfig> sharedInstance();
  // nullptr for an empty name.
  static std::shared_ptr<VODAPersistedConfig> initWithSuiteName(std::string_view name,
                                                                Environment environment = {});
  ~VODAPersistedConfig() override;
  VODAPersistedConfig(const VODAPersistedConfig&) = delete;
  VODAPersistedConfig& operator=(const VODAPersistedConfig&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<UserDefaults>& userDefaults() const { return userDefaults_; }

  // Typed reads: a number (or a boolean) gives its value, anything else 0.
  int64_t int64ForKey(std::string_view key) const;
  static int64_t int64ForKey(std::string_view key, const UserDefaults& defaults);
  double doubleForKey(std::string_view key) const;
  // A stored string, else nullopt.
  std::optional<std::string> stringForKey(std::string_view key) const;

  // Typed writes, each followed by scheduleSynchronizeToDisk(). A nullopt string removes the key.
  void setInt64(int64_t value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setString(const std::optional<std::string>& value, std::string_view key);

  double lastDeleteStaleBundlesTimestamp() const override { return doubleForKey(kVODALastDeleteStaleKey); }
  void setLastDeleteStaleBundlesTimestamp(double value) override {
    setDouble(value, kVODALastDeleteStaleKey);
  }
  // Only a number is stored: a value of any other type changes nothing. nullopt when none is stored.
  std::optional<Value> searchAdCampaignValue() const;
  void setSearchAdCampaignValue(const Value& value);
  double lastSearchAdLookUpTimestamp() const { return doubleForKey(kVODASearchAdLastAttemptKey); }
  void setLastSearchAdLookUpTimestamp(double value) { setDouble(value, kVODASearchAdLastAttemptKey); }
  int64_t searchAdRetryCount() const { return int64ForKey(kVODASearchAdRetriesKey); }
  void setSearchAdRetryCount(int64_t value) { setInt64(value, kVODASearchAdRetriesKey); }
  std::optional<std::string> appInstanceID() const { return stringForKey(kVODAAppInstanceIDKey); }
  void setAppInstanceID(const std::optional<std::string>& value) { setString(value, kVODAAppInstanceIDKey); }
  std::optional<std::string> appIDFromDMP() const { return stringForKey(kVODADMPAppIDKey); }
  void setAppIDFromDMP(const std::optional<std::string>& value) { setString(value, kVODADMPAppIDKey); }
  std::optional<std::string> hashedIDFA() const { return stringForKey(kVODAHashedIDFAKey); }
  void setHashedIDFA(const std::optional<std::string>& value) { setString(value, kVODAHashedIDFAKey); }
  double lastBackoffTimestamp() const { return doubleForKey(kVODALastBackoffKey); }
  void setLastBackoffTimestamp(double value) { setDouble(value, kVODALastBackoffKey); }
  double lastSuccessfulUploadTimestamp() const { return doubleForKey(kVODALastSuccessfulUploadKey); }
  void setLastSuccessfulUploadTimestamp(double value) { setDouble(value, kVODALastSuccessfulUploadKey); }
  double lastFailedUploadTimestamp() const { return doubleForKey(kVODALastFailedUploadKey); }
  void setLastFailedUploadTimestamp(double value) { setDouble(value, kVODALastFailedUploadKey); }
  std::optional<std::string> appVersion() const { return stringForKey(kVODAAppVersionKey); }
  void setAppVersion(const std::optional<std::string>& value) { setString(value, kVODAAppVersionKey); }
  std::optional<std::string> osVersion() const { return stringForKey(kVODAOSVersionKey); }
  void setOSVersion(const std::optional<std::string>& value) { setString(value, kVODAOSVersionKey); }
  double lastMonitorDataSampledTimestamp() const { return doubleForKey(kVODALastMonitorDataSampledKey); }
  void setLastMonitorDataSampledTimestamp(double value) { setDouble(value, kVODALastMonitorDataSampledKey); }
  int64_t firstOpenTimestampMilliseconds() const { return int64ForKey(kVODAFirstOpenTimestampKey); }
  void setFirstOpenTimestampMilliseconds(int64_t value) { setInt64(value, kVODAFirstOpenTimestampKey); }
  // The stored "Last-Modified" text, when a string is stored.
  std::optional<std::string> configServerLastModifiedString() const {
    return stringForKey(kVODAConfigLastModifiedKey);
  }
  void setConfigServerLastModifiedString(const std::optional<std::string>& value) {
    setString(value, kVODAConfigLastModifiedKey);
  }
  bool startNewSession() const;
  void setStartNewSession(bool value);
  double lastEngagementCheckpointClockTime() const { return doubleForKey(kVODALastEngagementEndKey); }
  void setLastEngagementCheckpointClockTime(double value) { setDouble(value, kVODALastEngagementEndKey); }
  double engagementTimeBeforeSessionStart() const {
    return doubleForKey(kVODAEngagementBeforeSessionStartKey);
  }
  void setEngagementTimeBeforeSessionStart(double value) {
    setDouble(value, kVODAEngagementBeforeSessionStartKey);
  }
  // The app's collection switch in the standard defaults: 0 never set, 1 enabled, 2 disabled.
  int64_t measurementEnabledState() const;

  // Seconds in [0, 86400) with millisecond resolution, drawn at random on first use and kept for
  // the installation. A stored value that is not a number in that range is replaced by a new one.
  double midnightOffset();

  // Replaces a pending synchronisation request with one a second from now.
  void scheduleSynchronizeToDisk();
  // Synchronises the suite now (a pending request is dropped) and, once per instance, excludes its
  // file from backup (failure: 27000, level 4).
  void synchronizeToDisk();
  // Removes every key of the suite (the standard defaults are not touched).
  void clearValues();

 private:
  VODAPersistedConfig(std::string name, Environment environment);
  Value objectForKey(std::string_view key) const;
  void setObject(std::string_view key, Value value, bool synchronize);
  void synchronizeOnQueue();

  const std::string name_;
  const std::shared_ptr<UserDefaults> userDefaults_;
  const std::shared_ptr<UserDefaults> standardDefaults_;
  const std::shared_ptr<VODATimerSource> timers_;
  const std::function<uint32_t(uint32_t)> randomBelow_;
  const std::shared_ptr<DispatchQueue> serialQueue_;
  std::shared_ptr<VODATimer> pendingSynchronize_; // on serialQueue_ only
  bool excludedFromBackup_ = false;               // on serialQueue_ only
};

} // namespace vod
