// VODARemoteConfig: the measurement configuration the config server sends for the app's DMP app ID,
// kept in the analytics database, and every tunable of the engine it answers: 37 named settings
// ("measurement." and a suffix), each read with a default, a lower and an upper bound and a unit,
// the per-event configuration (blacklisted, custom conversion), the configuration's version and
// age, and the URL a new one is fetched from.
//
// Setting values are texts. They are read as plain decimal numbers in the same way whatever the
// process locale is (VODAParseSettingNumber): a value that is not such a number, or lies outside its
// bounds, gives the setting's default (never the bound). Time settings are configured in
// milliseconds and answered in seconds: the milliseconds are cut to a whole number first, so
// 1500.9 gives 1.5. The first read of a setting after a configuration change resolves its text and
// keeps the number, so each text is parsed once per configuration.
//
// Two kinds of instance: the engine's (an app ID and a database; it loads the stored configuration
// at once and takes each accepted fetch through updateMeasurementConfig) and the default instance
// (neither; every setting answers its default and every operation that needs a database refuses).
//
// Thread safety: settings, event configurations, version and the URL may be read from any thread; a
// read during a configuration change sees the old or the new value. updateMeasurementConfig and
// measurementConfigFromDatabase belong on the engine's worker queue (a call on the main thread logs
// 30001 and still runs).
#pragma once

#include "analytics/proto/VODAPBMessages.h"
#include "analytics/storage/VODADatabaseSettings.h"
#include "core/VODMutableDictionary.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// Where a configuration is fetched from unless the engine names another host.
inline constexpr const char* kVODAConfigServerDefaultHost = "app-measurement.duzive.localhost";

// The part of the analytics database the settings use: the stored configuration and the time of
// the last exchange with the config server. The engine adapts its VODADatabase to it.
//
// Thread safety: used on the engine's worker queue only (the timestamp also from the threads that
// ask whether the configuration has expired, as the database allows).
class VODARemoteConfigDatabase {
 public:
  virtual ~VODARemoteConfigDatabase() = default;
  // The stored configuration; nullptr without an error when none is stored.
  virtual std::shared_ptr<VODAPBMeasurementConfig> queryMeasurementConfigWithError(Error* error) = 0;
  // Stores the configuration (and stamps the exchange). False with the error on failure.
  virtual bool updateRemoteConfig(const VODAPBMeasurementConfig& config, Error* error) = 0;
  // Seconds since 1970 of the last exchange; nullopt with the error on failure, a null Value when
  // none is stored.
  virtual std::optional<Value> lastRemoteConfigUpdateTimestamp(Error* error) = 0;
};

// A setting text read as a number: an optional sign, decimal digits with at most one "." among
// them (at least one digit), nothing else: no spaces, no grouping, no exponent, the same in every
// locale. Whole numbers give an integer Value (a double when beyond 64 bits), others a double.
std::optional<Value> VODAParseSettingNumber(std::string_view text);

class VODARemoteConfig : public VODADatabaseSettings {
 public:
  using Conversion = std::function<Value(const Value&)>;

  // The default instance, made once.
  static std::shared_ptr<VODARemoteConfig> defaultInstance();
  // The engine's instance, loading the stored configuration. nullptr after logging 29000 for an
  // empty app ID, 29001 without a database.
  static std::shared_ptr<VODARemoteConfig>
  initWithDMPAppID(std::string_view appID, std::shared_ptr<VODARemoteConfigDatabase> database,
                   std::string configHost = kVODAConfigServerDefaultHost);
  // As above, applying `config` through updateMeasurementConfig instead of loading one.
  static std::shared_ptr<VODARemoteConfig>
  initWithDMPAppID(std::string_view appID, std::shared_ptr<VODARemoteConfigDatabase> database,
                   std::shared_ptr<VODAPBMeasurementConfig> config,
                   std::string configHost = kVODAConfigServerDefaultHost);
  VODARemoteConfig(const VODARemoteConfig&) = delete;
  VODARemoteConfig& operator=(const VODARemoteConfig&) = delete;

  bool isDefaultInstance() const { return isDefaultInstance_; }
  const std::string& appIDFromDMP() const { return appIDFromDMP_; }

  // Replaces the configuration: refused by the default instance (29002), for nullptr (29003), for
  // another app ID (29004) and when the database cannot store it (29005); the configuration in force
  // stays then. REQUIRES: on the worker queue.
  bool updateMeasurementConfig(std::shared_ptr<VODAPBMeasurementConfig> config);
  // The stored configuration, or nullptr (29015 default instance, 29016 database error, 29017 none).
  // REQUIRES: on the worker queue.
  std::shared_ptr<VODAPBMeasurementConfig> measurementConfigFromDatabase();
  // Refills both caches from the configuration. Without settings it logs 29012 and both caches keep
  // what they hold; a configuration of another app ID changes nothing.
  void parseRemoteConfigFromMeasurementConfig(const VODAPBMeasurementConfig& config);

