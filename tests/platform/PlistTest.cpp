/*
 * Checks reading and writing property lists in XML and binary form. One sample value built in code
 * is the reference for both the fixture files and the round trips, and expectSample compares its
 * content, several types and the key order. The remaining tests feed in damaged bytes,
 * hand-assembled binary lists and values that cannot be written, and expect an error result, in
 * most cases with a set domain or code.
 */
#include "platform/text/Plist.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>

namespace vod {
namespace {

const std::filesystem::path kFixtures = VOD_PLATFORM_FIXTURES_DIR;

// Has to match both sample fixtures, including the order in which the keys are set, because
// expectSample compares that order.
Value expectedSample() {
  Dictionary inner;
  inner.set("inner", Value(1));
  Dictionary d;
  d.set("CFBundleIdentifier", Value("com.example.tasks"));
  d.set("Count", Value(42));
  d.set("Negative", Value(-7));
  // Larger than INT64_MAX, so it has to come back as an unsigned value.
  d.set("Big", Value(std::numeric_limits<uint64_t>::max()));
  d.set("Ratio", Value(0.25));
  d.set("Enabled", Value(true));
  d.set("Disabled", Value(false));
  d.set("Blob", Value(Bytes{0, 1, 2, 255}));
  d.set("Created", Value(978307200.0 + 100));
  // Combines UTF-8 text beyond ASCII with an ampersand, which XML has to escape.
  d.set("Name", Value("caf\xc3\xa9 & \xe6\x97\xa5\xe6\x9c\xac"));
  d.set("Items", Value(Array{Value("a"), Value(inner), Value(Array{})}));
  return Value(d);
}

// A failed ASSERT leaves only this helper; the calling test goes on after it.
void expectSample(const Value& v) {
  ASSERT_TRUE(v.isDictionary());
  EXPECT_EQ(v, expectedSample());
  // Types and order, which equality does not check.
  EXPECT_EQ(v["Count"].type(), Value::Type::Int);
  EXPECT_EQ(v["Negative"].type(), Value::Type::Int);
  EXPECT_EQ(v["Big"].type(), Value::Type::UInt);
  EXPECT_EQ(v["Enabled"].type(), Value::Type::Bool);
  EXPECT_EQ(v["Created"].type(), Value::Type::Double);
  EXPECT_EQ(v["Blob"].type(), Value::Type::Data);
  std::vector<std::string> keys;
  for (const auto& [key, item] : v.asDictionary()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"CFBundleIdentifier", "Count", "Negative", "Big", "Ratio",
                                            "Enabled", "Disabled", "Blob", "Created", "Name", "Items"}));
}

TEST(PlistTest, ReadsXmlFixture) {
  auto r = readPlistFile(kFixtures / "sample.plist");
  ASSERT_TRUE(r.ok()) << r.error().description();
  expectSample(r.value());
}

TEST(PlistTest, ReadsBinaryFixture) {
  auto r = readPlistFile(kFixtures / "sample-binary.plist");
  ASSERT_TRUE(r.ok()) << r.error().description();
  expectSample(r.value());
}

TEST(PlistTest, DictionaryReaderRefusesOtherTopLevel) {
  auto r = readPlistDictionaryFile(kFixtures / "array.plist");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kCorruptDataErrorCode);
  // The same file reads without error through the general reader, so the refusal above concerns
  // the top-level type and not the content.
  auto value = readPlistFile(kFixtures / "array.plist");
  ASSERT_TRUE(value.ok());
  EXPECT_TRUE(value.value().isArray());
  auto dict = readPlistDictionaryFile(kFixtures / "sample.plist");
  ASSERT_TRUE(dict.ok());
  EXPECT_EQ(dict.value().find("Count")->asInt64(), 42);
}

