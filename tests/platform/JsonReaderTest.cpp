/*
 * Exercises two ways of reading JSON. JsonDocumentReader parses a whole text first; its static
 * functions then take element handles, starting from root(), and append, visit or count what lies
 * directly below them. JsonStreamReader instead walks an object's fields through callbacks, over a
 * buffer with kPadding extra bytes after the text. In both, a callback that answers false ends the
 * walk and makes it return false. A document reader can be used for one text after another, also
 * after a refused one.
 */
#include "platform/text/JsonReader.h"

#include "platform/text/Json.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {
namespace json_reader_test {

// Collects the direct members of an object. Nested containers come back as elements, which the
// tests pass in here again to go one level down.
std::vector<JsonMember> membersOf(JsonElement object) {
  std::vector<JsonMember> members;
  JsonDocumentReader::appendMembers(object, members);
  return members;
}

TEST(JsonDocumentReaderTest, HandsOutMembersInDocumentOrderWithTheirScalarsRead) {
  JsonDocumentReader reader;
  ASSERT_TRUE(reader.parse(R"({"z":"t\u00e9xt","a":-3,"big":18446744073709551615,"d":2.5,)"
                           R"("b":true,"n":null,"o":{"k":1},"l":[1,"x"],"e":{},"f":false,"ea":[],"a":4})"));
  ASSERT_EQ(JsonDocumentReader::typeOf(reader.root()), JsonType::Object);
  std::vector<JsonMember> members = membersOf(reader.root());
  ASSERT_EQ(members.size(), 12u); // the repeated key is delivered both times
  EXPECT_EQ(members[0].key, "z");
  EXPECT_EQ(members[0].type, JsonType::String);
  EXPECT_EQ(members[0].text, "t\xc3\xa9xt");
  EXPECT_EQ(members[1].type, JsonType::Int64);
  EXPECT_EQ(members[1].int64, -3);
  EXPECT_EQ(members[2].type, JsonType::UInt64);
  EXPECT_EQ(members[2].uint64, UINT64_MAX);
  EXPECT_EQ(members[3].type, JsonType::Double);
  EXPECT_EQ(members[3].real, 2.5);
  EXPECT_EQ(members[4].type, JsonType::Bool);
  EXPECT_TRUE(members[4].boolean);
  EXPECT_EQ(members[5].type, JsonType::Null);
  EXPECT_EQ(members[6].type, JsonType::Object);
  EXPECT_EQ(members[7].type, JsonType::Array);
  EXPECT_EQ(members[8].type, JsonType::Object);
  EXPECT_EQ(JsonDocumentReader::countOf(members[8].element), 0u);
  EXPECT_EQ(members[9].type, JsonType::Bool);
  EXPECT_FALSE(members[9].boolean);
  EXPECT_EQ(members[10].type, JsonType::Array);
  EXPECT_TRUE(membersOf(members[8].element).empty());
  EXPECT_EQ(members[11].key, "a");
  EXPECT_EQ(members[11].int64, 4);

  std::vector<JsonMember> nested = membersOf(members[6].element);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].key, "k");
  std::vector<JsonMember> items;
  JsonDocumentReader::appendItems(members[7].element, items);
  ASSERT_EQ(items.size(), 2u);
  // Items share the JsonMember type with members, and their key is left empty.
  EXPECT_EQ(items[0].key, "");
  EXPECT_EQ(items[0].int64, 1);
  EXPECT_EQ(items[1].text, "x");
}

