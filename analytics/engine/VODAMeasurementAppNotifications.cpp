// The engine's reaction to the application's life cycle: the notifications start-up observes.
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"

#include <mutex>
#include <vector>

namespace vod {

// What the observers reach: the engine until it goes (detach), so that a notification posted on
// another thread while the engine is being destroyed finds nothing rather than a freed engine.
struct VODAMeasurement::ApplicationObservation {
  std::mutex mutex;
  VODAMeasurement* engine = nullptr; // guarded by mutex
  NotificationCenter* center = nullptr;
  std::vector<NotificationCenter::Token> tokens;

  void detach() {
    for (auto token : tokens) center->removeObserver(token);
    std::lock_guard lock(mutex);
    engine = nullptr;
  }
};

void VODAMeasurement::observeApplicationNotificationsOnWorkerQueue() {
  if (applicationObservation_) return;
  auto observation = std::make_shared<ApplicationObservation>();
  observation->engine = this;
  observation->center = &Application::shared()->notificationCenter();
  using Handler = void (VODAMeasurement::*)(const Notification&);
  const std::pair<const char*, Handler> observed[] = {
      {kApplicationDidBecomeActiveNotification, &VODAMeasurement::handleAppDidBecomeActiveEvent},
      {kApplicationWillResignActiveNotification, &VODAMeasurement::handleAppWillResignActiveEvent},
      {kApplicationWillEnterForegroundNotification,
       &VODAMeasurement::handleAppWillEnterForegroundNotification},
  };
  for (const auto& [name, handler] : observed) {
    observation->tokens.push_back(observation->center->addObserver(
        name, nullptr, nullptr, [observation, handler = handler](const Notification& notification) {
          std::lock_guard lock(observation->mutex);
          if (observation->engine) (observation->engine->*handler)(notification);
        }));
  }
  applicationObservation_ = std::move(observation);
}

void VODAMeasurement::detachApplicationObservation() {
  if (applicationObservation_) applicationObservation_->detach();
}

void VODAMeasurement::handleAppDidBecomeActiveEvent(const Notification&) {
  // The week-old configuration refresh comes with the configuration fetch.
}

void VODAMeasurement::handleAppWillResignActiveEvent(const Notification&) {
  // The persisted state reaches the disk before the app may be stopped in the background.
  components_.persistedConfig->synchronizeToDisk();
}

void VODAMeasurement::handleAppWillEnterForegroundNotification(const Notification&) {}

} // namespace vod
