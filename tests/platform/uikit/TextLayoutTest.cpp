// Breaking labels' text into lines: a table of texts (long unbroken words, many short lines,
// every kind of line break, combining marks, emoji sequences, flags, right-to-left words) checked
// for the lines they make,
// for never splitting a character or a cluster, and for losing nothing; then the line cap, and that
// each cluster is measured once, so that the work is in proportion to the text laid out.
#include "platform/uikit/TextMetrics.h"
#include "platform/uikit/testing/Driver.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vod::uikit {
namespace {

// The estimate: 7.5 points a cluster. Ten clusters fit a line of 75 points.
constexpr double kTen = 75;

std::string repeat(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

bool isUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

std::vector<std::string> linesOf(std::string_view text, const WrappedText& wrapped) {
  std::vector<std::string> out;
  for (const TextLine& line : wrapped.lines) out.emplace_back(text.substr(line.begin, line.end - line.begin));
  return out;
}

// The lines in order, each a valid UTF-8 text, with nothing between them but the line breaks that
// end them: the text is whole again when they are put back together.
void expectWholeAndUnbroken(std::string_view text, const WrappedText& wrapped) {
  ASSERT_FALSE(wrapped.lines.empty());
  EXPECT_FALSE(wrapped.truncated);
  std::string joined;
  size_t at = 0;
  for (size_t i = 0; i < wrapped.lines.size(); ++i) {
    const TextLine& line = wrapped.lines[i];
    SCOPED_TRACE("line " + std::to_string(i));
    ASSERT_LE(at, line.begin);
    std::string_view between = text.substr(at, line.begin - at);
    if (i > 0 && wrapped.lines[i - 1].lineBreak) {
      EXPECT_TRUE(between == "\n" || between == "\r\n" || between == "\r" || between == kLineSeparator ||
                  between == kParagraphSeparator)
          << "[" << between << "]";
      // Every line break but a line separator ends a paragraph.
      EXPECT_EQ(wrapped.lines[i - 1].endsParagraph, between != kLineSeparator) << "[" << between << "]";
    } else {
      EXPECT_FALSE(i > 0 && wrapped.lines[i - 1].endsParagraph);
    }
    if (!(i > 0 && wrapped.lines[i - 1].lineBreak)) {
      EXPECT_EQ(between, "");
    }
    ASSERT_LE(line.begin, line.end);
    std::string_view shown = text.substr(line.begin, line.end - line.begin);
    EXPECT_TRUE(isUtf8(shown)) << "a character is split at a line's edge";
    joined += between;
    joined += shown;
    at = line.end;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_TRUE(joined == text) << "text lost";
}

struct Case {
  const char* name;
  std::string text;
  size_t lines;
  // A line starts and ends only where one of these units of the text starts (empty: anywhere the
  // lines' own checks allow).
  std::string unit;
  // Whether a line may end inside a word (only words longer than a line are broken).
  bool wordsWhole;
};

std::vector<Case> cases() {
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"; // one cluster
  const std::string flag = "\U0001F1F2\U0001F1FD";                                         // one cluster
  const std::string thumb = "\U0001F44D\U0001F3FD";                                        // with skin tone
  const std::string accented = "e\u0301";          // e + combining acute
  const std::string hangul = "\u1100\u1161\u11A8"; // a syllable in jamo
  return {
      {"long unbroken word", repeat("a", 1000), 100, "a", false},
      {"long unbroken word of two-byte letters", repeat("\u00F1", 95), 10, "\u00F1", false},
      {"long unbroken word of three-byte letters", repeat("\u4E2D", 31), 4, "\u4E2D", false},
      {"many short lines", repeat("ab\n", 500) + "c", 501, "", true},
      {"empty lines", "\n\n\n", 4, "", true},
      {"lines ended by CR LF", repeat("abc\r\n", 20) + "d", 21, "", true},
      {"lines ended by a lone CR", repeat("abc\r", 20) + "d", 21, "", true},
      {"lone CRs beside LFs, a break each", "a\r\rb\n\rc", 5, "", true},
      {"lines ended by a line separator", repeat("abc\u2028", 20) + "d", 21, "", true},
      {"lines ended by a paragraph separator", repeat("abc\u2029", 20) + "d", 21, "", true},
      {"separators beside the other breaks, a break each", "a\u2028\u2029b\r\n\u2028c\u2029", 6, "", true},
      {"a separator between words of a line's width", "uno\u2028dos tres\u2029cuatro cinco", 4, "", true},
      {"combining marks", repeat(accented, 25), 3, accented, false},
      {"stacked combining marks", repeat("o\u0308\u0304\u0323", 12), 2, "o\u0308\u0304\u0323", false},
      {"emoji family sequences", repeat(family, 15), 2, family, false},
      {"flags", repeat(flag, 13), 2, flag, false},
      {"emoji with skin tones", repeat(thumb, 21), 3, thumb, false},
      {"hangul jamo", repeat(hangul, 11), 2, hangul, false},
      {"arabic words", repeat("\u0645\u0631\u062D\u0628\u0627 ", 12), 12, "", true},
      {"hebrew words", repeat("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD ", 5), 5, "", true},
      {"right-to-left unbroken word", repeat("\u0634", 25), 3, "\u0634", false},
      {"words and a long word", "ab " + repeat("c", 25) + " de", 4, "", false},
      {"spaces only", repeat(" ", 30), 1, " ", false},
      {"empty", "", 1, "", true},
  };
}

TEST(TextLayoutTest, ATableOfTextsBreaksIntoWholeClustersAndLosesNothing) {
  TextFont estimate;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    WrappedText wrapped = wrapTextWith(c.text, kTen, 0, estimate);
    expectWholeAndUnbroken(c.text, wrapped);
    EXPECT_EQ(wrapped.lines.size(), c.lines);
    for (size_t i = 0; i < wrapped.lines.size(); ++i) {
      const TextLine& line = wrapped.lines[i];
      EXPECT_LE(line.width, kTen);
      if (!c.unit.empty()) {
        EXPECT_EQ(line.begin % c.unit.size(), 0u) << "a line starts inside a cluster";
        EXPECT_EQ(line.end % c.unit.size(), 0u) << "a line ends inside a cluster";
      }
      if (c.wordsWhole && i > 0 && !wrapped.lines[i - 1].lineBreak) {
        EXPECT_EQ(c.text[line.begin - 1], ' ') << "a word is broken";
      }
    }
    EXPECT_DOUBLE_EQ(wrapped.lineHeight, 17);
  }
}

// What the layouts ask: the room a text takes at a width. Clusters take the room, not code points.
TEST(TextLayoutTest, TheSizeOfATextCountsItsClustersAndLines) {
  testing::onMain([] {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name);
      Size size = sizeOfText(c.text, kTen);
      EXPECT_DOUBLE_EQ(size.height, 17.0 * double(c.lines));
      EXPECT_LE(size.width, kTen);
    }
  });
}

