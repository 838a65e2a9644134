/*
 * Formats reports for the console and counts the monitorable ones into a sample kept in a
 * preferences suite. The overloads funnel into one function that decides by level, renders the
 * contexts to strings on the caller's thread, then queues the console write and the sample update
 * on a serial queue. The sample is used on that queue alone, while the settings that other threads
 * read are atomics. Construction migrates and loads the sample before it decides debug mode,
 * because that decision already logs.
 */
#include "analytics/monitor/VODAMonitor.h"

#include "analytics/monitor/VODAFiles.h"
#include "core/VODAppEnvironmentUtil.h"
#include "core/VODLogger.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"

#include <cmath>
#include <limits>

namespace vod {
namespace {

constexpr int64_t kSilentLevelsMask = 0x24;      // levels 2 and 5
constexpr int64_t kMonitorableLevelsMask = 0x36; // levels 1, 2, 4 and 5

constexpr int64_t kMessageCodeDebugModeOn = 24000;
constexpr int64_t kMessageCodeDebugModeOff = 24001;
constexpr int64_t kMessageCodeExcludeFromBackupFailed = 24002;

constexpr int64_t kMigrationNeverMigrated = 0;
constexpr int64_t kMigrationCopied = 1;
constexpr int64_t kMigrationDone = 2;

// Bit n of the mask answers for level n: for level 4, 0x36 >> 4 is 3 (lowest bit set) and 0x24 >>
// 4 is 2 (lowest bit clear), so the level is sampled and not silent. The range test comes first
// because shifting by a negative count is undefined.
bool inLevelMask(int64_t level, int64_t mask) {
  return level >= 0 && level <= 7 && ((mask >> level) & 1) != 0;
}

std::string plainStringWithContextObject(const VODAMonitorContext& context) {
  using Kind = VODAMonitorContext::Kind;
  switch (context.kind()) {
  case Kind::kNull:
    return "(nil)";
  case Kind::kString:
    return std::string(context.text());
  case Kind::kInteger:
    return std::to_string(context.integer());
  case Kind::kDouble:
    return Value(context.doubleValue()).description();
  case Kind::kError:
    return context.error()->description();
  case Kind::kException: {
    const Exception& exception = *context.exception();
    std::string symbol = VODAMonitor::lastVODASymbolFromException(exception, context.callStackSymbols());
    if (symbol.empty()) return exception.reason();
    return format("%@: %@", symbol, exception.reason());
  }
  case Kind::kRedacted:
    return "<redacted>";
  case Kind::kObject:
    if (context.hasDescription()) return std::string(context.description());
    return format("<%@ %p>", context.text(), context.address());
  }
  return "?";
}

// The decade range of a number: "%lld" up to 99 in magnitude, else "p...10p-1" or "1-10p...-p"
// where p is the largest power of ten not above |v|. Computed on unsigned integers so that the
// widest values print their true range.
std::string encodedNumber(int64_t v) {
  // Negating in unsigned arithmetic keeps the smallest int64 defined: its magnitude,
  // 9223372036854775808, does not fit a signed 64-bit value.
  uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (magnitude <= 99) return std::to_string(v);
  // For 250, p goes 1, 10, 100 and stops because 250 / 100 is 2; top becomes 999 and the result is
  // "100...999". Dividing the magnitude instead of multiplying p keeps the loop test from
  // overflowing.
  uint64_t p = 1;
  while (magnitude / p >= 10) p *= 10;
  // 10p - 1 fits: p is at most 10^19 / 10 * 10 - ... (p <= 10^19, and 10^19 * 10 would not fit).
  uint64_t top =
      p <= std::numeric_limits<uint64_t>::max() / 10 ? p * 10 - 1 : std::numeric_limits<uint64_t>::max();
  if (v > 0) return std::to_string(p) + "..." + std::to_string(top);
  // The larger magnitude is the lower bound here, so -250 gives "-999...-100".
  return "-" + std::to_string(top) + "...-" + std::to_string(p);
}

// Casting NaN or an out-of-range double to an integer is undefined, so those cases leave first.
// The upper limit is 2^63, one more than the largest int64, hence >= and not >. In range the
// fraction is dropped: 99.9 becomes 99.
int64_t integerOfDouble(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool containsVODA(std::string_view text) {
  return toLower(text).find("voda") != std::string::npos;
}

std::shared_ptr<UserDefaults> defaultSuite() {
  return std::make_shared<UserDefaults>(VODAPreferencesPlistPath(kVODAMonitorSuiteName));
}

} // namespace

// The parameter is unnamed and dropped, so the identifier cannot show up in the console line or
// the sample.
VODAMonitorContext VODAMonitorContext::redactedIdentifier(std::string_view) {
  VODAMonitorContext context;
  context.kind_ = Kind::kRedacted;
  return context;
}

VODAMonitorContext VODAMonitorContext::object(std::string_view className, const void* address,
                                              std::optional<std::string_view> description) {
  VODAMonitorContext context;
  context.kind_ = Kind::kObject;
  context.text_ = className;
  context.address_ = address;
  context.hasDescription_ = description.has_value();
  context.description_ = description.value_or(std::string_view());
  return context;
}

VODAMonitor::VODAMonitor(int64_t libraryVersion)
    : VODAMonitor(6, std::make_shared<VODAASLLogger>(), libraryVersion) {}

VODAMonitor::VODAMonitor(int64_t logLevel, std::shared_ptr<VODAASLLogger> logger, int64_t libraryVersion,
                         Environment environment)
    : logLevel_(logLevel), logger_(std::move(logger)),
      monitorQueue_(DispatchQueue::serial("VODAMonitorQueue",
                                          DispatchQueue::global(DispatchQueue::Priority::Background))),
      libraryVersion_(libraryVersion),
      standardDefaults_(environment.standardDefaults ? environment.standardDefaults
                                                     : UserDefaults::standard()),
      monitorUserDefaults_(environment.suiteDefaults ? environment.suiteDefaults : defaultSuite()),
      random_(std::move(environment.random)) {
  // Finishes before the constructor goes on. Migration comes first because loading reads the suite
  // key that migration may fill. A failure reported during migration queues its sample update
  // behind this block, so that update finds the sample loaded.
  monitorQueue_->sync([this] {
    migrateMonitorDataOnMonitorQueue();
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
  if (VODAppEnvironmentUtil::isStoreBuild()) return;
  // The off arguments are tested before the saved default and the on arguments, so they win, and
  // they also remove the saved default.
  if (ProcessInfo::hasArgument("-noZEDUrazodivuDebugEnabled") ||
      ProcessInfo::hasArgument("-VODDebugDisabled")) {
    setDebugModeEnabled(false);
  } else if (standardDefaults_->boolForKey(kVODAMonitorDebugModeKey) ||
             ProcessInfo::hasArgument("-ZEDUrazodivuDebugEnabled") ||
             ProcessInfo::hasArgument("-VODDebugEnabled")) {
    setDebugModeEnabled(true);
  }
}

VODAMonitor::~VODAMonitor() {
  // Waits until the queued blocks that captured this have run, while the members they use still
  // exist.
  monitorQueue_->sync([] {});
}

void VODAMonitor::setDebugModeEnabled(bool enabled) {
  // A request to turn debug mode on in a store build takes the else branch, so it switches debug
  // mode off and removes the saved default.
  if (enabled && !VODAppEnvironmentUtil::isStoreBuild()) {
    logLevel_.store(7);
    // The core logger is switched before the message goes out, so the message is checked under the
    // new mode; debugModeEnabled_ changes last.
    VODLoggerSetAnalyticsDebugMode(true);
    standardDefaults_->setObject(kVODAMonitorDebugModeKey, Value(true));
    logWithLevel(7, kMessageCodeDebugModeOn, "Debug mode is on");
    debugModeEnabled_.store(true);
  } else {
    logLevel_.store(6);
    VODLoggerSetAnalyticsDebugMode(false);
    standardDefaults_->removeObject(kVODAMonitorDebugModeKey);
    logWithLevel(7, kMessageCodeDebugModeOff, "Debug mode is off");
    debugModeEnabled_.store(false);
  }
}

void VODAMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message) {
  logWithLevelAndContexts(level, messageCode, message, {});
}

void VODAMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                               const VODAMonitorContext& context) {
  logWithLevelAndContexts(level, messageCode, message, std::span<const VODAMonitorContext>(&context, 1));
}

void VODAMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                               const VODAMonitorContext& context1, const VODAMonitorContext& context2) {
  const VODAMonitorContext contexts[] = {context1, context2};
  logWithLevelAndContexts(level, messageCode, message, contexts);
}

void VODAMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                               const VODAMonitorContext& context1, const VODAMonitorContext& context2,
                               const VODAMonitorContext& context3) {
  const VODAMonitorContext contexts[] = {context1, context2, context3};
  logWithLevelAndContexts(level, messageCode, message, contexts);
}

