// The caret keys in a paragraph of either direction wrapped over several lines, whose second line
// begins with a word of the other direction, pressed on a real X server's keyboard: Left/Right (by
// a character and, with Ctrl, by a word), Home/End and Up/Down, alone and with Shift, move in the
// details editor as in a plain Qt editor whose block has the paragraph's direction (the same lines,
// the same keys), and in the one-line field as in a plain one-line editor; a letter typed over a
// selection replaces that selection only, so that a move that stayed in its line never joins two
// paragraphs.
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFormat>
#include <algorithm>
#include <string>
#include <vector>

namespace vod::qtui {
namespace {

using namespace vod::uikit;

class CaretScene : public ViewController {
 public:
  std::shared_ptr<TextView> details;
  std::shared_ptr<TextField> field;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    root->setBackgroundColor(Color::whiteColor());
    details = named<TextView>("txtDes", {{20, 80}, {335, 160}});
    field = named<TextField>("txtTitulo", {{20, 260}, {335, 36}});
    root->addSubview(details);
    root->addSubview(field);
    setView(root);
  }
};

// One key as both editors get it: its X name for ours, its Qt key for the plain one.
struct Key {
  const char* name;
  Qt::Key key;
  bool shift = false;
  bool control = false;
};
const Key kEnd{"End", Qt::Key_End};
const Key kHome{"Home", Qt::Key_Home};
const Key kLeft{"Left", Qt::Key_Left};
const Key kRight{"Right", Qt::Key_Right};
const Key kUp{"Up", Qt::Key_Up};
const Key kDown{"Down", Qt::Key_Down};
const Key kShiftEnd{"End", Qt::Key_End, true};
const Key kShiftHome{"Home", Qt::Key_Home, true};
const Key kShiftLeft{"Left", Qt::Key_Left, true};
const Key kShiftRight{"Right", Qt::Key_Right, true};
const Key kShiftDown{"Down", Qt::Key_Down, true};
const Key kControlLeft{"Left", Qt::Key_Left, false, true};
const Key kControlRight{"Right", Qt::Key_Right, false, true};
const Key kControlShiftLeft{"Left", Qt::Key_Left, true, true};
const Key kControlShiftRight{"Right", Qt::Key_Right, true, true};

// The paragraphs: a left-to-right one whose second line begins with Arabic after "(paréntesis)",
// then an Arabic one; a Hebrew one whose second line begins with "número 12" after "(הערה)", then
// a Spanish one.
enum class Paragraph { LeftToRight, RightToLeft };

struct CaretCase {
  const char* name;
  Paragraph paragraph;
  std::vector<Key> keys; // from the start of the paragraph's second line
  bool typesALetter;     // then "x" is typed
  // Up and Down: only the caret's line is compared, as the plain editor draws a line in the
  // direction of its own first letter and so at other places across.
  bool lineOnly = false;
};

const std::vector<CaretCase>& caretCases() {
  using P = Paragraph;
  static const std::vector<CaretCase> cases = {
      {"EndLeftLeft", P::LeftToRight, {kEnd, kLeft, kLeft}, false},
      {"EndShiftLeftTwiceTyped", P::LeftToRight, {kEnd, kShiftLeft, kShiftLeft}, true},
      {"HomeRightRight", P::LeftToRight, {kHome, kRight, kRight}, false},
      {"HomeShiftRightTwiceTyped", P::LeftToRight, {kHome, kShiftRight, kShiftRight}, true},
      {"HomeLeftLeft", P::LeftToRight, {kHome, kLeft, kLeft}, false},
      {"HomeShiftEndTyped", P::LeftToRight, {kHome, kShiftEnd}, true},
      {"EndShiftHomeTyped", P::LeftToRight, {kEnd, kShiftHome}, true},
      {"EndUpDown", P::LeftToRight, {kEnd, kUp, kDown}, false, true},
      {"EndControlLeft", P::LeftToRight, {kEnd, kControlLeft}, false},
      {"EndControlShiftLeftTyped", P::LeftToRight, {kEnd, kControlShiftLeft}, true},
      {"EndRightRight", P::RightToLeft, {kEnd, kRight, kRight}, false},
      {"EndShiftRightTwiceTyped", P::RightToLeft, {kEnd, kShiftRight, kShiftRight}, true},
      {"HomeLeftLeft", P::RightToLeft, {kHome, kLeft, kLeft}, false},
      {"HomeShiftLeftTwiceTyped", P::RightToLeft, {kHome, kShiftLeft, kShiftLeft}, true},
      {"HomeRightRight", P::RightToLeft, {kHome, kRight, kRight}, false},
      {"HomeShiftEndTyped", P::RightToLeft, {kHome, kShiftEnd}, true},
      {"EndControlRight", P::RightToLeft, {kEnd, kControlRight}, false},
      {"EndControlShiftRightTyped", P::RightToLeft, {kEnd, kControlShiftRight}, true},
      {"HomeUpShiftDownTyped", P::RightToLeft, {kHome, kUp, kShiftDown}, true, true},
  };
  return cases;
}

class CaretUnderX : public testing::WindowUnderX, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    WindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scene = std::make_shared<CaretScene>();
    ASSERT_NO_FATAL_FAILURE(showActive(scene));
    editor = widget<QPlainTextEdit>("txtDes");
    line = widget<QLineEdit>("txtTitulo");
    ASSERT_TRUE(editor && line);
  }

  double lineWidth() const {
    return std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
  }
  std::vector<TextLine> kitLines(const std::string& text) const {
    return wrapTextWith(text, lineWidth(), 0, labelTextFont()).lines;
  }
  // The first of the paragraph's texts, padded with a word of one to sixty letters, whose second
  // line in the details editor begins with `second` and is the paragraph's last; empty if none is.
  std::string wrapped(const std::string& first, const std::string& padding, const std::string& before,
                      const std::string& second) const {
    for (size_t letters = 1; letters <= 60; ++letters) {
      std::string text = first + " ";
      for (size_t i = 0; i < letters; ++i) text += padding;
      text += " " + before + " ";
      const size_t begin = text.size();
      text += second;
      const std::vector<TextLine> lines = kitLines(text);
      if (lines.size() == 2 && lines[1].begin == begin) return text;
    }
    return "";
  }
  std::string paragraphs(Paragraph kind) const {
    if (kind == Paragraph::LeftToRight)
      return wrapped("Nota", "o", "(paréntesis)", "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643") +
             "\n\u0627\u0644\u0642\u0627\u0626\u0645\u0629 \u0627\u0644\u062B\u0627\u0646\u064A\u0629";
    return wrapped("\u05E8\u05E9\u05D9\u05DE\u05D4", "\u05E9", "(\u05D4\u05E2\u05E8\u05D4)",
                   "número 12 \u05E9\u05DC \u05D4\u05D7\u05E0\u05D5\u05EA") +
           "\nsiguiente párrafo";
  }

  // Presses `key` on ours (through the X server) and gives it to `plain` as Qt's key event.
  void press(const Key& key, QWidget* plain) {
    std::vector<std::string> held;
    Qt::KeyboardModifiers modifiers;
    if (key.control) {
      held.push_back("Control_L");
      modifiers |= Qt::ControlModifier;
    }
    if (key.shift) {
      held.push_back("Shift_L");
      modifiers |= Qt::ShiftModifier;
    }
    person->keys({key.name}, held);
    QTest::keyClick(plain, key.key, modifiers);
  }

  std::shared_ptr<CaretScene> scene;
  QPlainTextEdit* editor = nullptr;
  QLineEdit* line = nullptr;
};

