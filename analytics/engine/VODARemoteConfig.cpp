/*
 * Holds the measurement configuration received for one app and answers typed settings from it,
 * with a default and usually limits for each. A configuration comes from the database or from
 * updateMeasurementConfig, which stores it before putting it in force; parsing then refills the
 * setting and event caches. Settings are cached as text and become numbers on their first read, in
 * numberFromCacheWithKey, which the typed accessors at the end all reach. protoMutex_ guards the
 * configuration object and resolveMutex_ the refilling and resolving of the caches; the two are
 * not held together.
 */
#include "analytics/engine/VODARemoteConfig.h"

#include "analytics/engine/VODAScheduler.h"
#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "platform/network/Url.h"
#include "platform/threads/Clock.h"

#include <charconv>
#include <cmath>

namespace vod {
namespace {

// -1, 0 or 1 as `a` is below, equal to or above `b` (both numbers).
int compareNumbers(const Value& a, const Value& b) {
  // Integers are compared as integers because a double cannot hold each 64-bit value:
  // 9007199254740993 and 9007199254740992 would come out equal.
  if (a.type() == Value::Type::Int && b.type() == Value::Type::Int) {
    int64_t x = a.asInt64(), y = b.asInt64();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  double x = a.asDouble(), y = b.asDouble();
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Milliseconds, cut to a whole number, as seconds.
Value millisecondsToSeconds(const Value& milliseconds) {
  return Value(static_cast<double>(milliseconds.asInt64()) / 1000.0);
}

// An error counts as set when its domain is filled in. This tells a failed query from one that
// simply found nothing.
bool hasError(const Error& error) {
  return !error.domain.empty();
}

} // namespace

// Accepts an optional sign, digits and at most one point, and nothing else: "-12" gives the
// integer -12 and "+.5" the double 0.5, while "", ".", "1e3" and " 5" give nullopt. Text without a
// point becomes an integer if it fits.
std::optional<Value> VODAParseSettingNumber(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  // Takes off one sign only; in "--5" the second one reaches the loop below and is refused as a
  // foreign character.
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  size_t digits = 0, points = 0;
  // Checking the characters first keeps exponents, spaces, "inf" and "nan" out, whatever
  // from_chars itself would accept.
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  // At least one digit is required, which also guarantees that unsignedText is not empty when
  // front() is called on it below.
  if (digits == 0 || points > 1) return std::nullopt;
  // from_chars reads the "C" form whatever the locale; the sign is handled here.
  std::string unsignedText(rest);
  if (points == 0) {
    int64_t value = 0;
    auto [end, error] =
        std::from_chars(unsignedText.data(), unsignedText.data() + unsignedText.size(), value);
    if (error == std::errc() && end == unsignedText.data() + unsignedText.size()) {
      // Negating cannot overflow because value is never negative here. The text
      // "-9223372036854775808" does not arrive as an integer: its magnitude is one above the
      // 64-bit maximum, so it is read as a double.
      return Value(negative ? -value : value);
    }
    // Beyond 64 bits: read as a double below.
  }
  if (unsignedText.front() == '.') unsignedText.insert(unsignedText.begin(), '0');
  double value = 0;
  auto [end, error] = std::from_chars(unsignedText.data(), unsignedText.data() + unsignedText.size(), value,
                                      std::chars_format::fixed);
  // Refuses a partial read as well as a magnitude too large for a double, so the caller falls back
  // to its default.
  if (error != std::errc() || end != unsignedText.data() + unsignedText.size()) return std::nullopt;
  return Value(negative ? -value : value);
}

// Goes straight to the constructor because make() refuses an empty app ID and a missing database,
// the very pair that marks the default instance. With no configuration ever accepted, its settings
// answer with their defaults.
std::shared_ptr<VODARemoteConfig> VODARemoteConfig::defaultInstance() {
  static const std::shared_ptr<VODARemoteConfig> instance(
      new VODARemoteConfig(std::string(), nullptr, kVODAConfigServerDefaultHost));
  return instance;
}

// Starts from whatever configuration the database holds; with none stored, the instance is still
// returned and its settings answer with their defaults.
std::shared_ptr<VODARemoteConfig>
VODARemoteConfig::initWithDMPAppID(std::string_view appID, std::shared_ptr<VODARemoteConfigDatabase> database,
                                   std::string configHost) {
  return make(appID, std::move(database), nullptr, true, std::move(configHost));
}

// Starts from the given configuration and does not look at the stored one. If the configuration is
// null or refused, the instance is returned all the same, with default settings.
std::shared_ptr<VODARemoteConfig>
VODARemoteConfig::initWithDMPAppID(std::string_view appID, std::shared_ptr<VODARemoteConfigDatabase> database,
                                   std::shared_ptr<VODAPBMeasurementConfig> config, std::string configHost) {
  return make(appID, std::move(database), std::move(config), false, std::move(configHost));
}

// The shared path of both initialisers. Null comes back only for an empty app ID or a missing
// database; trouble with the configuration itself is logged and leaves an instance on defaults.
std::shared_ptr<VODARemoteConfig> VODARemoteConfig::make(std::string_view appID,
                                                         std::shared_ptr<VODARemoteConfigDatabase> database,
                                                         std::shared_ptr<VODAPBMeasurementConfig> config,
                                                         bool loadStored, std::string configHost) {
  if (appID.empty()) {
    VODALog(1, 29000, "Cannot init remote configuration without valid DMP App ID");
    return nullptr;
  }
  if (!database) {
    VODALog(1, 29001, "Cannot init remote configuration without valid database");
    return nullptr;
  }
  std::shared_ptr<VODARemoteConfig> instance(
      new VODARemoteConfig(std::string(appID), std::move(database), std::move(configHost)));
  if (!loadStored) {
    // A given configuration takes the full update path, so it is checked, copied and written to
    // the database. A stored one is put in force below without being written back.
    instance->updateMeasurementConfig(std::move(config));
  } else if (std::shared_ptr<VODAPBMeasurementConfig> stored = instance->measurementConfigFromDatabase()) {
    {
      std::lock_guard lock(instance->protoMutex_);
      instance->remoteConfigProto_ = stored;
    }
    instance->parseRemoteConfigFromMeasurementConfig(*stored);
  }
  return instance;
}

// isDefaultInstance_ has to be initialised before appIDFromDMP_ moves the string away, or the
// emptiness test would see a moved-from string. The database is locked anew at each use, so this
// object does not keep it open.
VODARemoteConfig::VODARemoteConfig(std::string appID, std::shared_ptr<VODARemoteConfigDatabase> database,
                                   std::string configHost)
    : isDefaultInstance_(appID.empty() && !database), appIDFromDMP_(std::move(appID)), database_(database),
      configHost_(std::move(configHost)) {}

// Puts a new configuration in force in a fixed order: check, copy, store, publish, parse. Storing
// comes before publishing, so a configuration the database did not take never replaces the one in
// use. Returns true only after the last step.
bool VODARemoteConfig::updateMeasurementConfig(std::shared_ptr<VODAPBMeasurementConfig> config) {
  VODAScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  if (isDefaultInstance_) {
    VODALog(1, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (!config) {
    VODALog(4, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  // A configuration without an app ID counts as having an empty one, which does not match the ID
  // of an instance made through make().
  if (NANOGetString(config.get(), VODAPBMeasurementConfig::dmp_app_id).value_or("") != appIDFromDMP_) {
    VODALog(1, 29004, "Cannot set measurement config when DMP App ID does not match");
    return false;
  }
  // A copy: the caller's object may change afterwards, and readers on other threads share this one.
  std::shared_ptr<VODAPBMeasurementConfig> copy =
      VODAPBMeasurementConfig::initWithMessageInfo(config->messageInfo());
  Error error;
  std::shared_ptr<VODARemoteConfigDatabase> database = database_.lock();
  bool stored = false;
  if (!database) {
    VODASetError(&error, 2, "The analytics database is closed");
  } else if (copy) {
    stored = database->updateRemoteConfig(*copy, &error);
  }
  // A refusal without an error is a refusal too: the configuration in force stays.
  if (!stored) {
    VODALog(1, 29005, "Cannot store config into the database", error);
    return false;
  }
  {
    // The lock covers only the pointer swap. Parsing happens after it is released, because that
    // takes resolveMutex_ and the two locks are kept apart.
    std::lock_guard lock(protoMutex_);
    remoteConfigProto_ = copy;
  }
  parseRemoteConfigFromMeasurementConfig(*copy);
  return true;
}

// Null has three causes, told apart only in the log: the default instance, a failed query or
// closed database, and no configuration stored yet. The last is normal before the first fetch and
// is logged at level 7.
std::shared_ptr<VODAPBMeasurementConfig> VODARemoteConfig::measurementConfigFromDatabase() {
  VODAScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  if (isDefaultInstance_) {
    VODALog(1, 29015,
            "Cannot retrieve a measurement configuration from the database for the default instance");
    return nullptr;
  }
  // Locking the weak pointer keeps the database alive for the length of the query, or shows that
  // it is already gone.
  std::shared_ptr<VODARemoteConfigDatabase> database = database_.lock();
  Error error;
  std::shared_ptr<VODAPBMeasurementConfig> config;
  if (!database) {
    VODASetError(&error, 2, "The analytics database is closed");
  } else {
    config = database->queryMeasurementConfigWithError(&error);
  }
  if (!config && hasError(error)) {
    VODALog(1, 29016, "Cannot retrieve configuration data from database. Error", error);
    return nullptr;
  }
  if (!config) {
    VODALog(7, 29017,
            "Configuration was not found in database. The configuration will be fetched from "
            "the network when necessary");
  }
  return config;
}

void VODARemoteConfig::parseRemoteConfigFromMeasurementConfig(const VODAPBMeasurementConfig& config) {
  std::optional<std::vector<std::shared_ptr<VODAPBSetting>>> settings =
      NANOGetArray<VODAPBSetting>(&config, VODAPBMeasurementConfig::settings);
  // Returns before touching the caches, so a configuration without settings leaves the earlier
  // values in place.
  if (!settings || settings->empty()) {
    VODALog(1, 29012, "Cannot parse empty measurement config. Using default values");
    return;
  }
  if (NANOGetString(&config, VODAPBMeasurementConfig::dmp_app_id).value_or("") != appIDFromDMP_) return;
  auto eventConfigs = NANOGetArray<VODAPBEventConfig>(&config, VODAPBMeasurementConfig::event_config);
  {
    // Held over both refills. A reader that finds a key missing while the cache is being emptied
    // waits for this lock in numberFromCacheWithKey, and so does not cache a default over a
    // setting that is about to arrive.
    std::lock_guard lock(resolveMutex_);
    cachedValueByRemoteConfigKeys_.removeAllObjects();
    for (const auto& setting : *settings) {
      std::optional<std::string> name = NANOGetString(setting.get(), VODAPBSetting::name);
      std::optional<std::string> value = NANOGetString(setting.get(), VODAPBSetting::value);
      // The text is cached unparsed, since only the accessor that reads it knows its limits and
      // whether it is in milliseconds. A setting without a value or a name is refused by
      // cacheValue, so its key stays absent and its accessor uses the default.
      cacheValue(value ? Value(*value) : Value(), name.value_or(""));
    }
    cachedEventConfigByEventName_.removeAllObjects();
    for (const auto& eventConfig : eventConfigs.value_or(std::vector<std::shared_ptr<VODAPBEventConfig>>{})) {
      std::string name = NANOGetString(eventConfig.get(), VODAPBEventConfig::name).value_or("");
      if (name.empty()) {
        VODALog(4, 29013, "Cannot cache event configuration with an empty configuration name");
        continue;
      }
      const Value* shortName = VODAEventNamesTable().find(name);
      // An event found in the names table is filed under the short name given there, others under
      // their own name. eventConfigWithName looks up the name exactly as passed, so callers must
      // use the short name where there is one.
      std::string key = shortName && shortName->isString() ? shortName->asString() : name;
      cachedEventConfigByEventName_.setObject(std::shared_ptr<const VODAPBEventConfig>(eventConfig), key);
    }
  }
  if (NANOHasField(&config, VODAPBMeasurementConfig::version)) {
    VODALog(7, 29014, "Successfully parsed a configuration. Version",
            NANOGetInt64(&config, VODAPBMeasurementConfig::version));
  }
}

// Returns -1 when no configuration is in force or it carries no version, which keeps that case
// apart from a version 0.
int64_t VODARemoteConfig::version() const {
  std::lock_guard lock(protoMutex_);
  if (!remoteConfigProto_ || !NANOHasField(remoteConfigProto_.get(), VODAPBMeasurementConfig::version))
    return -1;
  return NANOGetInt64(remoteConfigProto_.get(), VODAPBMeasurementConfig::version);
}

// Each failure gives 0, that is 1970. For isExpired this means a very old configuration, so an
// unreadable timestamp leads to expiry and not to keeping the old one.
double VODARemoteConfig::lastRemoteConfigUpdateTimestamp() const {
  if (isDefaultInstance_) {
    VODALog(1, 29008, "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  std::shared_ptr<VODARemoteConfigDatabase> database = database_.lock();
  if (!database) return 0;
  Error error;
  std::optional<Value> timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
  if (!timestamp) {
    VODALog(4, 29009, "Failed to query last configuration update timestamp. Error", error);
    return 0;
  }
  return timestamp->isNumber() ? timestamp->asDouble() : 0.0;
}

bool VODARemoteConfig::isExpired() const {
  if (isDefaultInstance_) {
    VODALog(1, 29007, "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  // The absolute value also catches a clock that was set back: with a stamp of 10000 and a present
  // time of 6000 the age is 4000, past the default 3600 seconds. A signed difference of -4000
  // would count as fresh until the clock caught up.
  double age = std::fabs(Clock::shared()->now() - lastRemoteConfigUpdateTimestamp());
  return age >= remoteConfigCacheTimeInterval();
}

std::optional<std::string>
VODARemoteConfig::remoteConfigURLWithAppInstanceID(std::optional<std::string_view> appInstanceID,
                                                   std::optional<std::string_view> platform,
                                                   int64_t SDKVersion) const {
  if (!appInstanceID || !platform) {
    // The log shows which of the two was missing; the app instance ID appears only in redacted
    // form.
    VODALog(1, 29010,
            "Cannot create a URL to fetch a configuration with empty app instance ID or empty "
            "platform (app instance, platform)",
            appInstanceID ? VODAMonitorContext::redactedIdentifier(*appInstanceID) : VODAMonitorContext(),
            platform ? VODAMonitorContext(*platform) : VODAMonitorContext());
    return std::nullopt;
  }
  Dictionary query{{"app_instance_id", Value(*appInstanceID)},
                   {"platform", Value(*platform)},
                   {"dmp_version", Value(SDKVersion)}};
  // The app ID is one path segment: a "/", "?" or "#" in it cannot move the request elsewhere.
  return "https://" + configHost_ + "/config/app/" +
         percentEncode(appIDFromDMP_, UrlCharacterSet::kPathSegment) + "?" + voda_queryString(query);
}

std::shared_ptr<const VODAPBEventConfig> VODARemoteConfig::eventConfigWithName(std::string_view name) const {
  if (name.empty()) {
    VODALog(4, 29006, "Cannot find event config with empty event name");
    return nullptr;
  }
  std::lock_guard lock(resolveMutex_); // never half refilled
  // The returned pointer shares ownership, so the event configuration stays usable after a later
  // refill empties the cache.
  return cachedEventConfigByEventName_.objectForKey(std::string(name)).value_or(nullptr);
}

bool VODARemoteConfig::isEventBlacklisted(std::string_view name) const {
  // An empty name skips the lookup, which would log a warning, and is judged by the general
  // switches below.
  std::shared_ptr<const VODAPBEventConfig> config = name.empty() ? nullptr : eventConfigWithName(name);
  if (config && NANOHasField(config.get(), VODAPBEventConfig::is_blacklisted) &&
      NANOGetBool(config.get(), VODAPBEventConfig::is_blacklisted)) {
    return true;
  }
  // Reached also when the event's own flag is present but false: that flag can block an event but
  // cannot exempt it from the switch for its whole group.
  return VODAIsPublicName(name) ? blacklistPublic() : blacklistInternal();
}

// False when the event has no configuration or its configuration lacks the flag.
bool VODARemoteConfig::isEventCustomConversion(std::string_view name) const {
  std::shared_ptr<const VODAPBEventConfig> config = eventConfigWithName(name);
  if (!config || !NANOHasField(config.get(), VODAPBEventConfig::is_custom_conversion)) return false;
  return NANOGetBool(config.get(), VODAPBEventConfig::is_custom_conversion);
}

// The stored text is in milliseconds, while the default and both limits are in seconds. For the
// upload interval, "7200000" gives 7200 seconds; "5000" gives 5, below the minimum of 15, so the
// default 3600 is used.
double VODARemoteConfig::timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue,
                                                               double maxValue, double minValue) const {
  std::optional<Value> number = numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue),
                                                       Value(minValue), millisecondsToSeconds);
  return number ? number->asDouble() : 0.0;
}

// The limits are 32-bit, so a number that passed them fits the cast. A fraction is cut only here,
// after the limits were checked.
int32_t VODARemoteConfig::intValueFromCacheWithKey(std::string_view key, int32_t defaultValue,
                                                   int32_t maxValue, int32_t minValue) const {
  std::optional<Value> number =
      numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue), Value(minValue));
  return number ? static_cast<int32_t>(number->asInt64()) : 0;
}

int64_t VODARemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue,
                                                     int64_t maxValue, int64_t minValue) const {
  std::optional<Value> number =
      numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue), Value(minValue));
  return number ? number->asInt64() : 0;
}

// The form without limits: any readable number is taken, and only a missing or unreadable setting
// gives the default.
int64_t VODARemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue) const {
  std::optional<Value> number = numberFromCacheWithKey(key, Value(defaultValue), std::nullopt, std::nullopt);
  return number ? number->asInt64() : 0;
}

// Resolves a setting once and remembers the number in place of its text until the next
// configuration is parsed. The default and limits of the first read therefore decide for later
// ones too, so a key must be read with the same default, limits and conversion everywhere.
std::optional<Value> VODARemoteConfig::numberFromCacheWithKey(std::string_view key, const Value& defaultValue,
                                                              const std::optional<Value>& maxValue,
                                                              const std::optional<Value>& minValue,
                                                              const Conversion& conversion) const {
  if (key.empty()) {
    VODALog(7, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  std::string name(key);
  // The common case: resolved before, answered without parsing or checks.
  std::optional<Value> cached = cachedValueByRemoteConfigKeys_.objectForKey(name);
  // A cached number is already converted and checked. Running the conversion on it again would
  // divide by 1000 a second time.
  if (cached && cached->isNumber()) return cached;

  std::lock_guard lock(resolveMutex_);
  // Read again under the lock, because another thread may have resolved the key, or a parse may
  // have refilled the cache, since the first look.
  cached = cachedValueByRemoteConfigKeys_.objectForKey(name);
  // The default is cached as a number as well, so the next read of an absent setting takes the
  // short way above.
  if (!cached) return cacheValue(defaultValue, name);
  if (cached->isNumber()) return cached;
  std::optional<Value> result = numberFromString(*cached);
  // Converted before the limits are applied, since they are given in the converted unit.
  if (result && conversion) result = conversion(*result);
  // A value outside the limits is replaced by the default and not moved to the nearest limit. Both
  // limits themselves are allowed.
  if (!result || !result->isNumber() || (minValue && compareNumbers(*result, *minValue) < 0) ||
      (maxValue && compareNumbers(*result, *maxValue) > 0)) {
    result = defaultValue;
  }
  return cacheValue(*result, name);
}

// Takes no lock of its own; both callers already hold resolveMutex_. A null value is turned away
// so that the cache holds only text still to be resolved or finished numbers.
std::optional<Value> VODARemoteConfig::cacheValue(const Value& value, std::string_view key) const {
  if (value.isNull() || key.empty()) {
    VODALog(4, 29019, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  cachedValueByRemoteConfigKeys_.setObject(value, std::string(key));
  return value;
}

std::optional<Value> VODARemoteConfig::numberFromString(const Value& object) {
  if (!object.isString()) {
    VODALog(1, 29018, "Cannot parse number from non-string", object.description());
    return std::nullopt;
  }
  return VODAParseSettingNumber(object.asString());
}

// The settings: name, default, maximum, minimum.
double VODARemoteConfig::adIDCacheTime() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.ad_id_cache_time", 1, 86400, 0);
}
int32_t VODARemoteConfig::maxFiltersPerAudience() const {
  return intValueFromCacheWithKey("measurement.audience.filter_max_count_per_audience", 10, 100, 0);
}
int32_t VODARemoteConfig::maxFilterResultCount() const {
  return intValueFromCacheWithKey("measurement.audience.filter_result_max_count", 200, 2000, 0);
}
int32_t VODARemoteConfig::maxAudienceCount() const {
  return intValueFromCacheWithKey("measurement.audience.max_count", 50, 500, 0);
}
int32_t VODARemoteConfig::maxParametersPerFilter() const {
  return intValueFromCacheWithKey("measurement.audience.parameter_max_count_filter", 25, 250, 0);
}
// Decides in isExpired when a configuration is too old. The minimum of 60 seconds keeps a
// configuration from shortening its own lifetime to nothing.
double VODARemoteConfig::remoteConfigCacheTimeInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.config.cache_time", 3600, 86400, 60);
}
int32_t VODARemoteConfig::maxTrackedCurrencies() const {
  return intValueFromCacheWithKey("measurement.lifetimevalue.max_currency_tracked", 4, 100, 1);
}
double VODARemoteConfig::monitoringSamplePeriod() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.monitoring.sample_period_millis", 86400, 604800,
                                               0);
}
// On/off settings are integers limited to 0 and 1. Text such as "2" or "true" gives the default,
// which here means off.
bool VODARemoteConfig::isNetworkBackgroundSessionEnabled() const {
  return intValueFromCacheWithKey("measurement.network.background_session_enabled", 0, 1, 0) == 1;
}
double VODARemoteConfig::networkTimeout() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.network.network_timeout", 60, 3600, 30);
}
// The default is 1, so unreadable or out-of-range text leaves this on; only a readable 0 turns it
// off.
bool VODARemoteConfig::isSearchAdReporterEnabled() const {
  return intValueFromCacheWithKey("measurement.search_ad_enabled", 1, 1, 0) == 1;
}
double VODARemoteConfig::sessionDefaultMinimumInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_minimum_interval", 10, 86400, 0);
}
double VODARemoteConfig::sessionDefaultTimeoutInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_timeout_interval", 1800, 86400,
                                               0);
}
double VODARemoteConfig::sessionEventUserEngagementInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.event_user_engagement_interval", 3600,
                                               86400, 0);
}
int64_t VODARemoteConfig::maxEventsStored() const {
  return intValueFromCacheWithKey("measurement.store.max_stored_events_per_app", 100000, 1000000, 0);
}
// Twelve hours by default, adjustable from one hour to seven days.
double VODARemoteConfig::uploadingBackoffInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.backoff_period", 43200, 604800, 3600);
}
// This and blacklistPublic are the general switches isEventBlacklisted falls back on. Both are off
// unless the configuration says 1.
bool VODARemoteConfig::blacklistInternal() const {
  return intValueFromCacheWithKey("measurement.upload.blacklist_internal", 0, 1, 0) == 1;
}
bool VODARemoteConfig::blacklistPublic() const {
  return intValueFromCacheWithKey("measurement.upload.blacklist_public", 0, 1, 0) == 1;
}
// The default is also the minimum, so a configuration can only lengthen this interval, up to 15
// seconds.
double VODARemoteConfig::uploadingDebugModeInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.debug_upload_interval", 1, 15, 1);
}
bool VODARemoteConfig::dedupePurchasesEnabled() const {
  return intValueFromCacheWithKey("measurement.upload.dedupe_purchases_enabled", 1, 1, 0) == 1;
}
double VODARemoteConfig::uploadingInitialDelayInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.initial_upload_delay_time", 15, 86400, 1);
}
double VODARemoteConfig::uploadingInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.interval", 3600, 86400, 15);
}
// 64 KiB by default and at most 10 MiB. The minimum of 0 means a configured 0 is taken as it
// stands and not replaced by the default.
int64_t VODARemoteConfig::uploadMaxSizeLimitBytes() const {
  return int64ValueFromCacheWithKey("measurement.upload.max_batch_size", 65536, 10485760, 0);
}
int64_t VODARemoteConfig::uploadMaxBundlesLimit() const {
  return int64ValueFromCacheWithKey("measurement.upload.max_bundles", 100, 10000, 1);
}
int32_t VODARemoteConfig::maxBundlesCreatedPerIteration() const {
  double count = timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_bundles_created_per_iteration",
                                                       100, 10000, 1);
  return static_cast<int32_t>(count);
}
int32_t VODARemoteConfig::maxConversionsPerDay() const {
  return intValueFromCacheWithKey("measurement.upload.max_conversions_per_day", 500, 1000000, 0);
}
int32_t VODARemoteConfig::maxErrorEventsPerDay() const {
  return intValueFromCacheWithKey("measurement.upload.max_error_events_per_day", 1000, 1000000, 0);
}
int64_t VODARemoteConfig::uploadMaxEventsPerBundle() const {
  return int64ValueFromCacheWithKey("measurement.upload.max_events_per_bundle", 1000, 1000000, 1);
}
int32_t VODARemoteConfig::maxEventsPerDay() const {
  return intValueFromCacheWithKey("measurement.upload.max_events_per_day", 100000, 1000000, 0);
}
int32_t VODARemoteConfig::maxPublicEventsPerDay() const {
  return intValueFromCacheWithKey("measurement.upload.max_public_events_per_day", 50000, 1000000, 0);
}
// In days: 28 by default, at most 91, at least 7.
double VODARemoteConfig::maxQueueTime() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_queue_time", 2419200, 7862400, 604800);
}
// Default and maximum are both 10, so a configuration can only lower this count, down to 0.
int32_t VODARemoteConfig::maxRealtimeEventCountPerDay() const {
  return intValueFromCacheWithKey("measurement.upload.max_realtime_events_per_day", 10, 10, 0);
}
double VODARemoteConfig::uploadingRealTimeInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.realtime_upload_interval", 10, 15, 10);
}
int32_t VODARemoteConfig::uploadingRetryCount() const {
  return intValueFromCacheWithKey("measurement.upload.retry_count", 6, 24, 1);
}
double VODARemoteConfig::uploadingRetryInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.retry_time", 1800, 86400, 60);
}
// One day by default, adjustable from one hour to seven days.
double VODARemoteConfig::databaseDeleteStaleBundlesInterval() const {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.stale_data_deletion_interval", 86400,
                                               604800, 3600);
}
bool VODARemoteConfig::uploadWhenAppInBackgroundEnabled() const {
  return intValueFromCacheWithKey("measurement.upload.upload_when_app_in_background_enabled", 1, 1, 0) == 1;
}

} // namespace vod
