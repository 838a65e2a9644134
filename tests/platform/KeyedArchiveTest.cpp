/*
 * Checks how KeyedUnarchiver reads a keyed archive, both from a binary fixture on disk and from
 * XML built in memory. unarchive takes the bytes and the allowed class names and yields a result
 * holding the root object, whose entries are then decoded by key, each giving a result of its own.
 * Some damage therefore shows at unarchive and some only when an entry is asked for. Successful
 * roots are asserted with ok() before their value is used.
 */
#include "platform/KeyedArchive.h"

#include "platform/Plist.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace vod {
namespace {

// Binary mode keeps the bytes untranslated. If the file cannot be opened, this returns an empty
// string and reports no error itself.
std::string fixture() {
  std::ifstream in(std::string(VOD_PLATFORM_FIXTURES_DIR) + "/keyed-archive.bplist", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A keyed archive in XML whose root object (class "Root") holds `members` (XML of dictionary
// entries), with `extraObjects` appended after the root's class.
std::string xmlArchive(const std::string& members, const std::string& extraObjects = "") {
  // References are indexes into $objects: 0 is "$null", 1 the root and 2 its class description, so
  // the first of extraObjects gets 3. Callers write these numbers out, so an object inserted
  // earlier would shift every reference after it.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>$archiver</key><string>NSKeyedArchiver</string>"
         "<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>"
         "<key>$objects</key><array><string>$null</string>"
         "<dict><key>$class</key><dict><key>CF$UID</key><integer>2</integer></dict>" +
         members +
         "</dict>"
         "<dict><key>$classname</key><string>Root</string></dict>" +
         extraObjects + "</array></dict></plist>";
}

// Builds a reference in its XML form, a dictionary whose single CF$UID entry holds the index into
// $objects.
std::string uid(int n) {
  return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>";
}

TEST(KeyedUnarchiverTest, DecodesEveryKindOfEntryOfABinaryArchive) {
  auto root = KeyedUnarchiver::unarchive(fixture(), {"Sample", "Child"});
  ASSERT_TRUE(root.ok()) << root.error().description();
  const KeyedUnarchiver& sample = root.value();
  EXPECT_EQ(sample.className(), "Sample");
  EXPECT_EQ(sample.decodeValueForKey("name").value(), Value("/users/ann"));
  EXPECT_EQ(sample.decodeInt64ForKey("count").value(), 42);
  EXPECT_EQ(sample.decodeDoubleForKey("ratio").value(), 2.5);
  EXPECT_TRUE(sample.decodeBoolForKey("flag").value());
  EXPECT_EQ(sample.decodeValueForKey("bytes").value(), Value(Bytes{0, 1, 2}));
  EXPECT_EQ(sample.decodeValueForKey("list").value(), Value(Array{Value("x"), Value(7), Value()}));
  EXPECT_EQ(sample.decodeValueForKey("map").value(), Value(Dictionary{{"a", Value(7)}, {"b", Value("x")}}));
  EXPECT_EQ(sample.decodeValueForKey("mutable").value(), Value("mutable text"));
  EXPECT_TRUE(sample.decodeValueForKey("none").value().isNull());

  // Present but nil, and absent.
  EXPECT_TRUE(sample.containsValueForKey("nothing"));
  EXPECT_TRUE(sample.decodeValueForKey("nothing").value().isNull());
  EXPECT_FALSE(sample.containsValueForKey("missing"));
  // An absent entry decodes successfully to null, or to 0 as an integer, just as a nil one decodes
  // to null. containsValueForKey is what separates the two cases.
  EXPECT_TRUE(sample.decodeValueForKey("missing").value().isNull());
  EXPECT_EQ(sample.decodeInt64ForKey("missing").value(), 0);
  EXPECT_FALSE(sample.containsValueForKey("$class")) << "the archiver's own members are not entries";

  auto child = sample.decodeObjectForKey("child");
  ASSERT_TRUE(child.ok()) << child.error().description();
  EXPECT_EQ(child.value().className(), "Child");
  EXPECT_EQ(child.value().decodeValueForKey("label").value(), Value("inner"));
}

TEST(KeyedUnarchiverTest, OnlyAllowedClassesAreDecodedAsObjects) {
  auto refused = KeyedUnarchiver::unarchive(fixture(), {"Child"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kCoderReadCorruptErrorCode);
  const Value* why = refused.error().userInfo.find(kDebugDescriptionKey);
  ASSERT_TRUE(why);
  EXPECT_EQ(why->asString(), "objects of class Sample are not allowed");

  // Allowing Sample is enough to open the root. The class of the nested object is checked only
  // when its entry is decoded, so the refusal appears there.
  auto sample = KeyedUnarchiver::unarchive(fixture(), {"Sample"});
  ASSERT_TRUE(sample.ok());
  EXPECT_FALSE(sample.value().decodeObjectForKey("child").ok()) << "Child is not allowed";
  EXPECT_FALSE(sample.value().decodeValueForKey("child").ok()) << "an object is no plain value";
  EXPECT_FALSE(sample.value().decodeInt64ForKey("name").ok()) << "a string is no integer";
}

TEST(KeyedUnarchiverTest, DamagedArchivesAreErrorsNotCrashes) {
  // The expected code separates bytes that do not parse as a property list from a list that parses
  // but forms no usable archive. For instance, uid(9) points past a table of one object, whose
  // only valid index is 0.
  struct Case {
    const char* name;
    std::string bytes;
    int64_t code;
  } cases[] = {
      {"not a property list", "garbage that is no plist", kCorruptDataErrorCode},
      {"a plist that is no archive",
       "<plist version=\"1.0\"><dict><key>a</key><integer>1</integer></dict></plist>",
       kCoderReadCorruptErrorCode},
      {"root out of range",
       "<plist version=\"1.0\"><dict><key>$top</key><dict><key>root</key>" + uid(9) +
           "</dict><key>$objects</key><array><string>$null</string></array></dict></plist>",
       kCoderReadCorruptErrorCode},
      {"root without a class",
       "<plist version=\"1.0\"><dict><key>$top</key><dict><key>root</key>" + uid(1) +
           "</dict><key>$objects</key><array><string>$null</string><dict/></array></dict></plist>",
       kCoderReadCorruptErrorCode},
  };
  for (const Case& c : cases) {
    auto result = KeyedUnarchiver::unarchive(c.bytes, {"Root"});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
  }

  // Entries that refer outside the archive, or to themselves, fail when decoded.
  std::string looping =
      xmlArchive("<key>far</key>" + uid(50) + "<key>self</key>" + uid(3),
                 "<dict><key>$class</key>" + uid(4) + "<key>NS.objects</key><array>" + uid(3) +
                     "</array></dict><dict><key>$classname</key><string>NSArray</string></dict>");
  // The table has five objects, 0 to 4, so 50 is out of range, and object 3 is an NSArray whose
  // one element is object 3 again. The root still opens because neither entry has been followed
  // yet.
  auto root = KeyedUnarchiver::unarchive(looping, {"Root"});
  ASSERT_TRUE(root.ok()) << root.error().description();
  EXPECT_FALSE(root.value().decodeValueForKey("far").ok());
  EXPECT_FALSE(root.value().decodeValueForKey("self").ok());
}

} // namespace
} // namespace vod