TEST(PlistTest, RoundTripsThroughBothFormats) {
  Value sample = expectedSample();
  auto xml = writePlistXml(sample);
  ASSERT_TRUE(xml.ok()) << xml.error().description();
  auto fromXml = readPlist(xml.value());
  ASSERT_TRUE(fromXml.ok());
  expectSample(fromXml.value());

  auto bin = writePlistBinary(sample);
  ASSERT_TRUE(bin.ok()) << bin.error().description();
  // The size is asserted first, because building a string from eight bytes would run past a
  // shorter buffer.
  ASSERT_GE(bin.value().size(), 8u);
  EXPECT_EQ(std::string(bin.value().begin(), bin.value().begin() + 8), "bplist00");
  auto fromBin = readPlist(bin.value());
  ASSERT_TRUE(fromBin.ok());
  expectSample(fromBin.value());

  // Values at the edges of each representation: 2^63 no longer fits a signed integer and must stay
  // unsigned, and 0.1 must survive its decimal text in XML without losing a bit.
  Value numbers(Array{Value(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<int64_t>::max()),
                      Value(uint64_t{1} << 63), Value(0.1), Value(-1e300), Value(-1)});
  for (bool binary : {false, true}) {
    Result<Value> back =
        binary ? readPlist(writePlistBinary(numbers).value()) : readPlist(writePlistXml(numbers).value());
    ASSERT_TRUE(back.ok());
    // Asserted, because the loop indexes both arrays by the same i.
    ASSERT_EQ(back.value().size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
      EXPECT_EQ(back.value().asArray()[i], numbers.asArray()[i]) << i << (binary ? " binary" : " xml");
      EXPECT_EQ(back.value().asArray()[i].type(), numbers.asArray()[i].type()) << i;
    }
  }
}

TEST(PlistTest, RefusesUnreadableBytes) {
  // The longer "bplist00" input has 28 bytes, 8 of header and 20 of filler, which is less than the
  // 32-byte trailer a binary list ends with.
  const std::string inputs[] = {
      "",
      "hello world, not a plist",
      "bplist00",
      std::string("bplist00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14",
                  28),
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>\xff\xfe</string></plist>",
  };
  for (const auto& input : inputs) {
    auto r = readPlist(input);
    EXPECT_FALSE(r.ok()) << "accepted: " << input;
    if (!r.ok()) {
      EXPECT_EQ(r.error().domain, kCocoaErrorDomain);
    }
  }
  // A truncated copy of a valid binary list.
  auto bin = writePlistBinary(expectedSample()).value();
  // The trailer is found by counting back from the end, so even one missing byte shifts its
  // fields.
  for (size_t cut : {bin.size() / 2, bin.size() - 1}) {
    Bytes truncated(bin.begin(), bin.begin() + cut);
    EXPECT_FALSE(readPlist(truncated).ok()) << cut;
  }
}

