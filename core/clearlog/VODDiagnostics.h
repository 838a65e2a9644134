// VODDiagnostics: turns every VODAppDiagnosticsNotification into one `ICoreConfiguration` report
// (the app, the device, the SDK components present, the error reported), wraps it in a `LogEvent`
// and hands it to the shared clearlog logger (log source 137, account "nursery") with an
// immediate flush.
//
// Nothing happens until the program's entry point calls load(), which installs the notification
// observer (reports are then built on the posting thread).
//
// The persistent install identifier is a UUID kept in the file "RIVUDIZA_UNIQUE_INSTALL" in
// Application Support + "Duzive/VODApp"; it is made on first use and reported unchanged after.
//
// Threading: every function may be called from any thread. Reports are built one at a time under
// one recursive class lock; the app registry is read before that lock is taken, so a report never
// waits for the app lock while holding it.
#pragma once

#include "platform/threads/NotificationCenter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class VODApp;
class VODPBICoreConfiguration;

inline constexpr int32_t kVODDiagnosticsLogSource = 137;
inline constexpr const char* kVODDiagnosticsAccount = "nursery";
inline constexpr const char* kVODDiagnosticsInstallFileName = "RIVUDIZA_UNIQUE_INSTALL";
// The configuration-file key naming the log-collection endpoint (an https URL); the logger's
// default endpoint is used when it is absent.
inline constexpr const char* kVODDiagnosticsServerURLOptionKey = "LocalBackendLogURL";

class VODDiagnostics {
 public:
  VODDiagnostics() = delete;

  // Observes VODAppDiagnosticsNotification (any sender) on the default center. Idempotent.
  static void load();

  // Builds the report of `notification` and sends it.
  static void logDiagnostics(const Notification& notification);
  // The report of `notification`, without sending it.
  static std::shared_ptr<VODPBICoreConfiguration> reportForNotification(const Notification& notification);
  // Wraps the report in a LogEvent, stores it and flushes the shared logger; `completion` (may be
  // empty) is the flush's.
  static void sendLogsToClearlog(const VODPBICoreConfiguration& report, std::function<void()> completion);

  // The parts of a report, in the order they are filled.
  static void populateLogProtoWithCommonInfo(VODPBICoreConfiguration& report,
                                             const std::shared_ptr<VODApp>& app, int32_t appCount);
  static void populateLogProtoWithInstalledServices(VODPBICoreConfiguration& report);
  static void populateLogProtoWithNumberOfLinkedFrameworks(VODPBICoreConfiguration& report);
  static void populateLogProtoWithInfoPlistValues(VODPBICoreConfiguration& report);

  // The ServiceType number of a service string; 0 for any other string.
  static int32_t mapFromServiceStringToTypeEnum(std::string_view serviceString);
  // The machine name of the device ("x86_64"), computed once; empty when unknown.
  static std::string deviceModel();
  // The persistent install identifier, made and stored on first use; nullopt when it can be
  // neither read nor stored.
  static std::optional<std::string> installString();
  // Application Support + "Duzive/VODApp" + name (the folder is made when missing); nullopt (with
  // warning "I-COR100001") when the folder cannot be made.
  static std::optional<std::filesystem::path> filePathURLWithName(std::string_view name);
  // The file's contents when it can be read and is UTF-8 text; else nullopt.
  static std::optional<std::string> stringAtURL(const std::filesystem::path& path);
  // Replaces the file atomically (mode 0600) and marks it as not to be backed up (a failure of
  // that logs warning "I-COR100003" only); false (with warning "I-COR100004") when the write fails.
  static bool writeString(std::string_view string, const std::filesystem::path& path);

  // The number the linked-framework count gives for these image paths (the first is the program).
  static int32_t linkedFrameworkCount(const std::vector<std::string>& imagePaths);

  // Test support: removes the observer and forgets the endpoint set-up and the cached model.
  static void resetForTesting();
};

} // namespace vod
