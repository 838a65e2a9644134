/*
 * Checks which log lines reach the sink and with what text. A test launches the logger through
 * start(), logs, and compares what lines() returns. What passes depends on the launch arguments,
 * the stored debug default, the store-build override and a level set later. Tests that set the
 * stored default or the override do so before start(), so that the launch sees them. The stored
 * default outlives a restart, which lets one test play several launches in a row.
 */
#include "core/VODLogger.h"

#include "core/VODAppEnvironmentUtil.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/LogSink.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace vod {
namespace {

// Each test starts the logger afresh in its own sandbox, with the given launch arguments.
class VODLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    UserDefaults::resetStandardForTesting();
    LogSink::startCapture();
  }
  // Arguments, store-build override, defaults and capture belong to the whole process, so each is
  // put back for the next test. The sandbox folder goes last, after the logger and the defaults
  // have been reset.
  void TearDown() override {
    VODLoggerResetForTesting();
    LogSink::stopCapture();
    ProcessInfo::setArguments(std::vector<std::string>{"test"});
    VODAppEnvironmentUtil::setStoreBuildForTesting(std::nullopt);
    UserDefaults::resetStandardForTesting();
    std::filesystem::remove_all(root_);
  }
  // Puts a program name in front of the options, then restarts the logger so that it works from
  // the new arguments. Capturing begins again after the reset, which drops the lines of an earlier
  // launch. UserDefaults is left alone, so a stored debug setting carries over.
  void start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "test");
    ProcessInfo::setArguments(arguments);
    VODLoggerResetForTesting();
    LogSink::startCapture();
    VODLoggerOpenClient();
  }
  // Flushes first, because a line may still be pending when the logging call returns. Reading does
  // not clear the capture, so lines add up until the next startCapture().
  std::vector<LogSink::Line> lines() {
    VODLoggerFlushForTesting();
    return LogSink::captured();
  }
  std::filesystem::path root_;
};

struct LevelCase {
  std::vector<std::string> arguments;
  bool storedDebugDefault;
  VODLoggerLevel level;
  std::string service;
  bool written;
};

TEST_F(VODLoggerTest, FiltersByLevelArgumentsAndStoredDefault) {
  const LevelCase cases[] = {
      {{}, false, VODLoggerLevel::Error, kVODLoggerServiceCore, true},
      {{}, false, VODLoggerLevel::Warning, kVODLoggerServiceCore, true},
      {{}, false, VODLoggerLevel::Notice, kVODLoggerServiceCore, true},
      {{}, false, VODLoggerLevel::Info, kVODLoggerServiceCore, false},
      {{}, false, VODLoggerLevel::Debug, kVODLoggerServiceAnalytics, false},
      {{"-VODDebugEnabled"}, false, VODLoggerLevel::Debug, kVODLoggerServiceCore, true},
      {{}, true, VODLoggerLevel::Debug, kVODLoggerServiceAuth, true},
      {{"-VODDebugDisabled"}, true, VODLoggerLevel::Debug, kVODLoggerServiceCore, false},
      {{"-VODDebugDisabled", "-VODDebugEnabled"}, false, VODLoggerLevel::Info, kVODLoggerServiceCore, false},
  };
  for (const auto& c : cases) {
    auto defaults = UserDefaults::standard();
    if (c.storedDebugDefault) {
      defaults->setObject(kVODLoggerDebugModeDefaultsKey, Value(true));
    } else {
      // The stored setting survives start(), so without this removal a row could run with what an
      // earlier row left behind.
      defaults->removeObject(kVODLoggerDebugModeDefaultsKey);
    }
    start(c.arguments);
    VODLoggerLog(c.level, c.service, "I-COR000001", "Configuring the default app.");
    auto got = lines();
    if (c.written) {
      ASSERT_EQ(got.size(), 1u) << c.service << " level " << static_cast<int>(c.level);
      EXPECT_EQ(got[0].text, c.service + "[I-COR000001] Configuring the default app.");
      EXPECT_EQ(got[0].level, static_cast<int>(c.level));
    } else {
      EXPECT_TRUE(got.empty()) << c.service << " level " << static_cast<int>(c.level);
    }
  }
}

