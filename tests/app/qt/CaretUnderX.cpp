// The caret keys in a paragraph wrapped over two lines (plain Spanish, and either direction with a
// second line that begins with a word of the other direction), pressed on a real X server's
// keyboard: Left/Right (by a character and, with Ctrl, by a word), Home/End and Up/Down, alone and
// with Shift, then a letter, Backspace or Delete, edit the details editor as a plain Qt text edit of
// the same width and font that wraps the same text itself (text, caret and selection after each
// key, where the end of a wrapped line and the start of the next are one place), and the one-line
// field as a plain one-line editor; a letter typed over a selection replaces that selection only,
// so that a move that stayed in its line never joins two paragraphs. Where two or five spaces or
// two tabs hang at the end of the wrapped line, the keys and a click past its letters act on them
// as the plain editor's do, and the editor neither scrolls across nor draws its caret past the
// width for them; so do a double click there (any run of spaces and tabs), and a click or a move up
// or down onto spaces that run past the width before a line break (from exactly where the letters
// end too). A double click on any line of a word longer than a line selects the whole word.
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFormat>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <memory>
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
const Key kLetter{"q", Qt::Key_Q};
const Key kBackspace{"BackSpace", Qt::Key_Backspace};
const Key kDelete{"Delete", Qt::Key_Delete};
const Key kControlK{"k", Qt::Key_K, false, true}; // erases to the end of the paragraph

// The paragraphs: a left-to-right one whose second line begins with Arabic after "(paréntesis)",
// then an Arabic one; a Hebrew one whose second line begins with "número 12" after "(הערה)", then
// a Spanish one; a Spanish one drawn as "Revisar ... por favor, y" / "avisar a la encargada del
// turno"; that one with two or five spaces or two tabs after "y", none of which fits the first
// line: they all hang at its end.
enum class Paragraph { LeftToRight, RightToLeft, Spanish, TwoSpaces, FiveSpaces, TwoTabs };

struct CaretCase {
  const char* name;
  Paragraph paragraph;
  std::vector<Key> keys; // from the start of the paragraph's second line (its first: fromFirstLine)
  bool typesALetter;     // then "x" is typed
  // Up and Down: only the caret's line is compared, as a line's letters may lie at other places
  // across in the two editors.
  bool lineOnly = false;
  bool fromFirstLine = false;
};

const std::vector<CaretCase>& caretCases() {
  using P = Paragraph;
  static const std::vector<CaretCase> cases = [] {
    std::vector<CaretCase> all = {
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
        // At the wrap: the end of the first line and the start of the second are one place.
        {"EndLetter", P::Spanish, {kEnd, kLetter}, false, false, true},
        {"EndBackspace", P::Spanish, {kEnd, kBackspace}, false, false, true},
        {"EndDelete", P::Spanish, {kEnd, kDelete}, false, false, true},
        {"EndRightLetter", P::Spanish, {kEnd, kRight, kLetter}, false, false, true},
        {"ControlRightAlongTheFirstLine",
         P::Spanish,
         {kEnd, kControlLeft, kControlRight, kControlRight},
         false,
         false,
         true},
        {"HomeLeft", P::Spanish, {kHome, kLeft}, true},
        {"HomeShiftLeft", P::Spanish, {kHome, kShiftLeft}, true},
        {"HomeControlLeft", P::Spanish, {kHome, kControlLeft}, true},
        {"HomeControlShiftLeft", P::Spanish, {kHome, kControlShiftLeft}, true},
        {"HomeBackspace", P::Spanish, {kHome, kBackspace, kBackspace}, false},
        {"EndShiftEndShiftRight", P::Spanish, {kEnd, kShiftRight, kShiftRight}, true, false, true},
        {"ControlRightAcrossTheWrap",
         P::Spanish,
         {kEnd, kLeft, kControlRight, kControlRight},
         true,
         false,
         true},
        {"ControlKOnTheFirstLine", P::Spanish, {kHome, kControlRight, kControlK}, false, false, true},
        {"EndControlK", P::Spanish, {kEnd, kControlK}, false, false, true},
        {"EndLetter", P::LeftToRight, {kEnd, kLetter}, false, false, true},
        {"EndBackspace", P::LeftToRight, {kEnd, kBackspace}, false, false, true},
        {"EndDelete", P::LeftToRight, {kEnd, kDelete}, false, false, true},
        {"HomeShiftLeft", P::LeftToRight, {kHome, kShiftLeft}, true},
        {"HomeControlLeft", P::LeftToRight, {kHome, kControlLeft}, false},
        {"EndLetter", P::RightToLeft, {kEnd, kLetter}, false, false, true},
        {"EndDelete", P::RightToLeft, {kEnd, kDelete}, false, false, true},
        {"HomeRight", P::RightToLeft, {kHome, kRight, kLetter}, false},
        {"HomeShiftRight", P::RightToLeft, {kHome, kShiftRight}, true},
    };
    // A run hung whole at the wrap: End stops before its last character (between two of them),
    // and the keys act on the run, not on the letters of the next line. The same keys for each run.
    const std::vector<CaretCase> hung = {
        {"EndLetter", P::TwoSpaces, {kEnd, kLetter}, false, false, true},
        {"EndBackspace", P::TwoSpaces, {kEnd, kBackspace}, false, false, true},
        {"EndDelete", P::TwoSpaces, {kEnd, kDelete}, false, false, true},
        {"EndRightRightLetter", P::TwoSpaces, {kEnd, kRight, kRight, kLetter}, false, false, true},
        {"HomeLeftLetter", P::TwoSpaces, {kHome, kLeft, kLetter}, false},
        {"HomeBackspace", P::TwoSpaces, {kHome, kBackspace}, false},
        {"EndDownUp", P::TwoSpaces, {kEnd, kDown, kUp}, false, false, true},
        {"EndRightHomeLetter", P::TwoSpaces, {kEnd, kRight, kHome, kLetter}, false, false, true},
    };
    for (Paragraph run : {P::TwoSpaces, P::FiveSpaces, P::TwoTabs})
      for (CaretCase c : hung) {
        c.paragraph = run;
        all.push_back(c);
      }
    return all;
  }();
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
    plain = testing::hiddenPlainLike(*editor);
    matchPlain();
  }

  double lineWidth() const {
    return std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
  }
  std::vector<TextLine> kitLines(const std::string& text) const {
    return wrapTextWith(text, lineWidth(), 0, labelTextFont()).lines;
  }
  // The plain editor as wide as ours: the same width for its text.
  void matchPlain() { testing::matchTextWidth(*plain, *editor); }
  // The lines the plain editor draws, each with the spaces that end it.
  std::vector<QString> plainLines() const {
    std::vector<QString> lines;
    for (QTextBlock block = plain->document()->begin(); block.isValid(); block = block.next()) {
      plain->document()->documentLayout()->blockBoundingRect(block); // laid out
      for (int i = 0; i < block.layout()->lineCount(); ++i) {
        const QTextLine drawn = block.layout()->lineAt(i);
        lines.push_back(block.text().mid(drawn.textStart(), drawn.textLength()));
      }
    }
    return lines;
  }
  // Whether the plain editor, holding `text`, draws it in the lines ours draws it in.
  bool plainAgrees(const std::string& text) {
    plain->setPlainText(QString::fromStdString(text));
    return plainLines() == kitLinesOf(*editor, text);
  }
  // The first of the paragraph's texts, padded with a word of one to sixty letters, whose second
  // line in both editors begins with `second` and is the paragraph's last; empty if none is.
  std::string wrapped(const std::string& first, const std::string& padding, const std::string& before,
                      const std::string& second, const std::string& next) {
    for (size_t letters = 1; letters <= 60; ++letters) {
      std::string text = first + " ";
      for (size_t i = 0; i < letters; ++i) text += padding;
      text += " " + before + " ";
      const size_t begin = text.size();
      text += second;
      const std::vector<TextLine> lines = kitLines(text);
      if (lines.size() == 2 && lines[1].begin == begin && plainAgrees(text + "\n" + next))
        return text + "\n" + next;
    }
    return "";
  }
  // The Spanish paragraph with `run` after "y" (from one of its words on: a tab goes to Qt's next
  // tab stop, and two tabs hang in Qt's editor only where the first of them reaches no further than
  // the width), at a width of the details editor where both editors wrap it after the run and none
  // of the run fits the first line (`firstFits`: its first character does).
  std::string hungAfter(const std::string& run, bool firstFits = false) {
    const std::string whole = "Revisar la caja número 7 antes de las 10, por favor, y";
    const std::string second = "avisar a la encargada del turno\nsiguiente párrafo";
    const double inset = scene->details->frame().size.width - lineWidth(); // its frame and margins
    for (size_t from = 0; from < whole.size(); from = whole.find(' ', from) + 1) {
      const std::string first = whole.substr(from) + run;
      const std::string text = first + second;
      for (double width = 335; width > 150; --width) {
        const std::vector<TextLine> lines = wrapTextWith(text, width - inset, 0, labelTextFont()).lines;
        if (lines.size() != 3 || lines[1].begin != first.size() ||
            (lines[0].width + labelTextFont().advance(run.substr(0, 1)) <= width - inset) != firstFits)
          continue;
        scene->details->setFrame(Rect{{20, 80}, {width, 160}});
        host->sync(true);
        matchPlain();
        const std::vector<TextLine> shown = kitLines(text);
        if (shown.size() == 3 && shown[1].begin == first.size() && plainAgrees(text)) return text;
      }
      if (whole.find(' ', from) == std::string::npos) break;
    }
    return "";
  }
  // The paragraphs of `kind`; the Spanish one at a width of the details editor (narrower than the
  // scene's) where both editors wrap it after "y".
  std::string paragraphs(Paragraph kind) {
    if (kind == Paragraph::TwoSpaces) return hungAfter("  ");
    if (kind == Paragraph::FiveSpaces) return hungAfter("     ");
    if (kind == Paragraph::TwoTabs) return hungAfter("\t\t");
    if (kind == Paragraph::LeftToRight)
      return wrapped("Nota", "o", "(paréntesis)", "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643",
                     "\u0627\u0644\u0642\u0627\u0626\u0645\u0629 \u0627\u0644\u062B\u0627\u0646\u064A\u0629");
    if (kind == Paragraph::RightToLeft)
      return wrapped("\u05E8\u05E9\u05D9\u05DE\u05D4", "\u05E9", "(\u05D4\u05E2\u05E8\u05D4)",
                     "número 12 \u05E9\u05DC \u05D4\u05D7\u05E0\u05D5\u05EA", "siguiente párrafo");
    const std::string first = "Revisar la caja número 7 antes de las 10, por favor, y ";
    const std::string text = first + "avisar a la encargada del turno\nsiguiente párrafo";
    for (double width = 335; width > 150; --width) {
      scene->details->setFrame(Rect{{20, 80}, {width, 160}});
      host->sync(true);
      matchPlain();
      const std::vector<TextLine> lines = kitLines(text);
      if (lines.size() == 3 && lines[1].begin == first.size() && plainAgrees(text)) return text;
    }
    return "";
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
  std::unique_ptr<QPlainTextEdit> plain;
};

