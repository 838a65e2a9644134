// Changes Qt makes to the details field's document itself (an input method, a highlighter, a tool or
// code holding the document), several in one edit block, beside a plain QPlainTextEdit given the
// same changes: Qt tells the changes of an edit block as one range, and the field reads from it
// exactly the text the plain editor then holds. Each line break the range keeps is the model's
// own (a line separator, a "\r\n", a "\r" or a paragraph separator stays what it was), each one a
// change put there is a typed one, and a block's end where the kit wrapped a line is no text. Under
// the suites' own X server, in process.
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vod::qtui::editblocks {
namespace {

using namespace vod::uikit;

std::string utf8(const QString& text) {
  return text.toStdString();
}

// `text` as a plain editor holds it: each line break that ends a paragraph ("\r\n", "\r", U+2029)
// a typed one; a line separator stays.
QString asPlainHolds(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  for (QChar& c : text)
    if (c == QChar('\r') || c == QChar::ParagraphSeparator) c = QChar('\n');
  return text;
}

class DocumentEditBlocksUnderX : public testing::DetailsBesidePlainUnderX {
 protected:
  void SetUp() override {
    DetailsBesidePlainUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(showDetails(Rect{{20, 80}, {160, 200}}));
  }

  double lineWidth() const {
    return std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
  }
  std::vector<TextLine> kitLines(const std::string& text) const {
    return wrapTextWith(text, lineWidth(), 0, labelTextFont()).lines;
  }
  // Both editors given `text`, the field focused.
  void start(const std::string& text) {
    scene->details->setText(text);
    host->sync(true);
    plain->setPlainText(QString::fromStdString(text));
    person->click(editor, QPoint(editor->width() / 2, 10));
    testing::XPerson::settle();
  }
  // The plain editor's text as it holds it: its blocks' ends "\n", a line separator one.
  QString plainText() const {
    QString text = plain->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QChar('\n'));
    return text;
  }
  // Lets the field take in what Qt did to its document.
  void takeIn() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      host->sync(true);
    }
  }
  // The position of the field's document that shows each place of its text (UTF-16 code units of
  // the model's text, a line break one each); where the kit wrapped a line, the end of that line or
  // the start of the next, as `atWrapEnd` chooses (both show the same place).
  std::vector<int> positionsOfPlaces(const std::function<bool()>& atWrapEnd) const {
    const std::string text = scene->details->text();
    const std::vector<TextLine> lines = kitLines(text);
    if (lines.empty()) return {0};
    auto units = [&](size_t begin, size_t end) {
      return int(QString::fromUtf8(text.data() + begin, qsizetype(end - begin)).size());
    };
    std::vector<int> positions;
    for (size_t i = 0; i < lines.size(); ++i) {
      const QTextBlock block = editor->document()->findBlockByNumber(int(i));
      // Where the line before was wrapped, its end is this line's first place too.
      const bool wrapEnd = i > 0 && lines[i].begin == lines[i - 1].end && atWrapEnd();
      const int letters = units(lines[i].begin, lines[i].end);
      for (int u = 0; u < letters; ++u)
        positions.push_back(u == 0 && wrapEnd ? block.position() - 1 : block.position() + u);
      if (i + 1 == lines.size()) {
        positions.push_back(block.position() + letters);
      } else {
        const int breakUnits = units(lines[i].end, lines[i + 1].begin);
        for (int u = 0; u < breakUnits; ++u) positions.push_back(block.position() + letters + u);
      }
    }
    return positions;
  }
};

// One change of an edit block: the places [from, to) of the text replaced with `text` (places of
// the text as it stands when the change is made).
struct BlockEdit {
  int from, to;
  QString text;
};
std::string describe(const std::vector<BlockEdit>& edits) {
  std::string out;
  for (const BlockEdit& e : edits) {
    QString shown = e.text;
    shown.replace(QChar('\n'), QLatin1String("\\n")).replace(QChar::LineSeparator, QLatin1String("\\u2028"));
    out += "[" + std::to_string(e.from) + "," + std::to_string(e.to) + ") \"" + utf8(shown) + "\"; ";
  }
  return out;
}

// Paragraphs the field wraps over several lines, ended and divided by each line break the kit knows:
// a line separator, "\n", a paragraph separator and a lone "\r".
const std::string kBlocksText =
    "Revisar la caja número siete antes de las diez por favor y avisar\u2028a la encargada del turno de "
    "la tarde\nque la cuente otra vez y anote el total\u2029mañana temprano sin falta alguna\rfin del "
    "día con todo en orden y la caja cerrada";

