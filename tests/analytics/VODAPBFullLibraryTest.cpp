// The measurement messages against the full protocol-buffer library on backend/proto/measurement.proto:
// fully populated messages of all sixteen kinds go both ways and read the same on either side.
#include "analytics/proto/VODAPBMessages.h"
#include "measurement.pb.h"
#include "tests/core/nano/NanoTestSupport.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using nanotest::FailureCapture;
using Bytes = std::vector<uint8_t>;

std::shared_ptr<NANOMessageBase> filledOfType(const NANOMessageType& type, int seed);

// The typed factory result is converted to the base pointer, so that code driven by descriptors
// can handle the sixteen kinds alike.
template <class T> std::shared_ptr<NANOMessageBase> emptyOf() {
  return T::initWithMessageInfo();
}

std::shared_ptr<NANOMessageBase> emptyOfType(const NANOMessageType& type) {
// The kind is recognised by the address of its descriptor, so callers must pass the static
// descriptor itself; a copy with equal contents would match nothing. A new message kind needs a
// line in this list, otherwise it ends at the failure below.
#define VODA_EMPTY_OF(Name)                                                                                  \
  if (&type == &kVODAPB##Name##MessageType) return emptyOf<VODAPB##Name>();
  VODA_EMPTY_OF(MeasurementBatch)
  VODA_EMPTY_OF(MeasurementBundle)
  VODA_EMPTY_OF(Event)
  VODA_EMPTY_OF(EventParam)
  VODA_EMPTY_OF(UserAttribute)
  VODA_EMPTY_OF(AudienceLeafFilterResult)
  VODA_EMPTY_OF(ResultData)
  VODA_EMPTY_OF(MeasurementConfig)
  VODA_EMPTY_OF(Setting)
  VODA_EMPTY_OF(EventConfig)
  VODA_EMPTY_OF(Audience)
  VODA_EMPTY_OF(EventFilter)
  VODA_EMPTY_OF(PropertyFilter)
  VODA_EMPTY_OF(Filter)
  VODA_EMPTY_OF(StringFilter)
  VODA_EMPTY_OF(NumberFilter)
#undef VODA_EMPTY_OF
  ADD_FAILURE() << "unknown type " << type.name;
  return nullptr;
}

// Sets every field through the accessors (floats, which have no accessor, through the store
// function), distinct values per field, two elements per repeated field.
std::shared_ptr<NANOMessageBase> filledOfType(const NANOMessageType& type, int seed) {
  // Nested messages are filled by recursion with a higher seed, and a value is seed * 1000 +
  // index: index 2 gives 1002 at seed 1 and 2002 one level down. Mixed-up fields or levels
  // therefore show up as wrong numbers. A message kind that contained itself would make this
  // recursion endless.
  auto message = emptyOfType(type);
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    int32_t flags = type.fields[i].flags;
    int32_t n = seed * 1000 + i;
    // Tested before the element types, because a repeated field carries the flag of its element
    // type as well and would otherwise be set as a single value.
    if (flags & kNANOFlagRepeated) {
      if (flags & kNANOFlagMessage) {
        std::vector<std::shared_ptr<NANOMessageBase>> elements = {
            filledOfType(*type.fields[i].messageType, seed + 1),
            filledOfType(*type.fields[i].messageType, seed + 2)};
        NANOSetArray(message.get(), i, elements);
      } else if (flags & kNANOFlagString) {
        // The euro sign takes three bytes in UTF-8, so a length counted in characters would be
        // wrong. The empty second element must survive as an element of its own.
        NANOSetArray(message.get(), i, Array{Value("item \xE2\x82\xAC" + std::to_string(n)), Value("")});
      } else {
        // The first element has its top bit set and needs the longest varint, ten bytes; it would
        // also show any signed or 32-bit handling on the way.
        NANOSetArray(message.get(), i, Array{Value(uint64_t{1} << 63 | n), Value(n)});
      }
    } else if (flags & kNANOFlagBool) {
      NANOSetBool(message.get(), i, true);
    } else if (flags & (kNANOFlagInt32 | kNANOFlagEnum)) {
      // Plain int32 values are negative to exercise sign extension to 64 bits. Enumerations stay
      // positive here, since they are cut to 32 bits instead; the last test of this file covers
      // that.
      NANOSetInt32(message.get(), i, (flags & kNANOFlagEnum) ? n : -n);
    } else if (flags & kNANOFlagInt64) {
      // Beyond 32 bits in size, with the sign following the parity: n = 1003 gives -(2^45 + 1003).
      NANOSetInt64(message.get(), i, (n % 2 ? -1 : 1) * ((int64_t{1} << 45) + n));
    } else if (flags & kNANOFlagDouble) {
      // Eighths, like the halves used for floats below, are exact in binary, so the comparisons
      // need no tolerance.
      NANOSetDouble(message.get(), i, -n - 0.125);
    } else if (flags & kNANOFlagFloat) {
      NANOStoreFloat(&message->messageInfo()->fields[i], n + 0.5f);
    } else if (flags & kNANOFlagString) {
      NANOSetString(message.get(), i, "v\xC3\xA4lue " + std::to_string(n));
    } else if (flags & kNANOFlagMessage) {
      auto nested = filledOfType(*type.fields[i].messageType, seed + 1);
      NANOSetMessage(message.get(), i, nested.get());
    } else {
      ADD_FAILURE() << "unhandled field " << type.fields[i].name;
    }
  }
  return message;
}

