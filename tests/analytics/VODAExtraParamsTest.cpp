/*
 * Checks how one logged event becomes a list of events when a parameter holds an array of
 * dictionaries: the main event comes first, then one "_ep" child for each dictionary kept. One
 * test pins a full split; the other covers bad input, reported through "_err" on the main event,
 * and an event name that yields no list. Both read parameters through a lookup that answers a
 * marker for a missing key, so an absent parameter fails its comparison and the test runs on.
 */
#include "analytics/model/VODAExtraParams.h"

#include "tests/analytics/MonitorTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::MonitorTest;

// The marker is static because a reference to it leaves the function. A found value belongs to the
// event, so the event must outlive the reference.
const VODAValue& at(const VODAEvent& event, std::string_view key) {
  static const VODAValue kAbsent(std::string("<absent>"));
  const VODAValue* value = event.parameters().find(key);
  return value != nullptr ? *value : kAbsent;
}

Value item(const char* name, int quantity) {
  return Value(Dictionary{{"item_name", Value(name)}, {"quantity", Value(quantity)}});
}

TEST_F(MonitorTest, ArrayParameterSplitsIntoMainAndChildEvents) {
  auto events = VODAEventsWithExtraParams(
      77, "purchase", "app", {{"b", Value("kept")}, {"a", Value(Array{item("tea", 1), item("cake", 2)})}},
      true, 5.0);
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 3u);
  const VODAEvent& main = *(*events)[0];
  EXPECT_EQ(main.name(), "purchase");
  EXPECT_EQ(at(main, "b"), VODAValue(std::string("kept")));
  // In the main event the array gives way to its item count under the same name.
  EXPECT_EQ(at(main, "a"), VODAValue(int64_t{2}));
  EXPECT_EQ(at(main, "_epc"), VODAValue(int64_t{2}));
  EXPECT_EQ(at(main, "_eid"), VODAValue(int64_t{77}));
  EXPECT_EQ(at(main, "_o"), VODAValue(std::string("app")));
  for (int64_t i = 0; i < 2; ++i) {
    const VODAEvent& child = *(*events)[1 + i];
    EXPECT_EQ(child.name(), "_ep");
    EXPECT_EQ(child.origin(), "app");
    EXPECT_EQ(at(child, "_i"), VODAValue(i));
    EXPECT_EQ(at(child, "_gn"), VODAValue(std::string("a")));
    EXPECT_EQ(at(child, "_en"), VODAValue(std::string("purchase")));
    EXPECT_EQ(at(child, "_ll"), VODAValue(int64_t{2}));
    EXPECT_EQ(at(child, "_eid"), VODAValue(int64_t{77}));
    // Quantities were 1 and 2 in array order, so child i must hold i + 1; swapped children would
    // fail here.
    EXPECT_EQ(at(child, "quantity"), VODAValue(i + 1));
  }
  EXPECT_EQ(at(*(*events)[1], "item_name"), VODAValue(std::string("tea")));
}

TEST_F(MonitorTest, ExtraParameterFailures) {
  Array many;
  for (int i = 0; i < 1001; ++i) many.push_back(item("x", i));
  auto tooMany = VODAEventsWithExtraParams(1, "purchase", "app", {{"items", Value(many)}}, true, 1.0);
  ASSERT_TRUE(tooMany.has_value());
  ASSERT_EQ(tooMany->size(), 1u);
  EXPECT_EQ(at(*(*tooMany)[0], "_err"), VODAValue(int64_t{17}));
  EXPECT_EQ(at(*(*tooMany)[0], "_ev"), VODAValue(std::string("items")));

  // The string at index 1 ends the split: "cake" is lost as well, and both "items" and "_ll" count
  // only the one child made.
  auto stops = VODAEventsWithExtraParams(
      2, "purchase", "app",
      {{"items", Value(Array{item("tea", 1), Value("not a dictionary"), item("cake", 2)})}}, true, 1.0);
  ASSERT_TRUE(stops.has_value());
  ASSERT_EQ(stops->size(), 2u); // main and the first child
  EXPECT_EQ(at(*(*stops)[0], "_err"), VODAValue(int64_t{4}));
  EXPECT_EQ(at(*(*stops)[0], "items"), VODAValue(int64_t{1}));
  EXPECT_EQ(at(*(*stops)[1], "_ll"), VODAValue(int64_t{1}));

  auto skips = VODAEventsWithExtraParams(
      3, "purchase", "app", {{"items", Value(Array{Value(Dictionary{}), item("tea", 1)})}}, true, 1.0);
  ASSERT_TRUE(skips.has_value());
  ASSERT_EQ(skips->size(), 2u);
  EXPECT_EQ(at(*(*skips)[1], "_i"), VODAValue(int64_t{0})); // the empty dictionary took no index

  // A key longer than the limit is reported cut to 40 code points and "...".
  const std::string longKey = "k" + std::string(44, 'x');
  auto longName =
      VODAEventsWithExtraParams(4, "purchase", "app", {{longKey, Value(1)}, {"ok", Value(2)}}, true, 1.0);
  ASSERT_TRUE(longName.has_value());
  EXPECT_EQ(at(*(*longName)[0], "_ev"), VODAValue("k" + std::string(39, 'x') + "..."));
  EXPECT_EQ(at(*(*longName)[0], "_err"), VODAValue(int64_t{3}));

  // Unlike the cases above, this name gives no list at all, not even a main event with "_err".
  EXPECT_EQ(VODAEventsWithExtraParams(5, "screen_view", "app", {{"a", Value(1)}}, true, 1.0), std::nullopt);
}

} // namespace
} // namespace vod