TEST(TextLayoutTest, WordsGoWholeToTheNextLineAndOnlyALongerWordIsBroken) {
  TextFont estimate;
  std::string text = "uno dos tres cuatro " + repeat("x", 23) + " fin";
  WrappedText wrapped = wrapTextWith(text, kTen, 0, estimate);
  EXPECT_EQ(linesOf(text, wrapped), (std::vector<std::string>{"uno dos ", "tres ", "cuatro ", "xxxxxxxxxx",
                                                              "xxxxxxxxxx", "xxx fin"}));
  // Widths leave out the spaces the line was broken at.
  EXPECT_DOUBLE_EQ(wrapped.lines[0].width, 7 * 7.5);
  EXPECT_DOUBLE_EQ(wrapped.lines[5].width, 7 * 7.5);
  EXPECT_DOUBLE_EQ(wrapped.widest, kTen);
}

TEST(TextLayoutTest, AnOverlongClusterIsCutBetweenCodePointsOnly) {
  TextFont estimate;
  std::string text = "e" + repeat("\u0301", 1000) + "fin";
  WrappedText wrapped = wrapTextWith(text, kTen, 0, estimate);
  expectWholeAndUnbroken(text, wrapped);
  // 16 pieces of at most kLongestClusterBytes, then "f", "i", "n". A piece holds more bytes than
  // its 7.5 points carry (kMostBytesPerPoint): one a line, the last with "fin".
  EXPECT_EQ(wrapped.lines.size(), 16u);
  for (const TextLine& line : wrapped.lines) EXPECT_LE(line.end - line.begin, kMostBytesInLine);
}

// The estimate, but a tab is 30 points wide (a tab stop is wider than a space).
TextFont wideTabs() {
  TextFont font;
  font.advance = [](std::string_view cluster) { return cluster == "\t" ? 30.0 : 7.5; };
  return font;
}

