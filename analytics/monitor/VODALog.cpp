/*
 * Forwards reports and queries from free functions to one shared monitor, built by the first call
 * that needs it.
 */
#include "analytics/monitor/VODALog.h"

#include "analytics/monitor/VODAMonitor.h"

namespace vod {

const std::shared_ptr<VODAMonitor>& VODAProcessMonitor() {
  // When several threads arrive together, one builds the monitor and the others wait.
  static const auto* monitor =
      new std::shared_ptr<VODAMonitor>(std::make_shared<VODAMonitor>(kVODAAnalyticsLibraryVersionNumber));
  return *monitor;
}

void VODALogContexts(int64_t level, int64_t code, std::string_view message,
                     std::span<const VODAMonitorContext> contexts) {
  VODAProcessMonitor()->logWithLevelAndContexts(level, code, message, contexts);
}

bool VODAWouldReport(int64_t level) {
  // The static test comes first, so monitorable levels never touch the monitor.
  return VODAMonitor::isMonitorableLevel(level) || VODAProcessMonitor()->isLoggableLevel(level);
}

bool VODAIsDebugModeEnabled() {
  return VODAProcessMonitor()->isDebugModeEnabled();
}

} // namespace vod
