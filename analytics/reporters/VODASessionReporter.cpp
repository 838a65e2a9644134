/*
 * Turns activity changes, screen changes and two main-queue alarms into session-start and
 * engagement events. Becoming active restarts the engagement clock, arms the engagement alarm and,
 * when a start is pending, the session alarm. The session alarm logs the start and clears the
 * pending flag; an engagement report restarts the clock and arms its own alarm again. Resigning
 * makes a last report, then cancels the alarms. Setters store their value first and leave any
 * alarm work to onMain.
 */
#include "analytics/reporters/VODASessionReporter.h"

#include "analytics/engine/VODAAlarm.h"
#include "analytics/engine/VODADeviceUptime.h"
#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/reporters/VODAScreenViewReporter.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <cmath>

namespace vod {
namespace {} // namespace

VODASessionReporter::VODASessionReporter(std::shared_ptr<VODAPersistedConfig> persistedConfig)
    : VODASessionReporter(std::move(persistedConfig), Collaborators{}) {}

// The order matters: shouldStartNewSession asks the isAppActive collaborator and compares with the
// timeout, so both must be set before it runs. No alarm is armed here, because weak_from_this
// gives nothing until a shared pointer owns the reporter.
VODASessionReporter::VODASessionReporter(std::shared_ptr<VODAPersistedConfig> persistedConfig,
                                         Collaborators collaborators)
    : persistedConfig_(std::move(persistedConfig)), collaborators_(std::move(collaborators)) {
  if (!collaborators_.logEvent)
    collaborators_.logEvent = [](const std::string& origin, const std::string& name,
                                 const VODAObjectParameters& parameters) {
      VODAInterfaceHooks::logInternalEventWithOrigin(origin, name, parameters);
    };
  if (!collaborators_.isAppActive)
    collaborators_.isAppActive = [] { return VODAScreenViewReporter::sharedInstance()->isAppActive(); };
  std::shared_ptr<VODARemoteConfig> settings = VODAMeasurement::remoteConfig();
  minimumSessionInterval_ = settings->sessionDefaultMinimumInterval();
  timeoutSessionInterval_ = settings->sessionDefaultTimeoutInterval();
  engagementStartUptime_ = currentUptime();
  // Replaces the flag a former process left. While the app is not active this stores false, and
  // handleAppDidBecomeActive decides again.
  persistedConfig_->setStartNewSession(shouldStartNewSession());
  persistedConfig_->setEngagementTimeBeforeSessionStart(0.0);
  sessionStartTimer_ =
      std::make_unique<VODAAlarm>(DispatchQueue::main(), "Session timer", collaborators_.timers);
  userEngagementTimer_ =
      std::make_unique<VODAAlarm>(DispatchQueue::main(), "Engagement timer", collaborators_.timers);
}

VODASessionReporter::~VODASessionReporter() = default; // the alarms cancel their timers as they go

double VODASessionReporter::currentUptime() {
  return VODADeviceUptime();
}

double VODASessionReporter::currentClockTime() {
  return Clock::shared()->now();
}

double VODASessionReporter::incurredEngagementTime() const {
  double incurred = currentUptime() - engagementStartUptime_;
  if (incurred < 0) {
    VODALog(4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0.0;
  }
  return incurred;
}

bool VODASessionReporter::isAppActive() const {
  return collaborators_.isAppActive();
}

void VODASessionReporter::log(const std::string& name, const VODAObjectParameters& parameters) {
  collaborators_.logEvent("auto", name, parameters);
}

// Off the main queue the task holds only a weak pointer, so waiting in the queue does not prolong
// the reporter's life.
void VODASessionReporter::onMain(std::function<void(VODASessionReporter&)> task) {
  if (DispatchQueue::main()->isCurrent()) {
    task(*this);
    return;
  }
  std::weak_ptr<VODASessionReporter> weak = weak_from_this();
  DispatchQueue::main()->async([weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

void VODASessionReporter::setReportingEnabled(bool enabled) {
  reportingEnabled_ = enabled;
  if (!enabled) return;
  // An alarm already scheduled is left alone, so enabling twice does not restart its countdown.
  // Disabling cancels nothing: the log methods check the flag when the alarms fire.
  onMain([](VODASessionReporter& self) {
    if (self.persistedConfig_->startNewSession() && !self.sessionStartTimer_->scheduledTimestamp())
      self.rescheduleSessionStartTimer();
    if (self.isAppActive() && !self.userEngagementTimer_->scheduledTimestamp())
      self.rescheduleUserEngagementTimer();
  });
}

void VODASessionReporter::setMinimumSessionInterval(double seconds) {
  if (seconds < 0) {
    VODALog(4, 33000, "Received negative minimum session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  minimumSessionInterval_ = seconds;
  onMain([](VODASessionReporter& self) {
    if (self.persistedConfig_->startNewSession() && self.sessionStartTimer_->scheduledTimestamp())
      self.rescheduleSessionStartTimer();
  });
}

void VODASessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0) {
    VODALog(4, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0.0;
  }
  timeoutSessionInterval_ = seconds;
}

// The comparison is strict and ignores the sign, so a clock set back counts too. With a timeout of
// 1800 and a checkpoint at 10000, a time of 11800 gives false, while 11801 or 8000 gives true.
bool VODASessionReporter::shouldStartNewSession() const {
  if (!isAppActive()) return false;
  return std::fabs(currentClockTime() - persistedConfig_->lastEngagementCheckpointClockTime()) >
         timeoutSessionInterval_.load();
}

void VODASessionReporter::rescheduleSessionStartTimer() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  VODALog(7, 33002, "Scheduling session start timer");
  // With a minimum of 10 s and 4 s already counted, the alarm waits 6 s.
  double delay = minimumSessionInterval_.load() - persistedConfig_->engagementTimeBeforeSessionStart();
  std::weak_ptr<VODASessionReporter> weak = weak_from_this();
  sessionStartTimer_->runAfterDelay(delay, [weak] {
    if (auto self = weak.lock()) self->logSessionStartEvent();
  });
}

void VODASessionReporter::rescheduleUserEngagementTimer() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  VODALog(7, 33003, "Scheduling user engagement timer");
  double delay = VODAMeasurement::remoteConfig()->sessionEventUserEngagementInterval();
  std::weak_ptr<VODASessionReporter> weak = weak_from_this();
  // The notification goes out before the event is logged, and also when reporting is off or the
  // app is inactive. The weak capture keeps the alarm, which the reporter owns, from owning the
  // reporter in turn.
  userEngagementTimer_->runAfterDelay(delay, [weak] {
    NotificationCenter::defaultCenter().post(kVODASessionReporterEngagementTimerDidFire);
    if (auto self = weak.lock()) self->logUserEngagementEvent();
  });
}

// While the app is inactive the pending flag stays set, so the next activation arms the alarm
// again. With reporting off no event is logged, but the start still counts as done and the
// checkpoint moves.
void VODASessionReporter::logSessionStartEvent() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!isAppActive()) {
    VODALog(7, 33005, "Session start event not logged. Application is not active");
    return;
  }
  if (isReportingEnabled()) log("_s", {});
  persistedConfig_->setStartNewSession(false);
  persistedConfig_->setLastEngagementCheckpointClockTime(currentClockTime());
}

void VODASessionReporter::logUserEngagementEvent() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  logUserEngagementEventWithScreen(nullptr);
}

// The engagement time is read before the clock restarts, so an event covers only the time since
// the last restart; 1.2345 s is sent as 1234. With reporting off the clock and checkpoint still
// move, and that time is not reported later.
void VODASessionReporter::logUserEngagementEventWithScreen(const ScreenPtr& screen) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!isAppActive()) {
    VODALog(7, 33006, "User engagement event not logged. Application is not active");
    return;
  }
  if (isReportingEnabled()) {
    // Milliseconds, truncated towards zero.
    auto milliseconds = static_cast<int64_t>(incurredEngagementTime() * 1000.0);
    VODAObjectParameters parameters{{"_et", VODAObject(Value(milliseconds))}};
    for (auto& entry : VODAScreenParametersForScreen(screen.get())) parameters.push_back(std::move(entry));
    log("_e", parameters);
  }
  engagementStartUptime_ = currentUptime();
  persistedConfig_->setLastEngagementCheckpointClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
}

