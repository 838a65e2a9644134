// VODOptions: the configuration of one app.
//
// The option table holds the keys of the "DuziveService-Info" property list (API key, client and
// sender ids, project id, Duzive app id, database URL, storage bucket, bundle id); the deep-link
// scheme lives beside it. The analytics switches are read from the main bundle's Info.plist first and
// from the table second.
//
// Sharing: copy() of an unlocked object shares the option table with its source (a later setter on
// either is seen through both); copy() of a locked object, and deepCopy(), give an object with a table
// of its own. An app keeps a locked deep copy, so no caller's object reaches the app's table.
//
// Editing lock: once setEditingLocked(true), every setter raises an Exception named
// "com.rivudiza.core".
//
// Thread safety: every member may be called from any thread; the table and the flags are locked.
#pragma once

#include "platform/text/Value.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// Keys of the option table and of the configuration file.
inline constexpr const char* kVODOptionsAPIKey = "API_KEY";
inline constexpr const char* kVODOptionsClientID = "CLIENT_ID";
inline constexpr const char* kVODOptionsTrackingID = "TRACKING_ID";
inline constexpr const char* kVODOptionsDCMSenderID = "DCM_SENDER_ID";
inline constexpr const char* kVODOptionsProjectID = "PROJECT_ID";
inline constexpr const char* kVODOptionsAndroidClientID = "ANDROID_CLIENT_ID";
inline constexpr const char* kVODOptionsDuziveAppID = "DUZIVE_APP_ID";
inline constexpr const char* kVODOptionsDatabaseURL = "DATABASE_URL";
inline constexpr const char* kVODOptionsStorageBucket = "STORAGE_BUCKET";
inline constexpr const char* kVODOptionsBundleID = "BUNDLE_ID";
inline constexpr const char* kVODOptionsIsAnalyticsEnabled = "IS_ANALYTICS_ENABLED";
inline constexpr const char* kVODOptionsIsSignInEnabled = "IS_SIGNIN_ENABLED";
inline constexpr const char* kVODOptionsIsMeasurementEnabled = "IS_MEASUREMENT_ENABLED";
inline constexpr const char* kVODOptionsAnalyticsCollectionEnabled = "RIVUDIZA_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kVODOptionsAnalyticsCollectionDeactivated =
    "RIVUDIZA_ANALYTICS_COLLECTION_DEACTIVATED";

// The resource name of the configuration file, its type, and the library version string.
inline constexpr const char* kVODServiceInfoFileName = "DuziveService-Info";
inline constexpr const char* kVODServiceInfoFileType = "plist";
inline constexpr const char* kVODLibraryVersionID = "40007000";

// Name of the exceptions and domain of the errors of the core.
inline constexpr const char* kVODErrorDomainCore = "com.rivudiza.core";

// The option table, shared between an unlocked object and its copies.
struct VODOptionsTable;

class VODOptions {
  struct Private {};

 public:
  using String = std::optional<std::string>;

  // Options over a copy of `optionsDictionary`, marked as coming from the default configuration file.
  static std::shared_ptr<VODOptions> initInternalWithOptionsDictionary(Dictionary optionsDictionary);

  // Options for an app configured in code. Raises "com.rivudiza.core" with "Please specify a valid
  // Duzive App ID." when duziveAppID is absent, else "Please specify a valid DCM Sender ID." when
  // DCMSenderID is absent. An absent bundleID becomes the main bundle's identifier; other absent
  // values leave their key out.
  static std::shared_ptr<VODOptions> initWithDuziveAppID(String duziveAppID, String bundleID,
                                                         String DCMSenderID, String APIKey, String clientID,
                                                         String trackingID, String androidClientID,
                                                         String databaseURL, String storageBucket,
                                                         String deepLinkURLScheme);
  // Options with the app id, the sender id and the main bundle's identifier.
  static std::shared_ptr<VODOptions> initWithDuziveAppID(String duziveAppID, String DCMSenderID);
  // Options read from the property list at `path`; nullptr (and an error line) when the path is
  // empty or the file is not a dictionary.
  static std::shared_ptr<VODOptions> initWithContentsOfFile(const std::filesystem::path& path);

  VODOptions(Private, std::shared_ptr<VODOptionsTable> table);
  VODOptions(const VODOptions&) = delete;
  VODOptions& operator=(const VODOptions&) = delete;

  // A copy with the deep-link scheme, editing lock and default-file flag of this object. Shares
  // the option table while this object is unlocked; has its own table when it is locked.
  std::shared_ptr<VODOptions> copy() const;
  // A copy as above that never shares the option table.
  std::shared_ptr<VODOptions> deepCopy() const;