// The UTF-8 bytes of the first `units` UTF-16 code units of `text`.
size_t bytesOf(const QString& text, int units) {
  return size_t(text.left(units).toUtf8().size());
}

std::string withLetter(std::string text, size_t begin, size_t end) {
  return text.replace(begin, end - begin, "x");
}

// The details editor: after each key the text, the caret and the selection are the plain wrapping
// editor's (as places of the text: ours shows each line the kit breaks as a block of its own); the
// letter typed replaces what that one selected, and the two paragraphs stay two.
TEST_P(CaretUnderX, TheDetailsEditorMovesTheCaretAsAPlainEditorInTheParagraphsDirection) {
  const CaretCase& c = caretCases()[size_t(GetParam())];
  const std::string text = paragraphs(c.paragraph);
  ASSERT_NE(text.find('\n'), std::string::npos) << "no padding or width wraps the paragraph as wanted";
  scene->details->setText(text);
  host->sync(true);
  ASSERT_EQ(kitLines(text).size(), 3u);
  ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));
  ASSERT_EQ(plainLines(), editorLines(*editor)) << "the plain editor wraps the paragraph elsewhere";

  // A place of the text (a byte of the model's) for a position of each editor, and the line it
  // is drawn on.
  auto oursAt = [&](int position) {
    const std::vector<TextLine> lines = kitLines(scene->details->text());
    const QTextBlock block = editor->document()->findBlock(position);
    return lines[size_t(block.blockNumber())].begin + bytesOf(block.text(), position - block.position());
  };
  auto plainAt = [&](int position) { return bytesOf(plain->toPlainText(), position); };
  auto plainLineOf = [&](int position) {
    int before = 0;
    const QTextBlock block = plain->document()->findBlock(position);
    for (QTextBlock b = plain->document()->begin(); b != block; b = b.next())
      before += b.layout()->lineCount();
    return before + block.layout()->lineForTextPosition(position - block.position()).lineNumber();
  };

  person->click(editor, QPoint(editor->width() / 2, 10)); // focus
  QTextCursor start(editor->document());
  start.setPosition(editor->document()->findBlockByNumber(c.fromFirstLine ? 0 : 1).position());
  editor->setTextCursor(start);
  QTextCursor plainStart(plain->document());
  plainStart.setPosition(c.fromFirstLine ? 0 : plain->document()->begin().layout()->lineAt(1).textStart());
  plain->setTextCursor(plainStart);

  for (const Key& key : c.keys) {
    SCOPED_TRACE(std::string(key.control ? "Ctrl+" : "") + (key.shift ? "Shift+" : "") + key.name);
    press(key, plain.get());
    EXPECT_TRUE(testing::XPerson::settle([&] {
      return QString::fromStdString(scene->details->text()) == plain->toPlainText();
    })) << scene->details->text();
    const QTextCursor ours = editor->textCursor();
    const QTextCursor theirs = plain->textCursor();
    EXPECT_EQ(ours.blockNumber(), plainLineOf(theirs.position())) << "the caret's line";
    if (!c.lineOnly) {
      EXPECT_EQ(oursAt(ours.position()), plainAt(theirs.position())) << "the caret";
      EXPECT_EQ(oursAt(ours.anchor()), plainAt(theirs.anchor())) << "the selection's other end";
    }
    EXPECT_EQ(editor->horizontalScrollBar()->value(), 0) << "scrolled across";
    EXPECT_LE(editor->cursorRect().right(), editor->viewport()->width()) << "the caret past the width";
  }
  if (!c.typesALetter) return;
  // What the plain editor selected (where only the lines were compared: ours), as bytes of the
  // text.
  const QTextCursor selected = c.lineOnly ? editor->textCursor() : plain->textCursor();
  const size_t begin = c.lineOnly ? oursAt(selected.selectionStart()) : plainAt(selected.selectionStart());
  const size_t end = c.lineOnly ? oursAt(selected.selectionEnd()) : plainAt(selected.selectionEnd());
  const std::string before = scene->details->text();
  person->keys({"x"});
  const std::string expected = withLetter(before, begin, end);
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

const char* paragraphName(Paragraph paragraph) {
  switch (paragraph) {
  case Paragraph::LeftToRight:
    return "LeftToRight";
  case Paragraph::RightToLeft:
    return "RightToLeft";
  case Paragraph::Spanish:
    return "Spanish";
  case Paragraph::TwoSpaces:
    return "TwoSpaces";
  case Paragraph::FiveSpaces:
    return "FiveSpaces";
  case Paragraph::TwoTabs:
    return "TwoTabs";
  }
  return "";
}

std::string caretCaseName(const ::testing::TestParamInfo<int>& info) {
  const CaretCase& c = caretCases()[size_t(info.param)];
  return std::string(paragraphName(c.paragraph)) + "_" + c.name;
}

INSTANTIATE_TEST_SUITE_P(Keys, CaretUnderX, ::testing::Range(0, int(caretCases().size())), caretCaseName);

// A click on the first line of a paragraph whose run of spaces or tabs hangs at the line's end (the
// parameter: its Paragraph), beside its last letter, on the run or past it, places the caret where
// a click there places it in the plain editor: past the letters, before the line's last character.
// Clicks past the letters of a wrapped paragraph's first line.
class FirstLineClickUnderX : public CaretUnderX {
 protected:
  // Shows `text` in both editors (wrapped alike) and tells where its first line's letters end,
  // before the spaces and tabs hung there, in the document, and where each editor draws the caret
  // there (both show the line from its start).
  struct LettersEnd {
    int position = 0;
    QRect ours;
    QRect plain;
  };
  void showFirstLine(const std::string& text, LettersEnd& end) {
    ASSERT_NE(text.find('\n'), std::string::npos) << "no width wraps the paragraph as wanted";
    scene->details->setText(text);
    host->sync(true);
    ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));
    ASSERT_EQ(plainLines(), editorLines(*editor)) << "the plain editor wraps the paragraph elsewhere";
    size_t letters = kitLines(text)[0].end;
    while (letters > 0 && (text[letters - 1] == ' ' || text[letters - 1] == '\t')) --letters;
    end.position = int(QString::fromUtf8(text.data(), qsizetype(letters)).size());
    auto caretAt = [](QPlainTextEdit& shown, int position) {
      QTextCursor cursor(shown.document());
      cursor.setPosition(position);
      return shown.cursorRect(cursor);
    };
    end.ours = caretAt(*editor, end.position);
    end.plain = caretAt(*plain, end.position);
  }
};

class ClickUnderX : public FirstLineClickUnderX {};

TEST_P(ClickUnderX, AClickPastAWrappedLinesLettersPlacesTheCaretAsAPlainEditor) {
  const auto kind = Paragraph(GetParam());
  const std::string text = paragraphs(kind);
  LettersEnd end;
  ASSERT_NO_FATAL_FAILURE(showFirstLine(text, end));
  const std::vector<TextLine> lines = kitLines(text);
  const QRect oursEnd = end.ours;
  const QRect plainEnd = end.plain;
  const int space = int(std::ceil(labelTextFont().advance(" ")));
  // Below the text: far from every click on the line, so that none of them is a double click.
  const QPoint elsewhere(editor->viewport()->width() / 2, editor->viewport()->height() - 10);
  for (int past : {-2, 1, 2, space + 1, 3 * space, 1000}) {
    SCOPED_TRACE("past the letters by " + std::to_string(past));
    const int ourX = std::min(oursEnd.center().x() + past, editor->viewport()->width() - 3);
    const int plainX = std::min(plainEnd.center().x() + past, plain->viewport()->width() - 3);
    person->click(editor->viewport(), elsewhere);
    person->click(editor->viewport(), QPoint(ourX, oursEnd.center().y()));
    QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(plainX, plainEnd.center().y()));
    const QTextCursor ours = editor->textCursor();
    const QTextCursor theirs = plain->textCursor();
    ASSERT_FALSE(ours.hasSelection() || theirs.hasSelection());
    const QTextBlock block = editor->document()->findBlock(ours.position());
    EXPECT_EQ(block.blockNumber(), 0);
    EXPECT_EQ(lines[size_t(block.blockNumber())].begin +
                  bytesOf(block.text(), ours.position() - block.position()),
              bytesOf(plain->toPlainText(), theirs.position()))
        << "the caret";
    EXPECT_EQ(editor->horizontalScrollBar()->value(), 0) << "scrolled across";
    EXPECT_LE(editor->cursorRect().right(), editor->viewport()->width()) << "the caret past the width";
  }
}

