// The levels of a paragraph as its lines are drawn, on the texts a person may write that are the
// hardest to draw: brackets by the ten thousand that never close, embeddings nested to the deepest
// level and past it, a line cut by its cap after a space, and a paragraph too long to keep whole.
// Each is drawn as Qt draws the paragraph laid out whole; the text each line hands Qt is the
// line's own and in proportion to it; what is kept stays within its bound.
#include "app/qt/ParagraphLevels.h"

#include "app/qt/ViewWidgets.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/DrawnText.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QPainter>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

namespace vod::qtui {
namespace {

const std::string kShalom = "\u05E9\u05DC\u05D5\u05DD"; // "שלום"
const std::string kStore =
    "\u0645\u0631\u062D\u0628\u0627 \u0627\u0644\u0645\u062A\u062C\u0631\u060C"; // "مرحبا المتجر،"

std::string repeated(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// `opening` then `closing` brackets, `each` of them, a space after every eighth.
std::string brackets(const std::string& opening, const std::string& closing, size_t each) {
  std::string out;
  for (size_t i = 1; i <= each; ++i) out += opening + (i % 8 == 0 ? " " : "");
  for (size_t i = 1; i <= each; ++i) out += closing + (i % 8 == 0 ? " " : "");
  return out;
}

// `depth` embeddings, alternately right-to-left and left-to-right (levels 1 to `depth`), around
// `inside`, then closed.
std::string nested(size_t depth, const std::string& inside) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += i % 2 == 0 ? "\u202B" : "\u202A";
  out += inside;
  return out + repeated("\u202C", depth);
}

// The text in `shown` but its format characters (marks, embeddings, overrides, isolates).
QString withoutFormatting(const QString& shown) {
  QString out;
  for (QChar c : shown)
    if (c.category() != QChar::Other_Format) out += c;
  return out;
}

class ParagraphLevelsTest : public ::testing::Test {
 protected:
  void SetUp() override { qtApplication(); }
};

struct Unusual {
  const char* name;
  std::string text;
  size_t maxLines = 0;
  bool qtBreaksItThere = true; // Qt can make a line at each of the kit's breaks
};

// Texts of a paragraph or two that Qt's whole-paragraph layout resolves unlike each line alone.
std::vector<Unusual> unusualTexts() {
  const std::string mixed = " abc " + kShalom + " 12, def (" + kShalom + " x) " + kStore + " ";
  return {
      {"thousands of brackets that never close after a Hebrew word",
       "Caja " + kShalom + " " + brackets("(", "]", 2500) + kStore},
      {"more openings than the pairing stack, pairs inside and after",
       "Caja " + repeated("(", 70) + kShalom + " abc" + repeated(")", 70) + " def (" + kShalom + ") ghi [" +
           kShalom + "] " + repeated("x (" + kShalom + " 1) ", 20) + "fin"},
      {"a Hebrew paragraph of brackets that close far away", kShalom + " " + repeated("(abc ", 80) + kStore +
                                                                 repeated(" def)", 80) + " " +
                                                                 repeated(mixed, 30) + "fin"},
      {"124 embeddings deep", "Caja " + nested(124, repeated(mixed, 40)) + " fin"},
      {"125 embeddings deep, letters past the deepest level",
       "Caja " + nested(125, repeated(mixed, 40)) + " fin"},
      {"130 embeddings, the last overflowing",
       kShalom + " " + nested(130, repeated(mixed, 30)) + " y " + nested(3, mixed) + "\n" + kShalom + " ab"},
      {"isolates nested deep, left unclosed",
       "Caja " + repeated("\u2067" + kShalom + " \u2066abc ", 70) + repeated(mixed, 10) + "fin"},
      // The kit cuts a run of spaces into lines by their bounds; the cap then leaves one space
      // before the ellipsis, which takes no room.
      {"a Hebrew word and a run of spaces cut by the cap", kShalom + repeated(" ", 1000) + kShalom, 2, false},
      {"an Arabic paragraph cut by the cap", repeated(kStore + " ", 60), 2},
  };
}

// The runs of each line `drawn` placed (DrawnText::placedRuns): for each, where it starts in the
// line's characters from the left (in bytes) and at what x.
std::vector<std::map<size_t, int>> runStarts(const std::vector<std::string>& placed) {
  std::vector<std::map<size_t, int>> out;
  for (const std::string& line : placed) {
    std::map<size_t, int> starts;
    size_t text = 0;
    for (size_t at = 0; at < line.size();) {
      size_t close = line.find(']', at + 1);
      const bool start = line[at] == '[' && close != std::string::npos && close > at + 1 &&
                         line.find_first_not_of("-0123456789", at + 1) == close;
      if (start) {
        starts[text] = std::stoi(line.substr(at + 1, close - at - 1));
        at = close + 1;
      } else {
        ++text;
        ++at;
      }
    }
    out.push_back(std::move(starts));
  }
  return out;
}

// Each line of each text is drawn as Qt draws its paragraph laid out whole at the kit's breaks:
// the same characters in the same order on the screen, each run at the same place.
TEST_F(ParagraphLevelsTest, UnusualParagraphsAreDrawnAsQtDrawsThemLaidOutWhole) {
  const double width = 270;
  for (const Unusual& c : unusualTexts()) {
    if (!c.qtBreaksItThere) continue;
    SCOPED_TRACE(c.name);
    const uikit::WrappedText wrapped = uikit::wrapTextWith(c.text, width, c.maxLines, labelTextFont());
    ASSERT_GT(wrapped.lines.size(), 1u);
    QWidget like;
    like.resize(int(width), int(double(wrapped.lines.size() + 1) * wrapped.lineHeight));
    for (bool centred : {false, true}) {
      SCOPED_TRACE(centred ? "centred" : "at its paragraph's side");
      testing::DrawnText ours(like);
      {
        QPainter painter(&ours);
        drawTextLines(painter, QPointF(0, 0), width, c.text, wrapped, QApplication::font(), centred);
      }
      testing::DrawnText whole(like);
      {
        QPainter painter(&whole);
        testing::drawWholeParagraphs(painter, c.text, wrapped, width, QApplication::font(), centred);
      }
      ASSERT_EQ(whole.lines().size(), wrapped.lines.size());
      EXPECT_EQ(ours.lines(), whole.lines());
      // Qt may split a line into runs of glyphs at other places (where it takes a bracket's script
      // from another letter): a run that starts where one of the other starts starts at its x.
      const auto oursStart = runStarts(ours.placedRuns());
      const auto wholeStart = runStarts(whole.placedRuns());
      ASSERT_EQ(oursStart.size(), wholeStart.size());
      for (size_t i = 0; i < oursStart.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i) + ": " + ours.placedRuns()[i] + " drawn whole as " +
                     whole.placedRuns()[i]);
        if (oursStart[i].empty()) { // a line of nothing to draw
          EXPECT_TRUE(wholeStart[i].empty());
          continue;
        }
        EXPECT_EQ(oursStart[i].begin()->first, 0u);
        for (auto [at, x] : oursStart[i]) {
          auto there = wholeStart[i].find(at);
          if (there != wholeStart[i].end()) {
            EXPECT_NEAR(x, there->second, 1) << "the run at " << at;
          }
        }
      }
    }
  }
}

