/*
 * Keeps at most one sampled report and the number of reports it stands for, and turns them into a
 * short upload text once a sample period has passed. Reports enter through the insert method,
 * which creates the entry or lets a random draw replace its key and context. The dispatch method
 * reads the same entry and clears it, so the next report starts a new count. State loaded from
 * storage is kept only if its shape is valid, which lets the other methods index the four slots
 * directly.
 */
#include "analytics/monitor/VODAMonitoringSampledData.h"

#include "platform/crypto/Crypto.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/threads/Clock.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vod {
namespace {

constexpr size_t kEntrySize = 4;
constexpr size_t kContextIndex = 0;
constexpr size_t kPopulationIndex = 1;
constexpr size_t kKeyIndex = 2;
constexpr size_t kTimestampIndex = 3;

} // namespace

VODAMonitoringSampledData::VODAMonitoringSampledData(const Value& persisted, RandomBelow random)
    : random_(random ? std::move(random) : RandomBelow(secureRandomBelow)) {
  if (isValidUserDefaultsArrayEntry(persisted)) sampledData_ = persisted.asArray();
}

uint32_t VODAMonitoringSampledData::secureRandomBelow(uint32_t bound) {
  if (bound <= 1) return 0;
  uint64_t value = 0;
  try {
    Bytes bytes = randomBytes(sizeof value);
    std::memcpy(&value, bytes.data(), sizeof value);
  } catch (const Exception&) {
    // Zero also means "replace" to the insert method, so while the source fails the newest report
    // takes the entry.
    return 0;
  }
  // A 64-bit value reduced modulo a 32-bit bound: the bias is below 2^-32.
  return static_cast<uint32_t>(value % bound);
}

void VODAMonitoringSampledData::insertOrUpdateSampledDataWithKey(std::string_view key,
                                                                 std::string_view encodedContext) {
  if (!sampledData_ || sampledData_->size() != kEntrySize) {
    sampledData_ = sampledDataEntryWithKey(key, Clock::shared()->now(), encodedContext, 1);
    return;
  }
  Array& entry = *sampledData_;
  int64_t population = entry[kPopulationIndex].asInt64();
  // The population is a 32-bit number; it stops growing at its maximum.
  if (population < INT32_MAX) ++population;
  entry[kPopulationIndex] = Value(population);
  // The count already includes this report: the second report draws from 0 and 1 and wins half the
  // time, the tenth wins one time in ten. The timestamp stays untouched, so the period still runs
  // from the first report.
  if (random_(static_cast<uint32_t>(population)) == 0) {
    entry[kKeyIndex] = Value(std::string(key));
    entry[kContextIndex] = Value(std::string(encodedContext));
  }
}

std::optional<std::string>
VODAMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                     double lastSampledTimestamp) {
  double now = Clock::shared()->now();
  if (!sampledData_) {
    // The absolute difference also covers a last upload that lies more than a period in the
    // future, as after the clock was set back.
    if (lastSampledTimestamp > 0 && std::fabs(lastSampledTimestamp - now) > samplePeriod) return "0:";
    return std::nullopt;
  }
  const Array& entry = *sampledData_;
  // With now at 1000 and a period of 100, an entry made at 900 stays and one made at 899 is handed
  // out.
  if (entry[kTimestampIndex].asDouble() >= now - samplePeriod) return std::nullopt;
  // The text must be built before the reset, which destroys the array that entry refers to.
  std::string param = monitoringURLParamWithKey(entry[kKeyIndex].asString(),
                                                static_cast<int32_t>(entry[kPopulationIndex].asInt64()),
                                                entry[kContextIndex].asString());
  sampledData_.reset();
  return param;
}

std::optional<Array> VODAMonitoringSampledData::sampledData() const {
  return sampledData_;
}

bool VODAMonitoringSampledData::isValidUserDefaultsArrayEntry(const Value& entry) {
  if (!entry.isArray()) return false;
  const Array& array = entry.asArray();
  return array.size() == kEntrySize && array[kContextIndex].isString() &&
         array[kPopulationIndex].isNumber() && array[kKeyIndex].isString() &&
         array[kTimestampIndex].isNumber();
}

std::string VODAMonitoringSampledData::monitoringURLParamWithKey(std::string_view key, int32_t population,
                                                                 std::string_view context) {
  if (context.empty()) return format("%d:%@", population, key);
  return format("%d:%@:%@", population, key, context);
}

Array VODAMonitoringSampledData::sampledDataEntryWithKey(std::string_view key, double timestamp,
                                                         std::string_view context, int32_t population) {
  return Array{Value(std::string(context)), Value(population), Value(std::string(key)), Value(timestamp)};
}

} // namespace vod