// Restarting the clock keeps inactive time out of the next report. The pending flag is only raised
// here, not cleared, so a start still pending from a short activation stays pending even within
// the timeout.
void VODASessionReporter::handleAppDidBecomeActive() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  engagementStartUptime_ = currentUptime();
  rescheduleUserEngagementTimer();
  if (shouldStartNewSession()) {
    persistedConfig_->setStartNewSession(true);
    persistedConfig_->setEngagementTimeBeforeSessionStart(0.0);
  }
  if (persistedConfig_->startNewSession()) rescheduleSessionStartTimer();
}

void VODASessionReporter::handleAppWillResignActiveWithScreen(const ScreenPtr& screen) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  logUserEngagementEventWithScreen(screen);
  // Must come after the report above, which arms this alarm again.
  userEngagementTimer_->cancel();
  if (persistedConfig_->startNewSession()) {
    sessionStartTimer_->cancel();
    persistedConfig_->setEngagementTimeBeforeSessionStart(
        persistedConfig_->engagementTimeBeforeSessionStart() + incurredEngagementTime());
  }
}

// Below 1 s nothing is logged and the clock runs on, so 0.4 s on one screen joins the next report,
// under that report's screen.
void VODASessionReporter::handleScreenDidChangeFromScreen(const ScreenPtr& previous, const ScreenPtr&) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (previous && incurredEngagementTime() >= 1.0) logUserEngagementEventWithScreen(previous);
}

} // namespace vod
