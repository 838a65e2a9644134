// The levels of a paragraph as its lines are drawn, on the texts a person may write that are the
// hardest to draw: brackets by the ten thousand that never close, embeddings nested to the deepest
// level and past it, a line cut by its cap after a space, and a paragraph too long to keep whole.
// Each is drawn as Qt draws the paragraph laid out whole; the text each line hands Qt is the
// line's own and in proportion to it; what is kept stays within its bound. A paragraph too long to
// keep whole is never taken for another written to match what the standard library's hash tells of
// it, and long paragraphs in sight together are kept together, whichever labels of one paint of a
// window draw them.
#include "app/qt/ParagraphLevels.h"

#include "app/qt/ViewWidgets.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/DrawnText.h"
#include "tests/app/qt/QtTestSupport.h"

#include <QPainter>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// The 64-bit hash of libstdc++'s std::hash<std::string_view> (its _Hash_bytes, seeded with
// 0xc70f6907) taken word by word: the state after the words of a text, and the steps to solve for a
// word that brings another text's state to the same.
struct LibraryHash {
  static constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
  static constexpr uint64_t kSeed = 0xc70f6907;
  static uint64_t shiftMix(uint64_t v) { return v ^ (v >> 47); } // its own inverse
  static uint64_t inverseOfMul() {
    uint64_t inverse = kMul; // Newton's steps: each doubles the bits that are right
    for (int i = 0; i < 5; ++i) inverse *= 2 - kMul * inverse;
    return inverse;
  }
  static uint64_t word(const char* at) {
    uint64_t w = 0;
    std::memcpy(&w, at, 8);
    return w;
  }
  // What a word of the text is mixed into the state, and the word mixed so.
  static uint64_t mixed(uint64_t w) { return shiftMix(w * kMul) * kMul; }
  static uint64_t unmixed(uint64_t m) { return shiftMix(m * inverseOfMul()) * inverseOfMul(); }
  // The state after the first `words` words of a text `length` bytes long.
  static uint64_t after(std::string_view text, size_t length, size_t words) {
    uint64_t state = kSeed ^ (length * kMul);
    for (size_t i = 0; i < words; ++i) state = (state ^ mixed(word(text.data() + 8 * i))) * kMul;
    return state;
  }
};

// Two paragraphs too long to keep whole, of the same length and bytes but their first 16 (the one a
// Hebrew word then digits, right to left; the other "Caja 5, " then eight printable letters solved
// for, left to right), so that the standard library hashes them alike: the digits are tried until
// the letters that match them are printable and no bracket (one left open before thousands of
// pairs would cost ICU time in proportion to their square).
std::pair<std::string, std::string> paragraphsTheLibraryHashesAlike(const std::string& phrase) {
  constexpr size_t npos = std::string_view::npos;
  const std::string rest = repeated(phrase, (ParagraphLevels::kKeptBytes / 2 + (2 << 20)) / phrase.size());
  const size_t length = 16 + rest.size();
  std::string ours = kShalom + "00000000"; // kShalom is 8 bytes
  std::string theirs = "Caja 5, ________";
  for (uint32_t tries = 0; tries < 10'000'000; ++tries) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08u", unsigned(tries));
    ours.replace(8, 8, digits, 8);
    const uint64_t wanted = LibraryHash::after(ours, length, 1) ^ LibraryHash::after(theirs, length, 1) ^
                            LibraryHash::mixed(LibraryHash::word(ours.data() + 8));
    const uint64_t letters = LibraryHash::unmixed(wanted);
    char bytes[8];
    std::memcpy(bytes, &letters, 8);
    if (std::all_of(bytes, bytes + 8, [](char c) {
          return c >= 0x20 && c < 0x7F && std::string_view("()[]{}").find(c) == npos;
        })) {
      theirs.replace(8, 8, bytes, 8);
      return {ours + rest, theirs + rest};
    }
  }
  return {};
}

// What a paint of a paragraph's lines from byte `at` on is given: its direction and the lines' text
// as Qt lays it out.
struct LinesGiven {
  Qt::LayoutDirection direction = Qt::LeftToRight;
  std::vector<QString> lines;
  bool operator==(const LinesGiven&) const = default;
};
void PrintTo(const LinesGiven& given, std::ostream* out) {
  *out << (given.direction == Qt::RightToLeft ? "right to left:" : "left to right:");
  for (const QString& line : given.lines) *out << " \"" << line.toStdString() << "\"";
}
LinesGiven linesGiven(const std::string& paragraph, size_t at, size_t lineBytes) {
  const ParagraphLevels& levels = ParagraphLevels::of(
      paragraph, false, [&] { return paragraphDirectionAt(paragraph, 0); }, at);
  LinesGiven out{levels.direction(), {}};
  for (size_t k = 0; k < 3; ++k)
    out.lines.push_back(levels.line(at + k * lineBytes, at + (k + 1) * lineBytes, false));
  return out;
}
// The same on a thread of its own, which keeps no paragraph yet: the paragraph painted alone.
LinesGiven linesGivenAlone(const std::string& paragraph, size_t at, size_t lineBytes) {
  LinesGiven out;
  std::thread([&] { out = linesGiven(paragraph, at, lineBytes); }).join();
  return out;
}

