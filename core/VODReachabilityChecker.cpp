/*
 * Watches one host through a table of platform functions and reports changes of its reachability.
 * start() makes a handle, registers flagsCallback() with the checker as its info pointer and
 * schedules it on the main run loop. Each callback then passes its flags through statusForFlags()
 * to reachabilityFlagsChanged(), which logs, stores and forwards a new status. A non-null handle
 * is what marks the checker as running. mutex_ guards the fields and is not recursive, so it is
 * released before log(), a delegate or another locking member is called.
 */
#include "core/VODReachabilityChecker.h"

#include "platform/threads/RunLoop.h"

namespace vod {
namespace {

void flagsCallback(ReachabilityTarget*, ReachabilityFlags flags, void* info) {
  static_cast<VODReachabilityChecker*>(info)->reachabilityFlagsChanged(flags);
}

// Both reachable kinds read "Connected"; the numeric code logged beside the name tells them apart,
// so cellular gives 3 and "Connected". The final return covers a value outside the enumerators.
const char* statusName(VODReachabilityStatus status) {
  switch (status) {
  case kVODReachabilityUnknown:
    return "Unknown";
  case kVODReachabilityNotReachable:
    return "Disconnected";
  case kVODReachabilityViaWifi:
  case kVODReachabilityViaCellular:
    return "Connected";
  }
  return "Unknown";
}

} // namespace

// The table is static, so its pointer satisfies the lifetime rule of setReachabilityApi(). The
// initialisers must keep the member order of the struct.
const VODReachabilityApi* VODDefaultReachabilityApi() {
  static const VODReachabilityApi api = {
      &reachabilityCreateWithName,        &reachabilitySetCallback, &reachabilityScheduleWithRunLoop,
      &reachabilityUnscheduleFromRunLoop, &reachabilityRelease,
  };
  return &api;
}

std::unique_ptr<VODReachabilityChecker> VODReachabilityChecker::initWithReachabilityDelegate(
    std::weak_ptr<VODReachabilityDelegate> reachabilityDelegate,
    std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate, const std::string& host) {
  std::unique_ptr<VODReachabilityChecker> checker(new VODReachabilityChecker());
  // Set before the host check, so that the error for an empty host has a logger to go to.
  checker->setLoggerDelegate(std::move(loggerDelegate));
  if (host.empty()) {
    checker->log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeInvalidReachabilityHost,
                 "Invalid host specified", {});
    return nullptr;
  }
  checker->setReachabilityDelegate(std::move(reachabilityDelegate));
  // Taken after the delegate setters, which lock the same mutex.
  std::lock_guard lock(checker->mutex_);
  checker->api_ = VODDefaultReachabilityApi();
  checker->status_ = kVODReachabilityUnknown;
  checker->host_ = host;
  checker->reachability_ = nullptr;
  return checker;
}

VODReachabilityChecker::~VODReachabilityChecker() {
  {
    std::lock_guard lock(mutex_);
    // With both delegates cleared first, a callback that looks them up while stop() is still
    // unscheduling finds nobody to call. The block ends before stop() because stop() locks again.
    reachabilityDelegate_.reset();
    loggerDelegate_.reset();
  }
  stop();
}

const VODReachabilityApi* VODReachabilityChecker::reachabilityApi() const {
  std::lock_guard lock(mutex_);
  return api_;
}

void VODReachabilityChecker::setReachabilityApi(const VODReachabilityApi* api) {
  {
    std::lock_guard lock(mutex_);
    // A handle must be scheduled, unscheduled and released through the table that created it, so
    // the table is fixed while a handle exists.
    if (!reachability_) {
      api_ = api;
      return;
    }
  }
  log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeReachabilityApiChangeWhileRunning,
      "Cannot change reachability API while reachability is running. Call stop first.", {});
}

bool VODReachabilityChecker::isActive() const {
  std::lock_guard lock(mutex_);
  return reachability_ != nullptr;
}

void VODReachabilityChecker::setReachabilityDelegate(std::weak_ptr<VODReachabilityDelegate> delegate) {
  std::lock_guard lock(mutex_);
  reachabilityDelegate_ = std::move(delegate);
}

void VODReachabilityChecker::setLoggerDelegate(std::weak_ptr<VODNetworkLoggerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  loggerDelegate_ = std::move(delegate);
}

// Creates, registers and schedules the handle. A checker that already has one gets no second
// handle; it logs the monitoring line again and returns true.
bool VODReachabilityChecker::start() {
  std::unique_lock lock(mutex_);
  if (!reachability_) {
    const VODReachabilityApi* api = api_;
    ReachabilityTarget* target = api->createWithNameFn(host_.c_str());
    // Nothing has been stored yet, so the checker stays stopped and a later start() can try again.
    // This failure is not logged here.
    if (!target) return false;
    // The handle is entered first so that a callback arriving at once finds a started checker.
    reachability_ = target;
    // The callback path locks mutex_, so holding it across the platform calls could block a
    // callback that arrives at once.
    lock.unlock();
    // Scheduling is skipped when the callback cannot be set. The raw `this` must stay valid while
    // the handle is scheduled, which is why the destructor calls stop().
    bool ok = api->setCallbackFn(target, &flagsCallback, this) &&
              api->scheduleWithRunLoopFn(target, &RunLoop::main());
    if (!ok) {
      api->releaseFn(target);
      lock.lock();
      // Clearing the handle makes isActive() false again and lets the next start() create a new
      // one.
      reachability_ = nullptr;
      lock.unlock();
      log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeReachabilityStartFailed,
          "Failed to start reachability handle", {});
      return false;
    }
  } else {
    lock.unlock();
  }
  log(VODNetworkLogLevel::Debug, kVODNetworkMessageCodeMonitoringNetwork, "Monitoring the network status",
      {});
  return true;
}