// The UTF-8 bytes of the first `units` UTF-16 code units of `text`.
size_t bytesOf(const QString& text, int units) {
  return size_t(text.left(units).toUtf8().size());
}

std::string withLetter(std::string text, size_t begin, size_t end) {
  return text.replace(begin, end - begin, "x");
}

// The details editor: the caret and the selection where a plain editor holding the same lines,
// each block in its paragraph's direction, has them after the same keys; the letter typed replaces
// what that one selected, and the two paragraphs stay two.
TEST_P(CaretUnderX, TheDetailsEditorMovesTheCaretAsAPlainEditorInTheParagraphsDirection) {
  const CaretCase& c = caretCases()[size_t(GetParam())];
  const std::string text = paragraphs(c.paragraph);
  ASSERT_NE(text.find('\n'), std::string::npos) << "no padding wraps the paragraph as wanted";
  scene->details->setText(text);
  host->sync(true);
  const std::vector<TextLine> lines = kitLines(text);
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));

  // The plain editor: the same lines, each block with its paragraph's direction.
  QPlainTextEdit plain;
  plain.setAttribute(Qt::WA_DontShowOnScreen);
  plain.setLineWrapMode(QPlainTextEdit::NoWrap);
  plain.setFont(editor->font());
  plain.resize(editor->size());
  QStringList blocks;
  for (const QString& shown : editorLines(*editor)) blocks << shown;
  plain.setPlainText(blocks.join('\n'));
  for (QTextBlock block = plain.document()->begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    format.setLayoutDirection(paragraphDirectionAt(text, lines[size_t(block.blockNumber())].begin));
    QTextCursor(block).setBlockFormat(format);
  }
  plain.show();

  person->click(editor, QPoint(editor->width() / 2, 10)); // focus
  QTextCursor start(editor->document());
  start.setPosition(editor->document()->findBlockByNumber(1).position());
  editor->setTextCursor(start);
  QTextCursor plainStart(plain.document());
  plainStart.setPosition(plain.document()->findBlockByNumber(1).position());
  plain.setTextCursor(plainStart);

  for (const Key& key : c.keys) {
    SCOPED_TRACE(std::string(key.control ? "Ctrl+" : "") + (key.shift ? "Shift+" : "") + key.name);
    press(key, &plain);
    const QTextCursor ours = editor->textCursor();
    const QTextCursor theirs = plain.textCursor();
    EXPECT_EQ(ours.blockNumber(), theirs.blockNumber()) << "the caret's line";
    if (!c.lineOnly) {
      EXPECT_EQ(ours.position(), theirs.position());
      EXPECT_EQ(ours.anchor(), theirs.anchor());
    }
  }
  if (!c.typesALetter) return;
  // What the plain editor selected (where only the lines were compared: ours), as bytes of the
  // text; both documents hold the same lines.
  const QTextCursor selected = c.lineOnly ? editor->textCursor() : plain.textCursor();
  auto byteAt = [&](int position) {
    const QTextBlock block = editor->document()->findBlock(position);
    return lines[size_t(block.blockNumber())].begin + bytesOf(block.text(), position - block.position());
  };
  const size_t begin = byteAt(selected.selectionStart());
  const size_t end = byteAt(selected.selectionEnd());
  person->keys({"x"});
  const std::string expected = withLetter(text, begin, end);
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == expected; }))
      << scene->details->text();
  EXPECT_EQ(std::count(scene->details->text().begin(), scene->details->text().end(), '\n'), 1)
      << "the paragraphs are no longer two";
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
}