// A few hundred edit blocks of one to four changes each (seeded), each made in the field's
// document and in the plain editor's, at the same places of the same text (in the field, where the
// kit wrapped a line, at the end of the line or the start of the next): after each block the model
// holds the text the plain editor's changes make of it (the line breaks it kept are its own, those
// put there typed ones), the plain editor that text as it holds it, and the field the kit's lines.
TEST_F(DocumentEditBlocksUnderX, EditBlocksOfSeveralChangesReachTheModelAsThePlainEditorHoldsThem) {
  start(kBlocksText);
  QString model = QString::fromStdString(kBlocksText);
  std::mt19937 random(119);
  auto below = [&](int n) { return int(random() % unsigned(std::max(1, n))); };
  const std::vector<QString> insertions = {
      "x", "Qz ", " ", "\n", "uno\ndos ", "palabra larga ", QString(QChar::LineSeparator), "ab\ncd\nef"};
  std::vector<int> perBlock(5, 0);
  for (int round = 0; round < 320; ++round) {
    ASSERT_EQ(scene->details->text(), utf8(model));
    std::vector<int> ours = positionsOfPlaces([&] { return below(2) == 0; });
    ASSERT_EQ(ours.size(), size_t(model.size()) + 1);
    const int count = 1 + below(4);
    ++perBlock[size_t(count)];
    std::vector<BlockEdit> edits;
    QTextCursor oursCursor(editor->document());
    QTextCursor plainCursor(plain->document());
    oursCursor.beginEditBlock();
    plainCursor.beginEditBlock();
    for (int e = 0; e < count; ++e) {
      const int size = int(model.size());
      // Longer texts lose more than they gain.
      const int kind = below(size > 500 ? 4 : size < 150 ? 2 : 3); // 0 insert, 1 replace, 2-3 remove
      const int from = below(size + 1);
      const int to = kind == 0 ? from : std::min(size, from + 1 + below(below(3) == 0 ? 120 : 30));
      const QString text = kind <= 1 ? insertions[size_t(below(int(insertions.size())))] : QString();
      edits.push_back({from, to, text});
      oursCursor.setPosition(ours[size_t(from)]);
      oursCursor.setPosition(ours[size_t(to)], QTextCursor::KeepAnchor);
      plainCursor.setPosition(from);
      plainCursor.setPosition(to, QTextCursor::KeepAnchor);
      if (text.isEmpty()) {
        oursCursor.removeSelectedText();
        plainCursor.removeSelectedText();
      } else {
        oursCursor.insertText(text);
        plainCursor.insertText(text);
      }
      // The places after the change, in the field's document as it stands.
      const int inserted = int(text.size());
      std::vector<int> next;
      next.reserve(ours.size() + size_t(inserted));
      for (int u = 0; u < from; ++u) next.push_back(ours[size_t(u)]);
      for (int u = 0; u < inserted; ++u) next.push_back(ours[size_t(from)] + u);
      for (size_t u = size_t(to); u < ours.size(); ++u)
        next.push_back(ours[u] - ours[size_t(to)] + ours[size_t(from)] + inserted);
      ours = std::move(next);
      model.replace(from, to - from, text);
    }
    oursCursor.endEditBlock();
    plainCursor.endEditBlock();
    takeIn();
    SCOPED_TRACE("block " + std::to_string(round) + ": " + describe(edits));
    ASSERT_EQ(plainText(), asPlainHolds(model)) << "the plain editor";
    ASSERT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == utf8(model); }, 0))
        << "the model holds [" << scene->details->text() << "], the plain editor's changes make ["
        << utf8(model) << "]";
    ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()))
        << "the lines are not the kit's wrap of the text";
  }
  for (int n = 2; n <= 4; ++n) EXPECT_GE(perBlock[size_t(n)], 40) << n << " changes a block";
}

// A character format over a text whose line breaks end the field's lines, alone or in one edit
// block with an insertion, as a highlighter or an input method formats it: the model keeps each of
// its line breaks as it was (the plain editor's text is the same before and after the format).
struct FormatCase {
  const char* name;
  const char* text;
};
const FormatCase kFormatTexts[] = {
    {"LineSeparator", "uno\u2028dos tres"},
    {"CarriageReturnLineFeed", "uno\r\ndos tres"},
    {"CarriageReturn", "uno\rdos tres"},
    {"ParagraphSeparator", "uno\u2029dos tres"},
};
enum class Formatting { Merged, Set, MergedThenInserted };
const Formatting kFormattings[] = {Formatting::Merged, Formatting::Set, Formatting::MergedThenInserted};

class FormatUnderX : public DocumentEditBlocksUnderX, public ::testing::WithParamInterface<int> {};

TEST_P(FormatUnderX, ACharacterFormatKeepsTheModelsLineBreaks) {
  const FormatCase& c = kFormatTexts[size_t(GetParam()) / std::size(kFormattings)];
  const Formatting formatting = kFormattings[size_t(GetParam()) % std::size(kFormattings)];
  const std::string text = c.text;
  start(text);
  ASSERT_EQ(editorLines(*editor).size(), 2u);
  const QString plainBefore = plainText();
  for (QTextDocument* document : {editor->document(), plain->document()}) {
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(0);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    if (formatting == Formatting::Set)
      cursor.setCharFormat(bold);
    else
      cursor.mergeCharFormat(bold);
    if (formatting == Formatting::MergedThenInserted) {
      cursor.setPosition(0);
      cursor.insertText("X");
    }
    cursor.endEditBlock();
  }
  takeIn();
  const std::string expected = formatting == Formatting::MergedThenInserted ? "X" + text : text;
  EXPECT_EQ(plainText(), formatting == Formatting::MergedThenInserted ? "X" + plainBefore : plainBefore);
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == expected; }, 0))
      << "the model holds [" << scene->details->text() << "]";
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
  // A letter typed at the end goes on with the text as it is.
  person->keys({"End"}, {"Control_L"});
  person->keys({"q"});
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == expected + "q"; }))
      << "the model holds [" << scene->details->text() << "]";
}

std::string formatCaseName(const ::testing::TestParamInfo<int>& info) {
  const size_t i = size_t(info.param);
  const char* const names[] = {"Merged", "Set", "MergedThenInserted"};
  return std::string(kFormatTexts[i / std::size(kFormattings)].name) + "_" +
         names[i % std::size(kFormattings)];
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatUnderX,
                         ::testing::Range(0, int(std::size(kFormatTexts) * std::size(kFormattings))),
                         formatCaseName);

} // namespace
} // namespace vod::qtui::editblocks
