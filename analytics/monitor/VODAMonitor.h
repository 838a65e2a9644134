// VODAMonitor: the single logging entry of the analytics client.
//
// Every analytics class reports through the one monitor of the process (VODALog.h)
// with a level 0-7, a message code from its component's block of 1000, a fixed message text and
// up to three contexts (VODAMonitorContext.h). With each report the monitor
//   - prints a console line through the core logger when the level is loggable: the message, then
//     ": " and the contexts in their plain form, or in their encoded form when `encodeContexts` is
//     on (store builds), under "[Rivudiza/Analytics]" and the code "I-ACS%06ld";
//   - for the monitorable levels 1, 2, 4 and 5 counts the report into the health sample
//     (VODAMonitoringSampledData.h), kept in the user-defaults suite
//     "com.duzive.dmp.measurement.monitor" and handed to bundling once per sample period.
//
//   level  name       core level   console   sampled   key letter
//   0      ERROR      error        yes       no        E
//   1      ERROR      error        yes       yes       E
//   2      ERROR      error        silent    yes       E
//   3      WARNING    warning      yes       no        W
//   4      WARNING    warning      yes       yes       W
//   5      WARNING    warning      silent    yes       W
//   6      NOTICE     notice       yes       no        ?
//   7      DEBUG      debug        yes       no        ?
//   above  (none)     warning      yes       no        ?
//
// A report that is neither loggable nor monitorable costs two level checks: nothing is built and
// nothing allocated.
//
// The monitor also owns the analytics debug mode: on from the launch argument
// "-ZEDUrazodivuDebugEnabled" (or "-VODDebugEnabled") or the saved default
// "/duzive/measurement/debug_mode", off with "-noZEDUrazodivuDebugEnabled" (or "-VODDebugDisabled"),
// which wins; never on in a store build.
//
// Thread safety: every member may be called from any thread. Console lines and sample updates run
// in report order on the serial queue "VODAMonitorQueue"; the sample and the suite are touched only
// there. The destructor waits for queued work.
#pragma once

#include "analytics/monitor/VODAASLLogger.h"
#include "analytics/monitor/VODAMonitorContext.h"
#include "analytics/monitor/VODAMonitoringSampledData.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vod {

// The monitor's suite and keys.
inline constexpr const char* kVODAMonitorSuiteName = "com.duzive.dmp.measurement.monitor";
inline constexpr const char* kVODAMonitorHealthMonitorKey = "/duzive/measurement/health_monitor";
inline constexpr const char* kVODAMonitorMigrationStateKey = "/duzive/measurement/monitor_migration_state";
inline constexpr const char* kVODAMonitorDebugModeKey = "/duzive/measurement/debug_mode";
// The error domain and user-info key whose strings join the encoded context of a sampled report.
inline constexpr const char* kVODAMeasurementErrorDomain = "com.duzive.dmp.measurement.ErrorDomain";
inline constexpr const char* kVODAMonitorContextKey = "VODAMonitorContext";

class VODAMonitor {
 public:
  // What the monitor takes from its surroundings; empty members get the defaults: the standard
  // user defaults, the suite file under Library/Preferences of the sandbox, and the secure random
  // source.
  struct Environment {
    std::shared_ptr<UserDefaults> standardDefaults;
    std::shared_ptr<UserDefaults> suiteDefaults;
    VODAMonitoringSampledData::RandomBelow random;
  };

  // A monitor at level 6 with a new console bridge.
  explicit VODAMonitor(int64_t libraryVersion);
  // The designated constructor: migrates and loads the sample on the monitor queue, then (except in
  // a store build) decides debug mode from the launch arguments and the saved default.
  VODAMonitor(int64_t logLevel, std::shared_ptr<VODAASLLogger> logger, int64_t libraryVersion,
              Environment environment = {});
  VODAMonitor(const VODAMonitor&) = delete;
  VODAMonitor& operator=(const VODAMonitor&) = delete;
  ~VODAMonitor();