// Two different paragraphs too long to keep whole, of the same length, the same bytes about the
// lines painted and the same std::hash: after the lines of one are painted, the other's are given
// in its own direction and levels, as when it is painted alone, and the first's again in its own.
TEST_F(ParagraphLevelsTest, AParagraphTooLongToKeepWholeIsNeverTakenForAnotherOfTheSameHash) {
  const std::string phrase = "Caja 5 " + kStore + " 12 (" + kShalom + ") n\u00FAmero, ";
  const auto [ours, theirs] = paragraphsTheLibraryHashesAlike(phrase);
  ASSERT_FALSE(ours.empty()) << "no pair solved for";
  ASSERT_EQ(ours.size(), theirs.size());
  ASSERT_NE(ours, theirs);
  ASSERT_EQ(std::hash<std::string_view>()(ours), std::hash<std::string_view>()(theirs));
  ASSERT_GT(ours.size(), ParagraphLevels::kKeptBytes / 2);
  // Lines of a phrase, 60 phrases before the end: far from the bytes that differ.
  const size_t at = 16 + (ours.size() / phrase.size() - 60) * phrase.size();
  const LinesGiven oursAlone = linesGivenAlone(ours, at, phrase.size());
  const LinesGiven theirsAlone = linesGivenAlone(theirs, at, phrase.size());
  ASSERT_EQ(oursAlone.direction, Qt::RightToLeft);
  ASSERT_EQ(theirsAlone.direction, Qt::LeftToRight);
  ASSERT_NE(oursAlone.lines, theirsAlone.lines) << "the two paragraphs' lines would not show it";
  std::thread([&] {
    EXPECT_EQ(linesGiven(ours, at, phrase.size()), oursAlone);
    EXPECT_EQ(linesGiven(theirs, at, phrase.size()), theirsAlone) << "taken for the one painted before";
    EXPECT_EQ(linesGiven(ours, at, phrase.size()), oursAlone) << "taken for the one painted before";
    EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
  }).join();
}

// Lines of `text` broken after a space once they hold 40 bytes, and at each "\n", which ends a
// paragraph (paragraphs too long to have the kit wrap them in a test).
uikit::WrappedText linesEvery40Bytes(const std::string& text, double width) {
  uikit::WrappedText out;
  out.lineHeight = labelTextFont().lineHeight;
  size_t begin = 0;
  for (size_t at = 0; at < text.size(); ++at)
    if (text[at] == '\n') {
      out.lines.push_back(uikit::TextLine{begin, at, width, true, false, true});
      begin = at + 1;
    } else if (text[at] == ' ' && at + 1 - begin >= 40) {
      out.lines.push_back(uikit::TextLine{begin, at + 1, width});
      begin = at + 1;
    }
  out.lines.push_back(uikit::TextLine{begin, text.size(), width});
  out.lines.back().endsParagraph = true;
  return out;
}

struct InSightTogether {
  const char* name;
  std::vector<std::string> paragraphs; // the first's end, any whole between, the last's start in sight
};

// Long paragraphs of a phrase over and over, `mib` MiB each; right to left when `hebrew`.
std::string longParagraph(size_t mib, bool hebrew) {
  const std::string phrase = "Caja 5 " + kStore + " 12 (" + kShalom + ") n\u00FAmero, ";
  return (hebrew ? kShalom + " " : std::string()) + repeated(phrase, (mib << 20) / phrase.size());
}