// Every space and tab of the run where a line is broken stays at the end of the line it ends, as a
// text editor hangs it (one, two, five spaces, tabs, a mix, in a line that is full or that still
// has room for some of them, before a line break, at the end of the text): the line's width leaves
// the run out, the next line starts at the letter after it, no line's letters reach past the width,
// and the text is whole. Ten letters fill a line of 75 points.
TEST(TextLayoutTest, TheWholeRunOfSpacesAtAWrapHangsAtTheEndOfItsLine) {
  struct Hung {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    std::vector<double> widths;
  };
  const std::vector<Hung> table = {
      {"one space", "abcdefghij klm nop", {"abcdefghij ", "klm nop"}, {75, 52.5}},
      {"two spaces", "abcdefghij  klm nop", {"abcdefghij  ", "klm nop"}, {75, 52.5}},
      {"five spaces", "abcdefghij     klm nop", {"abcdefghij     ", "klm nop"}, {75, 52.5}},
      {"two spaces where one fits", "abcdefghi  klm nop", {"abcdefghi  ", "klm nop"}, {67.5, 52.5}},
      {"five spaces where two fit", "abcdefgh     klm nop", {"abcdefgh     ", "klm nop"}, {60, 52.5}},
      {"one tab", "abcdefghij\tklm nop", {"abcdefghij\t", "klm nop"}, {75, 52.5}},
      {"two tabs", "abcdefghij\t\tklm nop", {"abcdefghij\t\t", "klm nop"}, {75, 52.5}},
      {"two tabs where one fits", "abcd\t\tklm nop", {"abcd\t\t", "klm nop"}, {30, 52.5}},
      {"spaces and tabs", "abcdefghij \t \t klm nop", {"abcdefghij \t \t ", "klm nop"}, {75, 52.5}},
      {"two runs, two lines",
       "abcdefghij  klmnopqrs   tu",
       {"abcdefghij  ", "klmnopqrs   ", "tu"},
       {75, 67.5, 15}},
      {"before a long word", "ab     " + repeat("x", 12), {"ab     ", "xxxxxxxxxx", "xx"}, {15, 75, 15}},
      {"wider than a line, first", repeat(" ", 12) + "abc", {repeat(" ", 12), "abc"}, {0, 22.5}},
      {"at the end of the text", "abcdefghij     ", {"abcdefghij     "}, {75}},
      {"before a line break", "abcdefghij     \nklm", {"abcdefghij     ", "klm"}, {75, 22.5}},
      {"before a line separator", "abcdefghij\t\t\u2028klm", {"abcdefghij\t\t", "klm"}, {75, 22.5}},
  };
  const TextFont font = wideTabs();
  for (const Hung& t : table) {
    SCOPED_TRACE(t.name);
    const WrappedText wrapped = wrapTextWith(t.text, kTen, 0, font);
    expectWholeAndUnbroken(t.text, wrapped);
    EXPECT_EQ(linesOf(t.text, wrapped), t.lines);
    ASSERT_EQ(wrapped.lines.size(), t.widths.size());
    size_t begin = 0;
    for (size_t i = 0; i < wrapped.lines.size(); ++i) {
      const TextLine& line = wrapped.lines[i];
      SCOPED_TRACE("line " + std::to_string(i));
      EXPECT_EQ(line.begin, begin) << "the line's start";
      EXPECT_DOUBLE_EQ(line.width, t.widths[i]);
      EXPECT_LE(line.width, kTen) << "drawn past the width";
      // The letters up to the run that ends it are what the width holds.
      size_t letters = line.end;
      while (letters > line.begin && (t.text[letters - 1] == ' ' || t.text[letters - 1] == '\t')) --letters;
      double drawn = 0;
      for (size_t at = line.begin; at < letters; ++at) drawn += t.text[at] == '\t' ? 30 : 7.5;
      EXPECT_DOUBLE_EQ(drawn, line.width);
      if (i + 1 < wrapped.lines.size() && !line.lineBreak) {
        const char next = t.text[wrapped.lines[i + 1].begin];
        EXPECT_TRUE(next != ' ' && next != '\t') << "the next line starts with the run's rest";
      }
      begin = line.end;
      if (line.lineBreak) begin += t.text.compare(line.end, 3, kLineSeparator) == 0 ? 3 : 1;
    }
    EXPECT_LE(wrapped.widest, kTen);
  }

  // Under a line cap, the last line shown gives up its run before the ellipsis; a line after a run
  // starts at its letters.
  struct Cut {
    const char* name;
    std::string text;
    size_t cap;
    std::vector<std::string> lines;
    double lastWidth;
  };
  const std::vector<Cut> cut = {
      {"the run on the last line", "abcdefgh     klm nop", 1, {"abcdefgh"}, 60},
      {"a full line's run on the last line", "abcdefghij     klm nop", 1, {"abcdefghi"}, 67.5},
      {"a line after two spaces", "abcdefghij  klm nopqrstuvwxyz", 2, {"abcdefghij  ", "klm"}, 22.5},
      {"a line after five spaces", "abcdefghij     klm nopqrstuvwxyz", 2, {"abcdefghij     ", "klm"}, 22.5},
      {"a line after two tabs", "abcdefghij\t\tklm nopqrstuvwxyz", 2, {"abcdefghij\t\t", "klm"}, 22.5},
  };
  for (const Cut& t : cut) {
    SCOPED_TRACE(t.name);
    const WrappedText wrapped = wrapTextWith(t.text, kTen, t.cap, font);
    EXPECT_TRUE(wrapped.truncated);
    EXPECT_EQ(linesOf(t.text, wrapped), t.lines);
    ASSERT_EQ(wrapped.lines.size(), t.cap);
    EXPECT_TRUE(wrapped.lines.back().ellipsis);
    EXPECT_DOUBLE_EQ(wrapped.lines.back().width, t.lastWidth);
    EXPECT_LE(wrapped.lines.back().width + 7.5, kTen) << "the ellipsis past the width";
  }
}