// Takes two digits at a time, so "d101" becomes the bytes 0xd1 and 0x01; a single digit left at
// the end is ignored.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// A binary list of the given objects (marker and payload each), references and offsets one byte wide.
Bytes binaryList(const std::vector<Bytes>& objects, uint8_t top = 0) {
  Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  Bytes offsets;
  for (const Bytes& object : objects) {
    // An offset is the position of the object's marker from the start of the file. Being one byte
    // wide, it limits a list to 255; the largest one built here, the doubling chain, puts its
    // table at 8 + 39 * 3 + 1 = 126.
    offsets.push_back(static_cast<uint8_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  size_t tableOffset = out.size();
  out.insert(out.end(), offsets.begin(), offsets.end());
  // The trailer's bytes 6 and 7 are the widths of an offset and of a reference. Three big-endian
  // 8-byte numbers follow: object count, index of the top object and position of the offset table.
  // Setting just the last byte of each is enough for values below 256.
  Bytes trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<uint8_t>(objects.size());
  trailer[23] = top;
  trailer[31] = static_cast<uint8_t>(tableOffset);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// Lists the platform library would assert on, loop in, or expand without bound: each is refused
// with an error before it reaches the library.
TEST(PlistTest, RefusesHostileBinaryLists) {
  // 40 arrays each holding the next one twice: 2^40 values once copied out.
  std::vector<Bytes> doubling;
  // Objects 0 to 38 are arrays (0xa2, two references) that name the next object twice; object 39,
  // a plain false, ends the chain. The file stays tiny while the expanded value doubles at each
  // level.
  for (uint8_t i = 0; i < 40; ++i)
    doubling.push_back(i < 39 ? Bytes{0xa2, uint8_t(i + 1), uint8_t(i + 1)} : Bytes{0x08});
  // In a marker the high half gives the type and the low half the count: 0xa array, 0xd
  // dictionary, 0x5 ASCII string, 0x6 UTF-16 string; 0x10 starts a one-byte integer. So {0xd1, 1,
  // 2} is a dictionary with one pair, whose key is object 1 and whose value is object 2. A low
  // half of 0xf means the count follows as an integer, as in the last case, which claims 255
  // characters and holds one.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"U+0000 in a dictionary key", fromHex("62706c6973743030d101026200e900001001080b10000000000000010100000"
                                             "0000000000300000000000000000000000000000012")},
      {"U+0000 in an ASCII key", binaryList({{0xd1, 1, 2}, {0x52, 'a', 0}, {0x10, 1}})},
      {"U+0000 in a string", binaryList({{0xd1, 1, 2}, {0x51, 'a'}, {0x52, 'b', 0}})},
      {"U+0000 in a UTF-16 string", binaryList({{0xa1, 1}, {0x61, 0, 0}})},
      {"lone surrogate", binaryList({{0xa1, 1}, {0x61, 0xd8, 0x00}})},
      {"array holding itself", binaryList({{0xa1, 0}})},
      {"dictionary holding itself", binaryList({{0xd1, 1, 0}, {0x51, 'k'}})},
      {"key that is not a string", binaryList({{0xd1, 1, 1}, {0x10, 1}})},
      {"reference past the objects", binaryList({{0xa1, 7}})},
      {"offset past the objects", binaryList({{0xa1, 1}, {0x10, 1}}, 5)},
      {"shared values expanding without bound", binaryList(doubling)},
      {"unknown marker", binaryList({{0xa1, 1}, {0x70}})},
      {"string longer than the file", binaryList({{0xa1, 1}, {0x5f, 0x10, 0xff, 'a'}})},
  };
  for (const auto& c : cases) {
    auto r = readPlist(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().domain, kCocoaErrorDomain) << c.name;
    EXPECT_EQ(r.error().code, kCorruptDataErrorCode) << c.name;
  }
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a";
  // Appended as a single character, because a NUL inside the literal would end the text at that
  // point.
  xml += '\0';
  xml += "b</key><string>x</string></dict></plist>";
  EXPECT_FALSE(readPlist(xml).ok()) << "NUL byte in XML";

  // The same shapes, well formed, still read; a shared value is read under each parent.
  auto shared = readPlist(binaryList({{0xa3, 1, 1, 2}, {0x51, 'x'}, {0x62, 0xd8, 0x3d, 0xde, 0x00}}));
  ASSERT_TRUE(shared.ok()) << shared.error().description();
  EXPECT_EQ(shared.value(), Value(Array{Value("x"), Value("x"), Value("\xf0\x9f\x98\x80")}));
}

TEST(PlistTest, RefusesUnwritableValues) {
  // Null at the top or nested, a NUL in a string or key, and bytes that are not UTF-8. The
  // explicit lengths keep the NUL inside the strings.
  Value values[] = {
      Value(),
      Value(Array{Value(1), Value()}),
      Value(std::string("a\0b", 3)),
      Value(std::string("\xff")),
      Value(Dictionary{{std::string("k\0", 2), Value(1)}}),
  };
  for (const Value& v : values) {
    EXPECT_FALSE(writePlistXml(v).ok()) << v.description();
    auto bin = writePlistBinary(v);
    ASSERT_FALSE(bin.ok()) << v.description();
    EXPECT_EQ(bin.error().code, kWriteInvalidErrorCode);
  }
}

TEST(PlistTest, MissingFileIsAPosixError) {
  auto r = readPlistFile(kFixtures / "no-such-file.plist");
  ASSERT_FALSE(r.ok());
  // A file that cannot be opened is reported with the system's errno, which callers can tell apart
  // from the Cocoa domain used for bad content.
  EXPECT_EQ(r.error().domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(r.error().code, ENOENT);
}

} // namespace
} // namespace vod
