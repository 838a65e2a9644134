/*
 * Holds configuration options as key/value tables, built from explicit arguments, a plist file or
 * the bundled default plist. An options object points to a separately locked table, so an unlocked
 * copy can share it while a deep copy gets its own. Reads fetch the table pointer under the
 * object's mutex and then the contents under the table's mutex; the setters here first throw if
 * editing is locked. The default object and its dictionary are cached process-wide until reset.
 * Analytics answers come from a merge of the main bundle's Info dictionary and the table, made
 * once per object.
 */
#include "core/VODOptions.h"

#include "core/VODBundleUtil.h"
#include "core/VODLogger.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Error.h"
#include "platform/text/Plist.h"

namespace vod {

// Carries its own mutex because several VODOptions may point to the same table, so no single
// owner's mutex could guard the values.
struct VODOptionsTable {
  mutable std::mutex mutex;
  Dictionary values; // guarded by mutex

  explicit VODOptionsTable(Dictionary v) : values(std::move(v)) {}
  // Returns a copy made under the lock, so the caller can read or change it while other threads
  // edit the table.
  Dictionary snapshot() const {
    std::lock_guard lock(mutex);
    return values;
  }
};

namespace {

constexpr const char* kEditingLockedReason =
    "Attempted to modify options after it's set on VODApp. Please modify all properties before initializing "
    "VODApp.";

// Not recursive: defaultOptions() must release it before calling defaultOptionsDictionary(), which
// takes it too.
std::mutex gDefaultsMutex;
std::shared_ptr<VODOptions> gDefaultOptions;         // guarded by gDefaultsMutex
std::optional<Dictionary> gDefaultOptionsDictionary; // guarded by gDefaultsMutex

std::string mainBundleIdentifier() {
  return Bundle::main()->bundleIdentifier();
}

} // namespace

VODOptions::VODOptions(Private, std::shared_ptr<VODOptionsTable> table) : table_(std::move(table)) {}

// Marks the result as coming from the default plist; copies carry that mark along.
std::shared_ptr<VODOptions> VODOptions::initInternalWithOptionsDictionary(Dictionary optionsDictionary) {
  auto options = std::make_shared<VODOptions>(
      Private{}, std::make_shared<VODOptionsTable>(std::move(optionsDictionary)));
  options->usingOptionsFromDefaultPlist_ = true;
  return options;
}

std::shared_ptr<VODOptions> VODOptions::initWithDuziveAppID(String duziveAppID, String bundleID,
                                                            String DCMSenderID, String APIKey,
                                                            String clientID, String trackingID,
                                                            String androidClientID, String databaseURL,
                                                            String storageBucket, String deepLinkURLScheme) {
  // Only an absent value is rejected here; an empty string passes this check and is stored.
  if (!duziveAppID) throw Exception(kVODErrorDomainCore, "Please specify a valid Duzive App ID.");
  if (!DCMSenderID) throw Exception(kVODErrorDomainCore, "Please specify a valid DCM Sender ID.");
  if (!bundleID) bundleID = mainBundleIdentifier();
  Dictionary table;
  // Pointers to the parameters let the loop below move each string into the table instead of
  // copying it.
  const std::pair<const char*, String*> entries[] = {
      {kVODOptionsDuziveAppID, &duziveAppID},
      {kVODOptionsBundleID, &bundleID},
      {kVODOptionsDCMSenderID, &DCMSenderID},
      {kVODOptionsAPIKey, &APIKey},
      {kVODOptionsClientID, &clientID},
      {kVODOptionsTrackingID, &trackingID},
      {kVODOptionsAndroidClientID, &androidClientID},
      {kVODOptionsDatabaseURL, &databaseURL},
      {kVODOptionsStorageBucket, &storageBucket},
  };
  for (const auto& [key, value] : entries) {
    // An absent argument leaves its key out altogether, so reading it later gives nullopt rather
    // than an empty string.
    if (*value) table.set(key, Value(std::move(**value)));
  }
  auto options = std::make_shared<VODOptions>(Private{}, std::make_shared<VODOptionsTable>(std::move(table)));
  options->setDeepLinkURLScheme(std::move(deepLinkURLScheme));
  return options;
}

// Unlike the longer overload, this one doesn't throw: a missing ID just leaves its key unset. The
// bundle ID is taken from the main bundle.
std::shared_ptr<VODOptions> VODOptions::initWithDuziveAppID(String duziveAppID, String DCMSenderID) {
  Dictionary table;
  if (duziveAppID) table.set(kVODOptionsDuziveAppID, Value(std::move(*duziveAppID)));
  if (DCMSenderID) table.set(kVODOptionsDCMSenderID, Value(std::move(*DCMSenderID)));
  table.set(kVODOptionsBundleID, Value(mainBundleIdentifier()));
  return std::make_shared<VODOptions>(Private{}, std::make_shared<VODOptionsTable>(std::move(table)));
}

std::shared_ptr<VODOptions> VODOptions::initWithContentsOfFile(const std::filesystem::path& path) {
  if (path.empty()) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000013", "The plist file path is nil.");
    return nullptr;
  }
  auto dictionary = readPlistDictionaryFile(path);
  if (!dictionary.ok()) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000014",
                      "The configuration file at %@ does not exist or is not a well-formed plist file.",
                      path.string());
    return nullptr;
  }
  return std::make_shared<VODOptions>(Private{},
                                      std::make_shared<VODOptionsTable>(std::move(dictionary.value())));
}

