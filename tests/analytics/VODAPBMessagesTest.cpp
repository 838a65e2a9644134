/*
 * Pins the wire format of the measurement messages with hand-written bytes, where
 * VODAPBFullLibraryTest.cpp compares with another implementation. Messages are created empty,
 * filled through accessors by field index, encoded, and decoded again. The later tests turn to
 * what happens with odd input: unknown tags, repeated singular fields, strings over the limit,
 * truncated lengths and records whose array is gone. The final one checks a shortcut that joins
 * already encoded events to a bundle. Captured log lines are part of what is checked, both their
 * text and their absence.
 */
#include "analytics/proto/VODAPBMessages.h"

#include "tests/core/nano/NanoTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using nanotest::FailureCapture;
using Bytes = std::vector<uint8_t>;

// rfind with position 0 can match only at the start of the line, so this is a plain prefix test.
bool startsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& line : lines) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Accessors take an index while the wire carries a tag, and in this message the two drift apart:
// index 6 has tag 26 and index 20 has tag 27. Inserting a field in the middle of the declaration
// shifts the indexes after it but must leave the tags alone.
TEST(VODAPBMessages, BundleFieldIndexesFollowTheDeclarationNotTheTags) {
  const NANOMessageType& type = VODAPBMeasurementBundle::staticMessageType();
  std::vector<uint32_t> tags;
  for (int32_t i = 0; i < type.fieldCount; ++i) tags.push_back(type.fields[i].tag);
  EXPECT_EQ(tags,
            (std::vector<uint32_t>{1,  2,  3,  4,  5,  6,  26, 7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                   18, 19, 27, 20, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35}));
  // Index 6 holding 1000 is written under tag 26, after tag 25 and before tag 27.
  auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
  // Set in the order of tags 27, 26, 25 and written as 25, 26, 27, so the output order does not
  // depend on the order of the calls.
  NANOSetString(bundle.get(), VODAPBMeasurementBundle::vendor_device_id, "v");
  NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::previous_bundle_start_timestamp_millis, 1000);
  NANOSetString(bundle.get(), VODAPBMeasurementBundle::dmp_app_id, "x");
  // A key is tag * 8 + wire type: 25 * 8 + 2 = 202, which as a varint is CA 01. The value 1000 is
  // E8 07.
  Bytes wire = {0xCA, 0x01, 0x01, 'x', 0xD0, 0x01, 0xE8, 0x07, 0xDA, 0x01, 0x01, 'v'};
  EXPECT_EQ(bundle->protoBuffer(), wire);
  auto decoded = VODAPBMeasurementBundle::initWithBuffer(Bytes{0xD0, 0x01, 0xE8, 0x07});
  ASSERT_NE(decoded, nullptr);
  // The bare 6 is deliberate: it ties the named constant used above to its place in the
  // declaration.
  EXPECT_EQ(NANOGetInt64(decoded.get(), 6), 1000);
  EXPECT_FALSE(NANOHasField(decoded.get(), VODAPBMeasurementBundle::previous_bundle_end_timestamp_millis));
}

