/*
 * Filters, formats and writes log lines around one LoggerState, which setUp creates on first use
 * and publishes through an atomic pointer. A line is tested and formatted on the caller's thread,
 * then tested against the filter mask when its task runs on the serial queue. Level and debug-mode
 * changes travel through the same queue, so they run in order with the queued lines.
 */
#include "core/VODLogger.h"

#include "core/VODAppEnvironmentUtil.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace vod {

namespace logger_detail {
// Starts above every declared level, so the first line is not dropped before setUp has read the
// settings.
std::atomic<int> gFastDropAbove{31};
} // namespace logger_detail

namespace {

constexpr int kDefaultLevel = 5;
constexpr uint32_t kDefaultFilterMask = 63; // levels 0 to 5
// Bits 0 to 7, which lets Debug (7) through as well.
constexpr uint32_t kAllLevelsMask = 255;

// The state is written during set-up and on the logging queue, and read by the filter on any
// thread; atomics keep those reads race-free.
struct LoggerState {
  std::atomic<bool> debugMode{false};
  std::atomic<bool> analyticsDebugMode{false};
  std::atomic<int> currentLevel{kDefaultLevel};
  // The sink's filter mask: a line of level L reaches the sink only when bit L is set.
  std::atomic<uint32_t> filterMask{kDefaultFilterMask};
  // Assigned before the state is published and not changed afterwards, so it is read without a
  // lock.
  std::shared_ptr<DispatchQueue> queue;
};

std::mutex gSetupMutex;

constexpr int kPassEverything = 31;

// Must run after a change to any of the three fields it reads, or the early test in the header
// works from old settings. With level 4 and no debug mode, a Notice (5) is dropped there without a
// call.
void updateFastDrop(const LoggerState& s) {
  int above = s.debugMode || s.analyticsDebugMode ? kPassEverything : s.currentLevel.load();
  logger_detail::gFastDropAbove.store(above, std::memory_order_relaxed);
}
std::atomic<LoggerState*> gState{nullptr};

// The acquire load pairs with the release store below, so a thread that sees the pointer also sees
// the filled state. The second load, under the lock, catches a set-up that finished while this
// thread waited.
LoggerState& setUp() {
  LoggerState* state = gState.load(std::memory_order_acquire);
  if (state) return *state;
  std::lock_guard lock(gSetupMutex);
  state = gState.load(std::memory_order_relaxed);
  if (state) return *state;

  // Never freed: the logger lives for the process (a reset for tests keeps the old one alive, as
  // queued tasks may still hold it).
  state = new LoggerState();
  auto defaults = UserDefaults::standard();
  // The disabling argument wins over both the stored default and the enabling argument, and clears
  // the default for later launches.
  if (ProcessInfo::hasArgument("-VODDebugDisabled")) {
    defaults->removeObject(kVODLoggerDebugModeDefaultsKey);
  } else if (defaults->boolForKey(kVODLoggerDebugModeDefaultsKey) ||
             ProcessInfo::hasArgument("-VODDebugEnabled")) {
    // Storing the flag keeps debug mode on in later launches that do not pass the argument.
    defaults->setObject(kVODLoggerDebugModeDefaultsKey, Value(true));
    state->filterMask = kAllLevelsMask;
    state->debugMode = true;
  }
  if (state->debugMode && VODAppEnvironmentUtil::isFromAppStore()) state->debugMode = false;
  state->queue = DispatchQueue::serial("VODLoggingClientQueue",
                                       DispatchQueue::global(DispatchQueue::Priority::Background));
  gState.store(state, std::memory_order_release);
  updateFastDrop(*state);
  return *state;
}

// With level 5 and analytics debug mode on, a Debug (7) line passes for analytics but not for
// another service.
bool loggable(const LoggerState& s, int level, bool analyticsComponent) {
  if (s.debugMode.load(std::memory_order_relaxed)) return true;
  if (s.analyticsDebugMode.load(std::memory_order_relaxed))
    return level <= s.currentLevel.load(std::memory_order_relaxed) || analyticsComponent;
  return level <= s.currentLevel.load(std::memory_order_relaxed);
}

} // namespace

void VODLoggerOpenClient() {
  setUp();
}

void VODLoggerLogWithArgs(VODLoggerLevel level, std::string_view service, std::string_view code,
                          std::string_view fmt, const FormatArg* args, size_t count) {
  LoggerState& s = setUp();
  int lvl = static_cast<int>(level);
  // The level is used as a shift count on a 32-bit value below, where a count outside 0 to 31 is
  // undefined.
  if (lvl < 0 || lvl > 31) return;
  if (!loggable(s, lvl, service == kVODLoggerServiceAnalytics)) return;
  std::string message = formatArgs(fmt, args, count);
  std::string line;
  // The extra 3 are the two brackets and the space.
  line.reserve(service.size() + code.size() + message.size() + 3);
  line.append(service).append("[").append(code).append("] ").append(message);
  LoggerState* state = &s;
  s.queue->async([state, lvl, line = std::move(line)] {
    // The mask is read when the task runs. If a change to level 3 is queued first, a Notice
    // accepted just after it meets mask 15 and is not written.
    if (state->filterMask.load() & (1u << lvl)) LogSink::write(lvl, line);
  });
}

void VODLoggerSetLevel(int level) {
  if (level < 3 || level > 7) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000023", "Invalid logger level, %ld",
                      static_cast<long>(level));
    return;
  }
  LoggerState& s = setUp();
  LoggerState* state = &s;
  s.queue->async([state, level] {
    // In a store install, levels 5 to 7 are ignored without a message and the current level stays.
    if (level >= 5 && VODAppEnvironmentUtil::isFromAppStore()) return;
    state->currentLevel = level;
    // Sets bits 0 to level: level 4 gives 32 - 1 = 31, so Warning passes and Notice does not.
    state->filterMask = (1u << (level + 1)) - 1;
    updateFastDrop(*state);
  });
}

void VODLoggerSetAnalyticsDebugMode(bool enabled) {
  LoggerState& s = setUp();
  LoggerState* state = &s;
  s.queue->async([state, enabled] {
    if (enabled && VODAppEnvironmentUtil::isFromAppStore()) return;
    state->analyticsDebugMode = enabled;
    state->filterMask = kAllLevelsMask;
    updateFastDrop(*state);
  });
}

bool VODLoggerIsLoggableLevel(int level, bool analyticsComponent) {
  return loggable(setUp(), level, analyticsComponent);
}

Error VODMakeError(std::string_view domain, int64_t code, Dictionary userInfo) {
  return Error(std::string(domain), code, std::move(userInfo));
}

void VODLoggerWrapper::logWithLevel(int level, std::string_view service, std::string_view code,
                                    std::string_view message, const FormatArg* args, size_t count) {
  VODLoggerLogWithArgs(static_cast<VODLoggerLevel>(level), service, code, message, args, count);
}

void VODLoggerFlush() {
  // The queue is serial, so this empty task runs only after everything queued before it.
  setUp().queue->sync([] {});
}

void VODLoggerFlushForTesting() {
  VODLoggerFlush();
}

void VODLoggerResetForTesting() {
  std::lock_guard lock(gSetupMutex);
  LoggerState* old = gState.exchange(nullptr);
  logger_detail::gFastDropAbove.store(kPassEverything);
  if (old) {
    old->queue->sync([] {});
    // Kept reachable: tasks queued before the reset may still point at it.
    static auto* retired = new std::vector<LoggerState*>();
    retired->push_back(old);
  }
}

} // namespace vod
