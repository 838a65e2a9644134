// VODABundler: turns runs of stored raw events into bundles in the upload queue, one bundle per
// database transaction.
//
// A bundle holds a gap-free run of raw-event rows of one metadata fingerprint from one clock hour,
// at most `uploadMaxEventsPerBundle` events and less than `uploadMaxSizeLimitBytes` bytes of
// encoded events; the first row of a run is always taken, so an event at or above the size limit
// travels alone instead of holding back every later one. A row that can no longer be decoded is
// logged (23096) and dropped with the run it stands in. On the way, each event is capped against
// the daily conversion and real-time limits, its aggregates are advanced and the audience filters
// are applied; the bundle gets the shared metadata, its times and sequence number, the audience
// results, the monitor's sample, the configuration version and, when missing, the app ID. Any
// failure rolls the whole bundle back.
//
// Thread safety: lives on the engine's worker queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vod {

class VODADatabase;
class DispatchQueue;
class VODAAudienceEvaluation;
class VODAPersistedConfig;
class VODARemoteConfig;

// Deletes the raw events up to `lastRowID` and, when no raw event of `fingerprint` is left, its
// metadata row (23119-23121 on failure). True when both steps succeeded.
bool VODADeleteBundledRawEvents(VODADatabase& database, int64_t lastRowID, int64_t fingerprint);

class VODABundler {
 public:
  struct Dependencies {
    std::shared_ptr<VODADatabase> database;
    std::shared_ptr<VODARemoteConfig> remoteConfig;
    std::shared_ptr<VODAPersistedConfig> persisted;
    // nullptr: nothing configured.
    std::shared_ptr<VODAAudienceEvaluation> audience;
    // The app ID put into a bundle whose metadata has none (the identity's, else the bundle's).
    std::function<std::string()> appID;
    // The engine's worker queue, the one queue the bundler is used from.
    std::shared_ptr<DispatchQueue> workerQueue;
  };

  // REQUIRES: database, remoteConfig, persisted and workerQueue are given.
  explicit VODABundler(Dependencies dependencies);
  VODABundler(const VODABundler&) = delete;
  VODABundler& operator=(const VODABundler&) = delete;

  // Makes at most one bundle: true when a bundle was stored and its raw events deleted. False when
  // there was nothing to bundle, every event of the run was refused, or a step failed (then nothing
  // changed). REQUIRES: on the worker queue.
  bool bundleRawEvents();

 private:
  bool bundleTransaction(bool& stored);

  Dependencies deps_;
};

} // namespace vod