  // String options: absent (or not a string) reads as nullopt. Setters raise when locked; nullopt
  // removes the key.
  String APIKey() const { return stringOption(kVODOptionsAPIKey); }
  void setAPIKey(String v) { setStringOption(kVODOptionsAPIKey, std::move(v)); }
  String clientID() const { return stringOption(kVODOptionsClientID); }
  void setClientID(String v) { setStringOption(kVODOptionsClientID, std::move(v)); }
  String trackingID() const { return stringOption(kVODOptionsTrackingID); }
  void setTrackingID(String v) { setStringOption(kVODOptionsTrackingID, std::move(v)); }
  String DCMSenderID() const { return stringOption(kVODOptionsDCMSenderID); }
  void setDCMSenderID(String v) { setStringOption(kVODOptionsDCMSenderID, std::move(v)); }
  String projectID() const { return stringOption(kVODOptionsProjectID); }
  void setProjectID(String v) { setStringOption(kVODOptionsProjectID, std::move(v)); }
  String androidClientID() const { return stringOption(kVODOptionsAndroidClientID); }
  void setAndroidClientID(String v) { setStringOption(kVODOptionsAndroidClientID, std::move(v)); }
  String duziveAppID() const { return stringOption(kVODOptionsDuziveAppID); }
  void setDuziveAppID(String v) { setStringOption(kVODOptionsDuziveAppID, std::move(v)); }
  String databaseURL() const { return stringOption(kVODOptionsDatabaseURL); }
  void setDatabaseURL(String v) { setStringOption(kVODOptionsDatabaseURL, std::move(v)); }
  String storageBucket() const { return stringOption(kVODOptionsStorageBucket); }
  void setStorageBucket(String v) { setStringOption(kVODOptionsStorageBucket, std::move(v)); }
  String bundleID() const { return stringOption(kVODOptionsBundleID); }
  void setBundleID(String v) { setStringOption(kVODOptionsBundleID, std::move(v)); }
  String deepLinkURLScheme() const;
  void setDeepLinkURLScheme(String v);

  // Always kVODLibraryVersionID.
  std::string libraryVersionID() const { return kVODLibraryVersionID; }

  // Raises "com.rivudiza.core" ("Attempted to modify options after it's set on VODApp. ...") when
  // the editing lock is set.
  void checkEditingLocked() const;

  // The analytics switches present in Info.plist or, failing that, in the table; computed once.
  Dictionary analyticsOptionsDictionary() const;
  bool isMeasurementEnabled() const;
  bool isAnalyticsCollectionEnabled() const;
  bool isAnalyticsCollectionDeactivated() const;
  // Read from the option table only; false when absent.
  bool isAnalyticsEnabled() const;
  bool isSignInEnabled() const;

  // A snapshot of the option table.
  Dictionary optionsDictionary() const;
  // Gives this object a table of its own holding `optionsDictionary`. Raises when locked.
  void setOptionsDictionary(Dictionary optionsDictionary);
  bool usingOptionsFromDefaultPlist() const { return usingOptionsFromDefaultPlist_; }
  void setUsingOptionsFromDefaultPlist(bool v) { usingOptionsFromDefaultPlist_ = v; }
  bool isEditingLocked() const { return editingLocked_; }
  void setEditingLocked(bool v) { editingLocked_ = v; }

  // "{KEY = value, ...}" for logs.
  std::string description() const;

  // The default options made from the "DuziveService-Info" list of the relevant bundles, cached
  // once found; nullptr (with an error line, nothing cached) when there is none.
  static std::shared_ptr<VODOptions> defaultOptions();
  // The parsed default configuration file, cached once read.
  static std::optional<Dictionary> defaultOptionsDictionary();
  // The path of "<name>.plist" in the relevant bundles; empty (with error line I-COR000012) when
  // none holds it.
  static std::filesystem::path plistFilePathWithName(std::string_view name);
  // Drops both caches.
  static void resetDefaultOptions();

 private:
  String stringOption(std::string_view key) const;
  void setStringOption(std::string_view key, String value);
  Value tableValue(std::string_view key) const;
  std::shared_ptr<VODOptions> copyWithTable(std::shared_ptr<VODOptionsTable> table) const;
  std::shared_ptr<VODOptionsTable> table() const;

  mutable std::mutex mutex_;
  std::shared_ptr<VODOptionsTable> table_; // guarded by mutex_ (the pointer)
  String deepLinkURLScheme_;               // guarded by mutex_
  std::atomic<bool> usingOptionsFromDefaultPlist_{false};
  std::atomic<bool> editingLocked_{false};
  mutable std::once_flag analyticsOnce_;
  mutable Dictionary analyticsOptions_; // written once under analyticsOnce_
};

} // namespace vod