// A run of thousands of spaces still makes lines of bounded size: only a full line ends inside it.
TEST(TextLayoutTest, ARunOfThousandsOfSpacesEndsLinesByTheirBounds) {
  TextFont estimate;
  const std::string text = "a" + repeat(" ", 3000) + "b";
  const WrappedText wrapped = wrapTextWith(text, kTen, 0, estimate);
  expectWholeAndUnbroken(text, wrapped);
  // "a" and 255 spaces, ten lines of 256 spaces, the 185 left, then "b".
  ASSERT_EQ(wrapped.lines.size(), 13u);
  for (size_t i = 0; i < wrapped.lines.size(); ++i) {
    const TextLine& line = wrapped.lines[i];
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_LE(line.end - line.begin, kMostClustersInLine);
    EXPECT_DOUBLE_EQ(line.width, i == 0 || i == 12 ? 7.5 : 0);
  }
  EXPECT_EQ(wrapped.lines[0].end - wrapped.lines[0].begin, kMostClustersInLine);
  EXPECT_EQ(wrapped.lines[11].end - wrapped.lines[11].begin, 185u);
}

// Where a run of spaces stops hanging: a line holds at most kMostClustersInLine characters, the
// spaces it hangs among them, so after "antes de la carrera" (19) it hangs 237 spaces. The rest of
// a longer run starts the next line and takes room there: the next words follow it as far as they
// fit, or, where the next word does not fit after it, it hangs alone on a blank line; each 256
// spaces more fill a blank line of their own. Lines of 40 characters.
TEST(TextLayoutTest, ARunOfSpacesHangsUpToALinesBoundAndItsRestStartsTheNextLine) {
  TextFont estimate;
  const std::string before = "antes de la carrera";
  const std::string after = "después de la carrera";
  struct Run {
    size_t spaces;
    std::vector<std::string> lines;
    std::vector<double> widths; // in characters
  };
  const std::vector<Run> runs = {
      {1, {before + " después de la ", "carrera"}, {33, 7}},
      {237, {before + repeat(" ", 237), after}, {19, 21}},
      {238, {before + repeat(" ", 237), " " + after}, {19, 22}},
      {255, {before + repeat(" ", 237), repeat(" ", 18) + after}, {19, 39}},
      {256, {before + repeat(" ", 237), repeat(" ", 19) + after}, {19, 40}},
      {257, {before + repeat(" ", 237), repeat(" ", 20) + "después de la ", "carrera"}, {19, 33, 7}},
      {300, {before + repeat(" ", 237), repeat(" ", 63), after}, {19, 0, 21}},
      {3000, {}, {}},
  };
  for (Run run : runs) {
    SCOPED_TRACE(std::to_string(run.spaces) + " spaces");
    if (run.spaces == 3000) {
      // Ten blank lines of 256 spaces, and one of the 203 left.
      run.lines = {before + repeat(" ", 237)};
      run.widths = {19};
      for (int i = 0; i < 10; ++i) run.lines.push_back(repeat(" ", 256));
      run.lines.push_back(repeat(" ", 203));
      run.lines.push_back(after);
      run.widths.resize(12, 0);
      run.widths.push_back(21);
    }
    const std::string text = before + repeat(" ", run.spaces) + after;
    const WrappedText wrapped = wrapTextWith(text, 40 * 7.5, 0, estimate);
    expectWholeAndUnbroken(text, wrapped);
    EXPECT_EQ(linesOf(text, wrapped), run.lines);
    ASSERT_EQ(wrapped.lines.size(), run.widths.size());
    for (size_t i = 0; i < wrapped.lines.size(); ++i)
      EXPECT_DOUBLE_EQ(wrapped.lines[i].width, run.widths[i] * 7.5) << "line " << i;
  }
}