void VODAMonitor::logWithLevelAndContexts(int64_t level, int64_t messageCode, std::string_view message,
                                          std::span<const VODAMonitorContext> contexts) {
  // Console and sample are decided separately: level 2 is sampled but never printed, level 0 is
  // never sampled, and level 4 can do both. All text is built before anything is queued, because
  // the contexts only view the caller's data.
  bool loggable = isLoggableLevel(level);
  bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return;
  if (loggable) {
    logToConsole(messageCode, stringWithLogMessage(message, level, contexts, encodeContexts_.load()), level);
  }
  if (monitorable) {
    // The sample takes the encoded form whatever encodeContexts_ says, so string contexts and
    // exact large numbers stay out of it.
    std::string context = encodedStringWithContextArray(contexts, false);
    std::string extra = VODAMonitorContextsString(contexts);
    if (!extra.empty()) context += "," + extra;
    insertOrUpdateMonitoringDataWithMessage(message, std::move(context), level);
  }
}

bool VODAMonitor::isLoggableLevel(int64_t level) const {
  int coreLevel = static_cast<int>(VODAASLLogger::VODLoggerLevelFromLogLevel(level));
  // Silent levels need their own test: 2 and 5 map to the same core levels as 1 and 4, so the core
  // logger cannot tell them apart.
  return VODLoggerIsLoggableLevel(coreLevel, true) && !isSilentLevel(level);
}