TEST(VODAPBMessages, ByteVectorsOfTheWireContract) {
  FailureCapture capture;
  // A negative int32 is a ten-byte varint.
  auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
  NANOSetInt32(bundle.get(), VODAPBMeasurementBundle::timezone_offset_minutes, -300);
  // 0x60 is tag 12 as a varint. -300 is extended to 64 bits and cut into groups of seven, low
  // group first: D4, FD, then ones, and the single remaining bit makes the tenth byte 01.
  Bytes negative = {0x60, 0xD4, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(bundle->protoBuffer(), negative);
  auto back = VODAPBMeasurementBundle::initWithBuffer(negative);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(NANOGetInt32(back.get(), VODAPBMeasurementBundle::timezone_offset_minutes), -300);
  // No user properties, no tag 3; a batch of no bundles is no bytes.
  EXPECT_EQ(bundle->protoBuffer()->size(), negative.size());
  EXPECT_EQ(VODAPBMeasurementBatch::initWithMessageInfo()->protoBuffer(), Bytes{});

  // Repeated varints: unpacked and packed input, unpacked output.
  auto result = VODAPBResultData::initWithMessageInfo();
  NANOSetArray(result.get(), VODAPBResultData::status, Array{5});
  EXPECT_EQ(result->protoBuffer(), (Bytes{0x08, 0x05}));
  // The first form has key 08, a bare varint under tag 1; the second has key 0A, a block of length
  // 1 that holds the varint. Both must be accepted, whatever form we write ourselves.
  for (const Bytes& input : {Bytes{0x08, 0x05}, Bytes{0x0A, 0x01, 0x05}}) {
    auto decoded = VODAPBResultData::initWithBuffer(input);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(NANOGetArray(decoded.get(), VODAPBResultData::status), Array{5});
    EXPECT_EQ(decoded->protoBuffer(), (Bytes{0x08, 0x05}));
  }

  // A present empty message is written as tag and length 0.
  auto leaf = VODAPBAudienceLeafFilterResult::initWithMessageInfo();
  NANOSetMessage(leaf.get(), VODAPBAudienceLeafFilterResult::current_data,
                 VODAPBResultData::initWithMessageInfo().get());
  // The two bytes keep "present but empty" apart from "absent", which would write nothing.
  EXPECT_EQ(leaf->protoBuffer(), (Bytes{0x12, 0x00}));

  auto setting = VODAPBSetting::initWithMessageInfo();
  NANOSetString(setting.get(), VODAPBSetting::name, "abc");
  NANOSetString(setting.get(), VODAPBSetting::value, "7");
  EXPECT_EQ(setting->protoBuffer(), (Bytes{0x0A, 0x03, 0x61, 0x62, 0x63, 0x12, 0x01, 0x37}));

  auto origin = VODAPBEventParam::initWithMessageInfo();
  NANOSetString(origin.get(), VODAPBEventParam::name, "_o");
  NANOSetString(origin.get(), VODAPBEventParam::string_value, "app");
  EXPECT_EQ(origin->protoBuffer(), (Bytes{0x0A, 0x02, 0x5F, 0x6F, 0x12, 0x03, 0x61, 0x70, 0x70}));

  // A double parameter writes tags 1 and 5 only; the other values read back absent.
  auto real = VODAPBEventParam::initWithMessageInfo();
  NANOSetString(real.get(), VODAPBEventParam::name, "v");
  NANOSetDouble(real.get(), VODAPBEventParam::double_value, 1.5);
  auto realWire = real->protoBuffer();
  ASSERT_TRUE(realWire.has_value());
  // 0x29 is tag 5 with an eight-byte value, and 1.5 is 0x3FF8000000000000 stored low byte first,
  // so F8 3F come last.
  EXPECT_EQ(*realWire, (Bytes{0x0A, 0x01, 'v', 0x29, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  auto realBack = VODAPBEventParam::initWithBuffer(*realWire);
  ASSERT_NE(realBack, nullptr);
  EXPECT_FALSE(NANOHasField(realBack.get(), VODAPBEventParam::string_value));
  EXPECT_FALSE(NANOHasField(realBack.get(), VODAPBEventParam::int_value));
  EXPECT_EQ(NANOGetDouble(realBack.get(), VODAPBEventParam::double_value), 1.5);
  EXPECT_TRUE(capture.empty());
}

// An event with one text and one number parameter. The number is the negated time, so the events
// differ from each other and each contains a ten-byte varint.
std::shared_ptr<VODAPBEvent> makeEvent(const std::string& name, int64_t time) {
  auto param = VODAPBEventParam::initWithMessageInfo();
  NANOSetString(param.get(), VODAPBEventParam::name, "_o");
  NANOSetString(param.get(), VODAPBEventParam::string_value, "app");
  auto count = VODAPBEventParam::initWithMessageInfo();
  NANOSetString(count.get(), VODAPBEventParam::name, "count");
  NANOSetInt64(count.get(), VODAPBEventParam::int_value, -time);
  auto event = VODAPBEvent::initWithMessageInfo();
  NANOSetArray(event.get(), VODAPBEvent::params, std::vector{param, count});
  NANOSetString(event.get(), VODAPBEvent::name, name);
  NANOSetInt64(event.get(), VODAPBEvent::timestamp_millis, time);
  return event;
}

TEST(VODAPBMessages, BatchOfThreeBundlesOfTwoEventsReencodesByteForByte) {
  std::vector<std::shared_ptr<VODAPBMeasurementBundle>> bundles;
  for (int b = 0; b < 3; ++b) {
    auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
    NANOSetInt32(bundle.get(), VODAPBMeasurementBundle::protocol_version, 1);
    NANOSetArray(bundle.get(), VODAPBMeasurementBundle::events,
                 std::vector{makeEvent("first", 1000 + b), makeEvent("second", 2000 + b)});
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::platform, "ios");
    // This field is declared early but carries tag 26, so each bundle in the batch also exercises
    // the sorting by tag two levels down.
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::previous_bundle_start_timestamp_millis, 99 + b);
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::vendor_device_id, "vendor");
    bundles.push_back(bundle);
  }
  auto batch = VODAPBMeasurementBatch::initWithMessageInfo();
  NANOSetArray(batch.get(), VODAPBMeasurementBatch::bundles, bundles);
  auto wire = batch->protoBuffer();
  ASSERT_TRUE(wire.has_value());

  auto decoded = VODAPBMeasurementBatch::initWithBuffer(*wire);
  ASSERT_NE(decoded, nullptr);
  auto decodedBundles = NANOGetArray<VODAPBMeasurementBundle>(decoded.get(), VODAPBMeasurementBatch::bundles);
  ASSERT_TRUE(decodedBundles.has_value());
  ASSERT_EQ(decodedBundles->size(), 3u);
  for (const auto& bundle : *decodedBundles) {
    auto events = NANOGetArray<VODAPBEvent>(bundle.get(), VODAPBMeasurementBundle::events);
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events->size(), 2u);
    EXPECT_EQ(NANOGetString((*events)[1].get(), VODAPBEvent::name), "second");
  }
  // Equal bytes cover the parts not looked at individually above, such as the parameters and the
  // negative numbers in them.
  EXPECT_EQ(decoded->protoBuffer(), wire);
}