// A layout that starts at any line's start gives the lines the whole layout has from there on,
// also inside a cluster longer than the text the break iterator reads at a time: an editor lays out
// again only from a line near its change.
TEST(TextLayoutTest, ALayoutFromAnyLinesStartGivesTheWholeLayoutsLinesFromThere) {
  TextFont estimate;
  const std::string texts[] = {
      "e" + repeat("\u0301", 5000) + "fin",
      "palabra " + repeat("\u20D0", 3000) + " y " + repeat("\u0301", 2100) + "x",
      repeat("una palabra larguísima ", 300),
      repeat("una   palabra\t\t larguísima     y", 200) + repeat(" ", 3000) + "fin",
  };
  for (const std::string& text : texts) {
    for (double width : {kTen, 3 * kTen}) {
      WrappedText whole = wrapTextWith(text, width, 0, estimate);
      std::vector<std::string> wholeLines = linesOf(text, whole);
      for (size_t i = 1; i < whole.lines.size(); ++i) {
        const size_t from = whole.lines[i].begin;
        std::string_view rest = std::string_view(text).substr(from);
        std::vector<std::string> restLines = linesOf(rest, wrapTextWith(rest, width, 0, estimate));
        ASSERT_EQ(restLines, std::vector<std::string>(wholeLines.begin() + long(i), wholeLines.end()))
            << "from line " << i << " at width " << width;
      }
    }
  }
}

// The same for random texts of every kind of piece, at several widths and in two fonts (the
// estimate, and one where marks and joiners take no room, emoji twice a letter's and a tab four):
// each line of the whole text's layout is the first line of a layout of the text from its start,
// so that a layout from any line's start is a function of the text from there; and a change of the
// text leaves the lines that end two lines before it as they were. So an editor that lays out
// again from two lines before a change until a line starts where one started before shows the
// whole text's layout. Among the pieces: letters with more combining marks than a cluster may hold
// (cut in pieces), marks on no letter, emoji joined past that bound (cut before a joiner or after
// it), flags and a lone regional indicator, Hangul syllables in jamo, conjuncts, runs of spaces and
// tabs of every length about the line caps, and every line break. "caja, " and two letters of 120
// marks each had as their second line more than a layout from its start gives: a word that went
// on to the next line was not held to the bound on bytes there. A cut cluster's rest was cut as the
// whole cluster went on, not as the text from there goes.
TEST(TextLayoutTest, EachLineIsTheFirstLineOfALayoutFromItsStartForRandomTexts) {
  TextFont estimate;
  TextFont varied;
  varied.advance = [](std::string_view cluster) {
    const auto first = static_cast<unsigned char>(cluster[0]);
    if (cluster == "\t") return 30.0;
    if (cluster == " ") return 4.0;
    // U+0300..U+036F (0xCC 0x80 .. 0xCD 0xAF), U+200D and U+20D0.. take no room.
    if (first == 0xCC || first == 0xCD || cluster.substr(0, 3) == "\u200D" ||
        cluster.substr(0, 2) == "\xE2\x83")
      return 0.0;
    return first >= 0xF0 ? 15.0 : 7.5;
  };
  std::mt19937 random(20261217);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  auto piece = [&]() -> std::string {
    switch (pick(16)) {
    case 0:
      return "caja, ";
    case 1:
      return "palabra ";
    case 2:
      return repeat("x", 1 + pick(40));
    case 3:
      return "e" + repeat("\u0301", 1 + pick(300));
    case 4:
      return repeat("\u0301", 1 + pick(200));
    case 5:
      return "a" + repeat("\u20D0\u0301", 1 + pick(100));
    case 6:
      return "\U0001F469" + repeat("\u0301", pick(4)) + repeat("\u200D\U0001F467", 1 + pick(40));
    case 7:
      return repeat("\U0001F1EA\U0001F1F8", 1 + pick(6)) + (pick(2) ? "\U0001F1F2" : "");
    case 8:
      return repeat("\u1100\u1161\u11A8", 1 + pick(60));
    case 9:
      return "\u0915\u094D\u0937 \u0938\u094D\u0924\u094D\u0930\u0940 ";
    case 10:
      return repeat(" ", 1 + pick(600));
    case 11:
      return repeat(pick(2) ? "\t" : " \t", 1 + pick(20));
    case 12: {
      const char* breaks[] = {"\n", "\r\n", "\r", "\u2028", "\u2029"};
      return breaks[pick(5)];
    }
    case 13:
      return "\u05E9\u05DC\u05D5\u05DD ";
    case 14:
      return "e\u0301 \U0001F469\u200D\U0001F467 ";
    default:
      return " y ";
    }
  };
  struct Font {
    const char* name;
    const TextFont* font;
  };
  const Font fonts[] = {{"the estimate", &estimate}, {"marks of no width", &varied}};
  std::vector<std::string> texts = {"caja, " + repeat("e" + repeat("\u0301", 120), 2)};
  for (int i = 0; i < 120; ++i) {
    std::string text;
    const size_t count = 1 + pick(30);
    for (size_t k = 0; k < count; ++k) text += piece();
    texts.push_back(std::move(text));
  }
  for (size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    for (const Font& font : fonts) {
      for (double width : {1.0, 20.0, kTen, 148.0, 400.0}) {
        const WrappedText whole = wrapTextWith(text, width, 0, *font.font);
        expectWholeAndUnbroken(text, whole);
        for (size_t i = 0; i < whole.lines.size(); ++i) {
          const TextLine& line = whole.lines[i];
          // Two lines, so that the first is not cut for an ellipsis.
          const WrappedText from =
              wrapTextWith(std::string_view(text).substr(line.begin), width, 2, *font.font);
          const TextLine& first = from.lines.front();
          ASSERT_TRUE(first.begin == 0 && first.end == line.end - line.begin && first.width == line.width &&
                      first.lineBreak == line.lineBreak && first.endsParagraph == line.endsParagraph)
              << "text " << t << " (" << text.size() << " bytes), " << font.name << ", width " << width
              << ": line " << i << " is [" << line.begin << ", " << line.end << ") in the whole text and ["
              << line.begin << ", " << line.begin + first.end << ") from its start";
        }
        // A change of the text leaves every line that ends two lines before the one that holds the
        // byte before the change as it was: an editor lays out again from two lines before it.
        for (int edit = 0; edit < 3; ++edit) {
          size_t at = pick(text.size() + 1);
          while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
          std::string edited = text;
          edited.insert(at, piece());
          size_t holding = 0;
          while (holding + 1 < whole.lines.size() && whole.lines[holding + 1].begin + 1 <= at) ++holding;
          const WrappedText after = wrapTextWith(edited, width, 0, *font.font);
          for (size_t i = 0; i + 2 < holding; ++i) {
            const TextLine& was = whole.lines[i];
            const TextLine& now = after.lines[i];
            ASSERT_TRUE(was.begin == now.begin && was.end == now.end && was.width == now.width)
                << "text " << t << ", " << font.name << ", width " << width << ": line " << i
                << " changed by an edit at byte " << at << " in line " << holding;
          }
        }
      }
    }
  }
}

