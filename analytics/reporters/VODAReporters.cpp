/*
 * Wires the reporters to the application and the engine. Screen-view hooks and the launch observer
 * are set up at once, while the purchase, session and search-ad reporters are registered as
 * callbacks that receive the engine when they run. The launch observer must be in place before the
 * application posts its did-finish-launching notification, or the launch link is not kept.
 */
#include "analytics/reporters/VODAReporters.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/reporters/VODAAppDelegateProxy.h"
#include "analytics/reporters/VODAInAppPurchaseTransactionReporter.h"
#include "analytics/reporters/VODAScreenViewReporter.h"
#include "analytics/reporters/VODASearchAdReporter.h"
#include "analytics/reporters/VODASessionReporter.h"
#include "platform/application/Application.h"
#include "platform/threads/NotificationCenter.h"

#include <mutex>

namespace vod {
namespace {

// The search-ad reporter of the engine started last (one engine per process): it lives as long as
// its retries may run.
struct SearchAdHolder {
  std::mutex mutex;
  std::shared_ptr<VODASearchAdReporter> reporter; // guarded by mutex
};

SearchAdHolder& searchAdHolder() {
  static SearchAdHolder* holder = new SearchAdHolder; // used until the process ends
  return *holder;
}

} // namespace

void VODARegisterReporters() {
  VODAScreenViewReporter::installHooks();
  static std::once_flag launchObserver;
  // A repeated call would otherwise add a second observer and handle the launch twice.
  std::call_once(launchObserver, [] {
    NotificationCenter::defaultCenter().addObserver(kApplicationDidFinishLaunchingNotification, nullptr,
                                                    nullptr,
                                                    VODAAppDelegateProxy::handleAppDidFinishLaunching);
  });
  VODAMeasurement::registerStartUpReporter("purchases", [](VODAMeasurement&) {
    auto purchases = VODAInAppPurchaseTransactionReporter::sharedInstance();
    // Respects a disableReporting call made before the engine started.
    if (!purchases->reportingWasDisabled()) purchases->enableReporting();
  });
  VODAMeasurement::registerStartUpReporter("session", [](VODAMeasurement& engine) {
    auto reporter = std::make_shared<VODASessionReporter>(engine.persistedConfig());
    // One object fills both arguments, so the engine works with the same session reporter for
    // both.
    engine.setSessionReporterOnWorkerQueue(reporter, reporter);
  });
  VODAMeasurement::registerStartUpReporter("searchAd", [](VODAMeasurement& engine) {
    std::shared_ptr<VODASearchAdReporter> reporter;
    // Missing settings count as disabled.
    const bool enabled =
        engine.engineRemoteConfig() && engine.engineRemoteConfig()->isSearchAdReporterEnabled();
    if (enabled) {
      reporter = VODASearchAdReporter::initWithWorkerQueue(engine.scheduler()->workerQueue(),
                                                           engine.persistedConfig());
      if (reporter) {
        reporter->setSearchAdReporterEnabled(enabled);
        reporter->start();
      }
    }
    // Also stores null, so an engine started with the search-ad reporter disabled releases the one
    // kept for an earlier engine.
    std::lock_guard lock(searchAdHolder().mutex);
    searchAdHolder().reporter = std::move(reporter);
  });
}

} // namespace vod