  void setLogLevel(int64_t logLevel) { logLevel_.store(logLevel); }
  int64_t logLevel() const { return logLevel_.load(); }
  // On (not in a store build): level 7, the core logger's analytics debug flag, the saved default,
  // then 24000 "Debug mode is on". Off: level 6, flag and default cleared, 24001 "Debug mode is off".
  void setDebugModeEnabled(bool enabled);
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
  bool encodeContexts() const { return encodeContexts_.load(); }
  void setEncodeContexts(bool encode) { encodeContexts_.store(encode); }

  // Reports with 0 to 3 contexts. A message made by std::string_view() (no data) prints as
  // "(Message was nil)", an empty one as "(Message was empty)".
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message);
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    const VODAMonitorContext& context);
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    const VODAMonitorContext& context1, const VODAMonitorContext& context2);
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    const VODAMonitorContext& context1, const VODAMonitorContext& context2,
                    const VODAMonitorContext& context3);
  // The funnel of every report.
  void logWithLevelAndContexts(int64_t level, int64_t messageCode, std::string_view message,
                               std::span<const VODAMonitorContext> contexts);

  // The sample to upload now (VODAMonitoringSampledData), saving the emptied sample when one is
  // handed out. Runs synchronously on the monitor queue (after every report queued before).
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);
  // Forgets debug mode's saved default and the sample (standard defaults and suite); synchronous.
  void clearMonitoringData();

  // Whether a console line of `level` would print now.
  bool isLoggableLevel(int64_t level) const;

  // Test support: the sample as kept on the queue (after every queued report).
  std::optional<Array> sampledDataForTesting();
  // Test support: waits for every queued report.
  void flushForTesting();

  // The level tables.
  static std::optional<std::string> logLevelDescriptionFromLogLevel(int64_t level);
  static bool isSilentLevel(int64_t level);
  static bool isMonitorableLevel(int64_t level);
  static char keyLetterFromLogLevel(int64_t level);

  // The contexts in encoded form, joined by ", " (insertSpaces) or ","; "" for none.
  static std::string encodedStringWithContextArray(std::span<const VODAMonitorContext> contexts,
                                                   bool insertSpaces);
  // The console line of a report (the level takes no part in it).
  static std::string stringWithLogMessage(std::string_view message, int64_t level,
                                          std::span<const VODAMonitorContext> contexts, bool encodeContexts);
  static std::string encodedStringWithContextObject(const VODAMonitorContext& context);
  // The innermost analytics frame of the exception's call stack ("-[VODAClass method:]"), else its
  // name.
  static std::string lastVODASymbolFromException(const Exception& exception,
                                                 std::span<const std::string> callStackSymbols);
  // "1" + key letter + "_" + library version + ":" + the raw message.
  static std::string monitoringDataKeyWithMessage(std::string_view message, int64_t level,
                                                  int64_t libraryVersion);
  // The "VODAMonitorContext" strings of the contexts' measurement errors, joined by ",".
  static std::string VODAMonitorContextsString(std::span<const VODAMonitorContext> contexts);

 private:
  void logToConsole(int64_t messageCode, std::string line, int64_t level);
  void insertOrUpdateMonitoringDataWithMessage(std::string_view message, std::string encodedContext,
                                               int64_t level);
  void loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  void saveMonitoringDataToUserDefaultsOnMonitorQueue();
  void migrateMonitorDataOnMonitorQueue();
  void synchronizeToDiskOnMonitorQueue();

  std::atomic<int64_t> logLevel_;
  std::shared_ptr<VODAASLLogger> logger_;
  std::unique_ptr<VODAMonitoringSampledData> monitoringSampledData_; // on monitorQueue_ only
  // Sample updates queued on monitorQueue_ and not yet applied: an update with more behind it leaves
  // the saving to the last of them, which writes the same sample with theirs included.
  std::atomic<int64_t> queuedSampleUpdates_{0};
  std::shared_ptr<DispatchQueue> monitorQueue_;
  const int64_t libraryVersion_;
  std::shared_ptr<UserDefaults> standardDefaults_;
  std::shared_ptr<UserDefaults> monitorUserDefaults_;
  VODAMonitoringSampledData::RandomBelow random_;
  bool excludedFromBackup_ = false; // on monitorQueue_ only; once per monitor
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<bool> encodeContexts_{false};
};

} // namespace vod
