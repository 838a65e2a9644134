/*
 * Checks the text format() gives for printf conversions and for %@, which here takes strings,
 * numbers, a Value, an Error and an object with a description() method.
 */
#include "platform/text/Format.h"

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

struct Counting {
  mutable int calls = 0;
  std::string description() const {
    ++calls;
    return "counted";
  }
};

TEST(FormatTest, Conversions) {
  EXPECT_EQ(
      format("%@[%@] %@", "[Rivudiza/Core]", std::string("I-COR000001"), "Configuring the default app."),
      "[Rivudiza/Core][I-COR000001] Configuring the default app.");
  EXPECT_EQ(format("I-NET%06ld", 900000L), "I-NET900000");
  EXPECT_EQ(format("%d %u %x %.2f %s %%", -3, 7u, 255, 2.5, "s"), "-3 7 ff 2.50 s %");
  EXPECT_EQ(format("%@", Value(Array{1, 2})), "[1, 2]");
  EXPECT_EQ(format("%@ %@", 12, 2.5), "12 2.5");
  // An argument that does not fit its conversion is written in its own form, and a %@ with no
  // argument left writes nothing.
  EXPECT_EQ(format("%ld", std::string("wrong type")), "wrong type");
  EXPECT_EQ(format("missing %@"), "missing ");
  EXPECT_EQ(format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
}

TEST(FormatTest, ObjectsAreDescribedOnlyWhenFormatted) {
  Counting c;
  // Wrapping must not call description(): the count stays 0 here and reaches 1 with format().
  FormatArg arg(c);
  EXPECT_EQ(c.calls, 0);
  EXPECT_EQ(format("%@", c), "counted");
  EXPECT_EQ(c.calls, 1);
}

TEST(FormatTest, ErrorsDescribeThemselves) {
  Error e("com.rivudiza", 1, {{kLocalizedDescriptionKey, "Permission denied"}});
  EXPECT_EQ(format("%@", e), "Error Domain=com.rivudiza Code=1 \"Permission denied\"");
}

} // namespace
} // namespace vod