// Members and items visited one at a time are those appended, in the same order with the same
// values, as many as counted; a visit that answers false ends the walk there.
TEST(JsonDocumentReaderTest, VisitsMembersAndItemsAsAppendedAndStopsWhenAsked) {
  JsonDocumentReader reader;
  ASSERT_TRUE(reader.parse(R"({"z":"text","a":-3,"big":18446744073709551615,"d":2.5,"b":false,)"
                           R"("n":null,"o":{"k":1},"l":[7,"x",null,[true],{}],"a":4})"));
  // Compares the one field that the type selects. Containers are compared by handle, so two of
  // them are the same when they are the same place in the same document, not when their contents
  // are alike.
  auto same = [](const JsonMember& a, const JsonMember& b) {
    if (a.key != b.key || a.type != b.type) return false;
    switch (a.type) {
    case JsonType::String:
      return a.text == b.text;
    case JsonType::Int64:
      return a.int64 == b.int64;
    case JsonType::UInt64:
      return a.uint64 == b.uint64;
    case JsonType::Double:
      return a.real == b.real;
    case JsonType::Bool:
      return a.boolean == b.boolean;
    case JsonType::Null:
      return true;
    default:
      return a.element.document == b.element.document && a.element.index == b.element.index;
    }
  };
  std::vector<JsonMember> appended = membersOf(reader.root());
  std::vector<JsonMember> visited;
  EXPECT_TRUE(JsonDocumentReader::forEachMember(reader.root(), [&](const JsonMember& member) {
    visited.push_back(member);
    return true;
  }));
  ASSERT_EQ(visited.size(), appended.size());
  for (size_t i = 0; i < visited.size(); ++i) EXPECT_TRUE(same(visited[i], appended[i])) << i;

  std::vector<JsonMember> items;
  JsonDocumentReader::appendItems(appended[7].element, items);
  std::vector<JsonMember> visitedItems;
  EXPECT_TRUE(JsonDocumentReader::forEachItem(appended[7].element, [&](const JsonMember& item) {
    visitedItems.push_back(item);
    return true;
  }));
  ASSERT_EQ(visitedItems.size(), 5u);
  for (size_t i = 0; i < visitedItems.size(); ++i) EXPECT_TRUE(same(visitedItems[i], items[i])) << i;

  // Counts take in direct children alone: the root has nine members although "o" and "l" hold more
  // below them, and [true] counts as one of the five items of "l".
  EXPECT_EQ(JsonDocumentReader::countOf(reader.root()), 9u);
  EXPECT_EQ(JsonDocumentReader::countOf(appended[6].element), 1u);
  EXPECT_EQ(JsonDocumentReader::countOf(appended[7].element), 5u);
  EXPECT_EQ(JsonDocumentReader::countOf(items[4].element), 0u);

  size_t calls = 0;
  EXPECT_FALSE(JsonDocumentReader::forEachMember(reader.root(), [&](const JsonMember& member) {
    ++calls;
    // The members come as z, a, big, d, so the refusal falls on the fourth call, and the refused
    // member itself is counted.
    return member.key != "d";
  }));
  EXPECT_EQ(calls, 4u);
  calls = 0;
  EXPECT_FALSE(
      JsonDocumentReader::forEachItem(appended[7].element, [&](const JsonMember&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

// The look for "-0" made piece by piece while the text is copied finds it, and only it, wherever it
// lies against the pieces' edges (16 KB apart), as the look at the whole text does.
TEST(JsonDocumentReaderTest, FindsNegativeZeroWhileCopyingWhereverItLies) {
  // One number to place in the text, and whether it is a negative zero. A fraction, an exponent, a
  // longer number and a string that holds the same two characters are not.
  struct Case {
    const char* label;
    std::string number; // written after a ","
    bool negativeZero;
  } cases[] = {
      {"-0", "-0", true},      {"-0 then more", "-0 ", true}, {"-0.5", "-0.5", false},
      {"-0e1", "-0e1", false}, {"-10", "-10", false},         {"-0 inside a string", R"("a-0")", false},
  };
  JsonDocumentReader reader;
  for (const Case& c : cases) {
    // The number's first byte at each place of a 16-byte word and across the next one, and then
    // at the very end of the text; the items after it must be copied too.
    for (size_t at = 3; at < 40; ++at) {
      for (bool last : {false, true}) {
        // Builds a prefix of exactly at - 1 bytes, so that after the comma the number starts at
        // index at. For at = 4, "[1,1" is cut to "[1,", whose comma becomes a digit, giving "[11";
        // the comma added next has index 3 and the number index 4.
        std::string text = "[1";
        while (text.size() < at - 1) text += ",1";
        text.resize(at - 1);
        if (text.back() == ',') text.back() = '1';
        text += "," + c.number;
        if (!last) text += ",1,1,1,1,1,1,1,1,1,1,1,7";
        text += "]";
        SCOPED_TRACE(std::string(c.label) + " at " + std::to_string(at) + (last ? ", last" : ""));
        // Starts as the opposite of the expected answer, so the check fails if parse leaves the
        // flag untouched.
        bool found = !c.negativeZero;
        ASSERT_TRUE(reader.parse(text, &found));
        EXPECT_EQ(found, c.negativeZero);
        EXPECT_EQ(jsonMayHoldNegativeZero(text), c.negativeZero);
        // Overwritten at each visit, so it ends as the last item. The closing 7 differs from the
        // filler ones and shows that the tail of the text came through.
        JsonMember lastItem;
        JsonDocumentReader::forEachItem(reader.root(), [&](const JsonMember& item) {
          lastItem = item;
          return true;
        });
        if (!last) {
          ASSERT_EQ(lastItem.type, JsonType::Int64);
          EXPECT_EQ(lastItem.int64, 7);
        }
      }
    }
  }
}

TEST(JsonDocumentReaderTest, ReadsAScalarAtTheTopAndKeepsNothingOfAnEarlierText) {
  JsonDocumentReader reader;
  // A long text comes first, so that anything kept from it would show in the much shorter string
  // read next.
  ASSERT_TRUE(reader.parse(std::string(100000, ' ') + R"({"long":")" + std::string(5000, 'x') + "\"}"));
  ASSERT_TRUE(reader.parse("\"short\""));
  JsonMember root = JsonDocumentReader::read(reader.root());
  EXPECT_EQ(root.type, JsonType::String);
  EXPECT_EQ(root.text, "short");
  ASSERT_TRUE(reader.parse(" 7 "));
  EXPECT_EQ(JsonDocumentReader::read(reader.root()).int64, 7);
}

TEST(JsonDocumentReaderTest, RefusesWhatIsNotOneJsonValue) {
  // Besides broken syntax these hold a lone surrogate escape, a byte that is not UTF-8, a leading
  // zero and a number too large for a double.
  const std::string_view refused[] = {
      "",         "{",   "[1,]",        R"({"a":1,})", "1 2", "{\"a\" 1}", R"("\ud800")",
      "\"\xff\"", "NaN", R"({"a":01})", "[1e999]",
  };
  JsonDocumentReader reader;
  for (std::string_view text : refused) EXPECT_FALSE(reader.parse(text)) << text;
  EXPECT_TRUE(reader.parse("[]")); // and the reader is still usable
}

TEST(JsonStreamReaderTest, WalksMembersWithRawAndUnescapedKeysAndStopsWhenAsked) {
  std::string text = R"({"plain":1, "b\u0041d":{"x":[1,{"y":null}]}, "s":"v", "last":true})";
  // The length has to be taken before the padding is added, because walkObject is told where the
  // real text ends within the longer buffer.
  const size_t size = text.size();
  text.resize(size + JsonStreamReader::kPadding, '\0');
  JsonStreamReader reader;

  std::vector<std::string> keys;
  std::string rawStart;
  std::string_view nestedText;
  std::string stringValue;
  bool walked = reader.walkObject(text, size, [&](JsonStreamField& field) {
    // The raw key is fetched before key() is called, and the pointer is still used afterwards to
    // copy the key's first bytes as they are spelled in the text.
    const char* raw = field.rawKey();
    std::string_view key;
    if (!raw || !field.key(key)) return false;
    EXPECT_EQ(field.rawKey(), nullptr); // used up by key()
    keys.emplace_back(key);
    if (key == "bAd") {
      rawStart.assign(raw, 3);
      JsonStreamValue value = field.value();
      // Taken before the walk into the value, since its data() marks where the value starts;
      // currentLocation gives the end once the walk is done.
      std::string_view token = value.rawToken();
      int nestedMembers = 0;
      bool inner = value.forEachMember([&](JsonStreamField& member) {
        ++nestedMembers;
        // The items are asked for their type and not read further, so the walk must get past
        // {"y":null} by itself. The number 1 is reported as Double here, although it is written as
        // an integer.
        return member.value().forEachItem([](JsonStreamValue& item) {
          JsonType type;
          return item.type(type) && (type == JsonType::Double || type == JsonType::Object);
        });
      });
      const char* end = nullptr;
      if (!inner || nestedMembers != 1 || !value.currentLocation(end)) return false;
      nestedText = std::string_view(token.data(), static_cast<size_t>(end - token.data()));
    } else if (key == "s") {
      std::string_view v;
      if (!field.value().getString(v)) return false;
      stringValue.assign(v);
    }
    return true;
  });
  EXPECT_TRUE(walked);
  EXPECT_EQ(keys, (std::vector<std::string>{"plain", "bAd", "s", "last"}));
  EXPECT_EQ(rawStart, "b\\u");
  // The location after the walk may lie beyond the closing brace, so the text is cut behind its
  // last brace before it is compared.
  EXPECT_EQ(nestedText.substr(0, nestedText.find_last_of('}') + 1), R"({"x":[1,{"y":null}]})");
  EXPECT_EQ(stringValue, "v");

  int visited = 0;
  // The same reader walks the same buffer again. This callback reads neither key nor value, and
  // the walk must still find the second field.
  EXPECT_FALSE(reader.walkObject(text, size, [&](JsonStreamField&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
}

// everyKey over the value of the first member of `text` (an object), with `maxDepth`; the keys seen.
bool everyKeyOfFirstValue(std::string text, int maxDepth, std::vector<std::pair<std::string, bool>>& seen,
                          std::optional<std::string_view> refuse = std::nullopt) {
  const size_t size = text.size();
  text.resize(size + JsonStreamReader::kPadding, '\0');
  JsonStreamReader reader;
  // Stays false when the walk reaches no field, so a text that cannot be walked counts as a
  // failure. The result of walkObject is of no use here, as the callback always answers false.
  bool result = false;
  reader.walkObject(text, size, [&](JsonStreamField& field) {
    result = field.value().everyKey(maxDepth, [&](std::string_view key, bool escaped) {
      // The key is recorded before it is tested, so a refused key is also found in seen.
      seen.emplace_back(std::string(key), escaped);
      return !refuse || key != *refuse;
    });
    return false; // the first member only
  });
  return result;
}

TEST(JsonStreamReaderTest, EveryKeyVisitsNestedKeysWithTheirEscapesUndoneWithinTheDepth) {
  const std::string text = R"({"v":{"plain":[1,{"b\u0041":null}],"":{"x\"y":2}}})";
  std::vector<std::pair<std::string, bool>> seen;
  // Levels count from 0 and must stay below maxDepth: the value of "v" is at 0, the array at 1 and
  // the object inside it at 2, so 3 is the smallest depth that lets this walk finish. The flag
  // beside each key tells whether it was written with an escape.
  EXPECT_TRUE(everyKeyOfFirstValue(text, 3, seen));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"plain", false}, {"bA", true}, {"", false}, {"x\"y", true}}));

  seen.clear(); // the object inside the array lies at level 2
  EXPECT_FALSE(everyKeyOfFirstValue(text, 2, seen));
  seen.clear();
  // With depth 0 even the outermost container is too deep, so the walk fails before it hands out a
  // key.
  EXPECT_FALSE(everyKeyOfFirstValue(text, 0, seen));
  EXPECT_TRUE(seen.empty());
  seen.clear(); // a refused key ends the walk
  EXPECT_FALSE(everyKeyOfFirstValue(text, 3, seen, "bA"));
  // These are "plain" and the refused "bA"; the keys after it are not visited.
  EXPECT_EQ(seen.size(), 2u);
  seen.clear(); // a scalar has no keys at any depth
  EXPECT_TRUE(everyKeyOfFirstValue(R"({"v":"s"})", 0, seen));
}

TEST(JsonStreamReaderTest, RefusesATextThatIsNoObject) {
  for (std::string text : {std::string("[1,2]"), std::string("\"s\""), std::string("")}) {
    const size_t size = text.size();
    text.resize(size + JsonStreamReader::kPadding, '\0');
    JsonStreamReader reader;
    bool called = false;
    // The assignment records the call and also answers true, so a callback that did run would not
    // be what ended the walk.
    EXPECT_FALSE(reader.walkObject(text, size, [&](JsonStreamField&) { return called = true; }))
        << text.substr(0, size);
    EXPECT_FALSE(called);
  }
}

} // namespace json_reader_test
} // namespace vod
