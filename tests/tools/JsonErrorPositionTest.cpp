#include "tools/JsonErrorPosition.h"

#include <gtest/gtest.h>
#include <string>

namespace vod::tools {
namespace {

TEST(JsonErrorPositionTest, PointsAtTheFirstCharacterThatCannotContinue) {
  struct Case {
    std::string text;
    size_t line;
    size_t column;
  };
  const Case cases[] = {
      {"{bad", 1, 2},
      {"{\"a\": 1,\n  tru}", 2, 3},
      {"[1,\n\n 2,,3]", 3, 4},
      {"\"caf\xC3\xA9\" x", 1, 8}, // columns count characters, not bytes
      {"{\"a\":1", 1, 7},          // ended too soon: the end
      {"", 1, 1},                  //
      {"[\"tab\there\"]", 1, 6},   // control characters must be escaped
      {"\"\\x\"", 1, 3},           // unknown escape
      {"01", 1, 2},                // no leading zeros
      {"{\"a\" 1}", 1, 6},         // missing colon
      {"[1] [2]", 1, 5},           // one value only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<TextPosition> position = jsonSyntaxErrorPosition(c.text);
    ASSERT_TRUE(position);
    EXPECT_EQ(position->line, c.line);
    EXPECT_EQ(position->column, c.column);
  }
}

TEST(JsonErrorPositionTest, WellFormedTextHasNoPosition) {
  for (const char* text :
       {"1", " {\"a\": [1, -2.5e+3, true, false, null, \"\\u00e9\\n\"]}\n", "[]", "\"\""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(jsonSyntaxErrorPosition(text));
  }
}

} // namespace
} // namespace vod::tools