// The end of one long paragraph and the start of the next in sight together (and a paragraph
// between them whole in sight), painted three times: the first paint resolves each once, the
// later ones find them all kept (none evicts another), within the bound; and each paragraph's lines
// are drawn as when its text is painted alone.
TEST_F(ParagraphLevelsTest, LongParagraphsInSightTogetherAreKeptTogetherWithinTheBound) {
  const std::vector<InSightTogether> cases = {
      {"7 MiB left to right, then 5 MiB right to left", {longParagraph(7, false), longParagraph(5, true)}},
      {"5 MiB right to left, then 7 MiB left to right", {longParagraph(5, true), longParagraph(7, false)}},
      {"10 MiB, too long to keep whole, then 7 MiB", {longParagraph(10, false), longParagraph(7, true)}},
      {"7 MiB, 8 KB whole in sight, then 5 MiB",
       {longParagraph(7, true), longParagraph(0, false) + repeated(kStore + " 12, ", 280),
        longParagraph(5, false)}},
  };
  const double width = 270;
  for (const InSightTogether& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& paragraph : c.paragraphs) text += (text.empty() ? "" : "\n") + paragraph;
    const uikit::WrappedText wrapped = linesEvery40Bytes(text, width);
    // The first paragraph's last 10 lines in sight, and 10 lines after them.
    size_t first = 0;
    while (!wrapped.lines[first].endsParagraph) ++first;
    first -= 9;
    const size_t inSight =
        20 + (c.paragraphs.size() > 2 ? linesEvery40Bytes(c.paragraphs[1], width).lines.size() : 0);
    QWidget like;
    like.resize(int(width), int(double(inSight + 1) * wrapped.lineHeight));
    const auto paint = [&](const std::string& painted, const uikit::WrappedText& lines, size_t top,
                           size_t count) {
      return testing::linesDrawnBy(like, [&](QPainter& painter) {
        painter.setClipRect(QRectF(0, 0, width, double(count) * lines.lineHeight));
        drawTextLines(painter, QPointF(0, -double(top) * lines.lineHeight), width, painted, lines,
                      QApplication::font(), false);
      });
    };
    {
      std::vector<std::string> drawn = paint(text, wrapped, first, inSight);
      const size_t resolved = ParagraphLevels::resolvedLongParagraphs();
      EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(paint(text, wrapped, first, inSight), drawn);
        EXPECT_EQ(ParagraphLevels::resolvedLongParagraphs(), resolved)
            << "a paragraph in sight resolved again";
        EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
      }
      // Each paragraph painted alone, its lines in sight in the same place.
      std::vector<std::string> alone;
      for (size_t i = 0; i < c.paragraphs.size(); ++i) {
        const std::string& paragraph = c.paragraphs[i];
        const uikit::WrappedText lines = linesEvery40Bytes(paragraph, width);
        const size_t count = i == 0 ? 10 : i + 1 < c.paragraphs.size() ? lines.lines.size() : 10;
        const std::vector<std::string> its =
            paint(paragraph, lines, i == 0 ? lines.lines.size() - 10 : 0, count);
        alone.insert(alone.end(), its.begin(), its.end());
      }
      EXPECT_EQ(drawn, alone);
    }
  }
}

// A text of a window in sight from one of its lines on: the kit's lines of its text drawn by
// drawTextLines, as an alert's texts draw theirs, `kLinesInSight` of them.
class TextInSight : public QWidget {
 public:
  static constexpr size_t kLinesInSight = 10;
  static constexpr double kWidth = 270;

  // From line `first`; from its last lines in sight when `first` is past them.
  TextInSight(std::string text, size_t first, QWidget* parent)
      : QWidget(parent), text_(std::move(text)), lines_(linesEvery40Bytes(text_, kWidth)),
        first_(std::min(first, lines_.lines.size() - kLinesInSight)) {
    resize(int(kWidth), int(std::ceil(double(kLinesInSight) * lines_.lineHeight)));
  }
  // Draws its lines in sight with `painter` (on it, or on a device of its size).
  void draw(QPainter& painter) const {
    painter.setClipRect(QRectF(0, 0, kWidth, double(kLinesInSight) * lines_.lineHeight));
    drawTextLines(painter, QPointF(0, -double(first_) * lines_.lineHeight), kWidth, text_, lines_,
                  QApplication::font(), false);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    draw(painter);
  }

 private:
  std::string text_;
  uikit::WrappedText lines_;
  size_t first_;
};

struct OneWindowPaint {
  const char* name;
  std::vector<std::pair<std::string, size_t>> texts; // each label's text and its first line in sight
};

// A paragraph of `kib` KiB: a Hebrew word (right to left) or "número" (left to right), `first`
// (each text its own), then a phrase of ASCII over and over (a level for each byte, as much as
// levels take).
std::string paragraphOfKiB(const std::string& first, size_t kib, bool hebrew) {
  const std::string phrase = "Caja 5: cobro 12 (recibo) del turno, ";
  return (hebrew ? kShalom : std::string("n\u00FAmero")) + " " + first + " " +
         repeated(phrase, (kib << 10) / phrase.size());
}

