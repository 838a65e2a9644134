// VODAAdExposureReporter: measures how long ad units are on screen. Callers mark the beginning and
// end of a unit's exposure by its id; the reporter keeps a nesting count and a start time per unit
// (at most 100 units) and one start for the exposure of any ad at all, on the boot clock.
//
// Exposure is reported in slices: at a screen change, when the engagement timer fires, at
// resignation and when a unit's last showing ends, one "_xu" per showing unit ("_ai" its id) and one
// "_xa" for the whole, each with "_xt" in milliseconds and the screen the time was spent on, origin
// "am"; then the clocks restart. Slices under a second, while reporting is off or while the app is
// inactive are dropped (their clocks restart all the same). Becoming active restarts the clocks.
//
// Thread safety: every member may be called from any thread; the state is kept under a lock that
// is never held while events are logged. The time of a call is read before the lock is taken.
#pragma once

#include "analytics/model/VODAEvent.h"
#include "analytics/reporters/VODAScreen.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vod {

class NotificationCenter;

inline constexpr size_t kVODAMaxAdUnits = 100;

class VODAAdExposureReporter {
 public:
  using EventLogger =
      std::function<void(const std::string& origin, const std::string& name, const VODAObjectParameters&)>;
  using ScreenPtr = std::shared_ptr<const VODAScreen>;
  // Empty members get the process's own.
  struct Collaborators {
    EventLogger logEvent;                                   // the interface's internal-event entry
    std::function<bool()> isAppActive;                      // the screen-view reporter's
    std::function<VODAObjectParameters()> screenParameters; // the screen-view reporter's
    NotificationCenter* center = nullptr;                   // the default center
  };

  static std::shared_ptr<VODAAdExposureReporter> sharedInstance();

  VODAAdExposureReporter();
  explicit VODAAdExposureReporter(Collaborators collaborators);
  ~VODAAdExposureReporter();
  VODAAdExposureReporter(const VODAAdExposureReporter&) = delete;
  VODAAdExposureReporter& operator=(const VODAAdExposureReporter&) = delete;

  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  void setReportingEnabled(bool enabled) { reportingEnabled_ = enabled; }

  // An empty id is refused (1000); a 101st distinct unit too (1002).
  void beginAdUnitExposure(const std::string& adUnitID);
  // An empty (1003) or unknown (1004) id is refused.
  void endAdUnitExposure(const std::string& adUnitID);

  void handleScreenDidChangeFromScreen(const ScreenPtr& previous, const ScreenPtr& current);
  void handleEngagementTimer();
  void handleAppDidBecomeActive();
  void handleAppWillResignActiveWithScreen(const ScreenPtr& screen);

  static double currentTime();

 private:
  struct PendingEvent {
    std::string name;
    VODAObjectParameters parameters;
  };
  void logExposureEventsWithScreenParameters(const VODAObjectParameters& screen);
  // REQUIRES: mutex_ held. Appends what is to be logged; restarts the clocks.
  void logExposureEventsLocked(double end, const VODAObjectParameters& screen,
                               std::vector<PendingEvent>& out);
  void adExposureEventLocked(double end, const VODAObjectParameters& screen, std::vector<PendingEvent>& out);
  void adUnitExposureEventLocked(const std::string& adUnitID, double end, const VODAObjectParameters& screen,
                                 std::vector<PendingEvent>& out);
  void updateStartTimesLocked(double time);
  void logAll(const std::vector<PendingEvent>& events);
  bool isAppActive() const;

  Collaborators collaborators_;
  std::atomic<bool> reportingEnabled_{true};
  uint64_t observerToken_ = 0;

  std::mutex mutex_;
  std::map<std::string, int64_t> adUnitCounts_;    // guarded by mutex_
  std::map<std::string, double> adUnitStartTimes_; // guarded by mutex_
  double adExposureStartTime_ = 0;                 // guarded by mutex_
};

} // namespace vod