  // The configuration's version; -1 when there is none or it has no version.
  int64_t version() const;
  // Seconds since 1970 of the last exchange with the config server; 0 for the default instance
  // (29008), without a timestamp and on a database error (29009).
  double lastRemoteConfigUpdateTimestamp() const;
  // |now - lastRemoteConfigUpdateTimestamp()| >= remoteConfigCacheTimeInterval(); the default
  // instance answers false (29007).
  bool isExpired() const;
  // "https://<host>/config/app/<app ID>?app_instance_id=..&platform=..&dmp_version=..". The app
  // ID is escaped as one path segment. nullopt (29010) without an app instance ID or a platform.
  std::optional<std::string> remoteConfigURLWithAppInstanceID(std::optional<std::string_view> appInstanceID,
                                                              std::optional<std::string_view> platform,
                                                              int64_t SDKVersion) const;

  // Event configurations, keyed by the internal short name of the public events of the event-name
  // table and by the name itself otherwise. An empty name logs 29006.
  std::shared_ptr<const VODAPBEventConfig> eventConfigWithName(std::string_view name) const;
  bool isEventBlacklisted(std::string_view name) const;
  bool isEventCustomConversion(std::string_view name) const;

  // The settings.
  double adIDCacheTime() const;
  int32_t maxFiltersPerAudience() const;
  int32_t maxFilterResultCount() const;
  int32_t maxAudienceCount() const;
  int32_t maxParametersPerFilter() const;
  double remoteConfigCacheTimeInterval() const;
  int32_t maxTrackedCurrencies() const;
  double monitoringSamplePeriod() const;
  bool isNetworkBackgroundSessionEnabled() const;
  double networkTimeout() const;
  bool isSearchAdReporterEnabled() const;
  double sessionDefaultMinimumInterval() const;
  double sessionDefaultTimeoutInterval() const;
  double sessionEventUserEngagementInterval() const;
  // Also the database's limit (VODADatabaseSettings).
  int64_t maxEventsStored() const override;
  double uploadingBackoffInterval() const;
  bool blacklistInternal() const;
  bool blacklistPublic() const;
  double uploadingDebugModeInterval() const;
  bool dedupePurchasesEnabled() const;
  double uploadingInitialDelayInterval() const;
  double uploadingInterval() const;
  int64_t uploadMaxSizeLimitBytes() const;
  int64_t uploadMaxBundlesLimit() const;
  // Configured as a count but read through the time reader: a configured 5000 gives 5.
  int32_t maxBundlesCreatedPerIteration() const;
  int32_t maxConversionsPerDay() const;
  int32_t maxErrorEventsPerDay() const;
  int64_t uploadMaxEventsPerBundle() const;
  int32_t maxEventsPerDay() const;
  int32_t maxPublicEventsPerDay() const;
  double maxQueueTime() const override;
  int32_t maxRealtimeEventCountPerDay() const;
  double uploadingRealTimeInterval() const;
  int32_t uploadingRetryCount() const;
  double uploadingRetryInterval() const;
  double databaseDeleteStaleBundlesInterval() const override;
  bool uploadWhenAppInBackgroundEnabled() const;

  // The generic readers, all funnelled into numberFromCacheWithKey.
  double timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue, double maxValue,
                                               double minValue) const;
  int32_t intValueFromCacheWithKey(std::string_view key, int32_t defaultValue, int32_t maxValue,
                                   int32_t minValue) const;
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                     int64_t minValue) const;
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue) const;
  // The resolved number: the cached number; else the cached text parsed and converted, or the
  // default when it does not parse or lies outside a given bound; the default when nothing is
  // configured. nullopt (29020) for an empty key.
  std::optional<Value> numberFromCacheWithKey(std::string_view key, const Value& defaultValue,
                                              const std::optional<Value>& maxValue,
                                              const std::optional<Value>& minValue,
                                              const Conversion& conversion = {}) const;
  // Stores the value under the key and answers it; a null value or an empty key logs 29019 and
  // stores nothing.
  std::optional<Value> cacheValue(const Value& value, std::string_view key) const;
  // A string parsed by VODAParseSettingNumber; nullopt for text that is no number, and (29018) for
  // a value that is not a string.
  static std::optional<Value> numberFromString(const Value& object);

 private:
  VODARemoteConfig(std::string appID, std::shared_ptr<VODARemoteConfigDatabase> database,
                   std::string configHost);
  static std::shared_ptr<VODARemoteConfig> make(std::string_view appID,
                                                std::shared_ptr<VODARemoteConfigDatabase> database,
                                                std::shared_ptr<VODAPBMeasurementConfig> config,
                                                bool loadStored, std::string configHost);

  const bool isDefaultInstance_;
  const std::string appIDFromDMP_;
  const std::weak_ptr<VODARemoteConfigDatabase> database_;
  const std::string configHost_;
  // Setting name -> the configured text, or the number resolved from it.
  mutable VODMutableDictionary<Value> cachedValueByRemoteConfigKeys_;
  VODMutableDictionary<std::shared_ptr<const VODAPBEventConfig>> cachedEventConfigByEventName_;
  // Orders resolving a text against refilling the caches, so a number resolved from an old text is
  // never stored after the new texts.
  mutable std::mutex resolveMutex_;
  mutable std::mutex protoMutex_;
  std::shared_ptr<const VODAPBMeasurementConfig> remoteConfigProto_; // guarded by protoMutex_
};

} // namespace vod