void VODAMonitor::logToConsole(int64_t messageCode, std::string line, int64_t level) {
  monitorQueue_->async([logger = logger_, messageCode, line = std::move(line), level] {
    logger->logMessage(line, messageCode, level);
  });
}

void VODAMonitor::insertOrUpdateMonitoringDataWithMessage(std::string_view message,
                                                          std::string encodedContext, int64_t level) {
  std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
  // Counted before the block is queued; otherwise the block could run first, read 0 instead of 1
  // and skip the save. With three updates waiting, the blocks read 3, 2 and 1, and the third alone
  // saves.
  queuedSampleUpdates_.fetch_add(1);
  monitorQueue_->async([this, key = std::move(key), context = std::move(encodedContext)] {
    // The queue is serial: a later update already queued runs after this one and saves for both.
    const bool last = queuedSampleUpdates_.fetch_sub(1) == 1;
    monitoringSampledData_->insertOrUpdateSampledDataWithKey(key, context);
    if (last) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
}

std::optional<std::string>
VODAMonitor::monitoringDataForDispatchWithSamplePeriod(double samplePeriod, double lastSampledTimestamp) {
  std::optional<std::string> result;
  monitorQueue_->sync([&] {
    result =
        monitoringSampledData_->monitoringDataForDispatchWithSamplePeriod(samplePeriod, lastSampledTimestamp);
    // Without this save the suite would keep the sample just handed out, and the next load would
    // bring it back to be sent again.
    if (result) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
  return result;
}

void VODAMonitor::clearMonitoringData() {
  // Updates queued earlier run first and are discarded with the old sample. Without the reload,
  // the next save would write the old counts back. The migration state is kept, so the old data is
  // not migrated again.
  monitorQueue_->sync([this] {
    standardDefaults_->removeObject(kVODAMonitorDebugModeKey);
    standardDefaults_->removeObject(kVODAMonitorHealthMonitorKey);
    monitorUserDefaults_->removeObject(kVODAMonitorHealthMonitorKey);
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
}

std::optional<Array> VODAMonitor::sampledDataForTesting() {
  std::optional<Array> result;
  monitorQueue_->sync([&] { result = monitoringSampledData_->sampledData(); });
  return result;
}

void VODAMonitor::flushForTesting() {
  monitorQueue_->sync([] {});
}

void VODAMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
  VOD_DCHECK_ON_QUEUE(monitorQueue_);
  monitoringSampledData_ = std::make_unique<VODAMonitoringSampledData>(
      monitorUserDefaults_->objectForKey(kVODAMonitorHealthMonitorKey), random_);
}

void VODAMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
  VOD_DCHECK_ON_QUEUE(monitorQueue_);
  std::optional<Array> sample = monitoringSampledData_->sampledData();
  // The suite is written through atomically (mode 0600); an empty sample removes the key.
  monitorUserDefaults_->setObject(kVODAMonitorHealthMonitorKey, sample ? Value(*sample) : Value());
  synchronizeToDiskOnMonitorQueue();
}

void VODAMonitor::synchronizeToDiskOnMonitorQueue() {
  VOD_DCHECK_ON_QUEUE(monitorQueue_);
  monitorUserDefaults_->synchronize();
  if (excludedFromBackup_) return;
  // Set before the attempt: the failure report below is level 4, so it queues a sample update
  // whose save comes back here. If the flag were set only on success, a lasting failure would keep
  // reporting itself.
  excludedFromBackup_ = true;
  Error error;
  if (!VODAExcludePathFromBackup(monitorUserDefaults_->path(), &error)) {
    // Reported through this object and not through VODALog, since the process's monitor may still
    // be under construction here.
    logWithLevel(4, kMessageCodeExcludeFromBackupFailed,
                 "Failed to exclude monitor preferences file from backup", VODAMonitorContext(error));
  }
}

void VODAMonitor::migrateMonitorDataOnMonitorQueue() {
  VOD_DCHECK_ON_QUEUE(monitorQueue_);
  int64_t state = monitorUserDefaults_->integerForKey(kVODAMonitorMigrationStateKey);
  // The copy and the new state are synchronized before the old key is deleted below. If the
  // process ends in between, the next start finds state 1, skips the copy and goes straight to the
  // deletion.
  if (state == kMigrationNeverMigrated) {
    Value old = standardDefaults_->objectForKey(kVODAMonitorHealthMonitorKey);
    // An array already in the suite wins over the old one.
    if (old.isArray() && !monitorUserDefaults_->objectForKey(kVODAMonitorHealthMonitorKey).isArray()) {
      monitorUserDefaults_->setObject(kVODAMonitorHealthMonitorKey, old);
    }
    monitorUserDefaults_->setObject(kVODAMonitorMigrationStateKey, Value(kMigrationCopied));
    synchronizeToDiskOnMonitorQueue();
    state = kMigrationCopied;
  }
  if (state == kMigrationCopied) {
    standardDefaults_->removeObject(kVODAMonitorHealthMonitorKey);
    standardDefaults_->synchronize();
    monitorUserDefaults_->setObject(kVODAMonitorMigrationStateKey, Value(kMigrationDone));
    synchronizeToDiskOnMonitorQueue();
  }
}

std::optional<std::string> VODAMonitor::logLevelDescriptionFromLogLevel(int64_t level) {
  static const char* const kNames[] = {"ERROR",   "ERROR",   "ERROR",  "WARNING",
                                       "WARNING", "WARNING", "NOTICE", "DEBUG"};
  if (level < 0 || level > 7) return std::nullopt;
  return kNames[level];
}

bool VODAMonitor::isSilentLevel(int64_t level) {
  return inLevelMask(level, kSilentLevelsMask);
}

bool VODAMonitor::isMonitorableLevel(int64_t level) {
  return inLevelMask(level, kMonitorableLevelsMask);
}

char VODAMonitor::keyLetterFromLogLevel(int64_t level) {
  static const char kLetters[] = {'E', 'E', 'E', 'W', 'W', 'W'};
  if (level < 0 || level > 5) return '?';
  return kLetters[level];
}

std::string VODAMonitor::encodedStringWithContextArray(std::span<const VODAMonitorContext> contexts,
                                                       bool insertSpaces) {
  std::string out;
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) out += insertSpaces ? ", " : ",";
    out += encodedStringWithContextObject(contexts[i]);
  }
  return out;
}

std::string VODAMonitor::stringWithLogMessage(std::string_view message, int64_t level,
                                              std::span<const VODAMonitorContext> contexts,
                                              bool encodeContexts) {
  std::string line = message.data() == nullptr ? "(Message was nil)"
                     : message.empty()         ? "(Message was empty)"
                                               : std::string(message);
  if (contexts.empty()) return line;
  line += ": ";
  // For the string "abc" and the number 250 this ends in "-, 100...999", where the plain form
  // below ends in "abc, 250".
  if (encodeContexts) return line + encodedStringWithContextArray(contexts, true);
  for (size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) line += ", ";
    line += plainStringWithContextObject(contexts[i]);
  }
  return line;
}

// Keeps the kind or rough size of a value, not its content. A null context gives an empty string
// but still holds its place, so null and 5 join to ",5".
std::string VODAMonitor::encodedStringWithContextObject(const VODAMonitorContext& context) {
  using Kind = VODAMonitorContext::Kind;
  switch (context.kind()) {
  case Kind::kNull:
    return "";
  case Kind::kString:
  case Kind::kRedacted:
    return "-";
  case Kind::kInteger:
    return encodedNumber(context.integer());
  case Kind::kDouble:
    return encodedNumber(integerOfDouble(context.doubleValue()));
  case Kind::kException: {
    std::string symbol = lastVODASymbolFromException(*context.exception(), context.callStackSymbols());
    return symbol.empty() ? "-" : symbol;
  }
  case Kind::kError:
    return context.error()->domain.empty() ? "-" : context.error()->domain;
  case Kind::kObject:
    return "?";
  }
  return "?";
}

std::string VODAMonitor::lastVODASymbolFromException(const Exception& exception,
                                                     std::span<const std::string> callStackSymbols) {
  if (callStackSymbols.size() < 2) return exception.name();
  // Starts at the third entry, so the first two are never matched, and the first hit is returned.
  for (size_t i = 2; i < callStackSymbols.size(); ++i) {
    std::vector<std::string> parts;
    for (const std::string& part : split(callStackSymbols[i], ' ')) {
      std::string trimmed = trim(part);
      if (!trimmed.empty()) parts.push_back(std::move(trimmed));
    }
    if (parts.size() < 5) continue;
    // In "2 App 0x1f -[VODAStore open] + 52" position 4 is "open]", so both halves of the symbol
    // are joined; in "3 App 0x2f VODAStart + 16" it is "+", so position 3 is the whole symbol.
    std::string candidate = parts[4] == "+" ? parts[3] : parts[3] + " " + parts[4];
    if (containsVODA(candidate)) return candidate;
  }
  return exception.name();
}

// Levels 1 and 2 share a letter, as do 4 and 5, so one message reported at 1 and at 2 lands on the
// same key. Level 4, version 40003 and message "Lost" give "1W_40003:Lost".
std::string VODAMonitor::monitoringDataKeyWithMessage(std::string_view message, int64_t level,
                                                      int64_t libraryVersion) {
  return format("%@%c_%lld:%@", "1", keyLetterFromLogLevel(level), static_cast<long long>(libraryVersion),
                message);
}

// Errors of other domains and missing, non-string or empty entries are skipped, so the result has
// no empty items. These strings enter the sample as they are, without encoding.
std::string VODAMonitor::VODAMonitorContextsString(std::span<const VODAMonitorContext> contexts) {
  std::string out;
  for (const VODAMonitorContext& context : contexts) {
    if (context.kind() != VODAMonitorContext::Kind::kError) continue;
    const Error& error = *context.error();
    if (error.domain != kVODAMeasurementErrorDomain) continue;
    const Value* value = error.userInfo.find(kVODAMonitorContextKey);
    if (value == nullptr || !value->isString() || value->asString().empty()) continue;
    if (!out.empty()) out += ",";
    out += value->asString();
  }
  return out;
}

} // namespace vod
