/*
 * Covers the event model from creation to bytes and back. Creation normalises the parameters: it
 * drops what is invalid or beyond the limit, leaves marks such as "_err" about it, and puts the
 * origin in "_o". The later tests compare two roads to one result: bytes written straight from the
 * event against those of its message, an event read straight from stored bytes against one made
 * from the decoded message, and a previous time set in place against a copy. Log lines are
 * compared as well, since a shortcut has to report what the longer road reports.
 */
#include "analytics/model/VODAEvent.h"

#include "tests/analytics/MonitorTestSupport.h"

#include <gtest/gtest.h>
#include <limits>

namespace vod {
namespace {

using analyticstest::MonitorTest;

// Counts pieces, not bytes, so that a piece of several bytes can be used to test limits in code
// points.
std::string repeatedText(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Gives the keys in the order the event holds them, so comparing the vectors checks the order too.
std::vector<std::string> keysOf(const VODAEvent& event) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.parameters()) keys.push_back(key);
  return keys;
}

// -1 stands for a missing parameter and also for one that is not an integer, so a test cannot use
// -1 as a real value here.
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
  // Added from p30 down to p01, yet p01 to p25 are the ones expected to stay. The limit therefore
  // follows the sorted names and not the caller's order; the two-digit numbers make text order
  // equal to number order.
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
  // Names with a leading underscore do not count towards the 25. All thirty stay, "_o" makes 31,
  // and with nothing dropped there is no "_err".
  for (const char* internal : {"_c", "_r", "_dbg", "_si", "_x"}) mixed.emplace_back(internal, Value(1));
  auto kept = VODAEvent::initWithOrigin("auto", false, "purchase", 10, 0, mixed);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->parameters().size(), 31u); // with "_o"
  EXPECT_FALSE(kept->parameters().contains("_err"));
}

TEST_F(MonitorTest, InvalidParametersLeaveTheFirstErrorBehind) {
  // What is expected of one event: the error code, the name reported in "_ev", the length in "_el"
  // and all the keys in order.
  struct Row {
    const char* what;
    VODAObjectParameters parameters;
    int64_t err;
    std::string ev;
    int64_t el; // -1: absent
    std::vector<std::string> keys;
  };
  // 45 characters in all. The reported name is cut to 40, one "k" and 39 "x", followed by "...",
  // while "_el" keeps the full 45.
  const std::string key45 = "k" + repeatedText("x", 44);
  // A refused parameter is dropped and the event survives with a note of it. "_el" appears where
  // the length was the trouble. Later errors do not replace the first: with "9a" before
  // "rivudiza_b" the code stays 3, though the second alone would give 14.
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
    // Valid parameters come first, then the error marks, and "_o" last, because the origin is put
    // in after the others have been checked.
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
  // Each piece is two code points, of two and four bytes, so 150 pieces make 300 code points. The
  // cut at 256 keeps 128 whole pieces, and "_el" below tells the original 300.
  EXPECT_EQ(stringParameter(*cut, "_ev"), repeatedText("\xc3\xa9\xf0\x9f\x98\x80", 128) + "...");
  EXPECT_EQ(intParameter(*cut, "_el"), 300);
}

