// The app's date text against a bare ICU formatter reused for every call (the baseline): 100k
// texts each.
#include "app/DateText.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <string>
#include <unicode/udat.h>
#include <unicode/ustring.h>

namespace {

constexpr int kTexts = 100000;

// Steps of 61 seconds put each instant in a later minute than the one before, so neighbouring
// texts differ: i = 0 is 09:07:00 UTC on 5 March 2018, i = 1 is 09:08:01. The largest sum,
// 1,526,340,759, fits a 32-bit int.
std::chrono::system_clock::time_point nth(int i) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1520240820 + i * 61));
}

void BM_AppDateText(benchmark::State& state) {
  for (auto _ : state)
    for (int i = 0; i < kTexts; ++i) benchmark::DoNotOptimize(vod::app::dateText(nth(i)));
  state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_AppDateText)->Unit(benchmark::kMillisecond);

void BM_BareIcuFormatter(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened ahead of the timed loop, so the figure covers formatting alone; the null locale and
  // zone select ICU's defaults.
  UDateFormat* format =
      udat_open(UDAT_PATTERN, UDAT_PATTERN, nullptr, nullptr, 0, u"eee MMM dd yyyy HH:mm", -1, &status);
  for (auto _ : state) {
    for (int i = 0; i < kTexts; ++i) {
      UChar buffer[128];
      UErrorCode err = U_ZERO_ERROR;
      // The same instants as nth(), times 1000 because UDate counts milliseconds.
      int32_t length =
          udat_format(format, static_cast<UDate>(1520240820.0 + i * 61) * 1000, buffer, 128, nullptr, &err);
      // Room for the worst case: 128 UTF-16 units take at most 384 bytes of UTF-8.
      char out[512];
      int32_t outLength = 0;
      u_strToUTF8(out, sizeof out, &outLength, buffer, length, &err);
      benchmark::DoNotOptimize(std::string(out, static_cast<size_t>(outLength)));
    }
  }
  udat_close(format);
  state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_BareIcuFormatter)->Unit(benchmark::kMillisecond);

} // namespace
