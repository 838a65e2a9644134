/*
 * Turns begin and end calls for ad units into timed exposure events. The paths that report read
 * the clock and obtain the screen parameters first, then let the Locked helpers collect events in
 * a local vector under the mutex, and hand that vector to logAll once the mutex is released, so a
 * logger that calls back into the reporter does not deadlock. adUnitCounts_ and adUnitStartTimes_
 * hold the same ids: an id enters both at its first begin and leaves both at its last end. An
 * event's length is measured from a stored start, so events are built before starts are moved or
 * erased.
 */
#include "analytics/reporters/VODAAdExposureReporter.h"

#include "analytics/engine/VODADeviceUptime.h"
#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/reporters/VODAScreenViewReporter.h"
#include "analytics/reporters/VODASessionReporter.h"
#include "platform/threads/NotificationCenter.h"

namespace vod {
namespace {

// Milliseconds from `start` to `end`, truncated towards zero.
int64_t exposureMilliseconds(double start, double end) {
  // A slice of 0.9996 s becomes 999, which both callers drop, since they report from 1000 upwards.
  return static_cast<int64_t>((end - start) * 1000.0);
}

// A copy of the screen parameters with `name` set to `value` (replacing one of that name).
void setParameter(VODAObjectParameters& parameters, const std::string& name, VODAObject value) {
  for (auto& entry : parameters) {
    // Replacing in place keeps the entry's position and avoids a second entry of the same name
    // when the screen parameters already carry one.
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  parameters.emplace_back(name, std::move(value));
}

} // namespace

std::shared_ptr<VODAAdExposureReporter> VODAAdExposureReporter::sharedInstance() {
  // Built on the first call, which also registers the timer observer; initialisation of a
  // function-local static is thread-safe.
  static const std::shared_ptr<VODAAdExposureReporter> shared = std::make_shared<VODAAdExposureReporter>();
  return shared;
}

VODAAdExposureReporter::VODAAdExposureReporter() : VODAAdExposureReporter(Collaborators{}) {}

VODAAdExposureReporter::VODAAdExposureReporter(Collaborators collaborators)
    : collaborators_(std::move(collaborators)) {
  // Each default fills only a missing member, so a caller can replace one and keep the rest.
  // Afterwards all of them are set, and the other methods use them without checking. The
  // screen-view reporter is looked up when a lambda runs, not during this construction.
  if (!collaborators_.logEvent)
    collaborators_.logEvent = [](const std::string& origin, const std::string& name,
                                 const VODAObjectParameters& parameters) {
      VODAInterfaceHooks::logInternalEventWithOrigin(origin, name, parameters);
    };
  if (!collaborators_.isAppActive)
    collaborators_.isAppActive = [] { return VODAScreenViewReporter::sharedInstance()->isAppActive(); };
  if (!collaborators_.screenParameters)
    collaborators_.screenParameters = [] {
      return VODAScreenViewReporter::sharedInstance()->screenParameters();
    };
  if (!collaborators_.center) collaborators_.center = &NotificationCenter::defaultCenter();
  adExposureStartTime_ = currentTime();
  // Registered last, when the collaborators and the start time are in place, because the callback
  // uses them. It captures a bare `this`, so the destructor has to remove the observer.
  observerToken_ =
      collaborators_.center->addObserver(kVODASessionReporterEngagementTimerDidFire, nullptr, nullptr,
                                         [this](const Notification&) { handleEngagementTimer(); });
}

VODAAdExposureReporter::~VODAAdExposureReporter() {
  collaborators_.center->removeObserver(observerToken_);
}

double VODAAdExposureReporter::currentTime() {
  return VODADeviceUptime();
}

bool VODAAdExposureReporter::isAppActive() const {
  return collaborators_.isAppActive();
}

void VODAAdExposureReporter::logAll(const std::vector<PendingEvent>& events) {
  for (const auto& event : events) collaborators_.logEvent("am", event.name, event.parameters);
}

void VODAAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    VODALog(4, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  double now = currentTime();
  std::lock_guard lock(mutex_);
  if (adUnitCounts_.size() >= kVODAMaxAdUnits) {
    VODALog(4, 1002, "Reached limit on ad units. Ignoring ad unit with ID", adUnitID);
    return;
  }
  // Both emptiness tests must come before the increment below, which creates the entry. The
  // overall clock starts with the first unit only: A begun at 10 s and B at 12 s leave it at 10. A
  // nested begin of a showing unit keeps that unit's start and just raises its count.
  if (adUnitCounts_.empty()) adExposureStartTime_ = now;
  if (!adUnitCounts_.contains(adUnitID)) adUnitStartTimes_[adUnitID] = now;
  ++adUnitCounts_[adUnitID];
}

void VODAAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    VODALog(4, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  double now = currentTime();
  VODAObjectParameters screen = collaborators_.screenParameters();
  std::vector<PendingEvent> events;
  {
    std::lock_guard lock(mutex_);
    auto count = adUnitCounts_.find(adUnitID);
    if (count == adUnitCounts_.end()) {
      VODALog(4, 1004, "Unknown ad unit. Ignoring ad unit with ID", adUnitID);
      return;
    }
    // Only the last end reports. After two begins, the first end takes the count from 2 to 1 and
    // logs nothing; the second finds 1 and goes on.
    if (count->second >= 2) {
      --count->second;
      return;
    }
    // Reads the unit's start time, so it has to run before the entry is erased.
    adUnitExposureEventLocked(adUnitID, now, screen, events);
    adUnitCounts_.erase(adUnitID);
    adUnitStartTimes_.erase(adUnitID);
    // While another unit is still showing, the overall clock runs on and no "_xa" is logged: if A
    // ends and B remains, the result is at most one "_xu" for A.
    if (adUnitCounts_.empty()) {
      adExposureEventLocked(now, screen, events);
      adExposureStartTime_ = now;
    }
  }
  logAll(events);
}

void VODAAdExposureReporter::updateStartTimesLocked(double time) {
  // With nothing showing there is no clock to move; the next first begin sets both.
  if (adUnitCounts_.empty()) return;
  for (auto& entry : adUnitStartTimes_) entry.second = time;
  adExposureStartTime_ = time;
}

void VODAAdExposureReporter::logExposureEventsWithScreenParameters(const VODAObjectParameters& screen) {
  double now = currentTime();
  std::vector<PendingEvent> events;
  {
    std::lock_guard lock(mutex_);
    logExposureEventsLocked(now, screen, events);
  }
  logAll(events);
}

void VODAAdExposureReporter::logExposureEventsLocked(double end, const VODAObjectParameters& screen,
                                                     std::vector<PendingEvent>& out) {
  // The helpers measure from the stored starts, so the restart comes last. Restarting at `end`
  // makes slices adjoin: a begin at 5 s with slices taken at 10 s and 25 s gives 5000 and then
  // 15000 ms.
  for (const auto& entry : adUnitCounts_) adUnitExposureEventLocked(entry.first, end, screen, out);
  if (!adUnitCounts_.empty()) adExposureEventLocked(end, screen, out);
  updateStartTimesLocked(end);
}

void VODAAdExposureReporter::adExposureEventLocked(double end, const VODAObjectParameters& screen,
                                                   std::vector<PendingEvent>& out) {
  // An early return here only drops the event; moving the clocks is left to the caller.
  if (!isReportingEnabled()) {
    VODALog(4, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!isAppActive()) {
    VODALog(7, 10010, "Ad exposure not logged. App is not active.");
    return;
  }
  int64_t milliseconds = exposureMilliseconds(adExposureStartTime_, end);
  if (milliseconds <= 999) {
    VODALog(7, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  VODAObjectParameters parameters = screen;
  // Set after the copy, so the measured time wins over a screen parameter of the same name.
  setParameter(parameters, "_xt", VODAObject(Value(milliseconds)));
  out.push_back({"_xa", std::move(parameters)});
}

void VODAAdExposureReporter::adUnitExposureEventLocked(const std::string& adUnitID, double end,
                                                       const VODAObjectParameters& screen,
                                                       std::vector<PendingEvent>& out) {
  if (!isReportingEnabled()) {
    VODALog(4, 1007, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    VODALog(4, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!isAppActive()) {
    VODALog(7, 10011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  auto start = adUnitStartTimes_.find(adUnitID);
  // A unit without a start time counts as zero long and is dropped by the next check.
  int64_t milliseconds = exposureMilliseconds(start == adUnitStartTimes_.end() ? end : start->second, end);
  if (milliseconds <= 999) {
    VODALog(7, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  VODAObjectParameters parameters = screen;
  setParameter(parameters, "_ai", VODAObject(adUnitID));
  setParameter(parameters, "_xt", VODAObject(Value(milliseconds)));
  out.push_back({"_xu", std::move(parameters)});
}

void VODAAdExposureReporter::handleScreenDidChangeFromScreen(const ScreenPtr& previous, const ScreenPtr&) {
  // The time was spent on the screen being left, so its parameters are used. Without a previous
  // screen nothing is logged and the clocks run on.
  if (previous) logExposureEventsWithScreenParameters(VODAScreenParametersForScreen(previous.get()));
}

void VODAAdExposureReporter::handleEngagementTimer() {
  logExposureEventsWithScreenParameters(collaborators_.screenParameters());
}

void VODAAdExposureReporter::handleAppDidBecomeActive() {
  double now = currentTime();
  std::lock_guard lock(mutex_);
  // Moves the clocks without logging, which keeps inactive time out of the next slice.
  updateStartTimesLocked(now);
}

void VODAAdExposureReporter::handleAppWillResignActiveWithScreen(const ScreenPtr& screen) {
  VODAObjectParameters parameters = VODAScreenParametersForScreen(screen.get());
  // The reporter's current screen stands in when the given one yields no parameters. isAppActive
  // must still answer true during this call, or the helpers drop the final slice.
  if (parameters.empty()) parameters = collaborators_.screenParameters();
  logExposureEventsWithScreenParameters(parameters);
}

} // namespace vod
