// VODASessionReporting: what the engine tells the session reporter (reporters/VODASessionReporter.h),
// which stands above the engine: whether reporting is on, and the two session intervals. The
// reporter's start-up step hands the engine its reporter as this (VODAMeasurement).
//
// Thread safety: every member may be called from any thread (the engine calls them on its worker
// queue).
#pragma once

namespace vod {

class VODASessionReporting {
 public:
  virtual ~VODASessionReporting() = default;

  virtual void setReportingEnabled(bool enabled) = 0;
  virtual void setMinimumSessionInterval(double seconds) = 0;
  virtual void setTimeoutSessionInterval(double seconds) = 0;
};

} // namespace vod