// Counts the clusters measured.
struct CountingFont {
  size_t calls = 0;
  TextFont font() {
    TextFont out;
    out.advance = [this](std::string_view) {
      ++calls;
      return 7.5;
    };
    return out;
  }
};

TEST(TextLayoutTest, EachClusterIsMeasuredOnceWhateverTheText) {
  struct Linear {
    const char* name;
    std::string text;
    size_t clusters;
  };
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  std::vector<Linear> texts = {
      {"unbroken word", repeat("a", 200000), 200000},
      {"words", repeat("abcd ", 40000), 200000},
      {"short lines", repeat("a\n", 100000), 200000},
      {"lines ended by separators", repeat("a\u2028b\u2029", 50000), 200000},
      {"emoji", repeat(family, 10000), 10000},
      {"right-to-left words", repeat("\u0645\u0631\u062D ", 50000), 200000},
  };
  for (const Linear& t : texts) {
    SCOPED_TRACE(t.name);
    CountingFont counting;
    WrappedText wrapped = wrapTextWith(t.text, kTen, 0, counting.font());
    // Line breaks are not measured; every other cluster once.
    size_t breaks = 0;
    for (const TextLine& line : wrapped.lines) breaks += line.lineBreak ? 1 : 0;
    EXPECT_EQ(counting.calls + breaks, t.clusters);
    expectWholeAndUnbroken(t.text, wrapped);
  }
}

// What a font does with marks that take no room of their own (combining marks, joiners, variation
// selectors): a cluster that starts with one is zero points wide, any other 7.5. Each cluster the
// layout measures is kept by where it starts in the text.
struct MarksTakeNoRoom {
  std::string_view text;
  std::set<size_t> measured;
  TextFont font() {
    TextFont out;
    out.advance = [this](std::string_view cluster) {
      if (cluster.data() >= text.data() && cluster.data() < text.data() + text.size())
        measured.insert(size_t(cluster.data() - text.data()));
      char32_t first = 0;
      auto c = static_cast<unsigned char>(cluster.empty() ? 0 : cluster[0]);
      if (c >= 0xC0 && cluster.size() >= 2)
        first = (c < 0xE0) ? char32_t(((c & 0x1F) << 6) | (cluster[1] & 0x3F))
                : cluster.size() >= 3
                    ? char32_t(((c & 0x0F) << 12) | ((cluster[1] & 0x3F) << 6) | (cluster[2] & 0x3F))
                    : 0;
      bool mark =
          (first >= 0x300 && first <= 0x36F) || first == 0x200D || (first >= 0xFE00 && first <= 0xFE0F);
      return mark ? 0.0 : 7.5;
    };
    return out;
  }
};

