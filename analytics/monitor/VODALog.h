// VODALog: how every analytics class reports, from any floor of analytics: through the one monitor
// of the process (VODAMonitor.h), without naming the engine.
//
// VODALog(level, code, message, contexts...) is VODAMonitor::logWithLevel on the process's monitor,
// with 0 to 3 contexts given as anything a VODAMonitorContext is made from (a string, a number, an
// Error, an Exception, a context). The contexts only view what they were made from, which lives
// until the report returns. A report that is neither loggable nor monitorable allocates nothing.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "analytics/monitor/VODAMonitorContext.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vod {

class VODAMonitor;

// The analytics library version ("40003000") as a number: without its last three digits.
inline constexpr int64_t kVODAAnalyticsLibraryVersionNumber = 40003;

// The monitor of the process, made on first use with kVODAAnalyticsLibraryVersionNumber. Never
// destroyed: worker queues report through it until the process ends, and a static destroyed by
// exit() while a worker copies it would destroy the monitor twice.
const std::shared_ptr<VODAMonitor>& VODAProcessMonitor();

// One report through the process's monitor (VODAMonitor::logWithLevelAndContexts).
void VODALogContexts(int64_t level, int64_t code, std::string_view message,
                     std::span<const VODAMonitorContext> contexts);

template <typename... Contexts>
requires(sizeof...(Contexts) <= 3) void VODALog(int64_t level, int64_t code, std::string_view message,
                                                const Contexts&... contexts) {
  if constexpr (sizeof...(Contexts) == 0) {
    VODALogContexts(level, code, message, {});
  } else {
    const VODAMonitorContext list[] = {VODAMonitorContext(contexts)...};
    VODALogContexts(level, code, message, list);
  }
}

// Whether a report at `level` would be printed or sampled now. A caller whose contexts take work to
// build (an event's parameters as text) builds them only when it would.
bool VODAWouldReport(int64_t level);

// Whether analytics debug mode is on (VODAMonitor::isDebugModeEnabled of the process's monitor).
bool VODAIsDebugModeEnabled();

} // namespace vod