TEST_F(MonitorTest, EventOriginAndNameRules) {
  // An origin may carry a suffix after "+", but it may not be empty. "screen_view" and "_vs" are
  // refused for a public event, while an internal event may be called "_vs".
  EXPECT_NE(VODAEvent::initWithOrigin("app+dtm", true, "signup", 1, 0, {}), nullptr);
  EXPECT_EQ(VODAEvent::initWithOrigin("", true, "signup", 1, 0, {}), nullptr);
  EXPECT_EQ(VODAEvent::initWithOrigin("app", true, "screen_view", 1, 0, {}), nullptr);
  EXPECT_EQ(VODAEvent::initWithOrigin("app", true, "_vs", 1, 0, {}), nullptr);
  EXPECT_NE(VODAEvent::initWithOrigin("auto", false, "_vs", 1, 0, {}), nullptr);
  VODAMonitor& monitor = *VODAMeasurement::monitor(); // events report through it
  lines(monitor);
  LogSink::startCapture();
  // A previous time later than the event's own is reported but does not stop the event from being
  // made.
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
  // Seconds become whole milliseconds by cutting, not rounding: 1.2345 gives 1234. The event read
  // back therefore has 1.234 as its time, not the original value.
  EXPECT_EQ(NANOGetInt64(proto.get(), VODAPBEvent::timestamp_millis), 1234);
  // A previous time of 0 means none, and the field is left out of the message instead of being
  // written as 0.
  EXPECT_FALSE(NANOHasField(proto.get(), VODAPBEvent::previous_timestamp_millis));
  auto wire = proto->protoBuffer();
  ASSERT_TRUE(wire.has_value());
  // Decodes the encoded bytes instead of reusing the message, so both directions of the wire
  // format are covered.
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

  // The origin travels as a parameter and has no field of its own, so a message without parameters
  // cannot become an event.
  NANOClearField(decoded.get(), VODAPBEvent::params);
  EXPECT_EQ(VODAEvent::initWithEventProto(*decoded), nullptr); // no "_o"
}

TEST_F(MonitorTest, ConversionRealtimeAndDebugFlags) {
  auto event = VODAEvent::initWithOrigin("auto", false, "_f", 1, 0, {{"_c", Value(1)}});
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(event->isConversion());
  // The event came with "_c" set, so taking the conversion away leaves error code 10 behind.
  // Setting it again removes that mark.
  event->setConversion(false);
  EXPECT_FALSE(event->isConversion());
  EXPECT_EQ(intParameter(*event, "_err"), 10);
  event->setConversion(true);
  EXPECT_TRUE(event->isConversion());
  EXPECT_FALSE(event->parameters().contains("_err"));
  auto plain = VODAEvent::initWithOrigin("app", true, "signup", 1, 0, {});
  // This event was no conversion to begin with, so there is nothing to take away and no error mark
  // is left.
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
  // Both a class name that is not empty and an instance id are needed. The two refusals set
  // nothing, or the valid call after them would be refused as already set.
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
  // The time is cut to milliseconds here as well: 2.0019 gives 2001. Of the value fields the one
  // for the value's type is set, and the integer field stays absent.
  auto attribute =
      VODAUserAttribute::initWithOrigin("app", "favorite_food", VODAValue(std::string("tea")), 2.0019);
  ASSERT_NE(attribute, nullptr);
  EXPECT_TRUE(attribute->isPublic());
  auto proto = attribute->protoUserAttribute();
  EXPECT_EQ(NANOGetInt64(proto.get(), VODAPBUserAttribute::set_timestamp_millis), 2001);
  EXPECT_EQ(NANOGetString(proto.get(), VODAPBUserAttribute::string_value), "tea");
  EXPECT_FALSE(NANOHasField(proto.get(), VODAPBUserAttribute::int_value));
  EXPECT_FALSE(VODAUserAttribute::initWithOrigin("auto", "_fot", VODAValue(int64_t{1}), 1)->isPublic());
  // A user attribute that is too long is refused whole. A value of 37 characters or a name of 25
  // gives null, where an event would drop the parameter and carry on.
  EXPECT_EQ(VODAUserAttribute::initWithOrigin("app", "x", VODAValue(repeatedText("v", 37)), 1), nullptr);
  EXPECT_EQ(VODAUserAttribute::initWithOrigin("app", repeatedText("n", 25), VODAValue(int64_t{1}), 1),
            nullptr);
}

} // namespace
} // namespace vod

