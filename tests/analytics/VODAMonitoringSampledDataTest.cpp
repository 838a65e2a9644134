/*
 * Checks the sampler that keeps one report out of many, together with a count of how many arrived.
 * The reports go in by key and context, the kept entry is read back as an array, and a dispatch
 * call turns it into a short string and drops it. Both sources of uncertainty are injected: a
 * function that draws a number below a bound, and a fake clock, so counts, ages and replacement
 * odds can be stated exactly. The last test covers entries restored from storage, which are
 * accepted whole or not at all.
 */
#include "analytics/monitor/VODAMonitoringSampledData.h"

#include "platform/threads/Clock.h"

#include <array>
#include <gtest/gtest.h>
#include <random>

namespace vod {
namespace {

using RandomBelow = VODAMonitoringSampledData::RandomBelow;

// The engine sits behind a shared pointer, so copies of the returned function draw from one
// stream. The trial loop below relies on this: it hands the same source to 8000 samplers, and a
// copied engine would repeat the same draws in each. Both ends of the distribution are inclusive,
// hence bound - 1; a bound of 0 would wrap to the largest uint32_t.
RandomBelow seeded(uint32_t seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(*engine); };
}

TEST(VODAMonitoringSampledData, FirstReportMakesTheEntryAndThePopulationCountsEveryReport) {
  ScopedFakeClock clock(1'700'000'000.0);
  VODAMonitoringSampledData sample(Value(), seeded(1));
  EXPECT_FALSE(sample.sampledData().has_value());
  sample.insertOrUpdateSampledDataWithKey("1W_40003:first", "ctx");
  // The order is context, number of reports, key, time of the entry in seconds.
  EXPECT_EQ(sample.sampledData(),
            (Array{Value("ctx"), Value(1), Value("1W_40003:first"), Value(1'700'000'000.0)}));
  // Time moves before the other 49 reports, so an entry that took its time from a later report
  // would show 1'700'000'005.
  clock->advance(std::chrono::seconds(5));
  for (int i = 2; i <= 50; ++i)
    sample.insertOrUpdateSampledDataWithKey("1W_40003:report " + std::to_string(i), "");
  auto entry = sample.sampledData();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ((*entry)[1].asInt64(), 50);
  EXPECT_EQ((*entry)[3].asDouble(), 1'700'000'000.0); // the entry keeps its time
}

TEST(VODAMonitoringSampledData, NthReportReplacesWithProbabilityOneInN) {
  // Deterministic sources: 0 always replaces, never 0 never does.
  VODAMonitoringSampledData always(Value(), [](uint32_t) { return 0u; });
  // The largest draw is non-zero for bounds of 2 and up, so the first report stays.
  VODAMonitoringSampledData never(Value(), [](uint32_t bound) { return bound - 1; });
  std::vector<uint32_t> bounds;
  // The first report is stored without a draw. Reports two, three and four ask for bounds 2, 3 and
  // 4, which is what gives the nth report its chance of 1/n.
  VODAMonitoringSampledData recording(Value(), [&](uint32_t bound) {
    bounds.push_back(bound);
    return 1u;
  });
  for (const char* key : {"a", "b", "c", "d"}) {
    always.insertOrUpdateSampledDataWithKey(key, key);
    never.insertOrUpdateSampledDataWithKey(key, key);
    recording.insertOrUpdateSampledDataWithKey(key, key);
  }
  EXPECT_EQ((*always.sampledData())[2].asString(), "d");
  EXPECT_EQ((*always.sampledData())[0].asString(), "d");
  EXPECT_EQ((*never.sampledData())[2].asString(), "a");
  EXPECT_EQ(bounds, (std::vector<uint32_t>{2, 3, 4}));

  // Seeded: over many reservoirs of four reports each report is kept about a quarter of the time.
  auto random = seeded(20261212);
  // The first report survives with chance 1/2 * 2/3 * 3/4 = 1/4, and the others come out the same.
  // With 8000 trials that means about 2000 each, with a standard deviation near 39, so a margin of
  // 200 leaves room for about five deviations.
  std::array<int, 4> kept{};
  const int trials = 8000;
  for (int t = 0; t < trials; ++t) {
    VODAMonitoringSampledData sample(Value(), random);
    for (int i = 0; i < 4; ++i) sample.insertOrUpdateSampledDataWithKey(std::to_string(i), "");
    ++kept[std::stoi((*sample.sampledData())[2].asString())];
  }
  for (int count : kept) {
    EXPECT_GT(count, trials / 4 - 200);
    EXPECT_LT(count, trials / 4 + 200);
  }
}

TEST(VODAMonitoringSampledData, DispatchRules) {
  ScopedFakeClock clock(1'700'000'000.0);
  VODAMonitoringSampledData sample(Value(), seeded(3));
  // No sample: nil before any dispatch, "0:" after a whole silent period, nil within it.
  EXPECT_EQ(sample.monitoringDataForDispatchWithSamplePeriod(600, 0), std::nullopt);
  // The last dispatch was 601 seconds ago against a period of 600, so silence itself is reported
  // as a count of zero. At 599 seconds nothing is due. A last dispatch time of 0 counts as none,
  // not as one long ago.
  EXPECT_EQ(sample.monitoringDataForDispatchWithSamplePeriod(600, 1'700'000'000.0 - 601), "0:");
  EXPECT_EQ(sample.monitoringDataForDispatchWithSamplePeriod(600, 1'700'000'000.0 - 599), std::nullopt);
  // A young sample is kept and keeps growing; an old one is handed out and dropped.
  sample.insertOrUpdateSampledDataWithKey("1E_40003:Broken", "-,5");
  clock->advance(std::chrono::seconds(300));
  EXPECT_EQ(sample.monitoringDataForDispatchWithSamplePeriod(600, 0), std::nullopt);
  sample.insertOrUpdateSampledDataWithKey("1E_40003:Broken", "-,5");
  // The entry is now 300 + 301 = 601 seconds old and its age is past the period. The count of 2
  // includes the report added halfway, which did not make the entry younger.
  clock->advance(std::chrono::seconds(301));
  EXPECT_EQ(sample.monitoringDataForDispatchWithSamplePeriod(600, 0), "2:1E_40003:Broken:-,5");
  EXPECT_FALSE(sample.sampledData().has_value());
}

TEST(VODAMonitoringSampledData, PersistedEntryIsCheckedAndUrlParamFormat) {
  Array valid{Value("c"), Value(7), Value("k"), Value(1.5)};
  EXPECT_TRUE(VODAMonitoringSampledData::isValidUserDefaultsArrayEntry(Value(valid)));
  // One broken rule per row: null, not an array, too short, too long, then a wrong type in each of
  // the four places in turn.
  const Value invalid[] = {
      Value(),
      Value("c"),
      Value(Array{Value("c"), Value(7), Value("k")}),
      Value(Array{Value("c"), Value(7), Value("k"), Value(1.5), Value(1)}),
      Value(Array{Value(1), Value(7), Value("k"), Value(1.5)}),
      Value(Array{Value("c"), Value("7"), Value("k"), Value(1.5)}),
      Value(Array{Value("c"), Value(7), Value(Bytes{1}), Value(1.5)}),
      Value(Array{Value("c"), Value(7), Value("k"), Value("yesterday")}),
  };
  for (const auto& entry : invalid) {
    EXPECT_FALSE(VODAMonitoringSampledData::isValidUserDefaultsArrayEntry(entry)) << entry.description();
    // A rejected entry leaves the sampler empty, as if nothing had been stored.
    EXPECT_FALSE(VODAMonitoringSampledData(entry).sampledData().has_value());
  }
  EXPECT_EQ(VODAMonitoringSampledData(Value(valid)).sampledData(), valid);
  EXPECT_EQ(VODAMonitoringSampledData::monitoringURLParamWithKey("1W_1:m", 3, "ctx"), "3:1W_1:m:ctx");
  // An empty context drops its separator as well, so the string does not end in a colon.
  EXPECT_EQ(VODAMonitoringSampledData::monitoringURLParamWithKey("1W_1:m", 3, ""), "3:1W_1:m");
}

} // namespace
} // namespace vod
