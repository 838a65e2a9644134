/*
 * Answers the database's limits from the settings in force at each read, and the settings'
 * questions about stored configuration from the database. Writes through the store go to the
 * database first; the kept exchange time is then refreshed from what was stored, so both sides
 * agree.
 */
#include "analytics/engine/VODAEngineDatabase.h"

#include "analytics/engine/VODAMeasurement.h"
#include "analytics/storage/VODADatabase.h"

#include <utility>

namespace vod {

std::shared_ptr<VODARemoteConfig> VODAEngineDatabaseSettings::settings() const {
  if (!source_) return VODAMeasurement::remoteConfig();
  std::shared_ptr<VODARemoteConfig> settings = source_();
  // A source with nothing to give falls back to the defaults, so the three getters can dereference
  // the result.
  return settings ? settings : VODARemoteConfig::defaultInstance();
}

int64_t VODAEngineDatabaseSettings::maxEventsStored() const {
  return settings()->maxEventsStored();
}

double VODAEngineDatabaseSettings::maxQueueTime() const {
  return settings()->maxQueueTime();
}

double VODAEngineDatabaseSettings::databaseDeleteStaleBundlesInterval() const {
  return settings()->databaseDeleteStaleBundlesInterval();
}

VODADatabaseRemoteConfigStore::VODADatabaseRemoteConfigStore(std::shared_ptr<VODADatabase> database)
    : database_(std::move(database)) {
  reloadTimestamp();
}

std::shared_ptr<VODAPBMeasurementConfig>
VODADatabaseRemoteConfigStore::queryMeasurementConfigWithError(Error* error) {
  return database_->queryMeasurementConfig(error);
}

bool VODADatabaseRemoteConfigStore::updateRemoteConfig(const VODAPBMeasurementConfig& config, Error* error) {
  bool stored = database_->updateRemoteConfig(config, error);
  // A failed write leaves the earlier copy standing, as the stored time was not replaced through
  // this call.
  if (stored) reloadTimestamp();
  return stored;
}

bool VODADatabaseRemoteConfigStore::updateRemoteConfigSuccessfulTimestamp(double timestamp, Error* error) {
  bool stored = database_->updateRemoteConfigSuccessfulTimestamp(timestamp, error);
  if (stored) reloadTimestamp();
  return stored;
}

std::optional<Value> VODADatabaseRemoteConfigStore::lastRemoteConfigUpdateTimestamp(Error* error) {
  std::lock_guard lock(mutex_);
  if (!timestamp_ && error) *error = timestampError_;
  return timestamp_;
}

void VODADatabaseRemoteConfigStore::reloadTimestamp() {
  Error error;
  // The database is read before the lock is taken, so threads asking for the time wait only for
  // the two assignments below, which change together.
  std::optional<Value> timestamp = database_->lastRemoteConfigUpdateTimestamp(&error);
  std::lock_guard lock(mutex_);
  timestamp_ = std::move(timestamp);
  timestampError_ = timestamp_ ? Error() : std::move(error);
}

} // namespace vod
