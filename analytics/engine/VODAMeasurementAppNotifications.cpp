// The application notifications start-up observes, handed to the engine's life-cycle handlers.
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/model/VODAAEU.h"
#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"

#include <mutex>
#include <vector>

namespace vod {

// What the observers reach: the engine until it goes (detach), so that a notification posted on
// another thread while the engine is being destroyed finds nothing rather than a freed engine.
struct VODAMeasurement::ApplicationObservation {
  std::mutex mutex;
  VODAMeasurement* engine = nullptr;        // guarded by mutex
  std::shared_ptr<Application> application; // kept while observed: its centre holds the observers
  NotificationCenter* center = nullptr;
  std::vector<NotificationCenter::Token> tokens;

  void detach() {
    for (auto token : tokens) center->removeObserver(token);
    std::lock_guard lock(mutex);
    engine = nullptr;
  }
};

void VODAMeasurement::observeApplicationNotificationsOnWorkerQueue() {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  if (applicationObservation_) return;
  // The application the uploads' background tasks use: the components' one, else the process's.
  std::shared_ptr<Application> application =
      components_.application ? components_.application() : VODAAEU::sharedApplication();
  if (!application) return; // an app extension has no application life cycle to follow
  auto observation = std::make_shared<ApplicationObservation>();
  observation->engine = this;
  observation->application = application;
  observation->center = &application->notificationCenter();
  using Handler = void (VODAMeasurement::*)();
  const std::pair<const char*, Handler> observed[] = {
      {kApplicationDidBecomeActiveNotification, &VODAMeasurement::handleAppDidBecomeActiveEvent},
      {kApplicationWillResignActiveNotification, &VODAMeasurement::handleAppWillResignActiveEvent},
      {kApplicationWillEnterForegroundNotification,
       &VODAMeasurement::handleAppWillEnterForegroundNotification},
  };
  for (const auto& [name, handler] : observed) {
    observation->tokens.push_back(observation->center->addObserver(
        name, nullptr, nullptr, [observation, handler = handler](const Notification&) {
          std::lock_guard lock(observation->mutex);
          if (observation->engine) (observation->engine->*handler)();
        }));
  }
  applicationObservation_ = std::move(observation);
}

void VODAMeasurement::detachApplicationObservation() {
  if (applicationObservation_) applicationObservation_->detach();
}

} // namespace vod
