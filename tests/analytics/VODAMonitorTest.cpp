/*
 * Tests the monitor from its static helpers up to whole reports and process exit. The first tests
 * call the helpers with fixed inputs: level properties, context encoding, console messages and
 * sample keys. The fixture tests send reports through logWithLevel and follow them along two
 * paths, the captured console line and the single saved sample, an array of context, count, key
 * and time kept in the suite's file. Reports are finished on the monitor's queue, so a test
 * flushes where a later step depends on the outcome. The last test runs a separate program to its
 * exit.
 */
#include "analytics/engine/VODAMeasurement.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves this declaration to the program; posix_spawn below needs it to hand the child the
// same environment.
extern char** environ;

namespace vod {
namespace {

using analyticstest::MonitorTest;

// Expected answers for one level. Silent and monitorable are separate properties: level 0 prints
// without being sampled, level 1 does both, and level 2 is sampled without printing.
struct LevelRow {
  int64_t level;
  std::optional<std::string> description;
  VODLoggerLevel coreLevel;
  bool silent;
  bool monitorable;
  char keyLetter;
};

TEST(VODAMonitorLevels, TableOfLevelsZeroToEight) {
  // Level 8 lies past the named ones: it has no description, yet still maps to the core logger's
  // Warning. The key letter is '?' for levels 6 to 8, none of which is sampled.
  const LevelRow rows[] = {
      {0, "ERROR", VODLoggerLevel::Error, false, false, 'E'},
      {1, "ERROR", VODLoggerLevel::Error, false, true, 'E'},
      {2, "ERROR", VODLoggerLevel::Error, true, true, 'E'},
      {3, "WARNING", VODLoggerLevel::Warning, false, false, 'W'},
      {4, "WARNING", VODLoggerLevel::Warning, false, true, 'W'},
      {5, "WARNING", VODLoggerLevel::Warning, true, true, 'W'},
      {6, "NOTICE", VODLoggerLevel::Notice, false, false, '?'},
      {7, "DEBUG", VODLoggerLevel::Debug, false, false, '?'},
      {8, std::nullopt, VODLoggerLevel::Warning, false, false, '?'},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.level);
    EXPECT_EQ(VODAMonitor::logLevelDescriptionFromLogLevel(row.level), row.description);
    EXPECT_EQ(VODAASLLogger::VODLoggerLevelFromLogLevel(row.level), row.coreLevel);
    EXPECT_EQ(VODAMonitor::isSilentLevel(row.level), row.silent);
    EXPECT_EQ(VODAMonitor::isMonitorableLevel(row.level), row.monitorable);
    EXPECT_EQ(VODAMonitor::keyLetterFromLogLevel(row.level), row.keyLetter);
  }
  EXPECT_FALSE(VODAMonitor::isSilentLevel(-1));
  EXPECT_FALSE(VODAMonitor::isMonitorableLevel(-1));
}

TEST(VODAMonitorContexts, EncodedFormKeepsNoUserText) {
  Error measurementError(kVODAMeasurementErrorDomain, 3);
  Error domainless("", 1);
  Exception exception("NSRangeException", "index 7 beyond bounds");
  struct Row {
    VODAMonitorContext context;
    std::string encoded;
  };
  // Integers of one or two digits stay exact; longer ones widen to the range of their length, so
  // 150 gives "100...999" and -150 gives "-999...-100", lower bound first. INT64_MAX has 19
  // digits, and its upper bound of nineteen nines does not fit in int64_t, so the bounds cannot be
  // worked out in that type. INT64_MIN has the further trap that its negation overflows.
  const Row rows[] = {
      {VODAMonitorContext(99), "99"},
      {VODAMonitorContext(100), "100...999"},
      {VODAMonitorContext(150), "100...999"},
      {VODAMonitorContext(1000), "1000...9999"},
      {VODAMonitorContext(-5), "-5"},
      {VODAMonitorContext(-99), "-99"},
      {VODAMonitorContext(-100), "-999...-100"},
      {VODAMonitorContext(-150), "-999...-100"},
      {VODAMonitorContext(0), "0"},
      {VODAMonitorContext(999999999999999999LL), "100000000000000000...999999999999999999"},
      {VODAMonitorContext(INT64_MAX), "1000000000000000000...9999999999999999999"},
      {VODAMonitorContext(INT64_MIN), "-9999999999999999999...-1000000000000000000"},
      {VODAMonitorContext(123.9), "100...999"},
      {VODAMonitorContext("secret user text"), "-"},
      {VODAMonitorContext(std::string_view("")), "-"},
      {VODAMonitorContext(nullptr), ""},
      {VODAMonitorContext::redactedIdentifier("A1B2-C3D4"), "-"},
      {VODAMonitorContext(measurementError), kVODAMeasurementErrorDomain},
      {VODAMonitorContext(domainless), "-"},
      {VODAMonitorContext(exception), "NSRangeException"},
      {VODAMonitorContext::object("VODAThing", nullptr, "a thing"), "?"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(VODAMonitor::encodedStringWithContextObject(row.context), row.encoded) << row.encoded;
  }
  const VODAMonitorContext three[] = {VODAMonitorContext(5), VODAMonitorContext("x"),
                                      VODAMonitorContext(nullptr)};
  // A nil context encodes to nothing but keeps its place, which is why both results end in a
  // separator. The flag decides whether a space follows each comma.
  EXPECT_EQ(VODAMonitor::encodedStringWithContextArray(three, true), "5, -, ");
  EXPECT_EQ(VODAMonitor::encodedStringWithContextArray(three, false), "5,-,");
  EXPECT_EQ(VODAMonitor::encodedStringWithContextArray({}, true), "");
}

TEST(VODAMonitorContexts, ConsoleLinePlainAndEncoded) {
  Error error("com.example", 5, Dictionary{{kLocalizedDescriptionKey, Value("Went wrong")}});
  const VODAMonitorContext contexts[] = {
      VODAMonitorContext("name"), VODAMonitorContext(nullptr), VODAMonitorContext(1500),
      VODAMonitorContext::redactedIdentifier("ID-42"), VODAMonitorContext(error)};
  // Even the plain form hides a redacted identifier. The encoded form cuts the error down to its
  // domain, so "Went wrong" does not appear there.
  EXPECT_EQ(VODAMonitor::stringWithLogMessage("Value", 4, contexts, false),
            "Value: name, (nil), 1500, <redacted>, " + error.description());
  EXPECT_EQ(VODAMonitor::stringWithLogMessage("Value", 4, contexts, true),
            "Value: -, , 1000...9999, -, com.example");
  EXPECT_EQ(VODAMonitor::stringWithLogMessage("Alone", 4, {}, false), "Alone");
  // Both views have length zero and differ only in their data pointer, so a check for emptiness
  // alone would merge these two messages.
  EXPECT_EQ(VODAMonitor::stringWithLogMessage(std::string_view(), 4, {}, false), "(Message was nil)");
  EXPECT_EQ(VODAMonitor::stringWithLogMessage("", 4, {}, false), "(Message was empty)");
  const VODAMonitorContext object[] = {VODAMonitorContext::object("VODAThing", nullptr, std::nullopt)};
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; the text after the type name is left open.
  EXPECT_EQ(VODAMonitor::stringWithLogMessage("M", 4, object, false).rfind("M: <VODAThing ", 0), 0u);
}

TEST(VODAMonitorContexts, LastAnalyticsSymbolOfAnException) {
  Exception exception("NSInvalidArgumentException", "bad value");
  // Frames run from the throw outwards. Frames 3 and 4 both name an analytics symbol, and the one
  // nearer the throw, frame 3, must win.
  const std::vector<std::string> stack = {
      "0   CoreFoundation   0x0000000100001000 __exceptionPreprocess + 164",
      "1   libobjc.A.dylib  0x0000000100002000 objc_exception_throw + 60",
      "2   App              0x0000000100003000 helper + 12",
      "3   App              0x0000000100004000 -[VODADatabase insertRow:] + 80",
      "4   App              0x0000000100005000 +[VODAValue valueWith:] + 10",
  };
  EXPECT_EQ(VODAMonitor::lastVODASymbolFromException(exception, stack), "-[VODADatabase insertRow:]");
  // A lower-case "voda" in a plain function name counts too, and the offset "+ 4" is cut off.
  const std::vector<std::string> plainFrames = {"0 a", "1 b", "2   App   0x1   vodaHelper + 4"};
  EXPECT_EQ(VODAMonitor::lastVODASymbolFromException(exception, plainFrames), "vodaHelper");
  // With no matching symbol, a frame with too few columns or an empty stack, the answer falls back
  // to the exception's name.
  const std::vector<std::string> none = {"0 a", "1 b", "2   App   0x1   other + 4", "3 short"};
  EXPECT_EQ(VODAMonitor::lastVODASymbolFromException(exception, none), "NSInvalidArgumentException");
  EXPECT_EQ(VODAMonitor::lastVODASymbolFromException(exception, {}), "NSInvalidArgumentException");
  // Given a stack, the context encodes to the symbol instead of the exception's name. The reason,
  // "bad value", shows in the plain line only.
  const VODAMonitorContext context(exception, stack);
  EXPECT_EQ(VODAMonitor::encodedStringWithContextObject(context), "-[VODADatabase insertRow:]");
  const VODAMonitorContext contexts[] = {context};
  EXPECT_EQ(VODAMonitor::stringWithLogMessage("Caught", 1, contexts, false),
            "Caught: -[VODADatabase insertRow:]: bad value");
}

TEST(VODAMonitorContexts, MeasurementErrorContextsJoinTheSampleContext) {
  Error first(kVODAMeasurementErrorDomain, 1, Dictionary{{kVODAMonitorContextKey, Value("table=events")}});
  Error other("other.domain", 1, Dictionary{{kVODAMonitorContextKey, Value("ignored")}});
  Error empty(kVODAMeasurementErrorDomain, 2, Dictionary{{kVODAMonitorContextKey, Value("")}});
  Error second(kVODAMeasurementErrorDomain, 3, Dictionary{{kVODAMonitorContextKey, Value("step=2")}});
  // Just two of the five contribute: "other" has a foreign domain, "empty" carries no text and the
  // last is not an error. Skipped ones must not leave a stray comma.
  const VODAMonitorContext contexts[] = {first, other, empty, second, VODAMonitorContext("x")};
  EXPECT_EQ(VODAMonitor::VODAMonitorContextsString(contexts), "table=events,step=2");
  EXPECT_EQ(VODAMonitor::VODAMonitorContextsString({}), "");
}

TEST(VODAMonitorContexts, SampleKey) {
  // The key is built from the digit 1, the level's letter, an underscore, the number given as
  // third argument, a colon and the message.
  EXPECT_EQ(VODAMonitor::monitoringDataKeyWithMessage("Event name is empty", 4, 40003),
            "1W_40003:Event name is empty");
  EXPECT_EQ(VODAMonitor::monitoringDataKeyWithMessage("Store failed", 1, 40003), "1E_40003:Store failed");
  EXPECT_EQ(VODAMonitor::monitoringDataKeyWithMessage("m", 7, 1), "1?_1:m");
}

TEST_F(MonitorTest, WarningPrintsExactConsoleLine) {
  VODAMonitor monitor(40003);
  // The code is padded with zeros to six digits, so 16002 prints as 016002.
  monitor.logWithLevel(4, 16002, "Event created with previous timestamp after current timestamp");
  EXPECT_EQ(lines(monitor),
            std::vector<std::string>{"[Rivudiza/Analytics][I-ACS016002] Event created with previous "
                                     "timestamp after current timestamp"});
}

TEST_F(MonitorTest, PercentSignsPrintUnchanged) {
  VODAMonitor monitor(40003);
  // The message has to be treated as text and not as a format string: "%@", "%d" and "%s" have no
  // arguments here, and expanding them would read values that were not passed.
  monitor.logWithLevel(1, 23016, "Upload 100% done %@ %d %s", VODAMonitorContext("50%"));
  EXPECT_EQ(lines(monitor),
            std::vector<std::string>{"[Rivudiza/Analytics][I-ACS023016] Upload 100% done %@ %d %s: 50%"});
}

TEST_F(MonitorTest, SilentLevelsNeverPrintButAreSampledOthersPrintButAreNot) {
  setArguments({"-VODDebugEnabled"}); // the core logger passes every line
  VODAMonitor monitor(40003);
  EXPECT_EQ(lines(monitor), std::vector<std::string>{"[Rivudiza/Analytics][I-ACS024000] Debug mode is on"});
  // Starts a new capture so that the debug notice, already checked, does not mix with the level
  // reports.
  LogSink::startCapture();
  for (int64_t level = 0; level <= 8; ++level) monitor.logWithLevel(level, 100 + level, "Level report");
  std::vector<std::string> printed = lines(monitor);
  std::vector<std::string> expected;
  // Levels 2 and 5 are left out because they are silent; level 8 prints although it has no
  // description.
  for (int64_t level : {0, 1, 3, 4, 6, 7, 8})
    expected.push_back(format("[Rivudiza/Analytics][I-ACS%06d] Level report", level + 100));
  EXPECT_EQ(printed, expected);
  // Levels 1 and 2 make an "E" key, 4 and 5 a "W" key, yet the count comes to 4: it runs across
  // keys, not per message.
  auto sample = monitor.sampledDataForTesting();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ((*sample)[1].asInt64(), 4); // levels 1, 2, 4 and 5
}

TEST_F(MonitorTest, StoreBuildConsoleLinesUseEncodedContexts) {
  VODAMonitor monitor(40003);
  // With this on, the console line takes the encoded form: the path becomes "-" and -150 its
  // range, where the plain form would print both as given.
  monitor.setEncodeContexts(true);
  monitor.logWithLevel(3, 12001, "Failed to open", VODAMonitorContext("/private/path"),
                       VODAMonitorContext(-150), VODAMonitorContext::redactedIdentifier("device-id"));
  EXPECT_EQ(lines(monitor),
            std::vector<std::string>{"[Rivudiza/Analytics][I-ACS012001] Failed to open: -, -999...-100, -"});
}

TEST_F(MonitorTest, IdentifiersNeverReachTheLog) {
  VODAMonitor monitor(40003);
  // Level 1 both prints and is sampled, so this single report puts the identifier at risk in the
  // console line, the sample and the file.
  monitor.logWithLevel(1, 20001, "Instance ID", VODAMonitorContext::redactedIdentifier("fSECRET-ID"));
  auto printed = lines(monitor);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "[Rivudiza/Analytics][I-ACS020001] Instance ID: <redacted>");
  auto sample = monitor.sampledDataForTesting();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ((*sample)[0].asString(), "-");
  std::string suite;
  {
    // Reads the file as raw bytes, so the identifier would be found anywhere in it and not just in
    // the sample's entry.
    std::ifstream in(suitePath(), std::ios::binary);
    suite.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(suite.find("SECRET"), std::string::npos);
}

TEST_F(MonitorTest, SampleIsSavedAtomicallyInTheSuiteAndSurvivesARestart) {
  {
    // The inner scope ends this monitor before the file is examined; the flush first lets the
    // queued report reach the sample.
    VODAMonitor monitor(40003);
    monitor.logWithLevel(5, 12000, "Database error", VODAMonitorContext(1234));
    monitor.flushForTesting();
  }
  struct stat info {};
  ASSERT_EQ(::stat(suitePath().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  VODAMonitor again(40003);
  auto sample = again.sampledDataForTesting();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ((*sample)[0].asString(), "1000...9999");
  EXPECT_EQ((*sample)[1].asInt64(), 1);
  EXPECT_EQ((*sample)[2].asString(), "1W_40003:Database error");
}

TEST_F(MonitorTest, MigrationMovesTheOldSampleIntoTheSuiteOnce) {
  // Same layout as a current sample: context, count, key, then the time in seconds.
  Array old{Value("ctx"), Value(3), Value("1E_40003:Old"), Value(1'600'000'000.0)};
  UserDefaults::standard()->setObject(kVODAMonitorHealthMonitorKey, Value(old));
  {
    VODAMonitor monitor(40003);
    EXPECT_EQ(monitor.sampledDataForTesting(), old);
  }
  EXPECT_TRUE(UserDefaults::standard()->objectForKey(kVODAMonitorHealthMonitorKey).isNull());
  UserDefaults suite(suitePath());
  EXPECT_EQ(suite.integerForKey(kVODAMonitorMigrationStateKey), 2);
  // Migrated once: a later old-style entry is not copied again.
  UserDefaults::standard()->setObject(kVODAMonitorHealthMonitorKey,
                                      Value(Array{Value("x"), Value(1), Value("k"), Value(1.0)}));
  {
    VODAMonitor monitor(40003);
    // Removes the sample migrated earlier, so that one found by the next monitor could only come
    // from a second migration of the entry just planted.
    monitor.clearMonitoringData();
    EXPECT_FALSE(monitor.sampledDataForTesting().has_value());
  }
  VODAMonitor monitor(40003);
  EXPECT_FALSE(monitor.sampledDataForTesting().has_value());
}

TEST_F(MonitorTest, MalformedSavedSampleIsNoSample) {
  UserDefaults suite(suitePath());
  // Marks the migration as already done, so the monitor goes straight to the entry planted in the
  // suite.
  suite.setObject(kVODAMonitorMigrationStateKey, Value(2));
  // The count is the string "3" instead of a number; one element of the wrong type discards the
  // whole entry.
  suite.setObject(kVODAMonitorHealthMonitorKey,
                  Value(Array{Value("ctx"), Value("3"), Value("k"), Value(1.0)}));
  VODAMonitor monitor(40003);
  EXPECT_FALSE(monitor.sampledDataForTesting().has_value());
}

// One start-up situation, made of the launch arguments, the remembered switch and the kind of
// build, with the debug mode it must lead to.
struct DebugCase {
  std::vector<std::string> arguments;
  bool savedDefault;
  bool storeBuild;
  bool expectedOn;
};

TEST_F(MonitorTest, DebugModeFromArgumentsAndSavedDefault) {
  // The rows fix the precedence. A store build is off whatever else is set; next, a disabling
  // argument beats an enabling one in either order and beats the saved default; an enabling
  // argument turns the mode on by itself; without arguments the saved default decides.
  const DebugCase cases[] = {
      {{}, false, false, false},
      {{}, true, false, true},
      {{"-ZEDUrazodivuDebugEnabled"}, false, false, true},
      {{"-VODDebugEnabled"}, false, false, true},
      {{"-noZEDUrazodivuDebugEnabled", "-ZEDUrazodivuDebugEnabled"}, false, false, false},
      {{"-ZEDUrazodivuDebugEnabled", "-noZEDUrazodivuDebugEnabled"}, true, false, false},
      {{"-noZEDUrazodivuDebugEnabled"}, true, false, false},
      {{"-VODDebugDisabled"}, true, false, false},
      {{"-ZEDUrazodivuDebugEnabled"}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + (c.savedDefault ? " saved" : "") +
                 (c.storeBuild ? " store" : ""));
    VODAppEnvironmentUtil::setStoreBuildForTesting(c.storeBuild);
    setArguments(c.arguments);
    auto standard = UserDefaults::standard();
    // Both branches are needed because the previous turn's monitor saved its own decision: after
    // the second row the default is on and would leak into the third.
    if (c.savedDefault) {
      standard->setObject(kVODAMonitorDebugModeKey, Value(true));
    } else {
      standard->removeObject(kVODAMonitorDebugModeKey);
    }
    // Built last, since build kind, arguments and saved default all have to be in place when the
    // monitor makes its decision.
    VODAMonitor monitor(40003);
    EXPECT_EQ(monitor.isDebugModeEnabled(), c.expectedOn);
    EXPECT_EQ(monitor.logLevel(), c.expectedOn ? 7 : 6);
    if (!c.storeBuild) {
      // The decision is remembered: on saves the default, off removes it.
      EXPECT_EQ(standard->boolForKey(kVODAMonitorDebugModeKey), c.expectedOn);
    }
  }
}

TEST_F(MonitorTest, DebugModeShowsDebugLinesOfAnalyticsOnly) {
  VODAMonitor monitor(40003);
  monitor.logWithLevel(7, 1, "Hidden detail");
  monitor.setDebugModeEnabled(true);
  VODLoggerFlushForTesting(); // the core logger applies the switch on its queue
  monitor.logWithLevel(7, 2, "Shown detail");
  monitor.flushForTesting(); // the line reaches the core logger from the monitor queue
  monitor.setDebugModeEnabled(false);
  VODLoggerFlushForTesting();
  monitor.logWithLevel(7, 3, "Hidden again");
  auto printed = lines(monitor);
  // Counts one line instead of comparing the whole list, which leaves room for notices about the
  // mode itself.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "[Rivudiza/Analytics][I-ACS000002] Shown detail"), 1);
  for (const auto& line : printed) EXPECT_EQ(line.find("Hidden"), std::string::npos) << line;
  EXPECT_FALSE(UserDefaults::standard()->boolForKey(kVODAMonitorDebugModeKey));
}

TEST_F(MonitorTest, DispatchHandsOutTheSampleOncePerPeriod) {
  // Installed before the monitor exists, so the sample's time and the later age checks use the
  // same controlled clock.
  ScopedFakeClock clock(1'700'000'000.0);
  VODAMonitor monitor(40003);
  // Without a sample there is nothing to hand out, whatever the period.
  EXPECT_EQ(monitor.monitoringDataForDispatchWithSamplePeriod(3600, 0), std::nullopt);
  monitor.logWithLevel(4, 13001, "Name too long", VODAMonitorContext(42));
  monitor.flushForTesting(); // the entry is made on the monitor queue, at the clock's time
  clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(monitor.monitoringDataForDispatchWithSamplePeriod(3600, 0), std::nullopt); // too young
  clock->advance(std::chrono::seconds(3600));
  // The text is count, key and context joined by colons. The sample is now 10 + 3600 = 3610
  // seconds old, past the period of 3600; 42 has two digits and so stays exact.
  EXPECT_EQ(monitor.monitoringDataForDispatchWithSamplePeriod(3600, 0), "1:1W_40003:Name too long:42");
  // Handing the sample out also removes it, from the monitor and from the suite, so the same data
  // is not sent twice.
  EXPECT_FALSE(monitor.sampledDataForTesting().has_value());
  EXPECT_TRUE(UserDefaults(suitePath()).objectForKey(kVODAMonitorHealthMonitorKey).isNull());
}

TEST_F(MonitorTest, MeasurementExposesOneMonitor) {
  auto first = VODAMeasurement::monitor();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, VODAMeasurement::monitor());
}

// Runs `path` without arguments; its wait status, or nullopt when it did not end within `limit`
// (it is then killed).
std::optional<int> runChild(const char* path, std::chrono::seconds limit) {
  // The array must end in a null pointer. The cast is there only because posix_spawn takes its
  // arguments as non-const.
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  // A steady clock keeps the limit right even if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG the call returns 0 while the child is still running, so the loop polls every 5 ms
  // instead of blocking beyond the limit.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// The process monitor outlives exit: a worker queue still reporting while the static destructors
// run must neither crash (the monitor destroyed twice) nor hang the exit.
TEST(VODAMonitorProcess, ExitWhileAQueueReportsEndsCleanly) {
  // Whether the queue is still reporting when the destructors run depends on timing, so one run
  // could miss the overlap; twenty give it more chances.
  for (int run = 0; run < 20; ++run) {
    auto status = runChild(VOD_MONITOR_EXIT_CHILD, std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "run " << run << " hung at exit";
    // Checked before the exit status, which has a meaning only for a process that ended by
    // exiting.
    ASSERT_TRUE(WIFEXITED(*status)) << "run " << run << " ended by signal " << WTERMSIG(*status);
    ASSERT_EQ(WEXITSTATUS(*status), 0) << "run " << run;
  }
}

} // namespace
} // namespace vod