void VODReachabilityChecker::stop() {
  ReachabilityTarget* target = nullptr;
  const VODReachabilityApi* api = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Makes stop() harmless on a checker that was never started, including when the destructor
    // calls it.
    if (!reachability_) return;
    target = reachability_;
    api = api_;
    status_ = kVODReachabilityUnknown;
  }
  // Outside the lock: unscheduling waits for a callback that may be running on the main loop.
  api->unscheduleFromRunLoopFn(target, &RunLoop::main());
  api->releaseFn(target);
  std::lock_guard lock(mutex_);
  // Reset a second time because a callback may have stored a status between the first reset and
  // the end of unscheduling. The handle is cleared only here, so the function table cannot be
  // swapped before the release.
  status_ = kVODReachabilityUnknown;
  reachability_ = nullptr;
}

// A required connection still counts as reachable if it can come up by itself, on traffic or on
// demand, without intervention. Reachable, ConnectionRequired and ConnectionOnDemand give 2;
// adding InterventionRequired gives 1. The cellular flag matters only once the host is reachable.
// The result is never Unknown.
VODReachabilityStatus VODReachabilityChecker::statusForFlags(ReachabilityFlags flags) {
  bool reachable =
      (flags & kReachabilityFlagReachable) &&
      (!(flags & kReachabilityFlagConnectionRequired) ||
       (((flags & kReachabilityFlagConnectionOnTraffic) || (flags & kReachabilityFlagConnectionOnDemand)) &&
        !(flags & kReachabilityFlagInterventionRequired)));
  if (!reachable) return kVODReachabilityNotReachable;
  return (flags & kReachabilityFlagIsCellular) ? kVODReachabilityViaCellular : kVODReachabilityViaWifi;
}

// The comparison and the store are separate lock sections, so running on one loop is what stops
// two calls from reporting the same change.
void VODReachabilityChecker::reachabilityFlagsChanged(ReachabilityFlags flags) {
  VODReachabilityStatus status = statusForFlags(flags);
  {
    std::lock_guard lock(mutex_);
    // While status_ is Unknown any flags pass this test, so even "not reachable" is reported as a
    // first result.
    if (status == status_) return;
  }
  log(VODNetworkLogLevel::Debug, kVODNetworkMessageCodeReachabilityStatusChanged,
      "Network status has changed. Code, status",
      {Value(static_cast<int>(status)), Value(statusName(status))});
  std::shared_ptr<VODReachabilityDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    // Stored before the delegate is told, so reachabilityStatus() read inside the delegate call
    // gives the new value. The call itself runs unlocked, which lets the delegate use the
    // accessors.
    status_ = status;
    delegate = reachabilityDelegate_.lock();
  }
  if (delegate) delegate->reachability(*this, status);
}

ReachabilityTarget* VODReachabilityChecker::reachability() const {
  std::lock_guard lock(mutex_);
  return reachability_;
}

// Only swaps the pointer: no handle is released or scheduled here, yet a non-null value makes
// isActive() true.
void VODReachabilityChecker::setReachability(ReachabilityTarget* reachability) {
  std::lock_guard lock(mutex_);
  reachability_ = reachability;
}

VODReachabilityStatus VODReachabilityChecker::reachabilityStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Stores silently; neither delegate is told. Later flags are compared with this value.
void VODReachabilityChecker::setReachabilityStatus(VODReachabilityStatus status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

std::string VODReachabilityChecker::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

// Takes effect when start() next creates a handle; a running handle keeps the host it was made
// with.
void VODReachabilityChecker::setHost(const std::string& host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

std::weak_ptr<VODReachabilityDelegate> VODReachabilityChecker::reachabilityDelegate() const {
  std::lock_guard lock(mutex_);
  return reachabilityDelegate_;
}

std::weak_ptr<VODNetworkLoggerDelegate> VODReachabilityChecker::loggerDelegate() const {
  std::lock_guard lock(mutex_);
  return loggerDelegate_;
}

// Callers must not hold mutex_. The strong reference keeps the logger alive during the call, and
// the message is dropped if the logger is gone.
void VODReachabilityChecker::log(VODNetworkLogLevel level, int64_t code, const std::string& message,
                                 const std::vector<Value>& contexts) {
  std::shared_ptr<VODNetworkLoggerDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = loggerDelegate_.lock();
  }
  if (delegate) delegate->vodNetwork_logWithLevel(level, code, message, contexts);
}

} // namespace vod
