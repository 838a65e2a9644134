// VODASessionReporter: decides when an analytics session begins and measures how long the user is
// engaged. It logs "_s" (session start) and "_e" (engagement, "_et" in milliseconds, with the
// screen the time was spent on) through the internal-event entry, origin "auto".
//
// A session becomes pending when the app becomes active more than the timeout (wall clock, either
// direction) after the last checkpoint; "_s" is logged once the app has then stayed active for the
// rest of the minimum interval ("Session timer"). Engagement is measured on the boot clock
// (VODADeviceUptime) and reported at resignation, at screen changes (1 s or more) and by the
// "Engagement timer", which also posts kVODASessionReporterEngagementTimerDidFire. Whether a start
// is pending, the last checkpoint and the engagement counted before a start live in the persisted
// state, so they outlive the process.
//
// Thread safety: the handlers run on the main queue, where the two alarms live. The engine makes
// the reporter and calls setReportingEnabled and the interval setters on its worker queue; they
// store the value at once and touch the alarms from the main queue.
#pragma once

#include "analytics/engine/VODASessionReporting.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/reporters/VODAScreen.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vod {

class VODAAlarm;
class VODAPersistedConfig;
class VODATimerSource;

inline constexpr const char* kVODASessionReporterEngagementTimerDidFire =
    "kVODASessionReporterEngagementTimerDidFire";

class VODASessionReporter : public std::enable_shared_from_this<VODASessionReporter>,
                            public VODASessionReporting {
 public:
  using EventLogger =
      std::function<void(const std::string& origin, const std::string& name, const VODAObjectParameters&)>;
  using ScreenPtr = std::shared_ptr<const VODAScreen>;
  // Empty members get the process's own.
  struct Collaborators {
    EventLogger logEvent;                    // the interface's internal-event entry
    std::function<bool()> isAppActive;       // the screen-view reporter's
    std::shared_ptr<VODATimerSource> timers; // the system's
  };

  // Reads the default intervals from the settings, restarts the engagement clock, recomputes the
  // pending flag and clears the engagement counted before a start. Reporting starts off.
  // Use std::make_shared. REQUIRES: persistedConfig is not null.
  explicit VODASessionReporter(std::shared_ptr<VODAPersistedConfig> persistedConfig);
  VODASessionReporter(std::shared_ptr<VODAPersistedConfig> persistedConfig, Collaborators collaborators);
  ~VODASessionReporter() override;
  VODASessionReporter(const VODASessionReporter&) = delete;
  VODASessionReporter& operator=(const VODASessionReporter&) = delete;

  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  double minimumSessionInterval() const { return minimumSessionInterval_.load(); }
  double timeoutSessionInterval() const { return timeoutSessionInterval_.load(); }
  // Any thread (the engine's worker queue); the alarms follow on the main queue.
  void setReportingEnabled(bool enabled) override;
  // A negative interval is stored as 0 (33000 / 33001).
  void setMinimumSessionInterval(double seconds) override;
  void setTimeoutSessionInterval(double seconds) override;

  // Main queue.
  bool shouldStartNewSession() const;
  void logSessionStartEvent();
  void logUserEngagementEvent();
  void logUserEngagementEventWithScreen(const ScreenPtr& screen);
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const ScreenPtr& screen);
  void handleScreenDidChangeFromScreen(const ScreenPtr& previous, const ScreenPtr& current);
  void rescheduleSessionStartTimer();
  void rescheduleUserEngagementTimer();

  static double currentUptime();
  static double currentClockTime();
  double incurredEngagementTime() const;

 private:
  bool isAppActive() const;
  void log(const std::string& name, const VODAObjectParameters& parameters);
  // Runs `task` with this reporter on the main queue (inline there), unless it is gone by then.
  void onMain(std::function<void(VODASessionReporter&)> task);

  const std::shared_ptr<VODAPersistedConfig> persistedConfig_;
  Collaborators collaborators_;
  std::unique_ptr<VODAAlarm> sessionStartTimer_;   // main queue
  std::unique_ptr<VODAAlarm> userEngagementTimer_; // main queue
  double engagementStartUptime_ = 0;               // main queue (set before it is shared)
  std::atomic<bool> reportingEnabled_{false};
  std::atomic<double> minimumSessionInterval_{0};
  std::atomic<double> timeoutSessionInterval_{0};
};

} // namespace vod