// The one-line field holding the same text (its line break a space) moves within its one line as a
// plain one-line editor does, and a letter typed over its selection replaces that.
TEST_P(CaretUnderX, TheOneLineFieldMovesTheCaretAsAPlainOneLineEditor) {
  const CaretCase& c = caretCases()[size_t(GetParam())];
  const std::string text = paragraphs(c.paragraph);
  ASSERT_NE(text.find('\n'), std::string::npos) << "no padding wraps the paragraph as wanted";
  scene->field->setText(text);
  host->sync(true);
  std::string joined = text;
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  ASSERT_EQ(line->text().toStdString(), joined);

  QLineEdit plain;
  plain.setAttribute(Qt::WA_DontShowOnScreen);
  plain.setFont(line->font());
  plain.resize(line->size());
  plain.setText(line->text());
  plain.show();

  person->click(line, QPoint(line->width() / 2, line->height() / 2)); // focus
  const int start = int(QString::fromUtf8(text.data(), qsizetype(kitLines(text)[1].begin)).size());
  line->setCursorPosition(start);
  plain.setCursorPosition(start);
  for (const Key& key : c.keys) {
    SCOPED_TRACE(std::string(key.control ? "Ctrl+" : "") + (key.shift ? "Shift+" : "") + key.name);
    press(key, &plain);
    EXPECT_EQ(line->cursorPosition(), plain.cursorPosition());
    EXPECT_EQ(line->selectionStart(), plain.selectionStart());
    EXPECT_EQ(line->selectedText(), plain.selectedText());
  }
  if (!c.typesALetter) return;
  person->keys({"x"});
  QTest::keyClick(&plain, Qt::Key_X, Qt::NoModifier);
  const std::string expected = plain.text().toStdString();
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->field->text() == expected; }))
      << scene->field->text();
  EXPECT_EQ(line->text(), plain.text());
}

std::string caretCaseName(const ::testing::TestParamInfo<int>& info) {
  const CaretCase& c = caretCases()[size_t(info.param)];
  return std::string(c.paragraph == Paragraph::LeftToRight ? "LeftToRight_" : "RightToLeft_") + c.name;
}

INSTANTIATE_TEST_SUITE_P(Keys, CaretUnderX, ::testing::Range(0, int(caretCases().size())), caretCaseName);

} // namespace
} // namespace vod::qtui
