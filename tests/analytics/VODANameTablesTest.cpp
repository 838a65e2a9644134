/*
 * Checks the name tables from both directions: public to internal by plain lookup, and internal
 * back to public in the text made for logs. The second direction depends on the debug mode of the
 * shared monitor, so that test sets the mode itself.
 */
#include "analytics/model/VODANameTables.h"

#include "analytics/engine/VODAMeasurement.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <gtest/gtest.h>
#include <set>

namespace vod {
namespace {

using analyticstest::MonitorTest;

TEST(VODANameTables, TablesMapPublicToInternalNames) {
  EXPECT_EQ(VODAEventNamesTable().size(), 23u);
  EXPECT_EQ(VODAParameterNamesTable().size(), 33u);
  EXPECT_EQ(VODAUserPropertyNamesTable().size(), 4u);
  EXPECT_EQ(VODAEventNamesTable().find("screen_view")->asString(), "_vs");
  EXPECT_EQ(VODAEventNamesTable().find("_vs"), nullptr);
  EXPECT_EQ(VODAEventNamesTable().find("ad_impression")->asString(), "_ai");
  EXPECT_EQ(VODAParameterNamesTable().find("ad_unit_id")->asString(), "_ai");
  EXPECT_NE(VODAEventNamesTable().find("error"), nullptr);
  EXPECT_EQ(VODAEventNamesTable().find("message_id"), nullptr);
  // Equal addresses show that the accessor returns a reference to one lasting table, not a new one
  // per call.
  EXPECT_EQ(&VODAEventNamesTable(), &VODAEventNamesTable());
  // Internal names are unique within each table and all begin with "_".
  for (const Dictionary* table :
       {&VODAEventNamesTable(), &VODAParameterNamesTable(), &VODAUserPropertyNamesTable()}) {
    std::set<std::string> internal;
    for (const auto& [publicName, internalName] : *table) {
      EXPECT_TRUE(VODAIsPublicName(publicName)) << publicName;
      EXPECT_FALSE(VODAIsPublicName(internalName.asString())) << internalName.asString();
      // insert reports false in second when the name was already there, which would make the
      // reverse lookup ambiguous.
      EXPECT_TRUE(internal.insert(internalName.asString()).second) << internalName.asString();
    }
  }
}

TEST_F(MonitorTest, LoggableNamesShowPublicNamesInDebugModeOnly) {
  auto monitor = VODAMeasurement::monitor();
  monitor->setDebugModeEnabled(false);
  EXPECT_EQ(VODALoggableEventName("_ai"), "_ai");
  // Experiment names are expanded even with debug mode off, unlike names that come from a table.
  EXPECT_EQ(VODALoggableUserPropertyName("_exp_12"), "experiment_id (_exp_12)");
  monitor->setDebugModeEnabled(true);
  EXPECT_EQ(VODALoggableEventName("_ai"), "ad_impression (_ai)");
  // The same "_ai" reads differently here because each function searches its own table.
  EXPECT_EQ(VODALoggableParameterName("_ai"), "ad_unit_id (_ai)");
  EXPECT_EQ(VODALoggableUserPropertyName("_fot"), "first_open_time (_fot)");
  EXPECT_EQ(VODALoggableUserPropertyName("_exp_12"), "experiment_id (_exp_12)");
  EXPECT_EQ(VODALoggableEventName("_unknown"), "_unknown");
  EXPECT_EQ(VODALoggableEventName("screen_view"), "screen_view");
  EXPECT_EQ(VODALoggableEventName(""), "");
  EXPECT_EQ(VODALoggableName("_ai", Dictionary{}), "_ai");
  // The monitor is shared, so the mode is switched off again for whatever runs next.
  monitor->setDebugModeEnabled(false);
}

} // namespace
} // namespace vod
