// The two narrow views the analytics database has of the engine's state: the settings it reads at
// each use (bounds and ages, from the remote configuration) and the persisted values it uses (the
// time of the last stale-data clean-up, which it keeps, and the day boundary of the daily counters).
// The engine implements them; tests give fixed values.
//
// Thread safety: called on the engine's worker queue only.
#pragma once

#include <cstdint>

namespace vod {

class VODADatabaseSettings {
 public:
  virtual ~VODADatabaseSettings() = default;
  // Raw events kept when trimming: the newest maxEventsStored() - 1.
  virtual int64_t maxEventsStored() const = 0;
  // Seconds from now beyond which raw events and bundles are stale.
  virtual double maxQueueTime() const = 0;
  // Seconds between two stale-data clean-ups.
  virtual double databaseDeleteStaleBundlesInterval() const = 0;
};

class VODADatabasePersistedValues {
 public:
  virtual ~VODADatabasePersistedValues() = default;
  // Seconds since 1970 of the last stale-data clean-up.
  virtual double lastDeleteStaleBundlesTimestamp() const = 0;
  virtual void setLastDeleteStaleBundlesTimestamp(double timestamp) = 0;
  // Seconds in [0, 86400) by which this installation moves the day boundary of the daily counters
  // (made on first use, hence not const).
  virtual double midnightOffset() = 0;
};

} // namespace vod