// Labels of long paragraphs painted in one paint of their window, several times (as a wheel notch or
// a caret's blink repaints them): the window's first paint resolves each paragraph once and lets none
// go for another; its later paints resolve none again; what is kept stays within its bound; and each
// label draws its lines as when its text is painted alone.
TEST_F(ParagraphLevelsTest, LongParagraphsOfOneWindowPaintAreKeptTogetherWhicheverLabelsDrawThem) {
  constexpr size_t kLast = SIZE_MAX; // the paragraph's last lines
  const std::vector<OneWindowPaint> cases = {
      {"a title and details of 6 MiB each, where they meet",
       {{paragraphOfKiB("t\u00EDtulo", 6 << 10, false), kLast},
        {paragraphOfKiB("detalles", 6 << 10, true), 0}}},
      {"7 MiB and 5 MiB in two labels, in their middle",
       {{paragraphOfKiB("uno", 7 << 10, true), 90000}, {paragraphOfKiB("dos", 5 << 10, false), 60000}}},
      {"7.5 MiB, 600 KiB and 5 MiB",
       {{paragraphOfKiB("tres", 7680, false), kLast},
        {paragraphOfKiB("cuatro", 600, true), 100},
        {paragraphOfKiB("cinco", 5 << 10, false), 0}}},
      {"12 MiB, 9 MiB and 5 MiB",
       {{paragraphOfKiB("seis", 12 << 10, false), kLast},
        {paragraphOfKiB("siete", 9 << 10, true), 120000},
        {paragraphOfKiB("ocho", 5 << 10, false), 0}}},
      {"five of 5 to 12 MiB",
       {{paragraphOfKiB("nueve", 5 << 10, true), 0},
        {paragraphOfKiB("diez", 12 << 10, false), 200000},
        {paragraphOfKiB("once", 7 << 10, false), kLast},
        {paragraphOfKiB("doce", 9 << 10, true), 1000},
        {paragraphOfKiB("trece", 6 << 10, false), 80000}}},
  };
  const WindowPaints paints;
  for (const OneWindowPaint& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    std::vector<TextInSight*> labels;
    int height = 0;
    for (const auto& [text, first] : c.texts) {
      labels.push_back(new TextInSight(text, first, &window));
      labels.back()->move(0, height);
      height += labels.back()->height();
    }
    window.resize(int(TextInSight::kWidth), height);
    const size_t before = ParagraphLevels::resolvedLongParagraphs();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    EXPECT_EQ(ParagraphLevels::resolvedLongParagraphs() - before, c.texts.size())
        << "a paragraph let go for another within its window's first paint";
    EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
    const size_t resolved = ParagraphLevels::resolvedLongParagraphs();
    for (int paint = 0; paint < 3; ++paint) {
      window.repaint();
      EXPECT_EQ(ParagraphLevels::resolvedLongParagraphs(), resolved)
          << "a later paint of the window resolved a paragraph again";
      EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
    }
    // What each label draws in the window, beside its text painted alone.
    for (size_t i = 0; i < labels.size(); ++i) {
      SCOPED_TRACE("label " + std::to_string(i));
      testing::DrawnText drawn(*labels[i]);
      labels[i]->render(&drawn);
      const std::vector<std::string> alone =
          testing::linesDrawnBy(*labels[i], [&](QPainter& painter) { labels[i]->draw(painter); });
      ASSERT_GE(alone.size(), TextInSight::kLinesInSight);
      EXPECT_EQ(drawn.lines(), alone);
    }
  }
}

// A paragraph kept whole, then narrowed within its paint to a window about its lines in sight to make
// room for another, is found again by a later paint (nothing resolved again), and is never taken
// for a paragraph that differs from it only in a byte it let go of, before its window or after it.
TEST_F(ParagraphLevelsTest, AParagraphNarrowedForAnotherOfItsPaintIsFoundAgainAndNeverTakenForAnother) {
  const std::string first = paragraphOfKiB("uno", 6 << 10, false);
  const std::string second = paragraphOfKiB("dos", 6 << 10, true);
  const size_t near = first.find("Caja", first.size() / 2); // a line in its middle
  // Each on a thread of its own, which keeps no paragraph yet.
  for (const size_t changed : {size_t(100), first.size() - 100}) {
    SCOPED_TRACE(changed < near ? "a byte before its window" : "a byte after its window");
    std::thread([&] {
      const auto paint = [&] {
        const ParagraphLevels::InSight inSight;
        EXPECT_TRUE(ParagraphLevels::of(first, false, Qt::LeftToRight, near).holds(near, near + 1000));
        EXPECT_TRUE(ParagraphLevels::of(second, false, Qt::RightToLeft, 0).holds(0, 1000));
      };
      paint();
      EXPECT_EQ(ParagraphLevels::resolvedLongParagraphs(), 2u);
      EXPECT_LE(ParagraphLevels::keptBytes(), ParagraphLevels::kKeptBytes);
      paint();
      EXPECT_EQ(ParagraphLevels::resolvedLongParagraphs(), 2u) << "a paragraph of the paint resolved again";
      std::string other = first;
      other[changed] = other[changed] == 'C' ? 'D' : 'C';
      ParagraphLevels::of(other, false, Qt::LeftToRight, near);
      EXPECT_EQ(ParagraphLevels::resolvedLongParagraphs(), 3u) << "taken for the paragraph narrowed";
    }).join();
  }
}

} // namespace
} // namespace vod::qtui