std::shared_ptr<VODOptionsTable> VODOptions::table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

// The copy starts with an empty analytics cache, so it merges again from its own table on first
// use. The lock state is carried over: a copy of a locked object is locked as well.
std::shared_ptr<VODOptions> VODOptions::copyWithTable(std::shared_ptr<VODOptionsTable> table) const {
  auto copy = std::make_shared<VODOptions>(Private{}, std::move(table));
  {
    std::lock_guard lock(mutex_);
    copy->deepLinkURLScheme_ = deepLinkURLScheme_;
  }
  copy->editingLocked_ = editingLocked_.load();
  copy->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_.load();
  return copy;
}

std::shared_ptr<VODOptions> VODOptions::copy() const {
  // A locked object's table must never become reachable through an unlocked one.
  if (editingLocked_) return deepCopy();
  // Both objects now share one table, so setStringOption() on either shows in the other, until
  // setOptionsDictionary() gives one of them a new table.
  return copyWithTable(table());
}

std::shared_ptr<VODOptions> VODOptions::deepCopy() const {
  return copyWithTable(std::make_shared<VODOptionsTable>(table()->snapshot()));
}

Value VODOptions::tableValue(std::string_view key) const {
  // The local pointer keeps the table alive even if setOptionsDictionary() replaces it on another
  // thread during the read.
  auto t = table();
  std::lock_guard lock(t->mutex);
  const Value* v = t->values.find(key);
  return v ? *v : Value();
}

VODOptions::String VODOptions::stringOption(std::string_view key) const {
  Value v = tableValue(key);
  // A value of another type, such as a number in the plist, reads the same as a missing key.
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

void VODOptions::setStringOption(std::string_view key, String value) {
  checkEditingLocked();
  auto t = table();
  std::lock_guard lock(t->mutex);
  if (value) {
    t->values.set(std::string(key), Value(std::move(*value)));
  } else {
    // Setting nullopt removes the key instead of storing a null value.
    t->values.erase(key);
  }
}

VODOptions::String VODOptions::deepLinkURLScheme() const {
  std::lock_guard lock(mutex_);
  return deepLinkURLScheme_;
}

void VODOptions::setDeepLinkURLScheme(String v) {
  checkEditingLocked();
  std::lock_guard lock(mutex_);
  deepLinkURLScheme_ = std::move(v);
}

void VODOptions::checkEditingLocked() const {
  if (editingLocked_) throw Exception(kVODErrorDomainCore, kEditingLockedReason);
}

Dictionary VODOptions::analyticsOptionsDictionary() const {
  // Runs once per object: table edits made after the first analytics query don't change the
  // analytics answers.
  std::call_once(analyticsOnce_, [this] {
    auto bundle = Bundle::main();
    Dictionary table = this->table()->snapshot();
    for (const char* key : {kVODOptionsIsMeasurementEnabled, kVODOptionsAnalyticsCollectionEnabled,
                            kVODOptionsAnalyticsCollectionDeactivated}) {
      Value v = bundle->objectForInfoDictionaryKey(key);
      // The Info dictionary wins and the table is only a fallback: false in the bundle and true in
      // the table gives false. A key null in both stays out, which lets callers tell "unset" from
      // false.
      if (v.isNull()) {
        if (const Value* fromTable = table.find(key)) v = *fromTable;
      }
      if (!v.isNull()) analyticsOptions_.set(key, std::move(v));
    }
  });
  return analyticsOptions_;
}

bool VODOptions::isAnalyticsCollectionDeactivated() const {
  Dictionary d = analyticsOptionsDictionary();
  const Value* v = d.find(kVODOptionsAnalyticsCollectionDeactivated);
  return v && v->asBool();
}

// Deactivation overrides everything; otherwise an unset flag counts as enabled.
bool VODOptions::isMeasurementEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  Dictionary d = analyticsOptionsDictionary();
  const Value* v = d.find(kVODOptionsIsMeasurementEnabled);
  return v ? v->asBool() : true;
}

