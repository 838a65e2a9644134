// The main of the benchmarks whose rows set a path through the local backend beside its raw
// baseline. The backend's own work (a synced write, a signed token) and the machine's load move
// from second to second; run one after the other, a path and its baseline would each meet a
// different moment of it. So the repetitions of every benchmark run in a random interleaved order
// unless the command line chooses (--benchmark_enable_random_interleaving=false keeps the order of
// the file), and each median meets the same mix of moments as its baseline's.
//
// Compiled into each such benchmark; its main takes the place of the library's.
#include <benchmark/benchmark.h>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  bool chosen = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0) chosen = true;
  }
  if (!chosen) args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
