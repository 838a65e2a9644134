// Decides when the device checks in, keeps the current check-in record, lets any number of callers
// wait for one check-in in flight, saves each new record through the store and retries failures
// on a one-shot timer of 1, 2, 4, 8, 16, then 32 seconds.
//
// Thread safety: safe for concurrent use. The waiting handlers and the in-flight flag are guarded
// by the service's lock; handlers are taken out under it and called after it is released, so a
// handler may call back into the service. Retry timers are made by the timer source on the run
// loop of the thread that schedules (failures re-schedule on the main queue, so on the main run
// loop).
#pragma once

#include "instance_id/VODInstanceIDCheckinPreferences.h"
#include "instance_id/VODInstanceIDCheckinService.h"
#include "instance_id/VODInstanceIDCheckinStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vod {

// One-shot timers; tests replace the run-loop source with one they fire by hand.
class VODInstanceIDTimerSource {
 public:
  virtual ~VODInstanceIDTimerSource() = default;
  // Calls `fire` once after `seconds`; returns an id, never 0.
  virtual uint64_t schedule(double seconds, std::function<void()> fire) = 0;
  virtual void cancel(uint64_t id) = 0;
};

// Timers on the current thread's run loop (the main run loop when the thread has none).
std::shared_ptr<VODInstanceIDTimerSource> VODInstanceIDRunLoopTimerSource();
// Timers on the main run loop, so that they fire where main-queue tasks run.
std::shared_ptr<VODInstanceIDTimerSource> VODInstanceIDMainQueueTimerSource();

class VODInstanceIDAuthService : public std::enable_shared_from_this<VODInstanceIDAuthService> {
 public:
  using Handler = std::function<void(std::shared_ptr<VODInstanceIDCheckinPreferences>, OptionalError)>;

  static std::shared_ptr<VODInstanceIDAuthService>
  create(std::shared_ptr<VODInstanceIDCheckinService> checkinService,
         std::shared_ptr<VODInstanceIDCheckinStore> store,
         std::shared_ptr<VODInstanceIDTimerSource> timers = nullptr);
  ~VODInstanceIDAuthService(); // cancels the retry timer
  VODInstanceIDAuthService(const VODInstanceIDAuthService&) = delete;
  VODInstanceIDAuthService& operator=(const VODInstanceIDAuthService&) = delete;

  void scheduleCheckin(bool immediately);
  void fetchCheckinInfoWithHandler(Handler handler);
  bool hasValidCheckinInfo() const;
  std::shared_ptr<VODInstanceIDCheckinPreferences> checkinPreferences() const;
  void stopCheckinRequest();

  int32_t checkinRetryCount() const;
  // 1, 2, 4, 8, 16, then 32 seconds after the first, second, ... failure (2^(count-1), at most 32).
  double calculateNextCheckinRetryIntervalInSeconds() const;

 private:
  VODInstanceIDAuthService(std::shared_ptr<VODInstanceIDCheckinService> checkinService,
                           std::shared_ptr<VODInstanceIDCheckinStore> store,
                           std::shared_ptr<VODInstanceIDTimerSource> timers);
  void performScheduledCheckin();
  void notifyCheckinHandlers(std::shared_ptr<VODInstanceIDCheckinPreferences> preferences,
                             OptionalError error);
  void checkinFinished(std::shared_ptr<VODInstanceIDCheckinPreferences> preferences, OptionalError error);

  const std::shared_ptr<VODInstanceIDCheckinService> checkinService_;
  const std::shared_ptr<VODInstanceIDCheckinStore> store_;
  const std::shared_ptr<VODInstanceIDTimerSource> timers_;

  mutable std::mutex mutex_;
  std::shared_ptr<VODInstanceIDCheckinPreferences> checkinPreferences_;
  std::vector<Handler> checkinHandlers_;
  bool isCheckinInProgress_ = false;
  uint64_t scheduledCheckinTimer_ = 0;
  int32_t checkinRetryCount_ = 0;
};

} // namespace vod
