#include "analytics/model/VODAEvent.h"

#include "tests/analytics/MonitorTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using analyticstest::MonitorTest;

std::string repeatedText(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<std::string> keysOf(const VODAEvent& event) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.parameters()) keys.push_back(key);
  return keys;
}

int64_t intParameter(const VODAEvent& event, std::string_view key) {
  const VODAValue* value = event.parameters().find(key);
  return value != nullptr && value->isInt64() ? value->int64Value() : -1;
}

std::string stringParameter(const VODAEvent& event, std::string_view key) {
  const VODAValue* value = event.parameters().find(key);
  return value != nullptr && value->isString() ? *value->stringValue() : "<absent>";
}

TEST_F(MonitorTest, PublicParameterLimitKeepsTheFirst25InOrder) {
  VODAObjectParameters thirty;
  for (int i = 30; i >= 1; --i) thirty.emplace_back(format("p%02d", i), Value(i));
  auto event = VODAEvent::initWithOrigin("app", true, "purchase", 10, 0, thirty);
  ASSERT_NE(event, nullptr);
  std::vector<std::string> keys = keysOf(*event);
  EXPECT_EQ(keys.size(), 27u); // 25 public, "_err", "_o"
  for (int i = 1; i <= 25; ++i) EXPECT_TRUE(event->parameters().contains(format("p%02d", i))) << i;
  for (int i = 26; i <= 30; ++i) EXPECT_FALSE(event->parameters().contains(format("p%02d", i))) << i;
  EXPECT_EQ(intParameter(*event, "_err"), 5);
  EXPECT_EQ(stringParameter(*event, "_o"), "app");

  VODAObjectParameters mixed;
  for (int i = 1; i <= 25; ++i) mixed.emplace_back(format("p%02d", i), Value(i));
  for (const char* internal : {"_c", "_r", "_dbg", "_si", "_x"}) mixed.emplace_back(internal, Value(1));
  auto kept = VODAEvent::initWithOrigin("auto", false, "purchase", 10, 0, mixed);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->parameters().size(), 31u); // with "_o"
  EXPECT_FALSE(kept->parameters().contains("_err"));
}

