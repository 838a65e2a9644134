#include "analytics/engine/VODAASIdentifierManager.h"
#include "analytics/engine/VODAConditionalUserPropertyController.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODADatabase.h"
#include "core/VODOptions.h"
#include "platform/stores/Keychain.h"
#include "platform/threads/Clock.h"
#include "platform/threads/LogSink.h"
#include "tests/analytics/engine/EngineTestSupport.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vod {
namespace {

using VODAMeasurementEngineTest = analyticstest::EngineTest;

TEST_F(VODAMeasurementEngineTest, AnEnabledEngineStoresEventsInTheOrderTheyWereLogged) {
  start("1:1234:ios:abcd");
  EXPECT_TRUE(engine_->isEnabled());
  EXPECT_TRUE(engine_->wasEnabledDuringInitialization());
  log("level_up");
  log("tutorial_begin");
  log("level_up");
  // The first start reports the first open ahead of the app's events.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "level_up", "tutorial_begin", "level_up"}));
  EXPECT_EQ(persisted()->appIDFromDMP(), "1:1234:ios:abcd");
  EXPECT_FALSE(engine_->previousDMPAppID());
}

TEST_F(VODAMeasurementEngineTest, ADisabledEngineDropsEventsBeforeCountingThem) {
  start("1:1234:ios:abcd");
  engine_->setEnabled(false);
  log("level_up");
  drain();
  EXPECT_EQ(loggedCount("I-ACS023049"), 1);
  engine_->setEnabled(true); // the start-up ran already: it is not repeated
  log("tutorial_begin");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "tutorial_begin"}));
  EXPECT_EQ(loggedCount("I-ACS023016"), 1);
}

TEST_F(VODAMeasurementEngineTest, AnotherAppIDWipesTheDatabaseAndThePersistedState) {
  start("1:1234:ios:abcd");
  log("level_up");
  EXPECT_EQ(storedNames().size(), 3u); // "_f", "_e" and the app's event
  start("1:1234:ios:abcd");            // the same app again: nothing is wiped, no second first open
  EXPECT_EQ(storedNames().size(), 3u);
  EXPECT_FALSE(engine_->previousDMPAppID());

  start("1:9999:ios:ffff");
  EXPECT_EQ(engine_->previousDMPAppID(), "1:1234:ios:abcd");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e"})); // a new database: a new first open
  EXPECT_EQ(persisted()->appIDFromDMP(), "1:9999:ios:ffff");
}

TEST_F(VODAMeasurementEngineTest, AFailedStartUpLeavesTheEngineDisabledAndTheNextEnablingRetriesIt) {
  // A file where the database folder belongs: the database cannot be opened, twice.
  std::filesystem::path folder = VODAApplicationSupportFilePath(kVODADatabaseFileName).parent_path();
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "in the way";
  start("1:1234:ios:abcd");
  EXPECT_FALSE(engine_->isEnabled());
  EXPECT_EQ(loggedCount("I-ACS023011"), 1);
  log("level_up");
  drain();
  EXPECT_EQ(loggedCount("I-ACS023049"), 1);

  std::filesystem::remove(folder);
  engine_->setEnabled(true);
  log("level_up");
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"_f", "_e", "level_up"}));
  EXPECT_TRUE(engine_->isEnabled());
}

// The worker-queue members of the engine and of the parts it drives abort when called from another
// thread in a checked build, instead of racing with the worker.
class VODAMeasurementEngineDeathTest : public analyticstest::EngineTest {};

TEST_F(VODAMeasurementEngineDeathTest, WorkerQueueMembersOffTheQueueAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start("1:1234:ios:abcd");
  ASSERT_NE(engine_->conditionalUserPropertyController(), nullptr);
  auto event = VODAEvent::initWithOrigin("app", true, "level_up", clock_->now(), 0, {});
  ASSERT_NE(event, nullptr);
  const std::vector<std::pair<std::string, std::function<void()>>> callers{
      {"setEnabledOnWorkerQueue", [&] { engine_->setEnabledOnWorkerQueue(true); }},
      {"startMeasurementOnWorkerQueue", [&] { engine_->startMeasurementOnWorkerQueue(); }},
      {"handleEventOnWorkerQueue", [&] { engine_->handleEventOnWorkerQueue(*event); }},
      {"reportFirstOpenOnWorkerQueue", [&] { engine_->reportFirstOpenOnWorkerQueue(); }},
      {"reportAppUpdateOnWorkerQueue", [&] { engine_->reportAppUpdateOnWorkerQueue(); }},
      {"reportOSUpdateOnWorkerQueue", [&] { engine_->reportOSUpdateOnWorkerQueue(); }},
      {"writeEventOnWorkerQueue", [&] { engine_->writeEventOnWorkerQueue(*event); }},
      {"processEventOnWorkerQueue",
       [&] { engine_->conditionalUserPropertyController()->processEventOnWorkerQueue(event.get()); }},
  };
  for (const auto& [name, call] : callers) {
    EXPECT_DEATH(
        {
          LogSink::stopCapture(); // the check's line goes to standard error
          std::thread other(call);
          other.join();
        },
        "VOD_DCHECK_ON_QUEUE failed .*expected queue \"com.duzive.voda.worker\"")
        << name;
  }
}

// An engine whose start-up failed has no event writer: its own worker-queue members still check
// their queue, rather than answering off the queue as if nothing were wrong.
TEST_F(VODAMeasurementEngineDeathTest, AnEngineWithoutItsWriterStillChecksItsQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::path folder = VODAApplicationSupportFilePath(kVODADatabaseFileName).parent_path();
  std::filesystem::create_directories(folder.parent_path());
  std::ofstream(folder) << "in the way";
  start("1:1234:ios:abcd");
  ASSERT_FALSE(engine_->isEnabled());
  auto event = VODAEvent::initWithOrigin("app", true, "level_up", clock_->now(), 0, {});
  ASSERT_NE(event, nullptr);
  EXPECT_DEATH(
      {
        LogSink::stopCapture(); // the check's line goes to standard error
        std::thread other([&] { engine_->writeEventOnWorkerQueue(*event); });
        other.join();
      },
      "VOD_DCHECK_ON_QUEUE failed .*expected queue \"com.duzive.voda.worker\"");
}

} // namespace
} // namespace vod
