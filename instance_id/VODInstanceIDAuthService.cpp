/*
 * Runs device check-ins for many callers at once: a call is answered from the valid record in
 * memory, joins the request in flight, or starts a new one. A finished request ends in
 * checkinFinished, which saves and keeps a new record, then empties the handler list. A scheduled
 * check-in is one more handler on that path, and after a failure it queues the next timer through
 * the main queue. The mutex is not recursive, so locking methods, the check-in service and
 * handlers are called only while it is free.
 */
#include "instance_id/VODInstanceIDAuthService.h"

#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace vod {
namespace {

// Remembers which loop holds each timer, because cancel may run on a thread whose current loop is
// a different one.
class RunLoopTimerSource : public VODInstanceIDTimerSource {
 public:
  explicit RunLoopTimerSource(RunLoop* fixedLoop = nullptr) : fixedLoop_(fixedLoop) {}
  uint64_t schedule(double seconds, std::function<void()> fire) override {
    RunLoop* loop = fixedLoop_ ? fixedLoop_ : RunLoop::current();
    if (!loop) loop = &RunLoop::main();
    auto delay = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
    RunLoop::TimerId id = loop->addTimer(delay, std::move(fire));
    std::lock_guard lock(mutex_);
    loops_[id] = loop;
    return id;
  }
  void cancel(uint64_t id) override {
    RunLoop* loop = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = loops_.find(id);
      // An unknown or already cancelled id is ignored. A timer that has fired keeps its entry
      // until cancel is called for it, which performScheduledCheckin does.
      if (it == loops_.end()) return;
      loop = it->second;
      loops_.erase(it);
    }
    loop->cancelTimer(id);
  }

 private:
  RunLoop* const fixedLoop_;
  std::mutex mutex_;
  std::map<uint64_t, RunLoop*> loops_;
};

} // namespace

std::shared_ptr<VODInstanceIDTimerSource> VODInstanceIDRunLoopTimerSource() {
  return std::make_shared<RunLoopTimerSource>();
}

std::shared_ptr<VODInstanceIDTimerSource> VODInstanceIDMainQueueTimerSource() {
  return std::make_shared<RunLoopTimerSource>(&RunLoop::main());
}

// Fills in a default check-in service and timer source when they are null. The store has no
// default and must not be null, since the constructor reads the cached record from it.
std::shared_ptr<VODInstanceIDAuthService>
VODInstanceIDAuthService::create(std::shared_ptr<VODInstanceIDCheckinService> checkinService,
                                 std::shared_ptr<VODInstanceIDCheckinStore> store,
                                 std::shared_ptr<VODInstanceIDTimerSource> timers) {
  if (!checkinService) checkinService = std::make_shared<VODInstanceIDCheckinService>();
  if (!timers) timers = VODInstanceIDRunLoopTimerSource();
  return std::shared_ptr<VODInstanceIDAuthService>(
      new VODInstanceIDAuthService(std::move(checkinService), std::move(store), std::move(timers)));
}

VODInstanceIDAuthService::VODInstanceIDAuthService(
    std::shared_ptr<VODInstanceIDCheckinService> checkinService,
    std::shared_ptr<VODInstanceIDCheckinStore> store, std::shared_ptr<VODInstanceIDTimerSource> timers)
    : checkinService_(std::move(checkinService)), store_(std::move(store)), timers_(std::move(timers)) {
  checkinPreferences_ = store_->cachedCheckinPreferences();
}

VODInstanceIDAuthService::~VODInstanceIDAuthService() {
  // Id 0 means that no timer is pending. No lock is taken: the last owner is gone, and the
  // callbacks hold only weak pointers.
  if (scheduledCheckinTimer_) timers_->cancel(scheduledCheckinTimer_);
}

bool VODInstanceIDAuthService::hasValidCheckinInfo() const {
  std::lock_guard lock(mutex_);
  return checkinPreferences_ && checkinPreferences_->hasValidCheckinInfo();
}

std::shared_ptr<VODInstanceIDCheckinPreferences> VODInstanceIDAuthService::checkinPreferences() const {
  std::lock_guard lock(mutex_);
  return checkinPreferences_;
}

int32_t VODInstanceIDAuthService::checkinRetryCount() const {
  std::lock_guard lock(mutex_);
  return checkinRetryCount_;
}

double VODInstanceIDAuthService::calculateNextCheckinRetryIntervalInSeconds() const {
  // The count already includes the failure being retried, so the first retry waits 1 s.
  int32_t exponent = checkinRetryCount() - 1;
  // The exponent is capped before the power is taken, so a long run of failures cannot make it
  // grow. Count 4 gives exponent 3 and 8 s; count 6 gives exponent 5 and 32 s. Count 0 gives -1,
  // which is raised to 0, so 1 s.
  return exponent >= 5 ? 32.0 : std::pow(2.0, std::max(exponent, 0));
}

// Cancels only the HTTP task; a pending retry timer stays set.
void VODInstanceIDAuthService::stopCheckinRequest() {
  checkinService_->stopFetching();
}

void VODInstanceIDAuthService::scheduleCheckin(bool immediately) {
  if (hasValidCheckinInfo()) return;
  if (immediately) {
    performScheduledCheckin();
    return;
  }
  // Worked out before locking, because it reads the retry count under the same mutex.
  double interval = calculateNextCheckinRetryIntervalInSeconds();
  std::lock_guard lock(mutex_);
  // One pending timer is enough; a second would start a further attempt for the same failure.
  if (scheduledCheckinTimer_) {
    VOD_IID_LOG_DEBUG(5000, "Checkin sync already scheduled. Will not schedule.");
    return;
  }
  std::weak_ptr<VODInstanceIDAuthService> weak = weak_from_this();
  // The lock is held until the id is stored. A timer that fires at once on another thread waits in
  // performScheduledCheckin and then finds its id there.
  scheduledCheckinTimer_ = timers_->schedule(interval, [weak] {
    if (auto self = weak.lock()) self->performScheduledCheckin();
  });
}

