// VODAEventWriter: the engine's road from one built event to its rows in the analytics database.
// It applies the server's block list and the conversion marks, records purchase value, counts the
// event against the daily limits (all events, public events, error events, real time), marks it for
// real-time and debug upload, and stores the raw event with the metadata of the user properties in
// force. Each of the three storing stages (lifetime value, daily counts, raw event) is one database
// transaction; a stage that does not commit ends the road for that event and leaves the earlier,
// committed stages as they are. Nothing is reported to whoever logged the event: every failure goes
// to the monitor, and what the limits drop goes to the app's data stream as "_err" events (8, 11, 16).
//
// The pieces the engine completes elsewhere are hooks: the lifetime-value recorder (none: purchase
// events are written without it) and the builder of the metadata message from the user properties.
//
// Thread safety: lives on the engine's worker queue, the one queue the database is used from.
#pragma once

#include "analytics/proto/VODAPBMessages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;
class KeychainStore;
class VODADatabase;
class VODADatabasePersistedValues;
class VODAEvent;
class VODARemoteConfig;
class VODAUserAttribute;

// Public event names with an aggregate row that the events table holds at most; a new name beyond
// them is refused.
inline constexpr int64_t kVODAMaxPublicEventNames = 500;
// The keychain item counting the first-open events stored for this app.
inline constexpr const char* kVODAPreviousFirstOpenCountKey = "_pfo";

class VODAEventWriter {
 public:
  // The metadata of the raw events written while these user properties are in force; nullptr when
  // it cannot be built.
  using MetadataBuilder = std::function<std::shared_ptr<VODAPBMeasurementBundle>(
      const std::vector<std::shared_ptr<VODAUserAttribute>>& userAttributes)>;
  // Records a purchase event's value; false when it cannot (the event is then not written).
  using LifetimeValueRecorder = std::function<bool(VODADatabase& database, const VODAEvent& event)>;

  struct Dependencies {
    std::shared_ptr<VODADatabase> database;
    std::shared_ptr<VODARemoteConfig> remoteConfig;
    // The midnight offset of the day boundary of the daily counters.
    std::shared_ptr<VODADatabasePersistedValues> persisted;
    MetadataBuilder metadataBuilder;
    LifetimeValueRecorder lifetimeValueRecorder;
    // Where "_pfo" is kept: under the app's bundle identifier, in `keychain` (nullptr: the
    // process's keychain).
    std::string bundleIdentifier;
    std::shared_ptr<KeychainStore> keychain;
    // The engine's worker queue, the one queue the writer is used from.
    std::shared_ptr<DispatchQueue> workerQueue;
  };

  // REQUIRES: database, remoteConfig, persisted, metadataBuilder and workerQueue are given.
  explicit VODAEventWriter(Dependencies dependencies);
  VODAEventWriter(const VODAEventWriter&) = delete;
  VODAEventWriter& operator=(const VODAEventWriter&) = delete;

  // Writes one event (no trigger processing): true when its raw event was stored. The event's marks
  // ("_c", "_r", "_dbg") are set on it on the way. REQUIRES: on the worker queue.
  bool writeEventOnWorkerQueue(VODAEvent& event);
  // In debug mode marks the event debug and real time.
  void maybeAddDebugAndRealtimeParameters(VODAEvent& event) const;

  // The day index of the daily counters at `now` (seconds since 1970).
  int32_t dayIndexAt(double now) const;

 private:
  struct WriteFlags {
    bool dropped = false;
    bool markRealtime = false;
  };
  bool writeEventLifetimeValueTransaction(const VODAEvent& event);
  bool writeEventDailyCountsTransaction(VODAEvent& event, bool isPublic, WriteFlags& flags);
  bool writeEventRawEventTransaction(const VODAEvent& event, const WriteFlags& flags);
  void countFirstOpen();

  Dependencies deps_;
};

} // namespace vod