INSTANTIATE_TEST_SUITE_P(HungRuns, ClickUnderX,
                         ::testing::Values(int(Paragraph::TwoSpaces), int(Paragraph::FiveSpaces),
                                           int(Paragraph::TwoTabs)),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(paragraphName(Paragraph(info.param)));
                         });

// A click and a double click past the letters of a wrapped line whose run of spaces and tabs hangs
// at its end (none of it fitting the line, or its first character only), up to the width's last
// pixel: the caret, and the word a double click selects, are the plain editor's (past the letters
// the run hangs: a click lands before the line's last character, a double click selects the word
// before the run).
struct WrapRunCase {
  const char* name;
  const char* run;
  bool firstFits;
};
const WrapRunCase kWrapRuns[] = {
    {"TwoSpaces", "  ", false},
    {"FiveSpaces", "     ", false},
    {"TwentySpaces", "                    ", false},
    {"SpaceAndTab", " \t", false},
    {"TabAndSpace", "\t ", false},
    {"TwoTabs", "\t\t", false},
    {"TwoSpacesOneFits", "  ", true},
    {"SpaceAndTabOneFits", " \t", true},
    {"SpaceTabSpaceOneFits", " \t ", true},
};

class WrapRunClickUnderX : public FirstLineClickUnderX {};

TEST_P(WrapRunClickUnderX, AClickOrADoubleClickPastAWrappedLinesLettersActsAsInAPlainEditor) {
  const WrapRunCase& c = kWrapRuns[GetParam()];
  const std::string text = hungAfter(c.run, c.firstFits);
  LettersEnd end;
  ASSERT_NO_FATAL_FAILURE(showFirstLine(text, end));
  const QRect oursEnd = end.ours;
  const QRect plainEnd = end.plain;
  auto oursAt = [&](int position) {
    const QTextBlock block = editor->document()->findBlock(position);
    return kitLines(text)[size_t(block.blockNumber())].begin +
           bytesOf(block.text(), position - block.position());
  };
  auto plainAt = [&](int position) { return bytesOf(plain->toPlainText(), position); };
  const int space = int(std::ceil(labelTextFont().advance(" ")));
  const QPoint elsewhere(editor->viewport()->width() / 2, editor->viewport()->height() - 10);
  for (int clicks : {1, 2}) {
    for (int past : {1, 2, space + 1, 3 * space, 1000}) {
      SCOPED_TRACE((clicks == 2 ? "a double click past the letters by " : "a click past the letters by ") +
                   std::to_string(past));
      const int ourX = std::min(oursEnd.center().x() + past, editor->viewport()->width() - 1);
      const int plainX = std::min(plainEnd.center().x() + past, plain->viewport()->width() - 1);
      person->click(editor->viewport(), elsewhere);
      QTest::qWait(QApplication::doubleClickInterval() + 100); // no click before joins these
      person->click(editor->viewport(), QPoint(ourX, oursEnd.center().y()), 1, clicks);
      const QPoint plainPoint(plainX, plainEnd.center().y());
      if (clicks == 2)
        QTest::mouseDClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint);
      else
        QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint);
      const QTextCursor ours = editor->textCursor();
      const QTextCursor theirs = plain->textCursor();
      EXPECT_EQ(editor->document()->findBlock(ours.position()).blockNumber(), 0);
      EXPECT_EQ(oursAt(ours.position()), plainAt(theirs.position())) << "the caret";
      EXPECT_EQ(oursAt(ours.anchor()), plainAt(theirs.anchor())) << "the selection's other end";
      EXPECT_EQ(editor->horizontalScrollBar()->value(), 0) << "scrolled across";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WrapRuns, WrapRunClickUnderX, ::testing::Range(0, int(std::size(kWrapRuns))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kWrapRuns[info.param].name);
                         });

// A line break in a paragraph and between two: a line separator (U+2028) does not end its
// paragraph, so that the word keys and Ctrl+K go on over it as over a space, as in a plain editor
// that holds the paragraph as one block; "\n" and U+2029 end it, and those keys stop there.

const Key kControlBackspace{"BackSpace", Qt::Key_Backspace, false, true};
const Key kControlDelete{"Delete", Qt::Key_Delete, false, true};
const Key kUndo{"z", Qt::Key_Z, false, true};

enum class Break { LineFeed, LineSeparator, ParagraphSeparator };
const Break kBreaks[] = {Break::LineFeed, Break::LineSeparator, Break::ParagraphSeparator};

std::string breakText(Break kind) {
  return kind == Break::LineFeed ? "\n" : kind == Break::LineSeparator ? "\u2028" : "\u2029";
}

struct BreakCase {
  const char* name;
  std::vector<Key> keys; // from the start of the line after the break
  bool typesALetter;     // then "x" is typed
  // "uno dos  ", two breaks, "  tres cuatro": spaces about two breaks in a row.
  bool spaced = false;
  bool rightToLeft = false; // the same in Hebrew words
};

const std::vector<BreakCase>& breakCases() {
  static const std::vector<BreakCase> cases = {
      {"ControlBackspace", {kControlBackspace}, false},
      {"ControlBackspaceTwiceUndoneTwice", {kControlBackspace, kControlBackspace, kUndo, kUndo}, false},
      {"ControlLeft", {kControlLeft}, false},
      {"ControlShiftLeftTyped", {kControlShiftLeft}, true},
      {"ControlShiftLeftTwiceTyped", {kControlShiftLeft, kControlShiftLeft}, true},
      {"ControlKAtTheEndOfTheLineBefore", {kLeft, kControlK, kUndo}, false},
      {"ControlKInTheLineBefore", {kLeft, kControlLeft, kControlK}, false},
      {"ControlKOverASelection", {kControlShiftLeft, kControlK}, false},
      {"ControlKOverASelectionOfTheCaretsParagraph", {kShiftRight, kShiftRight, kControlK, kUndo}, false},
      {"ControlRightFromTheWordBefore", {kLeft, kControlLeft, kControlRight}, false},
      {"ControlShiftRightFromTheWordBeforeTyped", {kLeft, kControlLeft, kControlShiftRight}, true},
      {"ControlDeleteFromTheWordBefore", {kLeft, kControlLeft, kControlDelete}, false},
      {"ControlLeft", {kControlLeft}, false, true},
      {"ControlBackspace", {kControlBackspace}, false, true},
      {"ControlLeftControlRight", {kControlLeft, kControlRight}, false, true},
      {"ControlLeftControlDelete", {kControlLeft, kControlDelete}, false, true},
      {"ControlRight", {kControlRight}, false, false, true},
      {"ControlShiftRightTyped", {kControlShiftRight}, true, false, true},
      {"ControlBackspace", {kControlBackspace}, false, false, true},
      {"RightControlLeft", {kRight, kControlLeft}, false, false, true},
      {"EndRightControlK", {kEnd, kRight, kControlK}, false, false, true},
  };
  return cases;
}

class BreakCaretUnderX : public CaretUnderX {};

// The text of a break case: its words about the break `kind` (twice where spaced), then a second
// paragraph; and the byte the line after the break(s) starts at.
std::pair<std::string, size_t> breakCaseText(const BreakCase& c, Break kind) {
  const std::string line = breakText(kind);
  const std::string end = kind == Break::ParagraphSeparator ? line : "\n"; // ends the paragraph
  const std::string first = c.rightToLeft ? "\u05D0\u05D7\u05EA \u05E9\u05EA\u05D9\u05D9\u05DD" : "uno dos";
  const std::string second =
      c.rightToLeft ? "\u05E9\u05DC\u05D5\u05E9 \u05D0\u05E8\u05D1\u05E2" : "tres cuatro";
  const std::string next = c.rightToLeft ? "\u05D7\u05DE\u05E9 \u05E9\u05E9" : "cinco seis";
  const std::string before = c.spaced ? first + "  " + line + line : first + line;
  return {before + (c.spaced ? "  " : "") + second + end + next, before.size()};
}

// The plain editor's text as the model keeps it: its blocks end with the break the case ends its
// paragraphs with.
std::string plainTextOf(const QPlainTextEdit& plain, Break kind) {
  QString text = plain.document()->toRawText();
  if (kind != Break::ParagraphSeparator) text.replace(QChar::ParagraphSeparator, QChar('\n'));
  return text.toStdString();
}

// The lines `plain` draws, each with the spaces that end it, and without the line separator that
// ends it (ours draws a line separator as the end of its line, no character of it).
std::vector<QString> plainLinesWithoutSeparators(const std::vector<QString>& drawn) {
  std::vector<QString> lines = drawn;
  for (QString& line : lines)
    if (line.endsWith(QChar::LineSeparator)) line.chop(1);
  return lines;
}

// The line, in all the lines `plain` draws, that its position `position` is drawn on.
int plainLineOf(const QPlainTextEdit& plain, int position) {
  int before = 0;
  const QTextBlock block = plain.document()->findBlock(position);
  for (QTextBlock b = plain.document()->begin(); b != block; b = b.next()) before += b.layout()->lineCount();
  return before + block.layout()->lineForTextPosition(position - block.position()).lineNumber();
}

