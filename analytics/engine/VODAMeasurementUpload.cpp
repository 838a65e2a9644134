// The engine's side of uploading: making the uploader at start-up and forwarding the application's
// life cycle to it.
#include "analytics/engine/VODAAudience.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/engine/VODAScheduler.h"
#include "analytics/engine/VODAUploader.h"
#include "core/VODOptions.h"

namespace vod {

// Finds the measurement host, gathers the parts the engine has built into an uploader, and passes
// the application's life cycle on to it. The host is the configured entry if that is a non-empty
// string, else the default. Start-up makes the uploader on the worker queue; the life-cycle
// handlers fetch it under the mutex and accept that there may be none yet.
std::string VODAConfiguredMeasurementHost() {
  if (std::optional<Dictionary> config = VODOptions::defaultOptionsDictionary()) {
    if (const Value* entry = config->find(kVODAMeasurementHostConfigKey); entry && entry->isString()) {
      if (!entry->asString().empty()) return entry->asString();
    }
  }
  return kVODAConfigServerDefaultHost;
}

// Strips the port: "localhost:80" gives "localhost" and "[::1]:80" gives "::1". An IPv6 address
// must be in brackets, as the first colon otherwise ends the name; an unclosed bracket returns the
// input unchanged.
std::string VODAHostName(const std::string& hostAndPort) {
  if (!hostAndPort.empty() && hostAndPort.front() == '[') {
    size_t close = hostAndPort.find(']');
    return close == std::string::npos ? hostAndPort : hostAndPort.substr(1, close - 1);
  }
  size_t colon = hostAndPort.find(':');
  return colon == std::string::npos ? hostAndPort : hostAndPort.substr(0, colon);
}

// Call it only after start-up has set the database, configuration store, identity and audience,
// because it copies those members as they are now.
std::shared_ptr<VODAUploader>
VODAMeasurement::makeUploaderOnWorkerQueue(std::shared_ptr<VODARemoteConfig> remoteConfig) {
  VOD_DCHECK_ON_QUEUE(components_.scheduler->workerQueue());
  VODAUploader::Dependencies uploading;
  uploading.database = database_;
  uploading.remoteConfigStore = remoteConfigStore_;
  uploading.remoteConfig = std::move(remoteConfig);
  uploading.persisted = components_.persistedConfig;
  uploading.identity = identity_;
  uploading.scheduler = components_.scheduler;
  uploading.network = components_.network;
  uploading.timers = components_.timers;
  // A module given with the components stands in for the engine's own evaluator (tests).
  uploading.audience = components_.audience ? components_.audience : audience_;
  uploading.measurementHost = components_.measurementHost;
  uploading.application = components_.application;
  uploading.dispatchAsyncOnSerialQueue = components_.dispatchAsyncOnSerialQueue;
  // The identity's app ID, else the app bundle's identifier.
  uploading.appID = [identity = identity_, bundleIdentifier = components_.bundleIdentifier] {
    // Asked at each call, so the uploader sees the identity's present ID; the captured copies keep
    // it independent of the engine.
    std::string appID = identity->appID();
    return appID.empty() ? bundleIdentifier : appID;
  };
  return VODAUploader::make(std::move(uploading));
}

// The returned copy keeps the uploader alive for the caller even if the engine lets go of it
// meanwhile.
std::shared_ptr<VODAUploader> VODAMeasurement::uploader() const {
  std::lock_guard lock(remoteConfigMutex_);
  return uploader_;
}

void VODAMeasurement::handleAppDidBecomeActiveEvent() {
  if (std::shared_ptr<VODAUploader> uploader = this->uploader()) uploader->handleAppDidBecomeActiveEvent();
}

void VODAMeasurement::handleAppWillResignActiveEvent() {
  if (std::shared_ptr<VODAUploader> uploader = this->uploader()) {
    uploader->handleAppWillResignActiveEvent();
  } else if (components_.persistedConfig) {
    // With no uploader to take the event, the engine itself writes the persisted values to disk
    // before the app goes inactive.
    components_.persistedConfig->synchronizeToDisk();
  }
}

void VODAMeasurement::handleAppWillEnterForegroundNotification() {
  if (std::shared_ptr<VODAUploader> uploader = this->uploader())
    uploader->handleAppWillEnterForegroundNotification();
}

} // namespace vod
