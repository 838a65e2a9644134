/*
 * Builds the app's identity from the bundle, the options and the persisted state, and keeps the
 * app instance ID in step with the advertising ID. Construction loads or creates the instance ID;
 * afterwards the getters of advertising-derived values run updateIdentifiers() first and then read
 * the fields under mutex_. A reset of the advertising ID is recognized by comparing its MD5 digest
 * with the persisted one, so it is noticed across launches too. The ID from the options and the
 * vendor ID do not go through that refresh.
 */
#include "analytics/engine/VODAIdentity.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "core/VODOptions.h"
#include "platform/application/Device.h"
#include "platform/crypto/Uuid.h"
#include "platform/stores/Bundle.h"
#include "platform/threads/Clock.h"

#include <charconv>
#include <climits>

namespace vod {
namespace {

// The platform reports this ID when ad tracking is not permitted, so it is treated as no
// advertising ID. Hashing it would look like a reset and replace the app instance ID.
constexpr const char* kZeroAdvertisingIdentifier = "00000000-0000-0000-0000-000000000000";

std::optional<std::string> bundleString(const Bundle& bundle, std::string_view key) {
  Value value = bundle.objectForInfoDictionaryKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

// Digits as a 32-bit number, saturating like a C string-to-int reading: "" gives 0.
int32_t digitsValue(std::string_view digits) {
  // from_chars reports an error for empty input, which the check below would turn into INT32_MAX.
  if (digits.empty()) return 0;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Covers both a value too large for 64 bits, reported as an error, and one too large only for
  // the result: "3000000000" gives 2147483647.
  if (error != std::errc() || value > static_cast<uint64_t>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(value);
}

} // namespace

std::shared_ptr<VODAIdentity> VODAIdentity::sharedInstance() {
  // The result of the one run is kept for the life of the process, a nullptr included, so a failed
  // creation is not tried again.
  static const std::shared_ptr<VODAIdentity> shared = [] {
    std::shared_ptr<VODAIdentity> identity =
        initWithPersistedConfig(VODAPersistedConfig::sharedInstance(), VODOptions::defaultOptions());
    if (!identity) VODALog(1, 20003, "Identity's shared instance is nil");
    return identity;
  }();
  return shared;
}

std::shared_ptr<VODAIdentity>
VODAIdentity::initWithPersistedConfig(std::shared_ptr<VODAPersistedConfig> persistedConfig,
                                      std::shared_ptr<VODOptions> options, Environment environment) {
  std::string appIDFromDMP;
  if (options) {
    if (auto appID = options->duziveAppID()) appIDFromDMP = *appID;
  }
  if (appIDFromDMP.empty()) {
    VODALog(1, 20006,
            "Duzive App ID from DuziveService-Info.plist is empty. Please, define DUZIVE_APP_ID in "
            "DuziveService-Info.plist for Analytics to work reliably.");
  }
  // Must come before the construction, which dereferences the persisted config.
  if (!persistedConfig) {
    VODALog(1, 20004, "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  std::shared_ptr<VODAIdentity> identity(
      new VODAIdentity(std::move(persistedConfig), std::move(environment)));
  // An empty ID is left as nullopt, so readers of appIDFromDMP() need to test only for absence.
  if (!appIDFromDMP.empty()) identity->appIDFromDMP_ = appIDFromDMP;
  return identity;
}

VODAIdentity::VODAIdentity(std::shared_ptr<VODAPersistedConfig> persistedConfig, Environment environment)
    : persistedConfig_(std::move(persistedConfig)),
      identifierManager_(environment.identifierManager ? std::move(environment.identifierManager)
                                                       : VODAASIdentifierManager::sharedInstance()),
      vendorIdentifier_(environment.vendorIdentifier
                            ? std::move(environment.vendorIdentifier)
                            : std::function<std::optional<std::string>()>(Device::identifierForVendor)),
      instanceIDSource_(std::move(environment.instanceIDSource)),
      adIDCacheTime_(environment.adIDCacheTime ? std::move(environment.adIDCacheTime)
                                               : std::function<double()>([] {
                                                   // Looked up at each refresh, so a changed setting
                                                   // applies without a new identity. It runs while
                                                   // mutex_ is held and must not call back into a
                                                   // getter that locks it.
                                                   return VODAMeasurement::remoteConfig()->adIDCacheTime();
                                                 })) {
  std::shared_ptr<const Bundle> bundle = environment.bundle ? std::move(environment.bundle) : Bundle::main();
  appID_ = bundle->bundleIdentifier();
  appVersion_ = bundleString(*bundle, "CFBundleShortVersionString");
  std::vector<int32_t> fields =
      numericFieldsFromAppVersionNumeric(bundleString(*bundle, "CFBundleVersion").value_or(""));
  // Fields the version does not have stay nullopt instead of becoming 0: "7.2" gives major 7,
  // minor 2 and no release.
  if (fields.size() > 0) appVersionMajor_ = fields[0];
  if (fields.size() > 1) appVersionMinor_ = fields[1];
  if (fields.size() > 2) appVersionRelease_ = fields[2];

  hashedIDFA_ = persistedConfig_->hashedIDFA();
  // Reusing the stored ID keeps it stable across launches; an empty one counts as absent and is
  // replaced at once.
  std::optional<std::string> stored = persistedConfig_->appInstanceID();
  if (stored && !stored->empty()) {
    appInstanceID_ = *stored;
  } else {
    appInstanceID_ = randomAppInstanceID();
    persistedConfig_->setAppInstanceID(appInstanceID_);
  }
}

int64_t VODAIdentity::rivudizaAnalyticsLibraryVersion() {
  std::string_view version = kVODAAnalyticsLibraryVersionString;
  // Guarantees that at least one character is left after the suffix is removed: "40003000" becomes
  // "40003".
  if (version.size() < 4) return 0;
  version.remove_suffix(3);
  int64_t value = 0;
  std::from_chars(version.data(), version.data() + version.size(), value);
  return value;
}

std::vector<int32_t> VODAIdentity::numericFieldsFromAppVersionNumeric(std::string_view version) {
  std::vector<int32_t> fields;
  size_t start = 0;
  while (start <= version.size()) {
    size_t dot = version.find('.', start);
    std::string_view piece =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // After the last piece, start moves past the end and stops the loop. A trailing dot leaves
    // start equal to the size, which gives one more, empty piece that is skipped.
    start = dot == std::string_view::npos ? version.size() + 1 : dot + 1;
    // Skipped pieces take no position, so later fields move up: "1..5" gives {1, 5}, with 5 as the
    // minor version.
    if (piece.empty()) continue;
    std::string digits;
    for (char c : piece) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // A shorter digit string means characters were dropped. The field is still kept so that those
    // after it hold their position: "2b" gives 2 and "beta" gives 0.
    if (digits.size() != piece.size()) {
      VODALog(5, 20002, "app version numeric has non-numeric characters");
    }
    fields.push_back(digitsValue(digits));
  }
  return fields;
}

std::string VODAIdentity::randomAppInstanceID() {
  std::string uuid = randomUuidString();
  // Removing the four hyphens from the 36-character UUID leaves 32 hex digits.
  std::erase(uuid, '-');
  return uuid;
}

void VODAIdentity::updateIdentifiers() {
  // Held for the whole refresh, so two threads cannot both see the same reset and each make a new
  // app instance ID.
  std::lock_guard lock(mutex_);
  double now = Clock::shared()->now();
  // The first comparison forces a refresh when the clock was set back. With a cache time of 10 and
  // a last refresh at 100, a call at 105 returns here, while calls at 110 and at 90 refresh.
  if (lastAppInstanceIDUpdateTimestamp_ && *lastAppInstanceIDUpdateTimestamp_ <= now &&
      now - *lastAppInstanceIDUpdateTimestamp_ < adIDCacheTime_()) {
    return;
  }
  std::optional<std::string> persistedAppInstanceID = persistedConfig_->appInstanceID();
  std::optional<std::string> persistedHash = persistedConfig_->hashedIDFA();
  bool limited = identifierManager_->limitedAdTracking();
  std::optional<std::string> advertisingID = identifierManager_->advertisingIdentifierString();

  // Starts from the value known so far, which stays when the manager gives no usable advertising
  // ID.
  std::optional<std::string> resettableDeviceID = resettableDeviceID_;
  if (advertisingID && !advertisingID->empty() && *advertisingID != kZeroAdvertisingIdentifier) {
    resettableDeviceID = advertisingID;
    std::optional<std::string> digest = voda_MD5String(*advertisingID);
    // An absent persisted hash also differs from the digest, so the first advertising ID enters
    // this branch too. An unchanged one skips it and writes nothing.
    if (digest && digest != persistedHash) {
      // A digest persisted before means the advertising ID was reset: so is the app instance ID.
      // The first advertising ID ever seen keeps the one made at installation.
      bool reset = persistedHash && !persistedHash->empty();
      // With a persisted hash of another ID, a new random ID is made. Without one, the persisted
      // instance ID is kept, or the one in memory if none is stored.
      std::string appInstanceID =
          reset ? randomAppInstanceID()
                : (persistedAppInstanceID && !persistedAppInstanceID->empty() ? *persistedAppInstanceID
                                                                              : appInstanceID_);
      persistedConfig_->setAppInstanceID(appInstanceID);
      // The next refresh compares against this hash; if it were not stored, each refresh would
      // take the same advertising ID for another reset.
      persistedConfig_->setHashedIDFA(digest);
      appInstanceID_ = appInstanceID;
      hashedIDFA_ = digest;
    }
  }
  // Set even when no advertising ID was found, so that outcome is cached for the same time.
  lastAppInstanceIDUpdateTimestamp_ = now;
  limitedAdTracking_ = limited;
  resettableDeviceID_ = resettableDeviceID;
}

std::string VODAIdentity::appInstanceID() {
  updateIdentifiers();
  // Taken only after the refresh has released it, because updateIdentifiers() locks the same
  // non-recursive mutex and would deadlock. The other refreshing getters keep this order.
  std::lock_guard lock(mutex_);
  return appInstanceID_;
}

std::optional<std::string> VODAIdentity::resettableDeviceID() {
  updateIdentifiers();
  std::lock_guard lock(mutex_);
  return resettableDeviceID_;
}

std::optional<std::string> VODAIdentity::hashedIDFA() {
  updateIdentifiers();
  std::lock_guard lock(mutex_);
  return hashedIDFA_;
}

bool VODAIdentity::limitedAdTracking() {
  updateIdentifiers();
  std::lock_guard lock(mutex_);
  return limitedAdTracking_;
}

bool VODAIdentity::hasLimitedAdTracking() {
  updateIdentifiers();
  return identifierManager_->hasLimitedAdTracking();
}

std::optional<std::string> VODAIdentity::appIDFromDMP() const {
  std::lock_guard lock(mutex_);
  return appIDFromDMP_;
}

void VODAIdentity::setAppIDFromDMP(std::string_view appID) {
  if (appID.empty()) {
    VODALog(1, 20005, "Cannot set empty Duzive App ID");
    return;
  }
  std::lock_guard lock(mutex_);
  // A separate flag is needed because appIDFromDMP_ may already hold the options' ID, which the
  // first call here may still replace.
  if (appIDFromDMPSet_) return;
  appIDFromDMPSet_ = true;
  appIDFromDMP_ = std::string(appID);
}

bool VODAIdentity::isFromAppStore() const {
  return VODAAEU::isFAS();
}

std::optional<std::string> VODAIdentity::identifierForVendor() {
  std::lock_guard lock(mutex_);
  // Judged by the last refresh, as this method does not start one.
  if (resettableDeviceID_ && !resettableDeviceID_->empty()) return std::nullopt;
  if (!vendorIdentifierFetched_) {
    // The flag, not the value, records the fetch, so a nullopt answer is remembered as well.
    vendorIdentifierFetched_ = true;
    identifierForVendorString_ = vendorIdentifier_();
  }
  return identifierForVendorString_;
}

std::optional<std::string> VODAIdentity::rivudizaInstanceID() const {
  std::shared_ptr<VODAInstanceIDSource> source =
      instanceIDSource_ ? instanceIDSource_ : VODAInstanceIDSource::registeredSource();
  if (!source) return std::nullopt;
  Error error;
  std::optional<std::string> identifier = source->appInstanceID(&error);
  // No ID and no error is an ordinary answer and is not logged.
  if (!identifier && !error.domain.empty()) {
    VODALog(4, 20001, "Failed to get InstanceID", error);
  }
  return identifier;
}

} // namespace vod