// The suites that give the details editor and the plain editor the same clicks and keys in a text
// whose breaks are a case's `kind`, and compare their carets after each.
class SameCaretUnderX : public CaretUnderX {
 protected:
  // After `step`: the model holds the plain editor's text, and the caret's line, the caret and the
  // selection's other end are the plain editor's (as places of the text).
  void expectSameCaret(const char* step, Break kind) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainTextOf(*plain, kind); }))
        << scene->details->text();
    EXPECT_EQ(editor->textCursor().blockNumber(), plainLineOf(*plain, plain->textCursor().position()))
        << "the line";
    EXPECT_EQ(oursAt(editor->textCursor().position()), plainAt(kind, plain->textCursor().position()))
        << "the caret";
    EXPECT_EQ(oursAt(editor->textCursor().anchor()), plainAt(kind, plain->textCursor().anchor()))
        << "the selection's other end";
  }
  // A place of the model's text (a byte) for a position of the details editor, and for one of the
  // plain editor's.
  size_t oursAt(int position) const {
    const QTextBlock block = editor->document()->findBlock(position);
    return kitLines(scene->details->text())[size_t(block.blockNumber())].begin +
           bytesOf(block.text(), position - block.position());
  }
  size_t plainAt(Break kind, int position) const {
    return bytesOf(QString::fromStdString(plainTextOf(*plain, kind)), position);
  }
};

// The details editor, from the start of the line after the break: after each key (undo included)
// the text, the caret and the selection are the plain editor's (as places of the text), and a
// letter typed replaces what that one selected.
TEST_P(BreakCaretUnderX, TheWordKeysAndControlKMeetALineBreakAsInAPlainEditor) {
  const BreakCase& c = breakCases()[size_t(GetParam()) % breakCases().size()];
  const Break kind = kBreaks[size_t(GetParam()) / breakCases().size()];
  const std::pair<std::string, size_t> made = breakCaseText(c, kind);
  const std::string& text = made.first;
  const size_t startByte = made.second;
  scene->details->setText(text);
  host->sync(true);
  plain->setPlainText(QString::fromStdString(text));
  const std::vector<TextLine> lines = kitLines(text);
  ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));
  ASSERT_EQ(plainLinesWithoutSeparators(plainLines()), editorLines(*editor))
      << "the plain editor draws other lines";
  const auto startLine =
      std::find_if(lines.begin(), lines.end(), [&](const TextLine& l) { return l.begin == startByte; });
  ASSERT_NE(startLine, lines.end());

  auto oursAt = [&](int position) {
    const std::vector<TextLine> now = kitLines(scene->details->text());
    const QTextBlock block = editor->document()->findBlock(position);
    return now[size_t(block.blockNumber())].begin + bytesOf(block.text(), position - block.position());
  };
  auto plainAt = [&](int position) {
    return bytesOf(QString::fromStdString(plainTextOf(*plain, kind)), position);
  };

  person->click(editor, QPoint(editor->width() / 2, 10)); // focus
  QTextCursor start(editor->document());
  start.setPosition(editor->document()->findBlockByNumber(int(startLine - lines.begin())).position());
  editor->setTextCursor(start);
  QTextCursor plainStart(plain->document());
  plainStart.setPosition(int(QString::fromStdString(text.substr(0, startByte)).size()));
  plain->setTextCursor(plainStart);

  for (const Key& key : c.keys) {
    SCOPED_TRACE(std::string(key.control ? "Ctrl+" : "") + (key.shift ? "Shift+" : "") + key.name);
    press(key, plain.get());
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainTextOf(*plain, kind); }))
        << scene->details->text() << " | " << plainTextOf(*plain, kind);
    const QTextCursor ours = editor->textCursor();
    const QTextCursor theirs = plain->textCursor();
    EXPECT_EQ(ours.blockNumber(), plainLineOf(*plain, theirs.position())) << "the caret's line";
    EXPECT_EQ(oursAt(ours.position()), plainAt(theirs.position())) << "the caret";
    EXPECT_EQ(oursAt(ours.anchor()), plainAt(theirs.anchor())) << "the selection's other end";
  }
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
  if (!c.typesALetter) return;
  const QTextCursor selected = plain->textCursor();
  const std::string expected = withLetter(scene->details->text(), plainAt(selected.selectionStart()),
                                          plainAt(selected.selectionEnd()));
  person->keys({"x"});
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == expected; }))
      << scene->details->text();
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
}

std::string breakCaseName(const ::testing::TestParamInfo<int>& info) {
  const BreakCase& c = breakCases()[size_t(info.param) % breakCases().size()];
  const Break kind = kBreaks[size_t(info.param) / breakCases().size()];
  return std::string(kind == Break::LineFeed        ? "LineFeed_"
                     : kind == Break::LineSeparator ? "LineSeparator_"
                                                    : "ParagraphSeparator_") +
         (c.spaced ? "Spaced_" : "") + (c.rightToLeft ? "RightToLeft_" : "") + c.name;
}

INSTANTIATE_TEST_SUITE_P(Breaks, BreakCaretUnderX, ::testing::Range(0, int(3 * breakCases().size())),
                         breakCaseName);

// Spaces before a line break ("\n" or a line separator) that run past the width, after a long
// Spanish line ("... por favor, y") or a short one ("Nota:"): the plain editor hangs them there, so
// that a click past the letters (on them or at the width's edge) or a move up or down onto them puts
// the caret after them, before the break, and letters typed then follow them; a double click there
// selects what the plain editor's does. Before a line separator the spaces hang wherever they end.
enum class RunStep { ClickAtTheEdge, ClickOnTheRun, DownOntoTheRun, UpOntoTheRun, DoubleClickAtTheEdge };
struct BreakRunCase {
  const char* name;
  RunStep step;
  bool shortLine;
};
const BreakRunCase kBreakRunCases[] = {
    {"ClickAtTheEdgeTyped", RunStep::ClickAtTheEdge, false},
    {"ClickAtTheEdgeTyped", RunStep::ClickAtTheEdge, true},
    {"ClickOnTheRunTyped", RunStep::ClickOnTheRun, true},
    {"UpOntoTheRunTyped", RunStep::UpOntoTheRun, true},
    {"DownOntoTheRunTyped", RunStep::DownOntoTheRun, true},
    {"DoubleClickAtTheEdge", RunStep::DoubleClickAtTheEdge, false},
    {"DoubleClickAtTheEdge", RunStep::DoubleClickAtTheEdge, true},
};
const Break kRunBreaks[] = {Break::LineFeed, Break::LineSeparator};

class BreakRunUnderX : public SameCaretUnderX {};

TEST_P(BreakRunUnderX, SpacesRunningPastTheWidthBeforeABreakTakeTheCaretAsInAPlainEditor) {
  const BreakRunCase& c = kBreakRunCases[size_t(GetParam()) % std::size(kBreakRunCases)];
  const Break kind = kRunBreaks[size_t(GetParam()) / std::size(kBreakRunCases)];
  const std::string line = breakText(kind);
  // Spaces enough to run past the width after "Nota:" too before "\n"; fewer before a line
  // separator, where they hang however wide (and the plain editor would wrap a run wider than a
  // line).
  const std::string run(c.shortLine && kind == Break::LineFeed ? 100 : 40, ' ');
  const std::string above = "avisar a la encargada del turno";
  const std::string first =
      c.shortLine ? above + line + "Nota:" : "Revisar la caja número 7 antes de las 10, por favor, y";
  const std::string text = first + run + line + "avisar a la encargada del turno\nsiguiente párrafo";
  scene->details->setText(text);
  host->sync(true);
  plain->setPlainText(QString::fromStdString(text));
  ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));
  ASSERT_EQ(plainLinesWithoutSeparators(plainLines()), editorLines(*editor))
      << "the plain editor draws other lines";
  const std::vector<TextLine> lines = kitLines(text);
  const auto runLine = std::find_if(lines.begin(), lines.end(),
                                    [&](const TextLine& l) { return l.end == first.size() + run.size(); });
  ASSERT_NE(runLine, lines.end());
  const int index = int(runLine - lines.begin());
  if (kind == Break::LineFeed) {
    ASSERT_GT(runLine->width + labelTextFont().advance(run), lineWidth()) << "the spaces fit the line";
  }

  // The height of the middle of line `at` (a kit line's index) in each editor.
  auto oursY = [&](int at) {
    QTextCursor cursor(editor->document());
    cursor.setPosition(editor->document()->findBlockByNumber(at).position());
    return editor->cursorRect(cursor).center().y();
  };
  auto plainY = [&](int at) {
    QTextCursor cursor(plain->document());
    cursor.setPosition(int(QString::fromStdString(text.substr(0, lines[size_t(at)].begin)).size()));
    return plain->cursorRect(cursor).center().y();
  };
  // The same caret, and the details editor not scrolled across.
  auto expectSameUnscrolled = [&](const char* step) {
    expectSameCaret(step, kind);
    SCOPED_TRACE(step);
    EXPECT_EQ(editor->horizontalScrollBar()->value(), 0) << "scrolled across";
  };
  auto click = [&](QPoint ours, QPoint theirs, int clicks = 1) {
    person->click(editor->viewport(), ours, 1, clicks);
    if (clicks == 2)
      QTest::mouseDClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, theirs);
    else
      QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, theirs);
  };

  const int edge = editor->viewport()->width() - 3;
  ASSERT_EQ(edge, plain->viewport()->width() - 3);
  person->click(editor, QPoint(editor->width() / 2, 10)); // focus
  QTest::qWait(QApplication::doubleClickInterval() + 100);
  switch (c.step) {
  case RunStep::ClickAtTheEdge:
    click(QPoint(edge, oursY(index)), QPoint(edge, plainY(index)));
    break;
  case RunStep::ClickOnTheRun: {
    const int x = editor->viewport()->width() / 2; // past "Nota:", on its spaces
    click(QPoint(x, oursY(index)), QPoint(x, plainY(index)));
    break;
  }
  case RunStep::UpOntoTheRun:
  case RunStep::DownOntoTheRun: {
    const bool up = c.step == RunStep::UpOntoTheRun;
    const int from = index + (up ? 1 : -1);
    ASSERT_TRUE(from >= 0 && size_t(from) < lines.size());
    // Past "Nota:" in the line it starts from, at the same place of the text in both editors.
    const size_t at = lines[size_t(from)].begin + std::string("avisar a la encargada del tur").size();
    QTextCursor ours(editor->document());
    ours.setPosition(
        editor->document()->findBlockByNumber(from).position() +
        int(QString::fromStdString(text.substr(lines[size_t(from)].begin, at - lines[size_t(from)].begin))
                .size()));
    QTextCursor theirs(plain->document());
    theirs.setPosition(int(QString::fromStdString(text.substr(0, at)).size()));
    click(editor->cursorRect(ours).center(), plain->cursorRect(theirs).center());
    expectSameUnscrolled("the click on the line it starts from");
    press(up ? kUp : kDown, plain.get());
    break;
  }
  case RunStep::DoubleClickAtTheEdge:
    click(QPoint(edge, oursY(index)), QPoint(edge, plainY(index)), 2);
    break;
  }
  expectSameUnscrolled("the caret placed");
  if (c.step == RunStep::DoubleClickAtTheEdge) return;
  person->keys({"q", "q", "q"});
  QTest::keyClicks(plain.get(), "qqq");
  expectSameUnscrolled("letters typed");
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
}

