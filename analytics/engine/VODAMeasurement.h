// VODAMeasurement: the analytics engine. So far it offers the process's one monitor, through which
// every analytics class reports.
//
// Thread safety: monitor() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace vod {

class VODAMonitor;

// The analytics library version ("40003000") as a number: without its last three digits.
inline constexpr int64_t kVODAAnalyticsLibraryVersionNumber = 40003;

class VODAMeasurement {
 public:
  // The monitor of the process, made on first use with the library version number.
  static std::shared_ptr<VODAMonitor> monitor();

  VODAMeasurement() = delete;
};

} // namespace vod