// What a line hands Qt is the line's own text (its format characters aside), the ellipsis right
// after its last letter when its cap cut it (not after the spaces the kit hung there), and no
// longer than the line and a constant: the levels' marks and embeddings grow with the changes of
// level in it, not with how deep they are.
TEST_F(ParagraphLevelsTest, ALineHandsQtItsOwnTextInProportionToIt) {
  for (const Unusual& c : unusualTexts()) {
    SCOPED_TRACE(c.name);
    const uikit::WrappedText wrapped = uikit::wrapTextWith(c.text, 270, c.maxLines, labelTextFont());
    const std::string_view text = c.text;
    bool cut = false;
    for (size_t first = 0; first < wrapped.lines.size();) {
      size_t last = first;
      while (last + 1 < wrapped.lines.size() && !wrapped.lines[last].endsParagraph) ++last;
      const size_t begin = wrapped.lines[first].begin;
      const ParagraphLevels& paragraph =
          ParagraphLevels::of(text.substr(begin, wrapped.lines[last].end - begin),
                              wrapped.lines[last].ellipsis, paragraphDirectionAt(text, begin));
      for (size_t i = first; i <= last; ++i) {
        const uikit::TextLine& line = wrapped.lines[i];
        SCOPED_TRACE("line " + std::to_string(i));
        size_t end = line.end;
        while (end > line.begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
        ASSERT_TRUE(paragraph.holds(line.begin - begin, end - begin));
        const QString shown = paragraph.line(line.begin - begin, end - begin, line.ellipsis);
        QString own =
            withoutFormatting(QString::fromUtf8(text.data() + line.begin, qsizetype(end - line.begin)));
        if (line.ellipsis) {
          own += QString::fromUtf8(uikit::kEllipsis.data(), qsizetype(uikit::kEllipsis.size()));
          cut = cut || text[line.end - 1] == ' ';
        }
        EXPECT_EQ(withoutFormatting(shown), own);
        const qsizetype units =
            QString::fromUtf8(text.data() + line.begin, qsizetype(end - line.begin)).size();
        EXPECT_LE(shown.size(), 4 * units + 2 * 127) << "a line handed to Qt out of proportion to it";
      }
      first = last + 1;
    }
    if (c.name == std::string_view("a Hebrew word and a run of spaces cut by the cap")) {
      EXPECT_TRUE(cut) << "no cut line ends with a space before its ellipsis";
    }
  }
}

// A paragraph whose levels would take more than a kept paragraph may keeps those of a window about
// the lines asked for: its lines are drawn as those of the same text short enough to keep whole
// (a text of one phrase over and over, whose levels repeat with it), near its start, in its
// middle and near its end; and what the thread keeps stays within its bound, whatever it drew.
TEST_F(ParagraphLevelsTest, AParagraphTooLongToKeepWholeDrawsItsLinesAsTheWholeAndKeepsWithinItsBound) {
  const std::string phrase = "Caja 5 " + kStore + " 12 (" + kShalom + ") n\u00FAmero, ";
  const std::string whole = repeated(phrase, (64 << 10) / phrase.size());
  const std::string huge = repeated(phrase, (ParagraphLevels::kKeptBytes / 2 + (1 << 20)) / phrase.size());
  for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(direction == Qt::RightToLeft ? "right to left" : "left to right");
    // Lines of two phrases, from a phrase's start in the middle of the short text.
    const size_t inWhole = (whole.size() / phrase.size() / 2) * phrase.size();
    std::vector<QString> expected;
    for (size_t k = 0; k < 3; ++k) {
      const ParagraphLevels& short_ = ParagraphLevels::of(whole, false, direction, inWhole);
      expected.push_back(short_.line(inWhole + k * phrase.size(), inWhole + (k + 2) * phrase.size(), false));
    }
    for (size_t at : {size_t(40) * phrase.size(), (huge.size() / phrase.size() / 2) * phrase.size(),
                      (huge.size() / phrase.size() - 60) * phrase.size()}) {
      SCOPED_TRACE("lines at byte " + std::to_string(at));
      for (size_t k = 0; k < 3; ++k) {
        const size_t begin = at + k * phrase.size();
        const size_t end = begin + 2 * phrase.size();
        const ParagraphLevels& paragraph = ParagraphLevels::of(huge, false, direction, at);
        ASSERT_TRUE(paragraph.holds(begin, end));
        EXPECT_EQ(paragraph.line(begin, end, false), expected[k]);
      }
      EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
    }
  }
  // Fifty short ones after it: the huge one's window goes first, when they outgrow the bound.
  for (int i = 0; i < 50; ++i) {
    const std::string other = std::to_string(i) + repeated(phrase, (256 << 10) / phrase.size());
    ParagraphLevels::of(other, false, Qt::LeftToRight).line(0, phrase.size(), false);
    EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
  }
}

} // namespace
} // namespace vod::qtui