INSTANTIATE_TEST_SUITE_P(RunsBeforeABreak, BreakRunUnderX,
                         ::testing::Range(0, int(std::size(kRunBreaks) * std::size(kBreakRunCases))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           const BreakRunCase& c =
                               kBreakRunCases[size_t(info.param) % std::size(kBreakRunCases)];
                           const Break kind = kRunBreaks[size_t(info.param) / std::size(kBreakRunCases)];
                           return std::string(kind == Break::LineFeed ? "LineFeed_" : "LineSeparator_") +
                                  (c.shortLine ? "Short_" : "Long_") + c.name;
                         });

// A triple click in the details editor selects the paragraph it is on, with the line break that
// ends it, on any of the lines the kit wrapped the paragraph into or a line separator (U+2028)
// ended, as a plain editor's triple click selects its block; a letter typed then takes the place
// of both. Shift and a click, or a drag from the third click, then selects by whole paragraphs.
class TripleClickUnderX : public CaretUnderX {
 protected:
  // "Primero", a paragraph wrapped over three lines at least (the second parameter's with a line
  // separator and another line in it), and "siguiente párrafo", at a width of the details editor
  // where both editors draw the same lines; empty if there is none.
  std::string paragraphs() { return paragraphs(GetParam() == 1); }
  std::string paragraphs(bool withALineSeparator) {
    std::string paragraph =
        "Revisar la caja número 7 antes de las 10, por favor, y avisar a la encargada del "
        "turno de la tarde que la cuente otra vez";
    if (withALineSeparator) paragraph += "\u2028y anotarlo aquí";
    const std::string text = "Primero\n" + paragraph + "\nsiguiente párrafo";
    for (double width = 335; width > 150; --width) {
      scene->details->setFrame(Rect{{20, 80}, {width, 200}});
      host->sync(true);
      matchPlain();
      plain->setPlainText(QString::fromStdString(text));
      if (kitLines(text).size() >= 5 &&
          plainLinesWithoutSeparators(plainLines()) == kitLinesOf(*editor, text))
        return text;
    }
    return "";
  }
  size_t oursAt(int position) const {
    const std::vector<TextLine> lines = kitLines(scene->details->text());
    const QTextBlock block = editor->document()->findBlock(position);
    return lines[size_t(block.blockNumber())].begin + bytesOf(block.text(), position - block.position());
  }
  // The plain editor's text as the model keeps it (its blocks end with "\n", a line separator
  // stays one).
  std::string plainText() const { return plainTextOf(*plain, Break::LineFeed); }
  size_t plainAt(int position) const { return bytesOf(QString::fromStdString(plainText()), position); }
  // The point of the viewport of ours where its byte `at` is drawn, and of the plain editor's.
  QPoint oursPoint(size_t at) const {
    const std::vector<TextLine> lines = kitLines(scene->details->text());
    size_t line = 0;
    while (line + 1 < lines.size() && lines[line + 1].begin <= at) ++line;
    const QTextBlock block = editor->document()->findBlockByNumber(int(line));
    QTextCursor cursor(editor->document());
    cursor.setPosition(
        block.position() +
        int(QString::fromStdString(scene->details->text().substr(lines[line].begin, at - lines[line].begin))
                .size()));
    return editor->cursorRect(cursor).center() + QPoint(1, 0);
  }
  QPoint plainPoint(size_t at) const {
    QTextCursor cursor(plain->document());
    cursor.setPosition(int(QString::fromStdString(plainText().substr(0, at)).size()));
    return plain->cursorRect(cursor).center() + QPoint(1, 0);
  }
  // The same selection in both editors, as places of the text.
  void expectSameSelection(const char* step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(testing::XPerson::settle([&] {
      return oursAt(editor->textCursor().position()) == plainAt(plain->textCursor().position()) &&
             oursAt(editor->textCursor().anchor()) == plainAt(plain->textCursor().anchor());
    }));
    EXPECT_EQ(oursAt(editor->textCursor().position()), plainAt(plain->textCursor().position()))
        << "the caret";
    EXPECT_EQ(oursAt(editor->textCursor().anchor()), plainAt(plain->textCursor().anchor()))
        << "the selection's other end";
  }
  // The text shown again in both, and no click of before left to make a double or triple click.
  void showAgain(const std::string& text) {
    scene->details->setText(text);
    host->sync(true);
    plain->setPlainText(QString::fromStdString(text));
    QTest::qWait(QApplication::doubleClickInterval() + 100);
  }
  void plainTripleClick(QPoint at, bool release = true) {
    QTest::mouseDClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    if (release)
      QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    else
      QTest::mousePress(plain->viewport(), Qt::LeftButton, Qt::NoModifier, at);
  }
  void plainDragTo(QPoint at) {
    QMouseEvent move(QEvent::MouseMove, at, plain->viewport()->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(plain->viewport(), &move);
  }
  // With the left button held down on both editors: a drag through the bytes `places`, the
  // selections compared at each, then the button let go at the last.
  void dragThroughAndLetGo(const std::vector<size_t>& places) {
    for (size_t at : places) {
      SCOPED_TRACE("dragged to byte " + std::to_string(at));
      const QPoint to = editor->viewport()->mapToGlobal(oursPoint(at));
      person->input().moveTo(to.x(), to.y());
      plainDragTo(plainPoint(at));
      expectSameSelection("a drag");
    }
    person->input().button(1, false);
    QTest::mouseRelease(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint(places.back()));
    EXPECT_TRUE(testing::XPerson::settle([] { return QGuiApplication::mouseButtons() == Qt::NoButton; }));
    expectSameSelection("let go");
  }
};

// A triple click in the middle of each line, then a letter typed.
TEST_P(TripleClickUnderX, ATripleClickSelectsTheParagraphAsAPlainEditor) {
  const std::string text = paragraphs();
  ASSERT_FALSE(text.empty()) << "no width draws the paragraphs alike in both editors";
  const std::vector<TextLine> lines = kitLines(text);
  for (size_t line = 0; line < lines.size(); ++line) {
    SCOPED_TRACE("line " + std::to_string(line));
    showAgain(text);
    ASSERT_EQ(plainLinesWithoutSeparators(plainLines()), editorLines(*editor));
    // The middle of a word in the line.
    size_t at = lines[line].begin + (lines[line].end - lines[line].begin) / 2;
    while (at > lines[line].begin &&
           (text[at] == ' ' || (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80))
      --at;
    person->click(editor->viewport(), oursPoint(at), 1, 3);
    plainTripleClick(plainPoint(at));
    ASSERT_TRUE(plain->textCursor().hasSelection()) << "the plain editor took no triple click";
    expectSameSelection("the triple click");
    EXPECT_TRUE(editor->textCursor().hasSelection());
    person->keys({"x"});
    QTest::keyClick(plain.get(), Qt::Key_X);
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainText(); }))
        << scene->details->text();
    expectSameSelection("the letter typed");
    EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
    press(kUndo, plain.get());
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == text; }))
        << scene->details->text();
    EXPECT_EQ(plainText(), text);
    expectSameSelection("undone");
  }
}

// A triple click on the wrapped paragraph's second line, then Shift and a click on the last
// paragraph, on the first one and back in the paragraph; and a drag from the third click to the
// same places.
TEST_P(TripleClickUnderX, ShiftAndAClickOrADragAfterATripleClickSelectWholeParagraphs) {
  const std::string text = paragraphs();
  ASSERT_FALSE(text.empty()) << "no width draws the paragraphs alike in both editors";
  const std::vector<TextLine> lines = kitLines(text);
  const size_t second = lines[2].begin + 3;
  const size_t places[] = {lines.back().begin + 4, 2, lines[1].begin + 2, lines[3].begin + 1};

  showAgain(text);
  person->click(editor->viewport(), oursPoint(second), 1, 3);
  plainTripleClick(plainPoint(second));
  expectSameSelection("the triple click");
  for (size_t at : places) {
    SCOPED_TRACE("shift and a click at byte " + std::to_string(at));
    person->click(editor->viewport(), oursPoint(at), 1, 1, {"Shift_L"});
    QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::ShiftModifier, plainPoint(at));
    expectSameSelection("shift and a click");
  }

  showAgain(text);
  const QPoint from = editor->viewport()->mapToGlobal(oursPoint(second));
  person->input().click(from.x(), from.y(), 1, 2);
  person->input().button(1, true);
  plainTripleClick(plainPoint(second), false);
  expectSameSelection("the third press");
  dragThroughAndLetGo({std::begin(places), std::end(places)});
}

