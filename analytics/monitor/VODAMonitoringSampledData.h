// VODAMonitoringSampledData: the monitor's health sample, a reservoir of one entry.
//
// The sample is empty or one entry of four elements, the form it is persisted in:
//   0 the encoded context of the sampled report (string)
//   1 the population: monitorable reports since the entry was made, the first included (number)
//   2 the sample key of the sampled report (string)
//   3 when the entry was made (seconds since 1970, a number)
// The n-th report after the entry was made replaces its key and context with probability 1/n, so
// every report is equally likely to be the one kept. Once per sample period the entry is handed
// out for upload as "population:key:context" and dropped.
//
// Thread safety: none; the monitor uses it only on its queue.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODAMonitoringSampledData {
 public:
  // A uniform random integer in [0, bound). REQUIRES: bound > 0.
  using RandomBelow = std::function<uint32_t(uint32_t bound)>;

  // Keeps `persisted` when it is a valid entry (isValidUserDefaultsArrayEntry), else starts empty.
  // An empty `random` uses secureRandomBelow; the time of an entry is the shared clock's.
  explicit VODAMonitoringSampledData(const Value& persisted, RandomBelow random = {});

  // A uniform number in [0, bound) from the secure random source; 0 for a bound of 0 or 1, and
  // when the source fails. The default random source of a sample.
  static uint32_t secureRandomBelow(uint32_t bound);

  // Counts one monitorable report: makes the entry when there is none, else adds one to the
  // population and with probability 1/population takes the new key and context.
  void insertOrUpdateSampledDataWithKey(std::string_view key, std::string_view encodedContext);

  // What to upload now, given the sample period and the time of the last upload of a sample
  // (seconds; 0 before any):
  //   no entry: "0:" when lastSampledTimestamp > 0 and it lies more than a period from now (a
  //     whole period without any monitorable report), else nullopt;
  //   an entry made more than a period ago: "population:key[:context]", and the entry is dropped;
  //   a younger entry: nullopt.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                       double lastSampledTimestamp);

  // A copy of the entry, or nullopt when there is none.
  std::optional<Array> sampledData() const;

  // Whether `entry` is an array of exactly string, number, string, number.
  static bool isValidUserDefaultsArrayEntry(const Value& entry);
  // "%d:%@:%@" (population, key, context), or "%d:%@" when the context is empty.
  static std::string monitoringURLParamWithKey(std::string_view key, int32_t population,
                                               std::string_view context);
  // The four-element entry.
  static Array sampledDataEntryWithKey(std::string_view key, double timestamp, std::string_view context,
                                       int32_t population);

 private:
  RandomBelow random_;
  std::optional<Array> sampledData_;
};

} // namespace vod