void VODInstanceIDAuthService::performScheduledCheckin() {
  uint64_t timer = 0;
  {
    std::lock_guard lock(mutex_);
    // Takes the id and leaves 0, so scheduleCheckin can set a new timer after this attempt. An
    // immediate check-in thereby also replaces a pending retry.
    std::swap(timer, scheduledCheckinTimer_);
  }
  if (timer) timers_->cancel(timer);
  // Another caller may have completed a check-in while the timer was waiting.
  if (hasValidCheckinInfo()) return;
  std::weak_ptr<VODInstanceIDAuthService> weak = weak_from_this();
  fetchCheckinInfoWithHandler([weak](std::shared_ptr<VODInstanceIDCheckinPreferences>, OptionalError error) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // Raised before the retry is queued, so a first failure is seen as count 1 and waits 1 s.
      ++self->checkinRetryCount_;
    }
    if (error) {
      VOD_IID_LOG_DEBUG(5001, "Checkin error %@.", *error);
      // Moves to the main queue so that the timer is made on the main thread, not on the thread
      // that delivered the reply.
      DispatchQueue::main()->async([weak] {
        if (auto service = weak.lock()) service->scheduleCheckin(false);
      });
    } else {
      VOD_IID_LOG_DEBUG(5002, "Checkin success.");
    }
  });
}

void VODInstanceIDAuthService::fetchCheckinInfoWithHandler(Handler handler) {
  std::shared_ptr<VODInstanceIDCheckinPreferences> current;
  {
    std::lock_guard lock(mutex_);
    checkinHandlers_.push_back(std::move(handler));
    if (isCheckinInProgress_) return; // called when the check-in in flight ends
    current = checkinPreferences_;
    // Set under the same lock that queued the handler, so of two simultaneous callers only one
    // starts a request and the other waits for it.
    if (!(current && current->hasValidCheckinInfo())) isCheckinInProgress_ = true;
  }
  if (current && current->hasValidCheckinInfo()) {
    notifyCheckinHandlers(current, std::nullopt);
    return;
  }
  std::weak_ptr<VODInstanceIDAuthService> weak = weak_from_this();
  // Called without the lock, since a test block may finish synchronously and checkinFinished locks
  // the mutex again. An expired record is still passed along, so its id, secret and digest go into
  // the request.
  checkinService_->checkinWithExistingCheckin(
      current, [weak](std::shared_ptr<VODInstanceIDCheckinPreferences> preferences, OptionalError error) {
        if (auto self = weak.lock()) self->checkinFinished(std::move(preferences), std::move(error));
      });
}

void VODInstanceIDAuthService::checkinFinished(std::shared_ptr<VODInstanceIDCheckinPreferences> preferences,
                                               OptionalError error) {
  if (error || !preferences) {
    {
      std::lock_guard lock(mutex_);
      // Cleared before the handlers run, so a handler that asks again starts a new request instead
      // of waiting for one that has ended.
      isCheckinInProgress_ = false;
    }
    if (!error) error = VODInstanceIDError(kVODInstanceIDErrorCodeUnknown);
    VOD_IID_LOG_DEBUG(5003, "Failed to checkin device %@", *error);
    notifyCheckinHandlers(nullptr, error);
    return;
  }
  VOD_IID_LOG_DEBUG(5004, "Successfully got checkin credentials");
  std::shared_ptr<VODInstanceIDCheckinPreferences> previous;
  {
    std::lock_guard lock(mutex_);
    previous = checkinPreferences_;
  }
  // True when the server confirmed the id and secret already held in memory, so only the other
  // fields can have changed.
  bool preCached = previous && previous->deviceID() == preferences->deviceID() &&
                   previous->secretToken() == preferences->secretToken();
  preferences->setHasPreCachedAuthCredentials(preCached);
  OptionalError saveError = store_->saveCheckinPreferences(*preferences);
  {
    std::lock_guard lock(mutex_);
    checkinPreferences_ = preferences;
    if (!preCached && saveError) {
      VOD_IID_LOG_ERROR(7004, "Unable to save checkin info, resetting checkin preferences in memory.");
      // New credentials that could not be saved are dropped from memory too, so the next fetch
      // checks in again. With unchanged credentials a failed save is tolerated and the record
      // stays in use.
      checkinPreferences_->reset();
    }
    isCheckinInProgress_ = false;
  }
  if (preCached || !saveError) {
    notifyCheckinHandlers(preferences, std::nullopt);
    return;
  }
  Dictionary userInfo;
  userInfo.set(kUnderlyingErrorKey, saveError->asValue());
  notifyCheckinHandlers(nullptr,
                        VODInstanceIDError(kVODInstanceIDErrorCodeMissingCheckin, std::move(userInfo)));
}

void VODInstanceIDAuthService::notifyCheckinHandlers(
    std::shared_ptr<VODInstanceIDCheckinPreferences> preferences, OptionalError error) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list under the lock, so each handler is called once, and one added by a
    // running handler waits for the next round.
    handlers.swap(checkinHandlers_);
  }
  for (Handler& handler : handlers) handler(preferences, error);
}

} // namespace vod