INSTANTIATE_TEST_SUITE_P(Paragraphs, TripleClickUnderX, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "Wrapped" : "WrappedWithALineSeparator");
                         });

// After a triple click on the wrapped paragraph's second line, what the plain editor's block
// stays selected for: a click in the selection (a drag that did not start), then keys, a letter
// or the middle button's paste, leave Shift and a click extending by whole paragraphs from the
// paragraph the triple click selected (not from the line it was on); a click off the selection
// ends that. Text and selection are compared after each step.
struct AfterTripleStep {
  enum Kind { Click, ShiftClick, MiddleClick, KeyPress } kind;
  int at = 0; // a place of the text: 0 in the selection, 1 in the last paragraph, 2 in the first
  Key key{};
};
struct AfterTripleCase {
  const char* name;
  std::vector<AfterTripleStep> steps;
};
const std::vector<AfterTripleCase>& afterTripleCases() {
  using S = AfterTripleStep;
  static const std::vector<AfterTripleCase> cases = {
      {"ClickInsideShiftClickAfterDelete", {{S::Click, 0}, {S::ShiftClick, 1}, {S::KeyPress, 0, kDelete}}},
      {"ClickInsideShiftClickBefore", {{S::Click, 0}, {S::ShiftClick, 2}}},
      {"ClickInsideShiftRightShiftClickAfter",
       {{S::Click, 0}, {S::KeyPress, 0, kShiftRight}, {S::ShiftClick, 1}}},
      {"ClickInsideLetterShiftClickAfter", {{S::Click, 0}, {S::KeyPress, 0, kLetter}, {S::ShiftClick, 1}}},
      {"MiddleClickShiftClickAfter", {{S::MiddleClick, 0}, {S::ShiftClick, 1}}},
      {"ClickOutsideShiftClickAfter", {{S::Click, 2}, {S::ShiftClick, 1}}},
  };
  return cases;
}

class AfterTripleClickUnderX : public TripleClickUnderX {};

TEST_P(AfterTripleClickUnderX, ShiftAndAClickExtendByParagraphsUntilAClickOffTheSelection) {
  const AfterTripleCase& c = afterTripleCases()[size_t(GetParam()) % afterTripleCases().size()];
  const std::string text = paragraphs(size_t(GetParam()) >= afterTripleCases().size());
  ASSERT_FALSE(text.empty()) << "no width draws the paragraphs alike in both editors";
  const std::vector<TextLine> lines = kitLines(text);
  const size_t second = lines[2].begin + 3;
  showAgain(text);
  person->click(editor->viewport(), oursPoint(second), 1, 3);
  plainTripleClick(plainPoint(second));
  expectSameSelection("the triple click");
  QTest::qWait(QApplication::doubleClickInterval() + 100); // the next click is one of its own
  for (const AfterTripleStep& step : c.steps) {
    // The places in the text as it is now (a letter or a paste may have moved them).
    const std::vector<TextLine> now = kitLines(scene->details->text());
    const size_t at = step.at == 0 ? now[3].begin + 2 : step.at == 1 ? now.back().begin + 4 : 2;
    SCOPED_TRACE("step " + std::to_string(&step - c.steps.data()) + " at byte " + std::to_string(at));
    switch (step.kind) {
    case AfterTripleStep::Click:
      person->click(editor->viewport(), oursPoint(at));
      QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint(at));
      break;
    case AfterTripleStep::ShiftClick:
      person->click(editor->viewport(), oursPoint(at), 1, 1, {"Shift_L"});
      QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::ShiftModifier, plainPoint(at));
      break;
    case AfterTripleStep::MiddleClick: {
      const QPoint ours = oursPoint(at);
      const QPoint theirs = plainPoint(at);
      person->click(editor->viewport(), ours, 2);
      QTest::mouseClick(plain->viewport(), Qt::MiddleButton, Qt::NoModifier, theirs);
      break;
    }
    case AfterTripleStep::KeyPress:
      press(step.key, plain.get());
      break;
    }
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainText(); }))
        << scene->details->text() << " | " << plainText();
    expectSameSelection("after the step");
    QTest::qWait(QApplication::doubleClickInterval() + 100);
  }
}

INSTANTIATE_TEST_SUITE_P(AfterTheTripleClick, AfterTripleClickUnderX,
                         ::testing::Range(0, int(2 * afterTripleCases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(size_t(info.param) < afterTripleCases().size()
                                                  ? "Wrapped_"
                                                  : "WrappedWithALineSeparator_") +
                                  afterTripleCases()[size_t(info.param) % afterTripleCases().size()].name;
                         });

// A double click on any of the lines the kit wrapped a word longer than a line into selects the
// whole word, as the plain editor's double click selects it in its block (also where the word is
// longer than the part of a paragraph a word key lays out at first); the middle button is offered
// the word, Ctrl+C copies it and a letter typed takes its place.
struct LongWordCase {
  const char* name;
  size_t letters;
};
const LongWordCase kLongWords[] = {{"OneHundredThirtyLetters", 130}, {"FifteenHundredLetters", 1500}};

class LongWordUnderX : public TripleClickUnderX {};

TEST_P(LongWordUnderX, ADoubleClickOnAnyLineOfAWordLongerThanALineSelectsTheWholeWord) {
  const LongWordCase& c = kLongWords[GetParam()];
  std::string word;
  const std::string letters = "murciélago"; // ten letters, one of two bytes
  for (size_t i = 0; i < c.letters / 10; ++i) word += letters;
  const std::string text = "inicio " + word + " fin\nsiguiente párrafo";
  const size_t begin = std::string("inicio ").size();
  const size_t end = begin + word.size();
  showAgain(text);
  const std::vector<TextLine> lines = kitLines(text);
  ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));
  std::vector<size_t> wordLines; // the lines the word is drawn on
  for (size_t line = 0; line < lines.size(); ++line)
    if (lines[line].end > begin && lines[line].begin < end) wordLines.push_back(line);
  ASSERT_GE(wordLines.size(), 3u) << "the word fits fewer lines";
  if (wordLines.size() > 6) // the first two, two in the middle, the last two
    wordLines = {wordLines[0],
                 wordLines[1],
                 wordLines[wordLines.size() / 2],
                 wordLines[wordLines.size() / 2 + 1],
                 wordLines[wordLines.size() - 2],
                 wordLines.back()};
  for (size_t line : wordLines) {
    SCOPED_TRACE("line " + std::to_string(line));
    showAgain(text);
    // A letter in the middle of the line's piece of the word, in sight in both editors.
    size_t at = std::clamp((lines[line].begin + lines[line].end) / 2, begin + 1, end - 1);
    while ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    QTextCursor ours(editor->document());
    ours.setPosition(editor->document()->findBlockByNumber(int(line)).position());
    editor->setTextCursor(ours);
    editor->ensureCursorVisible();
    QTextCursor theirs(plain->document());
    theirs.setPosition(int(QString::fromStdString(text.substr(0, at)).size()));
    plain->setTextCursor(theirs);
    plain->ensureCursorVisible();
    QTest::qWait(50);
    person->click(editor->viewport(), oursPoint(at), 1, 2);
    EXPECT_TRUE(testing::XPerson::settle([&] {
      return QApplication::clipboard()->text(QClipboard::Selection).toStdString() == word;
    })) << "the middle button is offered "
        << QApplication::clipboard()->text(QClipboard::Selection).size() << " characters";
    QTest::mouseDClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint(at));
    ASSERT_EQ(plainAt(plain->textCursor().selectionStart()), begin)
        << "the plain editor took no double click";
    ASSERT_EQ(plainAt(plain->textCursor().selectionEnd()), end) << "the plain editor took no double click";
    expectSameSelection("the double click");
    person->keys({"c"}, {"Control_L"});
    EXPECT_TRUE(testing::XPerson::settle([&] {
      return QApplication::clipboard()->text().toStdString() == word;
    })) << "Ctrl+C copied "
        << QApplication::clipboard()->text().size() << " characters";
    person->keys({"x"});
    QTest::keyClick(plain.get(), Qt::Key_X);
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainText(); }))
        << scene->details->text();
    EXPECT_EQ(scene->details->text(), "inicio x fin\nsiguiente párrafo");
    expectSameSelection("the letter typed");
    EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
  }
}

INSTANTIATE_TEST_SUITE_P(LongWords, LongWordUnderX, ::testing::Range(0, int(std::size(kLongWords))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kLongWords[info.param].name);
                         });

// A drag from the second press of a double click on a word longer than a line extends the selection
// by words from the whole word, as the plain editor's extends it from the word its double click
// selected: along the line the press was on it stays the whole word; onto a word before or after
// it, it takes in that word from the whole word's other end. So does Shift and a click after it. A
// letter typed then takes the place of the selection. Text and selection are compared with the
// plain editor's after each step.
struct LongWordDragCase {
  const char* name;
  const char* before;
  const char* letters; // ten letters, repeated
  const char* after;
  size_t count;            // letters in the word
  bool around;             // the drag goes onto the words before and after it too
  bool fromBefore = false; // the double click is on the word before it, and the drag goes onto it
};
const LongWordDragCase kLongWordDrags[] = {
    {"OneHundredThirtyLetters", "inicio ", "murciélago", " fin", 130, true},
    {"FifteenHundredLetters", "inicio ", "murciélago", " fin", 1500, false},
    {"Hebrew", "\u05D4\u05EA\u05D7\u05DC\u05D4 ",
     "\u05E9\u05DC\u05D5\u05DD\u05E2\u05D5\u05DC\u05DE\u05D9\u05DD", " \u05E1\u05D5\u05E3", 130, true},
    // A word drawn over several lines is none to extend to: the selection stays the word before it.
    {"FromTheWordBeforeIt", "inicio ", "murciélago", " fin", 130, false, true},
};