TEST_F(MonitorTest, InvalidParametersLeaveTheFirstErrorBehind) {
  struct Row {
    const char* what;
    VODAObjectParameters parameters;
    int64_t err;
    std::string ev;
    int64_t el; // -1: absent
    std::vector<std::string> keys;
  };
  const std::string key45 = "k" + repeatedText("x", 44);
  const Row rows[] = {
      {"reserved prefix",
       {{"rivudiza_x", Value(1)}, {"ok", Value(2)}},
       14,
       "rivudiza_x",
       -1,
       {"ok", "_err", "_ev", "_o"}},
      {"digit first", {{"9lives", Value(1)}}, 3, "9lives", -1, {"_err", "_ev", "_o"}},
      {"second error keeps the first",
       {{"9a", Value(1)}, {"rivudiza_b", Value(1)}},
       3,
       "9a",
       -1,
       {"_err", "_ev", "_o"}},
      {"long public value",
       {{"name", Value(repeatedText("v", 101))}},
       4,
       "name",
       101,
       {"_err", "_ev", "_el", "_o"}},
      {"long key",
       {{key45, Value(1)}},
       3,
       "k" + repeatedText("x", 39) + "...",
       45,
       {"_err", "_ev", "_el", "_o"}},
      {"internal name in a public event", {{"_o", Value("spoofed")}}, 3, "_o", -1, {"_err", "_ev", "_o"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto event = VODAEvent::initWithOrigin("app", true, "level_up", 10, 0, row.parameters);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(intParameter(*event, "_err"), row.err);
    EXPECT_EQ(stringParameter(*event, "_ev"), row.ev);
    EXPECT_EQ(intParameter(*event, "_el"), row.el);
    EXPECT_EQ(keysOf(*event), row.keys);
    EXPECT_EQ(stringParameter(*event, "_o"), "app");
  }
  // A caller's "_o" is replaced by the origin.
  auto spoofed = VODAEvent::initWithOrigin("auto", false, "_vs", 10, 0, {{"_o", Value("spoofed")}});
  ASSERT_NE(spoofed, nullptr);
  EXPECT_EQ(keysOf(*spoofed), std::vector<std::string>{"_o"});
  EXPECT_EQ(stringParameter(*spoofed, "_o"), "auto");
  // An internal event keeps values up to 256 code points.
  auto internal =
      VODAEvent::initWithOrigin("auto", false, "_vs", 10, 0, {{"_sn", Value(repeatedText("s", 256))}});
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ(stringParameter(*internal, "_sn").size(), 256u);
  // A longer error value is cut after 256 code points, whatever their byte lengths.
  auto cut = VODAEvent::initWithOrigin("auto", false, "_vs", 10, 0,
                                       {{"_ev", Value(repeatedText("\xc3\xa9\xf0\x9f\x98\x80", 150))}});
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(stringParameter(*cut, "_ev"), repeatedText("\xc3\xa9\xf0\x9f\x98\x80", 128) + "...");
  EXPECT_EQ(intParameter(*cut, "_el"), 300);
}

TEST_F(MonitorTest, EventOriginAndNameRules) {
  EXPECT_NE(VODAEvent::initWithOrigin("app+dtm", true, "signup", 1, 0, {}), nullptr);
  EXPECT_EQ(VODAEvent::initWithOrigin("", true, "signup", 1, 0, {}), nullptr);
  EXPECT_EQ(VODAEvent::initWithOrigin("app", true, "screen_view", 1, 0, {}), nullptr);
  EXPECT_EQ(VODAEvent::initWithOrigin("app", true, "_vs", 1, 0, {}), nullptr);
  EXPECT_NE(VODAEvent::initWithOrigin("auto", false, "_vs", 1, 0, {}), nullptr);
  VODAMonitor& monitor = *VODAMeasurement::monitor(); // events report through it
  lines(monitor);
  LogSink::startCapture();
  EXPECT_NE(VODAEvent::initWithOrigin("app", true, "late", 1, 2, {}), nullptr);
  EXPECT_EQ(lines(monitor).back(),
            "[Rivudiza/Analytics][I-ACS016002] Event created with previous timestamp after "
            "current timestamp");
}

TEST_F(MonitorTest, EventMessagesBothWays) {
  auto event =
      VODAEvent::initWithOrigin("app", true, "purchase", 1.2345, 0,
                                {{"value", Value(2.5)}, {"count", Value(3)}, {"item", Value("tea")}});
  ASSERT_NE(event, nullptr);
  auto proto = event->protoEvent();
  EXPECT_EQ(NANOGetInt64(proto.get(), VODAPBEvent::timestamp_millis), 1234);
  EXPECT_FALSE(NANOHasField(proto.get(), VODAPBEvent::previous_timestamp_millis));
  auto wire = proto->protoBuffer();
  ASSERT_TRUE(wire.has_value());
  auto decoded = VODAPBEvent::initWithBuffer(*wire);
  ASSERT_NE(decoded, nullptr);
  auto back = VODAEvent::initWithEventProto(*decoded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->name(), "purchase");
  EXPECT_EQ(back->timestamp(), 1.234);
  EXPECT_TRUE(back->parameters() == event->parameters());

  auto withPrevious = event->copyWithPreviousTimestamp(0.5);
  EXPECT_EQ(NANOGetInt64(withPrevious->protoEvent().get(), VODAPBEvent::previous_timestamp_millis), 500);

  NANOClearField(decoded.get(), VODAPBEvent::params);
  EXPECT_EQ(VODAEvent::initWithEventProto(*decoded), nullptr); // no "_o"
}

TEST_F(MonitorTest, ConversionRealtimeAndDebugFlags) {
  auto event = VODAEvent::initWithOrigin("auto", false, "_f", 1, 0, {{"_c", Value(1)}});
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event->isConversion());
  event->setConversion(false);
  EXPECT_FALSE(event->isConversion());
  EXPECT_EQ(intParameter(*event, "_err"), 10);
  event->setConversion(true);
  EXPECT_TRUE(event->isConversion());
  EXPECT_FALSE(event->parameters().contains("_err"));
  auto plain = VODAEvent::initWithOrigin("app", true, "signup", 1, 0, {});
  plain->setConversion(false);
  EXPECT_FALSE(plain->parameters().contains("_err"));
  plain->setRealtime(true);
  plain->setDebug(true);
  EXPECT_TRUE(plain->isRealtime());
  EXPECT_TRUE(plain->isDebug());
  plain->setRealtime(false);
  EXPECT_FALSE(plain->isRealtime());
}

TEST_F(MonitorTest, ScreenParameters) {
  auto event = VODAEvent::initWithOrigin("auto", false, "_vs", 1, 0, {});
  EXPECT_FALSE(event->addScreenParameters({{"_sc", Value("Main")}})); // no instance id
  EXPECT_FALSE(event->addScreenParameters({{"_sc", Value("")}, {"_si", Value(5)}}));
  EXPECT_TRUE(event->addScreenParameters(
      {{"_sc", VODAValue(std::string("Main"))}, {"_si", Value(5)}, {"_sn", Value("Home")}}));
  EXPECT_EQ(stringParameter(*event, "_sc"), "Main");
  EXPECT_EQ(intParameter(*event, "_si"), 5);
  EXPECT_EQ(stringParameter(*event, "_sn"), "Home");
  EXPECT_FALSE(event->addScreenParameters({{"_sc", Value("Other")}, {"_si", Value(6)}})); // already set
}

TEST_F(MonitorTest, UserAttributes) {
  auto attribute =
      VODAUserAttribute::initWithOrigin("app", "favorite_food", VODAValue(std::string("tea")), 2.0019);
  ASSERT_NE(attribute, nullptr);
  EXPECT_TRUE(attribute->isPublic());
  auto proto = attribute->protoUserAttribute();
  EXPECT_EQ(NANOGetInt64(proto.get(), VODAPBUserAttribute::set_timestamp_millis), 2001);
  EXPECT_EQ(NANOGetString(proto.get(), VODAPBUserAttribute::string_value), "tea");
  EXPECT_FALSE(NANOHasField(proto.get(), VODAPBUserAttribute::int_value));
  EXPECT_FALSE(VODAUserAttribute::initWithOrigin("auto", "_fot", VODAValue(int64_t{1}), 1)->isPublic());
  EXPECT_EQ(VODAUserAttribute::initWithOrigin("app", "x", VODAValue(repeatedText("v", 37)), 1), nullptr);
  EXPECT_EQ(VODAUserAttribute::initWithOrigin("app", repeatedText("n", 25), VODAValue(int64_t{1}), 1),
            nullptr);
}

} // namespace
} // namespace vod