// Our encoder writes, then our own decoder and the full library each read the same bytes. The
// library's view is compared field by field, and its output must equal ours.
template <class T, class Proto> void ourMessageReadsTheSameInTheFullLibrary() {
  FailureCapture capture;
  const NANOMessageType& type = T::staticMessageType();
  auto original = filledOfType(type, 1);
  // Guards the test itself: a field the filler left out would be absent on both sides and compare
  // equal without having been tested.
  for (int32_t i = 0; i < type.fieldCount; ++i)
    EXPECT_TRUE(NANOHasField(original.get(), i)) << type.name << " " << i;
  auto wire = original->protoBuffer();
  ASSERT_TRUE(wire.has_value()) << type.name;

  auto decoded = T::initWithBuffer(*wire);
  ASSERT_NE(decoded, nullptr) << type.name;
  EXPECT_EQ(decoded->protoBuffer(), wire) << type.name;

  Proto proto;
  ASSERT_TRUE(proto.ParseFromArray(wire->data(), static_cast<int>(wire->size()))) << type.name;
  // A tag or wire type that disagrees with the .proto file doesn't fail the parse; the library
  // puts such a field among the unknown ones.
  EXPECT_TRUE(proto.unknown_fields().empty()) << type.name;
  nanotest::expectSameAsReflection(type, decoded->messageInfo(), proto);
  // The full library writes the very same bytes.
  EXPECT_EQ(nanotest::bytesOf(proto.SerializeAsString()), *wire) << type.name;
  EXPECT_TRUE(capture.empty()) << (capture.printed().empty() ? "" : capture.printed().front());
}

// The opposite direction: the library fills and writes the message, we decode it, and encoding it
// again must give the same bytes, so no field was dropped or altered.
template <class T, class Proto> void fullLibraryMessageReadsTheSameHere() {
  FailureCapture capture;
  Proto proto;
  nanotest::fillReflection(&proto, 3);
  std::string wire = proto.SerializeAsString();
  auto decoded = T::initWithBuffer(nanotest::bytesOf(wire));
  ASSERT_NE(decoded, nullptr);
  nanotest::expectSameAsReflection(T::staticMessageType(), decoded->messageInfo(), proto);
  auto ours = decoded->protoBuffer();
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(*ours, nanotest::bytesOf(wire));
  EXPECT_TRUE(capture.empty());
}

// Nothing ties the two types together at compile time; each call below must name the generated
// class of the same message.
template <class T, class Proto> void bothWays() {
  ourMessageReadsTheSameInTheFullLibrary<T, Proto>();
  fullLibraryMessageReadsTheSameHere<T, Proto>();
}

TEST(VODAPBFullLibrary, MeasurementBatch) {
  bothWays<VODAPBMeasurementBatch, measurement::MeasurementBatch>();
}
TEST(VODAPBFullLibrary, MeasurementBundle) {
  bothWays<VODAPBMeasurementBundle, measurement::MeasurementBundle>();
}
TEST(VODAPBFullLibrary, Event) {
  bothWays<VODAPBEvent, measurement::Event>();
}
TEST(VODAPBFullLibrary, EventParam) {
  bothWays<VODAPBEventParam, measurement::EventParam>();
}
TEST(VODAPBFullLibrary, UserAttribute) {
  bothWays<VODAPBUserAttribute, measurement::UserAttribute>();
}
TEST(VODAPBFullLibrary, AudienceLeafFilterResult) {
  bothWays<VODAPBAudienceLeafFilterResult, measurement::AudienceLeafFilterResult>();
}
TEST(VODAPBFullLibrary, ResultData) {
  bothWays<VODAPBResultData, measurement::ResultData>();
}
TEST(VODAPBFullLibrary, MeasurementConfig) {
  bothWays<VODAPBMeasurementConfig, measurement::MeasurementConfig>();
}
TEST(VODAPBFullLibrary, Setting) {
  bothWays<VODAPBSetting, measurement::Setting>();
}
TEST(VODAPBFullLibrary, EventConfig) {
  bothWays<VODAPBEventConfig, measurement::EventConfig>();
}
TEST(VODAPBFullLibrary, Audience) {
  bothWays<VODAPBAudience, measurement::Audience>();
}
TEST(VODAPBFullLibrary, EventFilter) {
  bothWays<VODAPBEventFilter, measurement::EventFilter>();
}
TEST(VODAPBFullLibrary, PropertyFilter) {
  bothWays<VODAPBPropertyFilter, measurement::PropertyFilter>();
}
TEST(VODAPBFullLibrary, Filter) {
  bothWays<VODAPBFilter, measurement::Filter>();
}
TEST(VODAPBFullLibrary, StringFilter) {
  bothWays<VODAPBStringFilter, measurement::StringFilter>();
}
TEST(VODAPBFullLibrary, NumberFilter) {
  bothWays<VODAPBNumberFilter, measurement::NumberFilter>();
}

// The two sides are compared with each other, not with the input: encoding writes only the low 32
// bits, 0xFFFFFFFB, which takes five varint bytes in place of the ten that came in.
TEST(VODAPBFullLibrary, NegativeEnumerationVarintKeepsItsLow32BitsOnBothSides) {
  measurement::StringFilter proto;
  Bytes wire = {0x08, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}; // -5 as a ten-byte varint
  ASSERT_TRUE(proto.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
  auto ours = VODAPBStringFilter::initWithBuffer(wire);
  ASSERT_NE(ours, nullptr);
  // Compared as unsigned, since our accessor returns the same bits as -5.
  EXPECT_EQ(static_cast<uint32_t>(NANOGetInt32(ours.get(), VODAPBStringFilter::match_type)),
            proto.match_type());
  EXPECT_EQ(ours->protoBuffer(), nanotest::bytesOf(proto.SerializeAsString()));
}

} // namespace
} // namespace vod