class LongWordDragUnderX : public TripleClickUnderX {};

TEST_P(LongWordDragUnderX, ADragFromADoubleClickOnALongWordExtendsByWordsFromTheWholeWord) {
  const LongWordDragCase& c = kLongWordDrags[GetParam()];
  std::string word;
  for (size_t i = 0; i < c.count / 10; ++i) word += c.letters;
  const std::string before = c.before;
  const std::string after = c.after;
  const std::string text = before + word + after;
  const size_t begin = before.size();
  const size_t end = begin + word.size();
  matchPlain();
  showAgain(text);
  const std::vector<TextLine> lines = kitLines(text);
  ASSERT_TRUE(editorLines(*editor) == kitLinesOf(*editor, text));
  size_t line = 0; // the word's second drawn line
  while (line < lines.size() && lines[line].begin <= begin) ++line;
  ASSERT_LT(line + 1, lines.size()) << "the word fits fewer lines";
  // A letter of the word at `fraction` of that line.
  auto letterAt = [&](double fraction) {
    size_t at = std::clamp(lines[line].begin + size_t(fraction * double(lines[line].end - lines[line].begin)),
                           begin + 1, end - 1);
    while ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  std::vector<size_t> places = {letterAt(0.1), letterAt(0.9), letterAt(0.5)};
  if (c.around) places = {letterAt(0.1), end + 2, 2, letterAt(0.9), letterAt(0.5)};
  if (c.fromBefore) places = {letterAt(0.1), letterAt(0.9), 3};
  // The word the double click selects, and the text once a letter takes the place of it.
  const size_t clickedBegin = c.fromBefore ? 0 : begin;
  const size_t clickedEnd = c.fromBefore ? before.size() - 1 : end;
  const std::string replaced = c.fromBefore ? "Q " + word + after : before + "Q" + after;

  // The line in sight in both editors.
  QTextCursor ours(editor->document());
  ours.setPosition(editor->document()->findBlockByNumber(int(line)).position());
  editor->setTextCursor(ours);
  editor->ensureCursorVisible();
  QTextCursor theirs(plain->document());
  theirs.setPosition(int(QString::fromStdString(text.substr(0, lines[line].begin)).size()));
  plain->setTextCursor(theirs);
  plain->ensureCursorVisible();
  QTest::qWait(50);

  const size_t pressed = c.fromBefore ? 2 : letterAt(0.3);
  const QPoint from = editor->viewport()->mapToGlobal(oursPoint(pressed));
  person->input().click(from.x(), from.y(), 1, 1);
  person->input().button(1, true);
  QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint(pressed));
  QTest::mousePress(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint(pressed));
  QTest::mouseDClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint(pressed));
  ASSERT_EQ(plainAt(plain->textCursor().selectionStart()), clickedBegin)
      << "the plain editor took no double click";
  ASSERT_EQ(plainAt(plain->textCursor().selectionEnd()), clickedEnd)
      << "the plain editor took no double click";
  expectSameSelection("the double click");
  dragThroughAndLetGo(places);
  // Shift and a click extend by words from the whole word too.
  QTest::qWait(QApplication::doubleClickInterval() + 100); // the next click is one of its own
  std::vector<size_t> shiftClicks = {letterAt(0.7)};
  if (c.around) shiftClicks = {2, end + 2, letterAt(0.7)};
  if (c.fromBefore) shiftClicks = {letterAt(0.7), 3};
  for (size_t at : shiftClicks) {
    SCOPED_TRACE("shift and a click at byte " + std::to_string(at));
    person->click(editor->viewport(), oursPoint(at), 1, 1, {"Shift_L"});
    QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::ShiftModifier, plainPoint(at));
    expectSameSelection("shift and a click");
  }
  ASSERT_NO_FATAL_FAILURE(person->typeText("Q"));
  QTest::keyClicks(plain.get(), "Q");
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainText(); }))
      << scene->details->text();
  EXPECT_EQ(plainText(), replaced);
  expectSameSelection("the letter typed");
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
}

INSTANTIATE_TEST_SUITE_P(LongWords, LongWordDragUnderX, ::testing::Range(0, int(std::size(kLongWordDrags))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kLongWordDrags[info.param].name);
                         });

// Up or Down from the end of a line of the same words onto a line whose spaces run past the width
// before a line break ("\n" or U+2028): the column the caret keeps is exactly where that line's
// letters end, which the plain editor takes as past them: the caret goes after the spaces, before
// the break, and a letter typed follows them. The same in a right-to-left paragraph, whose lines the
// plain editor draws elsewhere across (the caret is placed there by keys); from the middle of a
// left-to-right line, the caret stays among the letters in both.
struct HungBoundaryCase {
  const char* name;
  size_t spaces;
  Break kind;
  bool down;
  bool rightToLeft = false;
  bool toEnd = true; // End before the move
};
const HungBoundaryCase kHungBoundaries[] = {
    {"TwoSpacesLineFeedUp", 2, Break::LineFeed, false},
    {"TwentySpacesLineFeedUp", 20, Break::LineFeed, false},
    {"TwoSpacesLineSeparatorUp", 2, Break::LineSeparator, false},
    {"TwentySpacesLineSeparatorUp", 20, Break::LineSeparator, false},
    {"TwoSpacesLineFeedDown", 2, Break::LineFeed, true},
    {"TwentySpacesLineFeedDown", 20, Break::LineFeed, true},
    {"TwoSpacesLineSeparatorDown", 2, Break::LineSeparator, true},
    {"TwentySpacesLineSeparatorDown", 20, Break::LineSeparator, true},
    {"RightToLeftTwoSpacesLineFeedUp", 2, Break::LineFeed, false, true},
    {"RightToLeftTwoSpacesLineFeedDown", 2, Break::LineFeed, true, true},
    // From the middle of the line (no End): among the letters in both. (A right-to-left line is
    // drawn elsewhere across than in the plain editor, a letter away at that column.)
    {"TwoSpacesLineFeedUpFromTheMiddle", 2, Break::LineFeed, false, false, false},
};

class HungBoundaryUnderX : public SameCaretUnderX {};

TEST_P(HungBoundaryUnderX, UpOrDownOntoSpacesHungBeforeABreakAtWhereTheLettersEnd) {
  const HungBoundaryCase& c = kHungBoundaries[GetParam()];
  const std::string run(c.spaces, ' ');
  const std::string brk = breakText(c.kind);
  const std::string words = c.rightToLeft ? "שלום עולם קופה מספר 7 בדיקה מחיר חלב לחם מבצע מדף"
                                          : "Revisar la caja número 7 antes de las 10, por favor, y";
  const std::string longer = c.rightToLeft
                                 ? "שלום עולם קופה 12 בדיקה מחיר חלב לחם מבצע מדף שלום עולם קופה מספר 3"
                                 : "avisar a la encargada del turno";
  const std::string before = c.rightToLeft ? "Primera línea\n" : "";
  // The line with the run, and the line the caret comes from: below it (Up) or above it (Down).
  const std::string text = before + (c.down ? words + "\n" + words + run + brk + longer
                                            : words + run + brk + (c.rightToLeft ? longer : words));
  const size_t runEnd =
      before.size() + (c.down ? 2 * words.size() + 1 + run.size() : words.size() + run.size());
  const size_t runLetters = runEnd - run.size() - words.size();
  // A width of the details editor where the words fit a line, the spaces after them do not, and
  // both editors draw the same lines.
  std::vector<TextLine> lines;
  bool found = false;
  for (double width = 335; width > 150 && !found; --width) {
    scene->details->setFrame(Rect{{20, 80}, {width, 200}});
    host->sync(true);
    matchPlain();
    lines = kitLines(text);
    plain->setPlainText(QString::fromStdString(text));
    found = std::any_of(lines.begin(), lines.end(),
                        [&](const TextLine& l) { return l.begin == runLetters && l.end == runEnd; }) &&
            labelTextFont().advance(words + run) > lineWidth() &&
            plainLinesWithoutSeparators(plainLines()) == kitLinesOf(*editor, text);
  }
  ASSERT_TRUE(found) << "no width draws the words on a line of their own with the spaces past it";
  scene->details->setText(text);
  host->sync(true);
  ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));
  const int runLine =
      int(std::find_if(lines.begin(), lines.end(), [&](const TextLine& l) { return l.end == runEnd; }) -
          lines.begin());
  const int fromLine = runLine + (c.down ? -1 : 1);
  ASSERT_LT(size_t(fromLine), lines.size());

  // A click in the second word of the line it starts from, in both editors.
  const size_t at = lines[size_t(fromLine)].begin + text.substr(lines[size_t(fromLine)].begin).find(' ') + 3;
  QTextCursor ours(editor->document());
  ours.setPosition(editor->document()->findBlockByNumber(fromLine).position() +
                   int(QString::fromStdString(
                           text.substr(lines[size_t(fromLine)].begin, at - lines[size_t(fromLine)].begin))
                           .size()));
  QTextCursor theirs(plain->document());
  theirs.setPosition(int(QString::fromStdString(text.substr(0, at)).size()));
  person->click(editor, QPoint(editor->width() / 2, 10)); // focus
  QTest::qWait(QApplication::doubleClickInterval() + 100);
  if (c.rightToLeft) {
    // The plain editor draws a right-to-left line elsewhere across: the caret is placed by keys.
    editor->setTextCursor(ours);
    plain->setTextCursor(theirs);
  } else {
    person->click(editor->viewport(), editor->cursorRect(ours).center());
    QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plain->cursorRect(theirs).center());
  }
  expectSameCaret("the caret placed", c.kind);
  if (c.toEnd) {
    press(kEnd, plain.get());
    expectSameCaret("End", c.kind);
  }
  press(c.down ? kDown : kUp, plain.get());
  expectSameCaret(c.down ? "Down" : "Up", c.kind);
  EXPECT_EQ(editor->textCursor().blockNumber(), runLine);
  person->keys({"q"});
  QTest::keyClick(plain.get(), Qt::Key_Q);
  expectSameCaret("a letter typed", c.kind);
  EXPECT_EQ(scene->details->text().find(run + "q" + brk) != std::string::npos, c.toEnd)
      << scene->details->text();
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
}