TEST(VODAPBMessages, DecodingRules) {
  FailureCapture capture;
  // Unknown tags are skipped and not kept.
  auto event = VODAPBEvent::initWithBuffer(Bytes{0x12, 0x01, 'e', 0x48, 0x05, 0x18, 0x01, 0x7A, 0x01, 'z'});
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->protoBuffer(), (Bytes{0x12, 0x01, 'e', 0x18, 0x01}));

  // A string given twice keeps its first value, also inside a singular message seen twice; a
  // scalar keeps its last.
  auto setting = VODAPBSetting::initWithBuffer(Bytes{0x0A, 0x01, 'a', 0x0A, 0x01, 'b'});
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(NANOGetString(setting.get(), VODAPBSetting::name), "a");
  // The filter under tag 3 comes twice: first with the name 'p', then with the name 'q' and
  // complement set. The second is merged into the first, so the result has 'p' from one and the
  // flag from the other, while the plain filter_id goes from 1 to 2.
  auto filter = VODAPBPropertyFilter::initWithBuffer(
      Bytes{0x08, 0x01, 0x1A, 0x03, 0x22, 0x01, 'p', 0x08, 0x02, 0x1A, 0x05, 0x22, 0x01, 'q', 0x18, 0x01});
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(NANOGetInt32(filter.get(), VODAPBPropertyFilter::filter_id), 2);
  auto inner = NANOGetMessage<VODAPBFilter>(filter.get(), VODAPBPropertyFilter::filter);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(NANOGetString(inner.get(), VODAPBFilter::param_name), "p");
  EXPECT_TRUE(NANOGetBool(inner.get(), VODAPBFilter::complement));

  // The enumerations keep the low 32 bits of a ten-byte varint; the configuration still decodes.
  Bytes stringFilter = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  auto decodedFilter = VODAPBStringFilter::initWithBuffer(stringFilter);
  ASSERT_NE(decodedFilter, nullptr);
  EXPECT_EQ(NANOGetInt32(decodedFilter.get(), VODAPBStringFilter::match_type), -1);
  // An enumeration is written back as an unsigned 32-bit value, five bytes, unlike the negative
  // int32 under tag 12 earlier, which takes ten.
  EXPECT_EQ(decodedFilter->protoBuffer(), (Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  auto number = VODAPBNumberFilter::initWithBuffer(
      Bytes{0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(NANOGetInt32(number.get(), VODAPBNumberFilter::comparison_type)),
            0xFFFFFFFEu);

  // The event-count filter is absent without tag 5 and present (empty) with an empty tag 5.
  auto without = VODAPBEventFilter::initWithBuffer(Bytes{0x08, 0x03});
  ASSERT_NE(without, nullptr);
  EXPECT_FALSE(NANOHasField(without.get(), VODAPBEventFilter::event_count_filter));
  auto with = VODAPBEventFilter::initWithBuffer(Bytes{0x08, 0x03, 0x2A, 0x00});
  ASSERT_NE(with, nullptr);
  ASSERT_TRUE(NANOHasField(with.get(), VODAPBEventFilter::event_count_filter));
  auto count = NANOGetMessage<VODAPBNumberFilter>(with.get(), VODAPBEventFilter::event_count_filter);
  ASSERT_NE(count, nullptr);
  for (int32_t i = 0; i < 5; ++i) EXPECT_FALSE(NANOHasField(count.get(), i));

  // Empty data is an empty message, and an empty message is empty data.
  auto empty = VODAPBMeasurementConfig::initWithBuffer(Bytes{});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->protoBuffer(), Bytes{});
  // A repeated field that never received an element still returns an array, with size 0, not an
  // empty optional.
  EXPECT_EQ(NANOGetArray<VODAPBAudience>(empty.get(), VODAPBMeasurementConfig::audiences)->size(), 0u);
  EXPECT_TRUE(capture.empty());
}

TEST(VODAPBMessages, StringLimitIsOneMebibyte) {
  // Builds a message with one string under tag 1. The length goes out seven bits at a time, low
  // group first, with the high bit set while more follows: 1048576 becomes 80 80 40. The loop
  // tests at its end so that a size of 0 would still write its one byte.
  auto withString = [](size_t size) {
    Bytes wire = {0x0A};
    size_t n = size;
    do {
      uint8_t byte = n & 0x7F;
      n >>= 7;
      wire.push_back(byte | (n ? 0x80 : 0));
    } while (n);
    wire.resize(wire.size() + size, 'x');
    return wire;
  };
  FailureCapture capture;
  // The limit itself is allowed; one byte more, below, is refused.
  auto largest = VODAPBSetting::initWithBuffer(withString(1048576));
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(NANOGetString(largest.get(), VODAPBSetting::name)->size(), 1048576u);
  EXPECT_TRUE(capture.empty());

  EXPECT_EQ(VODAPBSetting::initWithBuffer(withString(1048577)), nullptr);
  EXPECT_TRUE(capture.printedLine("Unable to process proto stream. Buffer is too big. 1048577 > 1048576"));
  // Inside a repeated string too, and the whole configuration fails.
  Bytes list = withString(1048577);
  // Replacing the key byte turns the same oversized string into an element of tag 4, since the
  // length and contents that follow have the same form.
  list[0] = 0x22; // StringFilter.expression_list
  EXPECT_EQ(VODAPBStringFilter::initWithBuffer(list), nullptr);
}

TEST(VODAPBMessages, FailuresAreAllOrNothingAndNamed) {
  FailureCapture capture;
  // A length running past the end.
  EXPECT_EQ(VODAPBMeasurementBundle::initWithBuffer(Bytes{0x12, 0x05, 0x12, 0x01}), nullptr);
  // Only the start of the line is compared, which leaves the reason after it free to change.
  EXPECT_TRUE(startsWith(capture.printed(), "<ERROR> MeasurementBundle decoder failed: "));

  // A broken event deep inside a batch fails the whole batch.
  FailureCapture nested;
  Bytes eventWire = {0x0A, 0x05, 'x'}; // a parameter whose length runs past the event
  // Lengths are written as one plain byte, which works only below 128. The event is 3 bytes and
  // the bundle around it 5.
  Bytes bundleWire = {0x12, static_cast<uint8_t>(eventWire.size())};
  bundleWire.insert(bundleWire.end(), eventWire.begin(), eventWire.end());
  Bytes batchWire = {0x0A, static_cast<uint8_t>(bundleWire.size())};
  batchWire.insert(batchWire.end(), bundleWire.begin(), bundleWire.end());
  EXPECT_EQ(VODAPBMeasurementBatch::initWithBuffer(batchWire), nullptr);
  // The failure is reported on the way out by more than one level, so the log shows both the inner
  // kind that broke and the outer message that was lost.
  EXPECT_TRUE(nested.printedLine("<ERROR> Event decoder failed: Unable to decode repeated Event"));
  EXPECT_TRUE(startsWith(nested.printed(), "<ERROR> MeasurementBatch decoder failed: "));

  // A record of another message is refused.
  auto event = VODAPBEvent::initWithMessageInfo();
  // The record knows its own kind, so an event's record can't be wrapped as a parameter. A null
  // record is a different case: it means a new, empty message.
  EXPECT_EQ(VODAPBEventParam::initWithMessageInfo(event->messageInfo()), nullptr);
  auto emptyParam = VODAPBEventParam::initWithMessageInfo(nullptr);
  ASSERT_NE(emptyParam, nullptr);
  EXPECT_EQ(emptyParam->protoBuffer(), Bytes{});

  // A repeated field that lost its array cannot be encoded.
  FailureCapture encoder;
  auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
  NANOMessageInfo* info = bundle->messageInfo();
  // This local now holds the pointer to the array while the slot is null, which is why the last
  // line of the test puts it back.
  auto* events = static_cast<NANOArray*>(info->fields[VODAPBMeasurementBundle::events]);
  info->fields[VODAPBMeasurementBundle::events] = nullptr;
  // No value means that encoding failed; an empty byte vector would be a valid result for a
  // message with nothing set.
  EXPECT_EQ(bundle->protoBuffer(), std::nullopt);
  EXPECT_TRUE(encoder.printedLine("<ERROR> MeasurementBundle Encoder: 'events' should have been allocated"));
  // Nor decoded into.
  Bytes wire = {0x08, 0x01};
  // Decodes straight into the damaged record. The two input bytes are well formed, tag 1 with
  // value 1, so the missing array is the only cause of the failure, and it is reported once by the
  // allocation step and once by the decoder.
  EXPECT_FALSE(VODAPBMeasurementBundleDecode(wire.data(), wire.size(), info));
  EXPECT_TRUE(
      encoder.printedLine("<ERROR> Cannot allocate MeasurementBundle arrays. Missing params field (events)"));
  EXPECT_TRUE(encoder.printedLine("<ERROR> MeasurementBundle decoder failed: Unable to allocate arrays"));
  info->fields[VODAPBMeasurementBundle::events] = events;
}

TEST(VODAPBMessages, ClearedRepeatedFieldWritesNothingAndCanBeSetAgain) {
  auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
  NANOSetArray(bundle.get(), VODAPBMeasurementBundle::events, std::vector{makeEvent("e", 1)});
  NANOClearField(bundle.get(), VODAPBMeasurementBundle::events);
  // For a repeated field, presence means that the array exists, not that it has elements. Clearing
  // empties it but keeps it allocated, which the encoder requires, as the missing-array case above
  // shows.
  EXPECT_TRUE(NANOHasField(bundle.get(), VODAPBMeasurementBundle::events));
  EXPECT_EQ(bundle->protoBuffer(), Bytes{});
  NANOSetArray(bundle.get(), VODAPBMeasurementBundle::events, std::vector{makeEvent("e", 1)});
  auto wire = bundle->protoBuffer();
  ASSERT_TRUE(wire.has_value());
  ASSERT_FALSE(wire->empty());
  // 0x12 is tag 2 with a length, the key of an event.
  EXPECT_EQ((*wire)[0], 0x12);
}

// Events encoded beside a bundle and spliced into its bytes give the bytes of the bundle that holds
// them: with and without the one field written before the events (a negative protocol version
// takes ten bytes), with fields after them, and with no event.
TEST(VODAPBMessages, EventsEncodedBesideABundleGiveTheBytesOfTheBundleHoldingThem) {
  struct Case {
    const char* name;
    std::optional<int32_t> protocolVersion;
    bool laterFields;
    int events;
  };
  // What varies is where the events must be inserted. The version under tag 1 takes no bytes when
  // absent, 2 for the value 1, 4 for 300000 and 11 for -5, key included, so an insertion point
  // fixed at one offset would fail in some of these cases.
  const Case cases[] = {
      {"version and later fields", 1, true, 3},  {"no version", std::nullopt, true, 2},
      {"only events", std::nullopt, false, 2},   {"negative version", -5, true, 1},
      {"version without events", 1, true, 0},    {"nothing", std::nullopt, false, 0},
      {"long version varint", 300000, false, 2},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message from inside the loop.
    SCOPED_TRACE(c.name);
    auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
    // An absent version leaves the field unset, which differs on the wire from setting it to 0.
    if (c.protocolVersion)
      NANOSetInt32(bundle.get(), VODAPBMeasurementBundle::protocol_version, *c.protocolVersion);
    if (c.laterFields) {
      NANOSetString(bundle.get(), VODAPBMeasurementBundle::platform, "ios");
      NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::start_timestamp_millis, 1700000000123);
      NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::previous_bundle_start_timestamp_millis, 99);
      NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::config_version, 7);
    }
    std::vector<std::shared_ptr<VODAPBEvent>> events;
    std::vector<Bytes> encoded;
    for (int i = 0; i < c.events; ++i) {
      events.push_back(makeEvent("event" + std::to_string(i), 1000 + i));
      // Encoded one by one, without the key and length that a bundle puts before each event; the
      // splicing has to add those.
      encoded.push_back(*events.back()->protoBuffer());
    }
    // Runs while the bundle still has no events of its own, so the events in the result can only
    // come from the encoded list. The same bundle then gets the event objects and is encoded the
    // normal way as the expected value; swapping these two steps would spoil the comparison.
    std::optional<Bytes> spliced = VODAPBEncodeMeasurementBundleWithEvents(*bundle, encoded);
    NANOSetArray(bundle.get(), VODAPBMeasurementBundle::events, events);
    EXPECT_EQ(spliced, bundle->protoBuffer());
  }
}

} // namespace
} // namespace vod
