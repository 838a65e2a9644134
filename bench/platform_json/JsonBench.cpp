// JSON into and out of Value on a ~10 MB generated document, each beside the parser library's
// own work on the same text in the same run: its document parse (the floor for reading) and its
// serialisation of that document (the floor for writing), plus a plain copy of the text.
#include "platform/text/Json.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <simdjson.h>
#include <string>

namespace {

// The static's initializer builds the text on the first call and later calls return the same
// string, so the benchmarks in this file work on identical bytes. Each of them calls it before its
// loop, which keeps the building out of the timing.
const std::string& documentText() {
  static const std::string text = [] {
    std::string t = "{\"tasks\":{";
    for (int i = 0; i < 48000; ++i) {
      if (i) t += ',';
      t += "\"-Nx" + std::to_string(1000000 + i) + "\":{";
      t += "\"Title\":\"Task number " + std::to_string(i) +
           " \\u00e9t\\u00e9 \\\"quoted\\\" \\u65e5\\u672c\",";
      t += "\"TimeStamp\":" + std::to_string(1700000000000LL + i * 37) + ",";
      // std::to_string writes a double with six decimals, so task 1 gets 0.425000, which is read
      // as a floating-point number, unlike the integers around it.
      t += "\"Score\":" + std::to_string(i * 0.125 + 0.3) + ",";
      t += "\"Status\":" + std::to_string(i % 3) + ",";
      t += "\"Done\":" + std::string(i % 2 ? "true" : "false") + ",";
      t += "\"Owner\":\"uid-" + std::to_string(i % 97) + "\",\"Note\":null,";
      t += "\"Tags\":[\"home\",\"work\"," + std::to_string(i) + "]}";
    }
    t += "}}";
    return t;
  }();
  return text;
}

void BM_ParseJsonToValue(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    // The result is local to the loop body, so freeing the parsed tree is timed along with
    // building it.
    auto r = vod::parseJson(text);
    if (!r.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonToValue)->Unit(benchmark::kMillisecond);

void BM_Baseline_SimdjsonDomParse(benchmark::State& state) {
  const std::string& text = documentText();
  // simdjson reads past the end of its input, so it needs a padded copy. Making that copy here
  // leaves it out of the measured time.
  simdjson::padded_string padded(text);
  // One parser serves all iterations and reuses its buffers. An element points into them, so it is
  // valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

void BM_WriteJson(benchmark::State& state) {
  const std::string& text = documentText();
  vod::Value value = vod::parseJson(text).value();
  size_t size = 0;
  for (auto _ : state) {
    auto r = vod::writeJson(value);
    if (!r.ok()) state.SkipWithError("write failed");
    size = r.value().size();
    benchmark::DoNotOptimize(r);
  }
  // The rate counts bytes written, not bytes of the source text, because the two lengths can
  // differ.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);

void BM_Baseline_SimdjsonSerialize(benchmark::State& state) {
  const std::string& text = documentText();
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(padded).value();
  size_t size = 0;
  for (auto _ : state) {
    std::string out = simdjson::to_string(root);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Baseline_SimdjsonSerialize)->Unit(benchmark::kMillisecond);

void BM_Baseline_CopyText(benchmark::State& state) {
  const std::string& text = documentText();
  for (auto _ : state) {
    // The constructor fills the string with zeros before memcpy overwrites it, so allocation and
    // both passes are timed.
    std::string copy(text.size(), '\0');
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Baseline_CopyText)->Unit(benchmark::kMillisecond);

} // namespace