INSTANTIATE_TEST_SUITE_P(HungAtTheBoundary, HungBoundaryUnderX,
                         ::testing::Range(0, int(std::size(kHungBoundaries))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kHungBoundaries[info.param].name);
                         });

// A drag, or Shift and a click, that ends past the letters of a wrapped line, on the spaces that
// hang at its end (one, two or six of them; at a wrap or before a line separator): the selection
// ends where the plain editor's ends (its hit test takes a place past a line's letters as past the
// line's end, before its last character at a wrap), from a press on a word of that line, to its
// far edge too, and back from the end of the next line's first word; a letter typed then takes the
// place of the same text in both.
struct HungDragCase {
  const char* name;
  size_t spaces;
  bool lineSeparator;
  enum Kind { Drag, ShiftClick, ToTheFarEdge, BackFromTheNextLine } kind;
};
const HungDragCase kHungDrags[] = {
    {"OneSpaceDrag", 1, false, HungDragCase::Drag},
    {"OneSpaceShiftClick", 1, false, HungDragCase::ShiftClick},
    {"OneSpaceToTheFarEdge", 1, false, HungDragCase::ToTheFarEdge},
    {"OneSpaceBackFromTheNextLine", 1, false, HungDragCase::BackFromTheNextLine},
    {"TwoSpacesDrag", 2, false, HungDragCase::Drag},
    {"TwoSpacesShiftClick", 2, false, HungDragCase::ShiftClick},
    {"TwoSpacesBackFromTheNextLine", 2, false, HungDragCase::BackFromTheNextLine},
    {"SixSpacesDrag", 6, false, HungDragCase::Drag},
    {"SixSpacesShiftClick", 6, false, HungDragCase::ShiftClick},
    {"SixSpacesToTheFarEdge", 6, false, HungDragCase::ToTheFarEdge},
    {"OneSpaceBeforeALineSeparatorDrag", 1, true, HungDragCase::Drag},
    {"TwoSpacesBeforeALineSeparatorShiftClick", 2, true, HungDragCase::ShiftClick},
    {"TwoSpacesBeforeALineSeparatorBackFromTheNextLine", 2, true, HungDragCase::BackFromTheNextLine},
    {"SixSpacesBeforeALineSeparatorDrag", 6, true, HungDragCase::Drag},
    {"SixSpacesBeforeALineSeparatorToTheFarEdge", 6, true, HungDragCase::ToTheFarEdge},
    {"SixSpacesBeforeALineSeparatorShiftClick", 6, true, HungDragCase::ShiftClick},
};

class HungDragUnderX : public TripleClickUnderX {
 protected:
  // Presses the left button at `from` (a point of each viewport), moves it through `through` and
  // lets it go at the last, in both editors.
  void dragInBoth(std::pair<QPoint, QPoint> from, const std::vector<std::pair<QPoint, QPoint>>& through) {
    const QPoint start = editor->viewport()->mapToGlobal(from.first);
    person->input().moveTo(start.x(), start.y());
    person->input().button(1, true);
    EXPECT_TRUE(
        testing::XPerson::settle([] { return bool(QGuiApplication::mouseButtons() & Qt::LeftButton); }));
    QTest::mousePress(plain->viewport(), Qt::LeftButton, Qt::NoModifier, from.second);
    for (const auto& [ours, theirs] : through) {
      const QPoint at = editor->viewport()->mapToGlobal(ours);
      person->input().moveTo(at.x(), at.y());
      testing::XPerson::settle();
      plainDragTo(theirs);
    }
    person->input().button(1, false);
    EXPECT_TRUE(testing::XPerson::settle([] { return QGuiApplication::mouseButtons() == Qt::NoButton; }));
    QTest::mouseRelease(plain->viewport(), Qt::LeftButton, Qt::NoModifier, through.back().second);
  }
};

TEST_P(HungDragUnderX, ADragOrShiftClickPastAWrappedLinesLettersEndsAsInAPlainEditor) {
  const HungDragCase& c = kHungDrags[GetParam()];
  const std::string first = "Revisar la caja número siete antes de las diez por";
  const std::string run(c.spaces, ' ');
  const std::string brk = c.lineSeparator ? "\u2028" : "";
  const std::string text = first + run + brk + "favor y avisar a la encargada del turno hoy.";
  const size_t next = first.size() + run.size() + brk.size(); // "favor"
  // A width where the first line ends after "por", its spaces hung, in both editors.
  bool found = false;
  for (double width = 335; width > 150 && !found; --width) {
    scene->details->setFrame(Rect{{20, 80}, {width, 160}});
    host->sync(true);
    matchPlain();
    const std::vector<TextLine> lines = kitLines(text);
    plain->setPlainText(QString::fromStdString(text));
    found = lines.size() >= 2 && lines[0].end == first.size() + run.size() && lines[1].begin == next &&
            plainLinesWithoutSeparators(plainLines()) == kitLinesOf(*editor, text);
  }
  ASSERT_TRUE(found) << "no width ends the first line after \"por\" in both editors";
  showAgain(text);
  ASSERT_EQ(editorLines(*editor), kitLinesOf(*editor, text));
  const size_t la = first.find("la");
  // 6 px right of where "por" ends, and the far edge of the line.
  const std::pair<QPoint, QPoint> pastPor{oursPoint(first.size()) + QPoint(5, 0),
                                          plainPoint(first.size()) + QPoint(5, 0)};
  const std::pair<QPoint, QPoint> farEdge{QPoint(editor->viewport()->width() - 2, oursPoint(la).y()),
                                          QPoint(plain->viewport()->width() - 2, plainPoint(la).y())};
  const std::pair<QPoint, QPoint> onLa{oursPoint(la), plainPoint(la)};
  const std::pair<QPoint, QPoint> inTheLine{oursPoint(la + 12), plainPoint(la + 12)};
  switch (c.kind) {
  case HungDragCase::Drag:
    dragInBoth(onLa, {inTheLine, pastPor});
    break;
  case HungDragCase::ToTheFarEdge:
    dragInBoth(onLa, {inTheLine, farEdge});
    break;
  case HungDragCase::BackFromTheNextLine:
    dragInBoth({oursPoint(next + 5), plainPoint(next + 5)},
               {{oursPoint(next + 2), plainPoint(next + 2)}, pastPor});
    break;
  case HungDragCase::ShiftClick:
    person->click(editor->viewport(), onLa.first);
    QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, onLa.second);
    QTest::qWait(QApplication::doubleClickInterval() + 100); // the next click is one of its own
    person->click(editor->viewport(), pastPor.first, 1, 1, {"Shift_L"});
    QTest::mouseClick(plain->viewport(), Qt::LeftButton, Qt::ShiftModifier, pastPor.second);
    break;
  }
  ASSERT_TRUE(plain->textCursor().hasSelection()) << "the plain editor selected nothing";
  expectSameSelection("let go");
  ASSERT_NO_FATAL_FAILURE(person->typeText("Q"));
  QTest::keyClicks(plain.get(), "Q");
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainText(); }))
      << "the model holds [" << scene->details->text() << "], the plain editor [" << plainText() << "]";
  EXPECT_EQ(editorLines(*editor), kitLinesOf(*editor, scene->details->text()));
}

INSTANTIATE_TEST_SUITE_P(HungSpaces, HungDragUnderX, ::testing::Range(0, int(std::size(kHungDrags))),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(kHungDrags[info.param].name);
                         });

// A double click on a word that runs on below the field selects the whole word and leaves the field
// where it was, as the plain editor's does (it scrolls to the caret only once the held pointer
// moves); a letter typed then takes the word's place in both.
class WordBelowUnderX : public TripleClickUnderX {};

TEST_F(WordBelowUnderX, ADoubleClickOnAWordRunningBelowTheFieldLeavesTheFieldWhereItWas) {
  std::string word;
  for (int i = 0; i < 150; ++i) word += "murciélago";
  const std::string text = "inicio " + word + " fin\nsiguiente párrafo";
  matchPlain();
  showAgain(text);
  ASSERT_GT(kitLines(text).size(), 20u) << "the word fits in sight";
  editor->verticalScrollBar()->setValue(0);
  plain->verticalScrollBar()->setValue(0);
  ASSERT_GT(editor->verticalScrollBar()->maximum(), 0);
  const size_t at = std::string("inicio ").size() + 23;
  person->click(editor->viewport(), oursPoint(at), 1, 2);
  QTest::mouseDClick(plain->viewport(), Qt::LeftButton, Qt::NoModifier, plainPoint(at));
  expectSameSelection("the double click");
  EXPECT_EQ(plainAt(plain->textCursor().selectionEnd()), std::string("inicio ").size() + word.size());
  EXPECT_EQ(plain->verticalScrollBar()->value(), 0) << "the plain editor scrolled";
  EXPECT_EQ(editor->verticalScrollBar()->value(), 0) << "the field scrolled";
  ASSERT_NO_FATAL_FAILURE(person->typeText("Q"));
  QTest::keyClicks(plain.get(), "Q");
  EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == plainText(); }))
      << scene->details->text();
  EXPECT_EQ(scene->details->text(), "inicio Q fin\nsiguiente párrafo");
}

} // namespace
} // namespace vod::qtui
