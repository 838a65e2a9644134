/*
 * Covers shared helpers for ids, logging, string splitting, status errors, number text and URL
 * parsing. The pure functions are driven by tables of inputs and expected outputs. The id counter
 * and the logging switch are shared by the whole process, so their tests depend on what ran
 * before, and a test that turns the switch on must turn it off again. The last test also captures
 * log output and has to flush around it.
 */
#include "database/model/FUtilities.h"

#include "core/VODLogger.h"
#include "database/model/FAtomicNumber.h"
#include "database/model/FParsedUrl.h"
#include "platform/text/Strings.h"
#include "platform/threads/LogSink.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <thread>

namespace vod {
namespace f_utilities_test {

// The counter belongs to the process, so an earlier call to LUIDGenerator anywhere would shift the
// expected numbers.
TEST(FUtilitiesTest, LocalIdsStartAtOneAndNeverRepeat) {
  // The first local id of this process.
  EXPECT_EQ(FUtilities::LUIDGenerator(), 1u);
  EXPECT_EQ(FUtilities::LUIDGenerator(), 2u);
  std::vector<std::thread> threads;
  std::vector<std::vector<uint64_t>> taken(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&taken, t] {
      for (int i = 0; i < 2000; ++i) taken[t].push_back(FUtilities::LUIDGenerator());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  // Two ids came before and 8000 follow. As many distinct ids, with 3 as the lowest and 8002 as
  // the highest, leave no room for a gap or a duplicate.
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(*all.begin(), 3u);
  EXPECT_EQ(*all.rbegin(), 8002u);
}

TEST(FUtilitiesTest, AtomicNumberCountsFromOne) {
  FAtomicNumber number;
  EXPECT_EQ(number.getAndIncrement(), 1u);
  EXPECT_EQ(number.getAndIncrement(), 2u);
  EXPECT_EQ(number.getAndIncrement(), 3u);
}

// The switch decides level 1 alone; levels 2 and 3 stay enabled either way. Ending with it off
// matters because the next test expects debug messages to be skipped.
TEST(FUtilitiesTest, LoggingSwitch) {
  EXPECT_FALSE(FUtilities::getLoggingEnabled());
  EXPECT_FALSE(FLoggingEnabledAtLevel(1));
  EXPECT_TRUE(FLoggingEnabledAtLevel(2));
  EXPECT_TRUE(FLoggingEnabledAtLevel(3));
  FUtilities::setLoggingEnabled(true);
  EXPECT_TRUE(FUtilities::getLoggingEnabled());
  EXPECT_TRUE(FLoggingEnabledAtLevel(1));
  FUtilities::setLoggingEnabled(false);
  EXPECT_FALSE(FLoggingEnabledAtLevel(1));
  EXPECT_TRUE(FLoggingEnabledAtLevel(2));
}

TEST(FUtilitiesTest, LogMacrosFormatOnlyWhenEnabled) {
  // The pointer lets copies of this object share one tally of how often it was formatted.
  struct Counted {
    int* count;
    std::string description() const {
      ++*count;
      return "counted";
    }
  };
  int count = 0;
  Counted counted{&count};
  FFLog("I-RDB000001", "debug %@", counted);
  EXPECT_EQ(count, 0);
  FFWarn("I-RDB000002", "warning %@", counted);
  EXPECT_EQ(count, 1);
}

// 40000 splits into two full pieces of 16384 and a rest of 7232. An empty string still gives one
// empty piece.
TEST(FUtilitiesTest, SplitString) {
  struct Case {
    size_t length;
    uint32_t size;
    std::vector<size_t> pieces;
  } cases[] = {
      {40000, 16384, {16384, 16384, 7232}},
      {16384, 16384, {16384}},
      {16385, 16384, {16384, 1}},
      {0, 16384, {0}},
      {5, 2, {2, 2, 1}},
      {3, 1, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto pieces = FUtilities::splitString(std::string(c.length, 'x'), c.size);
    std::vector<size_t> lengths;
    for (const auto& piece : pieces) lengths.push_back(piece.size());
    EXPECT_EQ(lengths, c.pieces) << c.length << "/" << c.size;
  }
}

TEST(FUtilitiesTest, SplitStringKeepsSurrogatePairsWhole) {
  std::string emoji = "\xf0\x9f\x98\x80";  // two UTF-16 units
  std::string text = "abc" + emoji + "de"; // units: a b c [hi lo] d e
  auto pieces = FUtilities::splitString(text, 4);
  // A cut after four units would fall between hi and lo, so it moves back to after c. The pair
  // plus d and e then fills the second piece with exactly 4.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "abc"); // one unit short rather than half a pair
  EXPECT_EQ(pieces[1], emoji + "de");
  std::string joined;
  for (const auto& piece : pieces) {
    EXPECT_TRUE(isValidUtf8(piece));
    EXPECT_LE(utf16Length(piece), 4u);
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  // Counting in UTF-16 units: 2 emoji = 4 units fit a size of 4.
  EXPECT_EQ(FUtilities::splitString(emoji + emoji, 4).size(), 1u);
  // A pair cannot fit a size of 1, so it is emitted whole and exceeds the limit instead of being
  // split.
  EXPECT_EQ(FUtilities::splitString(emoji + emoji, 1), (std::vector<std::string>{emoji, emoji}));
}

// `ok` yields no error whatever the reason. Three statuses have codes 1 to 3 and the others shown
// share 9999. A reason replaces the description but not the code; an unlisted status without one
// describes itself.
TEST(FUtilitiesTest, ErrorForStatus) {
  EXPECT_FALSE(FUtilities::errorForStatus("ok", std::nullopt).has_value());
  EXPECT_FALSE(FUtilities::errorForStatus("ok", "ignored").has_value());
  struct Case {
    std::string status;
    std::optional<std::string> reason;
    int64_t code;
    std::string description;
  } cases[] = {
      {"permission_denied", std::nullopt, 1, "Permission Denied"},
      {"unavailable", std::nullopt, 2, "Service is unavailable"},
      {"write_canceled", std::nullopt, 3, "Write cancelled by user"},
      {"permission_denied", "no access to /x", 1, "no access to /x"},
      {"too_big", "Data too large", 9999, "Data too large"},
      {"too_big", std::nullopt, 9999, "too_big"},
      {"disconnect", std::nullopt, 9999, "disconnect"},
  };
  for (const auto& c : cases) {
    auto error = FUtilities::errorForStatus(c.status, c.reason ? std::optional<std::string_view>(*c.reason)
                                                               : std::nullopt);
    ASSERT_TRUE(error.has_value()) << c.status;
    EXPECT_EQ(error->domain, "com.rivudiza");
    EXPECT_EQ(error->code, c.code) << c.status;
    EXPECT_EQ(error->localizedDescription(), c.description) << c.status;
  }
}

// Sixteen hex digits, most significant first. For -2.5, which is -1.25 times 2, the sign bit and
// exponent 1024 give c00 and the fraction .25 gives the 4. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so the literal rounds to 2^53 and exponent 1076 gives 434.
TEST(FUtilitiesTest, Ieee754Text) {
  struct Case {
    double number;
    std::string text;
  } cases[] = {
      {0.0, "0000000000000000"},
      {1.0, "3ff0000000000000"},
      {-2.5, "c004000000000000"},
      {-0.0, "8000000000000000"},
      {std::numeric_limits<double>::infinity(), "7ff0000000000000"},
      {9007199254740993.0, "4340000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FUtilities::ieee754StringForNumber(c.number), c.text) << c.number;
}

// Booleans must be told apart from numbers. Arrays and bytes fall through to `null`, like a
// missing value.
TEST(FUtilitiesTest, JavascriptType) {
  struct Case {
    Value value;
    std::string type;
  } cases[] = {
      {Value(true), "boolean"},        {Value(false), "boolean"},      {Value(3), "number"},
      {Value(2.5), "number"},          {Value(uint64_t{7}), "number"}, {Value("s"), "string"},
      {Value(Dictionary{}), "object"}, {Value(Array{}), "null"},       {Value(), "null"},
      {Value(Bytes{1}), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FUtilities::getJavascriptType(c.value), c.type) << c.value.description();
}

// Plain digits are accepted, with no sign, space or point. One above the largest signed 64-bit
// value is refused instead of wrapping.
TEST(FUtilitiesTest, IntForString) {
  EXPECT_EQ(FUtilities::intForString("0"), 0);
  EXPECT_EQ(FUtilities::intForString("0042"), 42);
  EXPECT_EQ(FUtilities::intForString("9223372036854775807"), INT64_MAX);
  for (std::string bad : {"", "-1", "+1", " 1", "1 ", "1.5", "a", "9223372036854775808"}) {
    EXPECT_FALSE(FUtilities::intForString(bad).has_value()) << bad;
  }
}

TEST(FUtilitiesTest, RandomDoubleInUnitInterval) {
  double sum = 0;
  for (int i = 0; i < 1000; ++i) {
    double r = FUtilities::randomDouble();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    sum += r;
  }
  // Fails only if all 1000 draws are zero, so it catches a generator stuck there.
  EXPECT_GT(sum, 0.0);
}

// Empty segments vanish, so `//a//b//` becomes `/a/b`. An escaped slash comes out as an ordinary
// one and can no longer be told apart from a separator.
TEST(FUtilitiesTest, DecodePath) {
  struct Case {
    std::string input, decoded;
  } cases[] = {
      {"/a%20b/c", "/a b/c"},     {"", "/"},        {"/", "/"},
      {"//a//b//", "/a/b"},       {"/a+b", "/a b"}, {"/a%2Fb", "/a/b"},
      {"/bad%zz+x", "/bad%zz x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FUtilities::decodePath(c.input), c.decoded) << c.input;
}

// The namespace is the first host label, in lower case. Without a port the result is secure even
// for http; with one it depends on a lower-case https scheme.
TEST(FUtilitiesTest, ParseUrl) {
  struct Case {
    std::string url;
    std::string host, ns, path;
    bool secure;
  } cases[] = {
      {"https://Mine.Example.com/a%20b/c", "mine.example.com", "mine", "/a b/c", true},
      {"http://mine.example.com", "mine.example.com", "mine", "/", true},
      {"http://mine.localhost.test:9000/x", "mine.localhost.test:9000", "mine", "/x", false},
      {"https://mine.localhost.test:9000/x", "mine.localhost.test:9000", "mine", "/x", true},
      {"HTTPS://mine.localhost.test:9000/", "mine.localhost.test:9000", "mine", "/", false},
      {"mine.example.com:80/p", "mine.example.com:80", "mine", "/p", false},
      {"mine.example.com/p/q", "mine.example.com", "mine", "/p/q", true},
      {"//mine.example.com/p", "mine.example.com", "mine", "/p", true},
  };
  for (const auto& c : cases) {
    FParsedUrl parsed = FUtilities::parseUrl(c.url);
    EXPECT_EQ(parsed.repoInfo->host(), c.host) << c.url;
    EXPECT_EQ(parsed.repoInfo->namespace_(), c.ns) << c.url;
    EXPECT_EQ(parsed.repoInfo->secure(), c.secure) << c.url;
    EXPECT_EQ(parsed.path.toString(), c.path) << c.url;
  }
  FParsedUrl spaced = FUtilities::parseUrl("https://a.b.c/a%20b/c");
  ASSERT_EQ(spaced.path.length(), 2u);
  EXPECT_EQ(spaced.path.at(0), "a b");
  EXPECT_EQ(spaced.path.at(1), "c");
}

// One, two and four labels are all refused. The reason quotes the path without its leading slash,
// not the host, so a URL with no path ends after the colon and space.
TEST(FUtilitiesTest, ParseUrlNeedsThreeHostLabels) {
  struct Case {
    std::string url, reason;
  } cases[] = {
      {"https://example.com/some/path", "No Rivudiza database found for input: some/path"},
      {"https://a.b.c.d", "No Rivudiza database found for input: "},
      {"https://localhost:9000/x", "No Rivudiza database found for input: x"},
  };
  for (const auto& c : cases) {
    try {
      FUtilities::parseUrl(c.url);
      ADD_FAILURE() << "no exception for " << c.url;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "No Rivudiza database specified.");
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

TEST(FUtilitiesTest, ParseUrlLogsWhenDebugLoggingIsOn) {
  FUtilities::setLoggingEnabled(true);
  VODLoggerSetLevel(7);
  // Flushing first keeps earlier messages out of the capture; flushing again after the parse makes
  // sure its message has arrived before the captured lines are read.
  VODLoggerFlushForTesting();
  LogSink::startCapture();
  FUtilities::parseUrl("https://mine.example.com/p");
  VODLoggerFlushForTesting();
  std::string log;
  for (const auto& line : LogSink::captured()) log += line.text + "\n";
  LogSink::stopCapture();
  // Level and switch are global; both are turned down before the checks so that later tests do not
  // run with debug output.
  VODLoggerSetLevel(5);
  FUtilities::setLoggingEnabled(false);
  EXPECT_NE(log.find("[Rivudiza/Database][I-RDB095002]"), std::string::npos) << log;
  EXPECT_NE(log.find("---> Parsed (https://mine.example.com/p) to: (https://mine.example.com,"
                     "wss://mine.example.com/.ws?v=5&ns=mine); ns=(mine); path=(/p)"),
            std::string::npos)
      << log;
}

} // namespace f_utilities_test
} // namespace vod