TEST_F(VODLoggerTest, DebugArgumentIsRememberedAndDisabledArgumentRemovesIt) {
  start({"-VODDebugEnabled"});
  EXPECT_TRUE(UserDefaults::standard()->boolForKey(kVODLoggerDebugModeDefaultsKey));
  start({}); // the next launch without the argument
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000002", "still on");
  EXPECT_EQ(lines().size(), 1u);
  start({"-VODDebugDisabled"});
  // Disabling deletes the key instead of storing false, so the next launch finds no setting at
  // all.
  EXPECT_TRUE(UserDefaults::standard()->objectForKey(kVODLoggerDebugModeDefaultsKey).isNull());
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000002", "off");
  EXPECT_TRUE(lines().empty());
}

TEST_F(VODLoggerTest, InvalidLevelIsRefusedWithItsMessage) {
  start({});
  for (int level : {2, 8}) {
    LogSink::startCapture();
    VODLoggerSetLevel(level);
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "[Rivudiza/Core][I-COR000023] Invalid logger level, " + std::to_string(level));
  }
  // Info is dropped at the default level, so a line here would show that a refused call had still
  // changed the filter.
  LogSink::startCapture();
  VODLoggerLogInfo(kVODLoggerServiceCore, "I-COR000003", "info");
  EXPECT_TRUE(lines().empty()) << "the level must be unchanged";
}

TEST_F(VODLoggerTest, SetLevelChangesTheFilterAndStoreBuildsIgnoreVerboseLevels) {
  start({});
  VODLoggerSetLevel(7);
  // The new level has to be in effect before the next line is logged.
  VODLoggerFlushForTesting();
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000004", "debug");
  EXPECT_EQ(lines().size(), 1u);

  VODAppEnvironmentUtil::setStoreBuildForTesting(true);
  start({"-VODDebugEnabled"});
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000004", "debug in a store build");
  EXPECT_TRUE(lines().empty()) << "debug mode is cleared in a store build";
  VODLoggerSetLevel(6);
  VODLoggerFlushForTesting();
  VODLoggerLogInfo(kVODLoggerServiceCore, "I-COR000005", "info");
  EXPECT_TRUE(lines().empty()) << "level 6 is ignored in a store build";
  VODLoggerSetLevel(4);
  VODLoggerFlushForTesting();
  VODLoggerLogNotice(kVODLoggerServiceCore, "I-COR000006", "notice");
  EXPECT_TRUE(lines().empty()) << "level 4 is applied";
  VODLoggerLogWarning(kVODLoggerServiceCore, "I-COR000007", "warning");
  // The capture has run on since start(), so a count of one also confirms that the debug, info and
  // notice lines were all dropped.
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(VODLoggerTest, AnalyticsDebugModeLetsOnlyAnalyticsDebugLinesThrough) {
  start({});
  VODLoggerSetAnalyticsDebugMode(true);
  VODLoggerFlushForTesting();
  // The second argument says whether the line comes from analytics; level 7 passes only when it is
  // true.
  EXPECT_TRUE(VODLoggerIsLoggableLevel(7, true));
  EXPECT_FALSE(VODLoggerIsLoggableLevel(7, false));
  VODLoggerLogDebug(kVODLoggerServiceAnalytics, "I-ACS000001", "analytics");
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000008", "core");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "[Rivudiza/Analytics][I-ACS000001] analytics");
}

struct CountingArgument {
  mutable int described = 0;
  std::string description() const {
    ++described;
    return "counted";
  }
};

TEST_F(VODLoggerTest, DroppedLinesNeverFormatAndPercentSignsSurvive) {
  start({});
  CountingArgument argument;
  VODLoggerLogDebug(kVODLoggerServiceCore, "I-COR000009", "%@", argument);
  EXPECT_EQ(argument.described, 0);
  VODLoggerLogNotice(kVODLoggerServiceCore, "I-COR000009", "%@", argument);
  // Read without a flush, so the argument has to be formatted inside the logging call itself,
  // before it returns.
  EXPECT_EQ(argument.described, 1);
  // The percent sign comes in through an argument, so it must not be taken for the start of
  // another format directive.
  VODLoggerLogNotice(kVODLoggerServiceCore, "I-COR000010", "%@", std::string("100%"));
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "[Rivudiza/Core][I-COR000010] 100%");
}

TEST_F(VODLoggerTest, WrapperLogsLikeTheEntryPoints) {
  start({});
  FormatArg args[] = {FormatArg(42)};
  VODLoggerWrapper::logWithLevel(4, kVODLoggerServiceInstanceID, "I-IID000001", "value %d", args, 1);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "[Rivudiza/InstanceID][I-IID000001] value 42");
  EXPECT_EQ(VODMakeError("com.rivudiza.core", -100).code, -100);
}

} // namespace
} // namespace vod
