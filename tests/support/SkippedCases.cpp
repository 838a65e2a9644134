// Every test program's account of the cases it skipped: a skip is never a pass. When a program's
// cases have all passed or skipped and one or more skipped, it names each skipped case with its
// reason ("tests: skipped Suite.Case: reason", on its standard output) and exits with
// VOD_SKIPPED_EXIT_CODE, which ctest shows as a skipped test (cmake/Vod.cmake), never as a passed one.
// A program with a failed case exits as it would (1), its skipped cases named all the same.
//
// Under CI=true a skipped case fails the program unless tests/allowed-skips lists it: a case that
// skips by design, or one that names a lack of the machine a CI run may truly have (not root, no
// namespace given). The list is read only then.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct SkippedCase {
  std::string name; // Suite.Case
  std::string reason;
};

struct AllowedSkip {
  std::string pattern; // the case, where '*' stands for any run of characters
  std::string reason;  // the start of the reason it gives
};

// The reason a skip gave, on one line; empty when it gave none.
std::string skipReasonIn(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string reason = part.message();
    for (char& c : reason)
      if (c == '\n') c = ' ';
    if (!reason.empty()) return reason;
  }
  return "";
}

// A case skipped by its suite's set-up or by a global environment carries no reason itself: the
// reason is the suite's, or the program's.
std::string reasonOf(const testing::UnitTest& unit, const testing::TestSuite& suite,
                     const testing::TestInfo& info) {
  for (const testing::TestResult* result :
       {info.result(), &suite.ad_hoc_test_result(), &unit.ad_hoc_test_result()}) {
    if (std::string reason = skipReasonIn(*result); !reason.empty()) return reason;
  }
  return "no reason given";
}

bool matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    for (size_t skip = 0; skip <= name.size(); ++skip)
      if (matches(pattern.substr(1), name.substr(skip))) return true;
    return false;
  }
  return !name.empty() && pattern.front() == name.front() && matches(pattern.substr(1), name.substr(1));
}

// tests/allowed-skips: a case (or a pattern of cases) and the start of its reason a line; '#'
// begins a comment line. Empty when the file cannot be read.
std::vector<AllowedSkip> allowedSkips() {
  std::vector<AllowedSkip> allowed;
  std::ifstream file(VOD_ALLOWED_SKIPS);
  for (std::string line; std::getline(file, line);) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t end = line.find_first_of(" \t", start);
    size_t reason = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
    if (reason == std::string::npos) continue; // a case without a reason allows nothing
    size_t last = line.find_last_not_of(" \t\r");
    allowed.push_back({line.substr(start, end - start), line.substr(reason, last + 1 - reason)});
  }
  return allowed;
}

bool isAllowed(const SkippedCase& skipped, const std::vector<AllowedSkip>& allowed) {
  for (const AllowedSkip& entry : allowed)
    if (matches(entry.pattern, skipped.name) && skipped.reason.starts_with(entry.reason)) return true;
  return false;
}

bool underCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

class SkippedCasesReport : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    std::vector<SkippedCase> skipped;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const testing::TestInfo& info = *suite.GetTestInfo(j);
        if (info.should_run() && info.result()->Skipped())
          skipped.push_back(
              {std::string(info.test_suite_name()) + "." + info.name(), reasonOf(unit, suite, info)});
      }
    }
    if (skipped.empty()) return;
    const bool ci = underCI();
    const std::vector<AllowedSkip> allowed = ci ? allowedSkips() : std::vector<AllowedSkip>{};
    size_t refused = 0;
    std::printf("tests: %zu of %d cases skipped\n", skipped.size(), unit.test_to_run_count());
    for (const SkippedCase& c : skipped) {
      const bool fails = ci && !isAllowed(c, allowed);
      refused += fails ? 1 : 0;
      std::printf("tests: skipped %s: %s%s\n", c.name.c_str(), c.reason.c_str(),
                  fails ? " (under CI=true a failure: " VOD_ALLOWED_SKIPS " does not list it)" : "");
    }
    std::fflush(stdout);
    if (!unit.Passed()) return; // the failure decides the exit status
    if (refused > 0) {
      std::fprintf(stderr, "tests: %zu skipped cases fail the run under CI=true\n", refused);
      std::exit(1);
    }
    std::exit(VOD_SKIPPED_EXIT_CODE);
  }
};

// Registered before main runs; the framework owns the listener.
[[maybe_unused]] const bool gReportRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SkippedCasesReport);
  return true;
}();

} // namespace