// A line cap bounds the layout for every text: no line carries more than kMostClustersInLine
// clusters or kMostBytesInLine bytes, also where its clusters take no room (they never fill a
// line by width), and the clusters measured are bounded by the cap, not by the text.
TEST(TextLayoutTest, NoLineCarriesMoreThanTheBoundWhateverItsWidth) {
  struct Unbounded {
    const char* name;
    std::string text;
  };
  const std::vector<Unbounded> texts = {
      {"100,000 combining marks on one base", "e" + repeat("\u0301", 100000)},
      {"100,000 zero-width joiners", repeat("\u200D", 100000)},
      {"100,000 variation selectors", "\u2764" + repeat("\uFE0F", 100000)},
      {"marks on every letter", repeat("a\u0301\u0308", 100000)},
      {"one word of 100,000 letters", repeat("a", 100000)},
      {"100,000 letters in words", repeat("abcd ", 20000)},
      {"100,000 spaces", repeat(" ", 100000)},
      {"100,000 tabs", repeat("\t", 100000)},
      {"words between runs of 700 spaces", repeat("ab" + repeat(" ", 700), 140)},
  };
  for (const Unbounded& t : texts) {
    for (double width : {kTen, 350.0, 100000.0}) {
      for (size_t cap : {size_t{8}, size_t{0}}) {
        SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(int(width)) + " points, cap " +
                     std::to_string(cap));
        MarksTakeNoRoom font{t.text, {}};
        WrappedText wrapped = wrapTextWith(t.text, width, cap, font.font());
        if (cap == 0) {
          expectWholeAndUnbroken(t.text, wrapped);
        } else {
          EXPECT_LE(wrapped.lines.size(), cap);
          // The capped lines and the line that found the cap.
          EXPECT_LE(font.measured.size(), (cap + 1) * kMostClustersInLine + 1);
        }
        for (size_t i = 0; i < wrapped.lines.size(); ++i) {
          const TextLine& line = wrapped.lines[i];
          SCOPED_TRACE("line " + std::to_string(i));
          EXPECT_LE(line.end - line.begin, kMostBytesInLine);
          auto from = font.measured.lower_bound(line.begin);
          size_t clusters = size_t(std::distance(from, font.measured.lower_bound(line.end)));
          EXPECT_LE(clusters, kMostClustersInLine);
          EXPECT_TRUE(isUtf8(std::string_view(t.text).substr(line.begin, line.end - line.begin)));
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST(TextLayoutTest, ALineCapStopsTheWorkAndEndsInAnEllipsis) {
  struct Capped {
    const char* name;
    std::string text;
    // The clusters measured at most (lines of spaces carry as many as a line may: they take no
    // room).
    size_t mostCalls = 12 * 11;
  };
  std::vector<Capped> texts = {
      {"unbroken word of a million letters", repeat("a", 1000000)},
      {"a million letters in words", repeat("abcdefg ", 125000)},
      {"a million short lines", repeat("a\n", 500000)},
      {"a million lines ended by separators", repeat("a\u2028b\u2029", 250000)},
      {"a million spaces", repeat(" ", 1000000), (8 + 2) * kMostClustersInLine + 2},
      {"words between runs of spaces", repeat("abc" + repeat(" ", 20), 50000), 12 * 24},
      {"emoji", repeat("\U0001F1F2\U0001F1FD", 100000)},
  };
  for (const Capped& t : texts) {
    SCOPED_TRACE(t.name);
    CountingFont counting;
    WrappedText wrapped = wrapTextWith(t.text, kTen, 8, counting.font());
    ASSERT_EQ(wrapped.lines.size(), 8u);
    EXPECT_TRUE(wrapped.truncated);
    // At most the capped lines, the line that found the cap, and the last line again for the
    // ellipsis: bounded by the cap, not by the text.
    EXPECT_LE(counting.calls, t.mostCalls);
    const TextLine& last = wrapped.lines.back();
    EXPECT_TRUE(last.ellipsis);
    EXPECT_LE(last.width + 7.5, kTen);
    for (size_t i = 0; i + 1 < wrapped.lines.size(); ++i) EXPECT_FALSE(wrapped.lines[i].ellipsis);
    EXPECT_TRUE(isUtf8(t.text.substr(last.begin, last.end - last.begin)));
  }
  // A text that fits the cap is not cut.
  TextFont estimate;
  std::string fits = repeat("a", 80);
  WrappedText whole = wrapTextWith(fits, kTen, 8, estimate);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.lines.size(), 8u);
  EXPECT_FALSE(whole.lines.back().ellipsis);
  expectWholeAndUnbroken(fits, whole);
}

// U+2028 (line separator) and U+2029 (paragraph separator) break lines where "\n" does, at any width
// and under any line cap ("first N lines" of a row, of "Revisar"): the same lines, each holding the
// same text, the same cut and ellipsis. A line separator ends the line and not the paragraph: the
// bidirectional algorithm takes it as white space within its paragraph, whose direction the lines
// after it keep; a paragraph separator, as "\n", ends both.
TEST(TextLayoutTest, LineAndParagraphSeparatorsBreakLinesAsANewlineDoes) {
  TextFont estimate;
  struct Separated {
    const char* name;
    std::string text;
  };
  const std::vector<Separated> texts = {
      {"a title", "Sep Caja\u2028segunda\u2029tercera"},
      {"a comment", "antes\u2028despu\u00E9s\u2029fin"},
      {"a name", "Nuevo\u2028Usuario\u2029Dos"},
      {"at both ends", "\u2029uno\u2028"},
      {"one after another", "a\u2028\u2028\u2029\u2029b"},
      {"among words wider than a line", "uno dos tres\u2028cuatro cinco seis siete\u2029ocho nueve"},
      {"in a long word", repeat("x", 14) + "\u2028" + repeat("y", 14) + "\u2029" + repeat("z", 3)},
      {"after a space", "uno \u2028 dos  \u2029tres"},
  };
  auto withNewlines = [](std::string text) {
    for (std::string_view separator : {kLineSeparator, kParagraphSeparator})
      for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, at))
        text.replace(at, separator.size(), "\n");
    return text;
  };
  for (const Separated& t : texts) {
    SCOPED_TRACE(t.name);
    const std::string newlines = withNewlines(t.text);
    for (double width : {kTen, 3 * kTen, 100 * kTen}) {
      for (size_t cap : {size_t(0), size_t(1), size_t(2), size_t(3)}) {
        SCOPED_TRACE("width " + std::to_string(width) + ", cap " + std::to_string(cap));
        const WrappedText separated = wrapTextWith(t.text, width, cap, estimate);
        const WrappedText broken = wrapTextWith(newlines, width, cap, estimate);
        EXPECT_EQ(linesOf(t.text, separated), linesOf(newlines, broken));
        EXPECT_EQ(separated.truncated, broken.truncated);
        EXPECT_EQ(separated.size().height, broken.size().height);
        ASSERT_EQ(separated.lines.size(), broken.lines.size());
        for (size_t i = 0; i < separated.lines.size(); ++i) {
          const TextLine& line = separated.lines[i];
          EXPECT_EQ(line.width, broken.lines[i].width) << "line " << i;
          EXPECT_EQ(line.ellipsis, broken.lines[i].ellipsis) << "line " << i;
          EXPECT_EQ(line.lineBreak, broken.lines[i].lineBreak) << "line " << i;
          // The paragraph ends at a paragraph separator only.
          const bool lineSeparatorFollows =
              line.lineBreak && t.text.compare(line.end, 3, kLineSeparator) == 0;
          EXPECT_EQ(line.endsParagraph, line.lineBreak && !lineSeparatorFollows) << "line " << i;
        }
        if (cap == 0) expectWholeAndUnbroken(t.text, separated);
      }
    }
  }
  // The tester's title: three lines, each of its own text; with two lines shown, the second ends in
  // an ellipsis.
  const std::string title = "Sep Caja\u2028segunda\u2029tercera";
  const WrappedText whole = wrapTextWith(title, 20 * kTen, 0, estimate);
  EXPECT_EQ(linesOf(title, whole), (std::vector<std::string>{"Sep Caja", "segunda", "tercera"}));
  EXPECT_TRUE(whole.lines[0].lineBreak && !whole.lines[0].endsParagraph);
  EXPECT_TRUE(whole.lines[1].lineBreak && whole.lines[1].endsParagraph);
  EXPECT_FALSE(whole.lines[2].lineBreak || whole.lines[2].endsParagraph);
  const WrappedText two = wrapTextWith(title, 20 * kTen, 2, estimate);
  EXPECT_EQ(linesOf(title, two), (std::vector<std::string>{"Sep Caja", "segunda"}));
  EXPECT_TRUE(two.truncated && two.lines[1].ellipsis);
  EXPECT_FALSE(two.lines[1].lineBreak || two.lines[1].endsParagraph);
}

} // namespace
} // namespace vod::uikit
