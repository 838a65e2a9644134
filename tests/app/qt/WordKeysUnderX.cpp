// The word keys in a paragraph of some kilobytes, far longer than the words about the caret,
// pressed on a real X server's keyboard: Ctrl+Left/Right alone and with Shift, Ctrl+Backspace,
// Ctrl+Delete and Ctrl+K, and undo, in the middle of a word of 1,500 letters and of a run of 700
// spaces, about a line separator, near the paragraph's start and one character before its end, in
// a Spanish paragraph and in a Hebrew one, edit the details editor as a plain Qt text edit of the
// same width that holds the paragraph as one block: after each key the text, the caret and the
// selection (as places of the text) are the plain editor's, and a letter typed replaces what that
// one selected.
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vod::qtui {
namespace {

using namespace vod::uikit;

// A key as both editors get it: its X name (Control held) for ours, its Qt key for the plain one.
struct WordKey {
  const char* name;
  Qt::Key key;
  bool shift = false;
};
const WordKey kWordLeft{"Left", Qt::Key_Left};
const WordKey kWordRight{"Right", Qt::Key_Right};
const WordKey kSelectWordLeft{"Left", Qt::Key_Left, true};
const WordKey kSelectWordRight{"Right", Qt::Key_Right, true};
const WordKey kEraseWordBefore{"BackSpace", Qt::Key_Backspace};
const WordKey kEraseWordAfter{"Delete", Qt::Key_Delete};
const WordKey kEraseToParagraphEnd{"k", Qt::Key_K};
const WordKey kUndoEdit{"z", Qt::Key_Z};

// Where the keys start in the paragraph.
enum class Place {
  InTheLongWord,
  InTheSpaces,
  BeforeTheSeparator,
  AfterTheSeparator,
  NearTheStart,
  OneBeforeTheEnd
};

struct LongParagraphCase {
  const char* name;
  Place place;
  std::vector<WordKey> keys;
  bool typesALetter; // then "x" is typed
};

const std::vector<LongParagraphCase>& longParagraphCases() {
  static const std::vector<LongParagraphCase> cases = {
      {"WordKeysInALongWord",
       Place::InTheLongWord,
       {kWordRight, kWordRight, kWordLeft, kWordLeft, kWordLeft},
       false},
      {"ALongWordSelectedOnTyped", Place::InTheLongWord, {kSelectWordRight, kSelectWordRight}, true},
      {"ALongWordSelectedBackTyped", Place::InTheLongWord, {kSelectWordLeft}, true},
      {"ALongWordErasedUndone",
       Place::InTheLongWord,
       {kEraseWordBefore, kEraseWordAfter, kUndoEdit, kUndoEdit},
       false},
      {"WordKeysInSpaces", Place::InTheSpaces, {kWordLeft, kWordRight, kWordRight}, false},
      {"SpacesSelectedBackTyped", Place::InTheSpaces, {kSelectWordLeft}, true},
      {"SpacesErasedUndone",
       Place::InTheSpaces,
       {kEraseWordAfter, kEraseWordBefore, kUndoEdit, kUndoEdit},
       false},
      {"WordKeysOverALineSeparator",
       Place::BeforeTheSeparator,
       {kWordRight, kWordRight, kWordLeft, kWordLeft, kWordLeft},
       false},
      {"ErasedBackOverALineSeparatorUndone",
       Place::AfterTheSeparator,
       {kEraseWordBefore, kEraseWordBefore, kUndoEdit},
       false},
      {"ControlKNearTheStartUndone", Place::NearTheStart, {kEraseToParagraphEnd, kUndoEdit}, false},
      {"ControlKOneBeforeTheEnd", Place::OneBeforeTheEnd, {kEraseToParagraphEnd}, false},
  };
  return cases;
}

std::string repeated(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The long paragraph (its words, a word of 1,500 letters, 700 spaces, words about a line
// separator, then many words), a line break and a short paragraph; the places of `Place`.
struct LongParagraph {
  std::string text;
  size_t word = 0;      // the long word's start
  size_t spaces = 0;    // the spaces' start
  size_t separator = 0; // the line separator's
  size_t end = 0;       // the paragraph's end
  size_t lastCharacter = 0;

  explicit LongParagraph(bool rightToLeft) {
    const std::string letter = rightToLeft ? "\u05E9" : "a";
    text = rightToLeft ? "\u05D1\u05D3\u05D9\u05E7\u05D4 \u05E9\u05DC \u05D4\u05E7\u05D5\u05E4\u05D4, "
                         "\u05D1\u05D1\u05E7\u05E9\u05D4: "
                       : "Revisar la caja, por favor: ";
    word = text.size();
    text += repeated(letter, 1500);
    spaces = text.size();
    text += repeated(" ", 700);
    text += rightToLeft ? "\u05D5\u05DC\u05D4\u05D5\u05D3\u05D9\u05E2 \u05DC\u05DE\u05E0\u05D4\u05DC\u05EA"
                        : "y avisar a la encargada";
    separator = text.size();
    text += "\u2028";
    text += rightToLeft ? "\u05E9\u05DC \u05D4\u05DE\u05E9\u05DE\u05E8\u05EA, \u05EA\u05D5\u05D3\u05D4."
                        : "del turno, gracias.";
    text += repeated(rightToLeft ? " \u05DE\u05D9\u05DC\u05D4" : " palabra", 120);
    end = text.size();
    lastCharacter = end - (rightToLeft ? 2 : 1);
    text += rightToLeft ? "\n\u05E4\u05E1\u05E7\u05D4 \u05D4\u05D1\u05D0\u05D4" : "\nsiguiente párrafo";
  }
  size_t at(Place place) const {
    switch (place) {
    case Place::InTheLongWord:
      return word + (spaces - word) / 2;
    case Place::InTheSpaces:
      return spaces + 350;
    case Place::BeforeTheSeparator:
      return separator - 4;
    case Place::AfterTheSeparator:
      return separator + 3 + 2;
    case Place::NearTheStart:
      return 8;
    case Place::OneBeforeTheEnd:
      return lastCharacter;
    }
    return 0;
  }
};

// The UTF-8 bytes of the first `units` UTF-16 code units of `text`.
size_t bytesIn(const QString& text, int units) {
  return size_t(text.left(units).toUtf8().size());
}

class LongParagraphUnderX : public testing::WindowUnderX, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    WindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scene = std::make_shared<testing::DetailsScene>(Rect{{20, 80}, {335, 300}});
    ASSERT_NO_FATAL_FAILURE(showActive(scene));
    editor = widget<QPlainTextEdit>("txtDes");
    ASSERT_TRUE(editor);
    plain = testing::hiddenPlainLike(*editor);
    testing::matchTextWidth(*plain, *editor);
  }

  std::vector<TextLine> kitLines() const {
    const double width =
        std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
    return wrapTextWith(scene->details->text(), width, 0, labelTextFont()).lines;
  }
  // The plain editor's text as the model keeps it: its blocks end with "\n", a line separator stays
  // one.
  std::string plainText() const {
    QString text = plain->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QChar('\n'));
    return text.toStdString();
  }
  // A place of the text (a byte of the model's) for a position of each editor, and back.
  size_t oursAt(int position) const {
    const QTextBlock block = editor->document()->findBlock(position);
    return kitLines()[size_t(block.blockNumber())].begin + bytesIn(block.text(), position - block.position());
  }
  size_t plainAt(int position) const { return bytesIn(QString::fromStdString(plainText()), position); }
  void placeCarets(size_t at) {
    const std::vector<TextLine> lines = kitLines();
    size_t line = 0;
    while (line + 1 < lines.size() && lines[line + 1].begin <= at) ++line;
    const std::string& text = scene->details->text();
    QTextCursor ours(editor->document());
    ours.setPosition(
        editor->document()->findBlockByNumber(int(line)).position() +
        int(QString::fromUtf8(text.data() + lines[line].begin, qsizetype(at - lines[line].begin)).size()));
    editor->setTextCursor(ours);
    QTextCursor theirs(plain->document());
    theirs.setPosition(int(QString::fromUtf8(text.data(), qsizetype(at)).size()));
    plain->setTextCursor(theirs);
  }
  // Presses `key` with Control on ours (through the X server) and gives it to the plain editor.
  void press(const WordKey& key) {
    std::vector<std::string> held = {"Control_L"};
    Qt::KeyboardModifiers modifiers = Qt::ControlModifier;
    if (key.shift) {
      held.push_back("Shift_L");
      modifiers |= Qt::ShiftModifier;
    }
    person->keys({key.name}, held);
    QTest::keyClick(plain.get(), key.key, modifiers);
  }

  std::shared_ptr<testing::DetailsScene> scene;
  QPlainTextEdit* editor = nullptr;
  std::unique_ptr<QPlainTextEdit> plain;
};

TEST_P(LongParagraphUnderX, TheWordKeysInALongParagraphActAsInAPlainEditor) {
  const LongParagraphCase& c = longParagraphCases()[size_t(GetParam()) % longParagraphCases().size()];
  const LongParagraph paragraph(size_t(GetParam()) >= longParagraphCases().size());
  scene->details->setText(paragraph.text);
  host->sync(true);
  plain->setPlainText(QString::fromStdString(paragraph.text));
  ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, paragraph.text));
  ASSERT_GT(kitLines().size(), 20u) << "the paragraph is wrapped into many lines";
  person->click(editor, QPoint(editor->width() / 2, 10)); // focus
  placeCarets(paragraph.at(c.place));
  ASSERT_EQ(oursAt(editor->textCursor().position()), paragraph.at(c.place));
  ASSERT_EQ(plainAt(plain->textCursor().position()), paragraph.at(c.place));

  for (const WordKey& key : c.keys) {
    SCOPED_TRACE(std::string("Ctrl+") + (key.shift ? "Shift+" : "") + key.name);
    press(key);
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainText(); }))
        << "the texts differ";
    const QTextCursor ours = editor->textCursor();
    const QTextCursor theirs = plain->textCursor();
    EXPECT_EQ(oursAt(ours.position()), plainAt(theirs.position())) << "the caret";
    EXPECT_EQ(oursAt(ours.anchor()), plainAt(theirs.anchor())) << "the selection's other end";
  }
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
  if (!c.typesALetter) return;
  const QTextCursor selected = plain->textCursor();
  std::string expected = scene->details->text();
  const size_t begin = plainAt(selected.selectionStart());
  expected.replace(begin, plainAt(selected.selectionEnd()) - begin, "x");
  person->keys({"x"});
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == expected; }))
      << "the letter did not replace what the plain editor selected";
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
}

std::string longParagraphCaseName(const ::testing::TestParamInfo<int>& info) {
  const size_t cases = longParagraphCases().size();
  return std::string(size_t(info.param) >= cases ? "RightToLeft_" : "") +
         longParagraphCases()[size_t(info.param) % cases].name;
}

INSTANTIATE_TEST_SUITE_P(Keys, LongParagraphUnderX, ::testing::Range(0, int(2 * longParagraphCases().size())),
                         longParagraphCaseName);

} // namespace
} // namespace vod::qtui