namespace vod {
namespace {

// The event's bytes written straight from it are those of its message encoded: every kind of
// value, negative and large numbers (ten-byte varints), with and without a previous time, texts
// beyond ASCII; and where the message does not encode (a text that is not UTF-8), neither do they.
TEST_F(MonitorTest, EventBytesWrittenDirectlyAreTheMessageBytes) {
  struct Case {
    const char* label;
    double timestamp;
    double previous;
    VODAObjectParameters parameters;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The negative time makes the message's own timestamp a ten-byte varint, in addition to the
  // negative parameter values.
  const Case cases[] = {
      {"no parameters", 1700000000.123, 0, {}},
      {"every kind",
       1700000000.5,
       1699999999.25,
       {{"count", VODAObject(Value(int64_t{3}))},
        {"price", VODAObject(Value(2.5))},
        {"item", VODAObject("té")}}},
      {"negative numbers",
       -1.5,
       0,
       {{"low", VODAObject(Value(std::numeric_limits<int64_t>::min()))},
        {"high", VODAObject(Value(std::numeric_limits<int64_t>::max()))},
        {"minus", VODAObject(Value(int64_t{-1}))},
        {"zero", VODAObject(Value(-0.0))}}},
      {"odd doubles",
       12.0,
       11.0,
       {{"nan", VODAObject(Value(nan))},
        {"inf", VODAObject(Value(std::numeric_limits<double>::infinity()))}}},
      {"empty and long texts",
       5.0,
       0,
       {{"empty", VODAObject("")}, {"long", VODAObject(Value(std::string(100, 'z')))}}},
      {"previous after the time", 10.0, 20.0, {{"n", VODAObject(Value(int64_t{300}))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto event = VODAEvent::initWithOrigin("app", true, "compra", c.timestamp, c.previous, c.parameters);
    ASSERT_NE(event, nullptr);
    event->setRealtime(true);
    std::optional<Bytes> direct = event->encodedProtoEvent();
    // Asserted first, because two empty results would compare equal below and hide a failure of
    // both encoders. Comparing bytes also works for the NaN case, where the values themselves
    // would not be equal.
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct, event->protoEvent()->protoBuffer());
  }

  auto broken = VODAEvent::initWithOrigin("app", false, "compra", 1.0, 0,
                                          {{"text", VODAObject(VODAValue(std::string("\xff\xfe")))}});
  // The text is accepted when the event is made; it is the encoding that fails, and it must fail
  // on both roads.
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->protoEvent()->protoBuffer(), std::nullopt);
  EXPECT_EQ(broken->encodedProtoEvent(), std::nullopt);
}

} // namespace
} // namespace vod

namespace vod {
namespace {

// One parameter of a stored event's message, built field by field.
struct StoredParameter {
  // A field left empty is not written, so a parameter can lack its name, lack a value or hold two
  // values at once. The ordinary setters of an event would not let such forms through.
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> text = std::nullopt;
  std::optional<int64_t> integer = std::nullopt;
  std::optional<double> real = std::nullopt;
  // Its presence is what counts: storedBytes writes 1.0 whatever number is given here.
  std::optional<float> single = std::nullopt;
};

// The event name is left out unless given, because initWithStoredEventBytes takes it as a separate
// argument; a name inside the message is a special case of its own.
Bytes storedBytes(const std::vector<StoredParameter>& parameters, std::optional<int64_t> millis,
                  std::optional<int64_t> previousMillis, std::optional<std::string> name = std::nullopt) {
  auto event = VODAPBEvent::initWithMessageInfo();
  std::vector<std::shared_ptr<VODAPBEventParam>> params;
  for (const StoredParameter& p : parameters) {
    auto param = VODAPBEventParam::initWithMessageInfo();
    if (p.name) NANOSetString(param.get(), VODAPBEventParam::name, *p.name);
    if (p.text) NANOSetString(param.get(), VODAPBEventParam::string_value, *p.text);
    if (p.integer) NANOSetInt64(param.get(), VODAPBEventParam::int_value, *p.integer);
    if (p.real) NANOSetDouble(param.get(), VODAPBEventParam::double_value, *p.real);
    if (p.single) {
      Bytes four{0x25, 0, 0, 0x80, 0x3f}; // float_value 1.0, which no setter of this client writes
      auto withFloat = VODAPBEventParam::initWithBuffer(four);
      // The name must be set whenever single is. The new message takes the place of the one built
      // above, so other values of the same parameter are lost.
      NANOSetString(withFloat.get(), VODAPBEventParam::name, *p.name);
      param = withFloat;
    }
    params.push_back(param);
  }
  NANOSetArray(event.get(), VODAPBEvent::params, params);
  if (name) NANOSetString(event.get(), VODAPBEvent::name, *name);
  if (millis) NANOSetInt64(event.get(), VODAPBEvent::timestamp_millis, *millis);
  if (previousMillis) NANOSetInt64(event.get(), VODAPBEvent::previous_timestamp_millis, *previousMillis);
  // Dereferenced without a check, so the texts given must be UTF-8. The cases with broken text or
  // a cut message are written as plain bytes for that reason.
  return *event->protoBuffer();
}

// Both queues are emptied before counting, or a line still on its way would be charged to the next
// step. The count covers the whole capture, so callers subtract the count taken before their call.
size_t capturedLines() {
  VODAMeasurement::monitor()->flushForTesting();
  VODLoggerFlushForTesting();
  return LogSink::captured().size();
}

// The event read straight from a stored event's bytes is the one the message road gives (decode,
// name the message, initWithEventProto), with the same lines logged; and every form that road
// would treat otherwise than plainly is left to it.
TEST_F(MonitorTest, StoredEventBytesReadDirectlyGiveTheMessageRoadsEvent) {
  StoredParameter origin{.name = "_o", .text = "app"};
  std::vector<StoredParameter> manyPublic;
  // Exactly 25 public names and the origin, the largest set the direct reader takes. One name more
  // is among the cases it leaves alone.
  for (int i = 0; i < 25; ++i) manyPublic.push_back({.name = "p" + std::to_string(i), .integer = i});
  manyPublic.push_back(origin);
  // plain tells whether the direct reader is expected to give an event. For the cases it refuses,
  // lines stays 0: it must give up without logging.
  struct Case {
    const char* label;
    Bytes bytes;
    std::string name;
    std::optional<double> timestamp;
    bool plain;
    size_t lines = 0; // logged on the way
  };
  // Where a time is given it wins over the message's: 1700000000.1234 keeps a digit that the
  // stored 1700000000123 milliseconds lost. Without one, the time comes from the message, so 4321
  // gives 4.321. A previous time of 5000 against 1000 logs one line.
  const Case cases[] = {
      {"origin only", storedBytes({origin}, 1500, std::nullopt), "compra", 1.5, true},
      {"every kind, origin first",
       storedBytes({origin,
                    {.name = "item", .text = "té verde"},
                    {.name = "n", .integer = -7},
                    {.name = "price", .real = 2.25},
                    {.name = "empty", .text = ""}},
                   1700000000123, 1699999999000),
       "compra", 1700000000.1234, true},
      {"time from the message", storedBytes({{.name = "a", .integer = 1}, origin}, 4321, std::nullopt), "e_1",
       std::nullopt, true},
      {"previous after the time", storedBytes({origin}, 1000, 5000), "e", 1.0, true, 1},
      {"forwarded origin", storedBytes({{.name = "_o", .text = "app+dtm"}}, 1, std::nullopt), "e", 1.0, true},
      {"internal marks",
       storedBytes({{.name = "_c", .integer = 1},
                    {.name = "_err", .integer = 4},
                    {.name = "_ev", .text = "x"},
                    origin},
                   1, std::nullopt),
       "_s", 1.0, true},
      {"25 public names", storedBytes(manyPublic, 1, std::nullopt), "e", 1.0, true},
      {"text of 256 characters", storedBytes({{.name = "t", .text = std::string(256, 'a')}, origin}, 1, 0),
       "e", 1.0, true},
      // Left to the message road.
      {"26 public names",
       [&] {
         // With a 26th public name the event would have to be cut and marked, as at creation, so
         // the direct reader returns null and leaves that to the message road.
         auto more = manyPublic;
         more.push_back({.name = "p25", .integer = 1});
         return storedBytes(more, 1, std::nullopt);
       }(),
       "e", 1.0, false},
      {"long text", storedBytes({{.name = "t", .text = std::string(257, 'a')}, origin}, 1, 0), "e", 1.0,
       false},
      {"long error value", storedBytes({{.name = "_ev", .text = std::string(300, 'a')}, origin}, 1, 0), "e",
       1.0, false},
      {"name beyond ASCII", storedBytes({{.name = "año", .integer = 1}, origin}, 1, 0), "e", 1.0, false},
      {"name refused", storedBytes({{.name = "mal nombre", .integer = 1}, origin}, 1, 0), "e", 1.0, false},
      {"name repeated", storedBytes({{.name = "a", .integer = 1}, {.name = "a", .integer = 2}, origin}, 1, 0),
       "e", 1.0, false},
      {"no name", storedBytes({{.integer = 1}, origin}, 1, 0), "e", 1.0, false},
      {"no value", storedBytes({{.name = "a"}, origin}, 1, 0), "e", 1.0, false},
      {"two values", storedBytes({{.name = "a", .text = "x", .integer = 1}, origin}, 1, 0), "e", 1.0, false},
      {"float value", storedBytes({{.name = "a", .single = 1.0f}, origin}, 1, 0), "e", 1.0, false},
      {"origin twice", storedBytes({origin, {.name = "_o", .text = "auto"}}, 1, 0), "e", 1.0, false},
      {"origin a number", storedBytes({{.name = "_o", .integer = 3}}, 1, 0), "e", 1.0, false},
      {"origin empty", storedBytes({{.name = "_o", .text = ""}}, 1, 0), "e", 1.0, false},
      {"origin refused", storedBytes({{.name = "_o", .text = "a b"}}, 1, 0), "e", 1.0, false},
      {"no origin", storedBytes({{.name = "a", .integer = 1}}, 1, 0), "e", 1.0, false},
      {"event name refused", storedBytes({origin}, 1, 0), "compra!", 1.0, false},
      {"event name beyond ASCII", storedBytes({origin}, 1, 0), "compraña", 1.0, false},
      {"name in the message", storedBytes({origin}, 1, 0, "otro"), "e", 1.0, false},
      {"truncated", Bytes{0x0A, 0x05, 0x0A, 0x02, '_', 'o'}, "e", 1.0, false},
      {"unknown field", Bytes{0x0A, 0x09, 0x0A, 0x02, '_', 'o', 0x12, 0x03, 'a', 'p', 'p', 0x28, 0x01}, "e",
       1.0, false},
      {"text not UTF-8", Bytes{0x0A, 0x09, 0x0A, 0x02, '_', 'o', 0x12, 0x03, 'a', 0xff, 'p'}, "e", 1.0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    size_t before = capturedLines();
    // Null here does not mean that the bytes are useless, just that they need the message road.
    // "Two values" is one such form.
    std::shared_ptr<VODAEvent> direct = VODAEvent::initWithStoredEventBytes(c.bytes, c.name, c.timestamp);
    size_t directLines = capturedLines() - before;
    EXPECT_EQ(direct != nullptr, c.plain);
    EXPECT_EQ(directLines, c.lines);
    if (!direct) continue; // the road that follows reports, once
    before = capturedLines();
    auto proto = VODAPBEvent::initWithBuffer(c.bytes);
    ASSERT_NE(proto, nullptr);
    // The stored message carries no name, so it is set before the event is made, as the direct
    // reader does with its name argument.
    NANOSetString(proto.get(), VODAPBEvent::name, c.name);
    // The version with a time overrides the message's timestamp. It is called just when the case
    // has one, as the optional is dereferenced.
    auto road = c.timestamp ? VODAEvent::initWithEventProto(*proto, *c.timestamp)
                            : VODAEvent::initWithEventProto(*proto);
    // Both roads must log the same number of lines, or the choice of road would show in the log.
    EXPECT_EQ(capturedLines() - before, directLines);
    ASSERT_NE(road, nullptr);
    EXPECT_EQ(direct->origin(), road->origin());
    EXPECT_EQ(direct->name(), road->name());
    EXPECT_EQ(direct->timestamp(), road->timestamp());
    EXPECT_EQ(direct->previousTimestamp(), road->previousTimestamp());
    EXPECT_EQ(keysOf(*direct), keysOf(*road));
    EXPECT_TRUE(direct->parameters() == road->parameters());
    // The two encoders are crossed with the two readers here, so a difference that the getters
    // above do not show would still appear in the bytes.
    EXPECT_EQ(direct->encodedProtoEvent(), road->protoEvent()->protoBuffer());
  }
}

// Setting the previous time in place gives the event copyWithPreviousTimestamp gives, whatever
// normalising did to its parameters when it was made, with the same lines logged.
TEST_F(MonitorTest, PreviousTimeSetInPlaceIsTheCopysTime) {
  // Thirty public names, so creation drops some and leaves an error mark. Both ways of setting the
  // time have to keep that outcome and not normalise it into something else.
  VODAObjectParameters tooMany;
  for (int i = 0; i < 30; ++i) tooMany.emplace_back("p" + std::to_string(i), VODAObject(Value(int64_t{i})));
  struct Case {
    const char* label;
    std::string origin;
    bool isPublic;
    std::string name;
    VODAObjectParameters parameters;
    double previous;
    size_t lines = 0; // logged by the copy
  };
  // The events are made at time 100, so a previous time of 10 is in order and 500 is not; that
  // last case logs one line. Several cases hold names or values that creation drops or cuts, so
  // the parameters differ from those given.
  const Case cases[] = {
      {"plain", "app", true, "compra", {{"item", VODAObject("té")}, {"n", VODAObject(Value(2.5))}}, 10.0},
      {"cut to 25 public", "app", true, "compra", tooMany, 10.0},
      {"refused name and value",
       "app",
       true,
       "compra",
       {{"mal nombre", VODAObject("x")}, {"largo", VODAObject(std::string(120, 'z'))}},
       10.0},
      {"long error value", "app", false, "_e", {{"_ev", VODAObject(std::string(300, 'e'))}}, 10.0},
      {"forwarded origin", "app+dtm", false, "_e", {{"a", VODAObject(Value(int64_t{1}))}}, 10.0},
      {"nothing valid", "auto", true, "compra", {{"_bad name", VODAObject("x")}}, 10.0},
      {"previous after the time", "app", true, "compra", {}, 500.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto event = VODAEvent::initWithOrigin(c.origin, c.isPublic, c.name, 100.0, 0, c.parameters);
    ASSERT_NE(event, nullptr);
    // The two flags are set after creation, so the copy has to carry over state that was not among
    // the original arguments.
    event->setConversion(true);
    event->setRealtime(true);
    size_t before = capturedLines();
    // The copy is made first, because the call below changes the event itself and the two could no
    // longer be compared from the same start.
    auto copy = event->copyWithPreviousTimestamp(c.previous);
    size_t copyLines = capturedLines() - before;
    EXPECT_EQ(copyLines, c.lines);
    ASSERT_NE(copy, nullptr);
    before = capturedLines();
    event->setPreviousTimestamp(c.previous);
    // Setting the time in place must report a previous time later than the event just as the copy
    // did: one line in the last case and none in the others.
    EXPECT_EQ(capturedLines() - before, copyLines);
    EXPECT_EQ(event->previousTimestamp(), copy->previousTimestamp());
    EXPECT_EQ(keysOf(*event), keysOf(*copy));
    EXPECT_TRUE(event->parameters() == copy->parameters());
    // The bytes include the previous time in milliseconds and the parameters in order, so this
    // also covers what the checks above do not read.
    EXPECT_EQ(event->encodedProtoEvent(), copy->encodedProtoEvent());
  }
}

} // namespace
} // namespace vod
