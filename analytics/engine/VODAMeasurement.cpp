#include "analytics/engine/VODAMeasurement.h"

#include "analytics/monitor/VODAMonitor.h"

namespace vod {

std::shared_ptr<VODAMonitor> VODAMeasurement::monitor() {
  static const std::shared_ptr<VODAMonitor> monitor =
      std::make_shared<VODAMonitor>(kVODAAnalyticsLibraryVersionNumber);
  return monitor;
}

} // namespace vod
