#include "analytics/engine/VODAASIdentifierManager.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODADatabase.h"
#include "core/VODOptions.h"
#include "platform/Clock.h"
#include "platform/Keychain.h"
#include "tests/analytics/engine/EngineTestSupport.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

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

} // namespace
} // namespace vod
