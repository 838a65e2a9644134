// The engine's two adapters between its analytics database and its settings:
//
// - VODAEngineDatabaseSettings: the limits and ages the database reads at each use, taken from the
//   settings its source answers at the moment of the read (by default VODAMeasurement::remoteConfig()). The
//   database is opened before the engine's settings exist (they load the stored configuration from it), so it
//   reads the default settings until start-up installs the engine's.
// - VODADatabaseRemoteConfigStore: the stored configuration and the time of the last exchange with
//   the config server, as VODARemoteConfig asks for them (VODARemoteConfigDatabase), over the
//   engine's VODADatabase.
//
// The database itself is not safe for concurrent use, yet the settings ask for the time of the last
// exchange from any thread (whether the configuration has expired). The store therefore reads that
// time once when it is made and again after every write through it, keeps it under a lock and
// answers every later ask from that copy without touching the database. Every stamp of the exchange
// must go through the store (updateRemoteConfig, updateRemoteConfigSuccessfulTimestamp) for the copy
// to stay true.
//
// Thread safety: VODAEngineDatabaseSettings, any thread. VODADatabaseRemoteConfigStore: creation and
// every member except lastRemoteConfigUpdateTimestamp on the engine's worker queue (the queue the
// database is used from); lastRemoteConfigUpdateTimestamp from any thread.
#pragma once

#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/storage/VODADatabaseSettings.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vod {

class VODADatabase;

class VODAEngineDatabaseSettings : public VODADatabaseSettings {
 public:
  // The settings in force; nullptr stands for VODARemoteConfig::defaultInstance().
  using Source = std::function<std::shared_ptr<VODARemoteConfig>()>;
  // An empty source reads VODAMeasurement::remoteConfig().
  explicit VODAEngineDatabaseSettings(Source source = {}) : source_(std::move(source)) {}
  int64_t maxEventsStored() const override;
  double maxQueueTime() const override;
  double databaseDeleteStaleBundlesInterval() const override;

 private:
  std::shared_ptr<VODARemoteConfig> settings() const;
  const Source source_;
};

class VODADatabaseRemoteConfigStore : public VODARemoteConfigDatabase {
 public:
  // Reads the stored time of the last exchange. REQUIRES: `database` is not null; on the worker queue.
  explicit VODADatabaseRemoteConfigStore(std::shared_ptr<VODADatabase> database);
  VODADatabaseRemoteConfigStore(const VODADatabaseRemoteConfigStore&) = delete;
  VODADatabaseRemoteConfigStore& operator=(const VODADatabaseRemoteConfigStore&) = delete;

  // The stored configuration; nullptr without an error when none is stored, nullptr with the
  // database's error when it cannot be read or does not parse.
  std::shared_ptr<VODAPBMeasurementConfig> queryMeasurementConfigWithError(Error* error) override;
  // Stores the configuration stamped with the clock's now. False with the database's error.
  bool updateRemoteConfig(const VODAPBMeasurementConfig& config, Error* error) override;
  // Stamps an exchange that confirmed the stored configuration. False with the database's error.
  bool updateRemoteConfigSuccessfulTimestamp(double timestamp, Error* error);
  // The copy of the stored time: a number, a null Value when none is stored, nullopt with the
  // error when the last read of it failed.
  std::optional<Value> lastRemoteConfigUpdateTimestamp(Error* error) override;

 private:
  // Reads the time from the database into the copy. REQUIRES: on the worker queue.
  void reloadTimestamp();

  const std::shared_ptr<VODADatabase> database_;
  std::mutex mutex_;
  std::optional<Value> timestamp_; // guarded by mutex_; nullopt after a failed read
  Error timestampError_;           // guarded by mutex_; the failed read's error
};

} // namespace vod