bool VODOptions::isAnalyticsCollectionEnabled() const {
  if (isAnalyticsCollectionDeactivated()) return false;
  Dictionary d = analyticsOptionsDictionary();
  const Value* v = d.find(kVODOptionsAnalyticsCollectionEnabled);
  // An explicit collection flag beats the measurement flag. With collection unset and measurement
  // false the result is false; with all three flags unset it is true.
  return v ? v->asBool() : isMeasurementEnabled();
}

bool VODOptions::isAnalyticsEnabled() const {
  // Reads the table directly, not the cached merge, so later edits do show here.
  return tableValue(kVODOptionsIsAnalyticsEnabled).asBool();
}

bool VODOptions::isSignInEnabled() const {
  return tableValue(kVODOptionsIsSignInEnabled).asBool();
}

Dictionary VODOptions::optionsDictionary() const {
  return table()->snapshot();
}

void VODOptions::setOptionsDictionary(Dictionary optionsDictionary) {
  checkEditingLocked();
  auto fresh = std::make_shared<VODOptionsTable>(std::move(optionsDictionary));
  std::lock_guard lock(mutex_);
  // Swaps the pointer rather than overwriting the contents, so copies sharing the old table keep
  // their values.
  table_ = std::move(fresh);
}

std::string VODOptions::description() const {
  return Value(optionsDictionary()).description();
}

std::shared_ptr<VODOptions> VODOptions::defaultOptions() {
  {
    std::lock_guard lock(gDefaultsMutex);
    if (gDefaultOptions) return gDefaultOptions;
  }
  auto dictionary = defaultOptionsDictionary();
  if (!dictionary) return nullptr;
  auto options = initInternalWithOptionsDictionary(std::move(*dictionary));
  std::lock_guard lock(gDefaultsMutex);
  // Two threads may both build an object since the lock was released; the first one stored wins
  // and both callers get it.
  if (!gDefaultOptions) gDefaultOptions = std::move(options);
  return gDefaultOptions;
}

std::optional<Dictionary> VODOptions::defaultOptionsDictionary() {
  {
    std::lock_guard lock(gDefaultsMutex);
    if (gDefaultOptionsDictionary) return gDefaultOptionsDictionary;
  }
  std::filesystem::path path = plistFilePathWithName(kVODServiceInfoFileName);
  if (path.empty()) return std::nullopt;
  auto dictionary = readPlistDictionaryFile(path);
  if (!dictionary.ok()) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000011",
                      "The configuration file is not a dictionary: '%@.%@'.", kVODServiceInfoFileName,
                      kVODServiceInfoFileType);
    // Failures aren't cached, so the next call looks for the file and reads it again.
    return std::nullopt;
  }
  std::lock_guard lock(gDefaultsMutex);
  if (!gDefaultOptionsDictionary) gDefaultOptionsDictionary = std::move(dictionary.value());
  return gDefaultOptionsDictionary;
}

std::filesystem::path VODOptions::plistFilePathWithName(std::string_view name) {
  std::filesystem::path path = VODBundleUtil::optionsDictionaryPathWithResourceName(
      name, kVODServiceInfoFileType, VODBundleUtil::relevantBundles());
  if (path.empty()) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000012", "Could not locate configuration file: '%@.%@'.",
                      name, kVODServiceInfoFileType);
  }
  return path;
}

void VODOptions::resetDefaultOptions() {
  std::lock_guard lock(gDefaultsMutex);
  gDefaultOptions.reset();
  // Must be cleared along with the object, or the next defaultOptions() would rebuild from the old
  // dictionary without reading the file. Callers already holding the old object keep it.
  gDefaultOptionsDictionary.reset();
}

} // namespace vod
