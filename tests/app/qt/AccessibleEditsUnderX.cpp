// An assistive tool (a screen reader, a dictation, an on-screen keyboard) edits a field through
// Qt's accessibility interface (QAccessibleEditableTextInterface: deleteText, insertText,
// replaceText), at the places of the text the field's accessible text holds. The details field
// takes each such edit as an edit of its model, as a plain QPlainTextEdit given the same calls holds
// it: the same text (a line break as a typed one), the same caret, one step of the undo history as
// the plain editor's; its lines then and after later keys are the kit's wrap of the whole text. On
// the new-task form, under the suites' own X server with real keys, against the local backend in
// process, the task stored is what the field shows.
#include "app/Scenes.h"
#include "app/qt/ViewWidgets.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TextMetrics.h"
#include "tests/app/qt/AppWindowUnderX.h"
#include "tests/app/qt/QtTestSupport.h"
#include "tests/app/qt/WindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QAccessible>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vod::qtui::accessible {
namespace {

using namespace vod::uikit;

// The accessibility interface an assistive tool edits `editor` through.
QAccessibleEditableTextInterface* editableText(QWidget* editor) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(editor);
  return accessible ? accessible->editableTextInterface() : nullptr;
}
// The text an assistive tool reads in `editor`, whose places its edits name.
QString accessibleText(QWidget* editor) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(editor);
  if (!accessible || !accessible->textInterface()) return {};
  return accessible->textInterface()->text(0, accessible->textInterface()->characterCount());
}

// The UTF-8 bytes of the first `units` UTF-16 code units of `text`.
size_t bytesOf(const QString& text, int units) {
  return size_t(text.left(units).toUtf8().size());
}

std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// "borrar0 borrar1 ... " : `count` words, each with the space after it.
std::string words(int count, int first = 0) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "borrar" + std::to_string(i) + " ";
  return text;
}

// A place of the text: `offset` code units after the first `find` in it (empty: its start; "$": its
// end; "^wrap": where the kit wrapped its first line).
struct Place {
  std::string find;
  int offset = 0;
};

struct Step {
  enum Kind {
    Delete,  // deleteText(from, to)
    Insert,  // insertText(from, text)
    Replace, // replaceText(from, to, text)
    Type,    // `text` typed at the keyboard
    Keys,    // the key `key` (X name `name`), with Control where `control`
    Undo,    // Ctrl+Z
    Redo,    // Ctrl+Y (the plain editor: Ctrl+Shift+Z)
  };
  Kind kind;
  Place from;
  Place to;
  std::string text;
  const char* name = "";
  Qt::Key key = Qt::Key_unknown;
  bool control = false;
};

Step deleted(Place from, Place to) {
  return {Step::Delete, std::move(from), std::move(to), ""};
}
Step inserted(Place at, std::string text) {
  return {Step::Insert, std::move(at), {}, std::move(text)};
}
Step replaced(Place from, Place to, std::string text) {
  return {Step::Replace, std::move(from), std::move(to), std::move(text)};
}
Step typed(std::string text) {
  return {Step::Type, {}, {}, std::move(text)};
}
Step key(const char* name, Qt::Key key, bool control = false) {
  return {Step::Keys, {}, {}, "", name, key, control};
}
Step undone() {
  return {Step::Undo, {}, {}, ""};
}
Step redone() {
  return {Step::Redo, {}, {}, ""};
}
std::string describe(const Step& step) {
  switch (step.kind) {
  case Step::Delete:
    return "deleteText " + step.from.find + "+" + std::to_string(step.from.offset) + " .. " + step.to.find +
           "+" + std::to_string(step.to.offset);
  case Step::Insert:
    return "insertText " + step.from.find + "+" + std::to_string(step.from.offset) + " \"" + step.text + "\"";
  case Step::Replace:
    return "replaceText " + step.from.find + "+" + std::to_string(step.from.offset) + " .. " + step.to.find +
           "+" + std::to_string(step.to.offset) + " \"" + step.text + "\"";
  case Step::Type:
    return "type \"" + step.text + "\"";
  case Step::Keys:
    return std::string(step.control ? "Ctrl+" : "") + step.name;
  case Step::Undo:
    return "undo";
  case Step::Redo:
    return "redo";
  }
  return "?";
}

struct AccessibleCase {
  const char* name;
  std::string text; // the field's text before the steps, the caret at its end
  std::vector<Step> steps;
};

const std::vector<AccessibleCase>& accessibleCases() {
  static const std::vector<AccessibleCase> cases = {
      {"DeleteAllThenType",
       words(20),
       {deleted({}, {"$"}), typed("nuevo"), undone(), undone(), redone(), redone()}},
      {"InsertAtTheStart",
       words(20),
       {inserted({}, "hola mundo "), typed("nuevo"), undone(), undone(), redone(), redone()}},
      // Qt's own takes a replacement as a removal, then an insertion: two steps.
      {"ReplaceAWord",
       words(20),
       {replaced({"borrar1"}, {"borrar1", 7}, "cambio"), typed("nuevo"), undone(), undone(), undone(),
        redone(), redone(), redone()}},
      // The keys typed after an insertion go on with it.
      {"ReplaceTheEndThenType",
       words(20),
       {replaced({"borrar19"}, {"$"}, "cambio"), typed("x"), undone(), undone(), redone(), redone()}},
      // A word of the wrapped paragraph's third line, longer: its lines are broken again.
      {"ReplaceAWordInsideAWrappedParagraph",
       words(20),
       {replaced({"borrar13"}, {"borrar13", 8}, "cambiado y alargado bastante"), undone(), redone()}},
      // From the last word of the first line to the second word of the next: the end of a line the
      // kit wrapped lies inside it.
      {"DeleteAcrossAWrap",
       words(20),
       {deleted({"^wrap", -4}, {"^wrap", 4}), undone(), redone(), typed("x")}},
      {"ReplaceAcrossAWrap", words(20), {replaced({"^wrap", -4}, {"^wrap", 4}, "Z"), undone(), redone()}},
      {"DeleteAcrossALineBreak",
       "uno dos\ntres cuatro\ncinco",
       {deleted({"dos", 1}, {"tres", 2}), undone(), redone()}},
      // A line break given in the text inserted is a typed one (a "\r\n" one), however it was given;
      // the keys typed after text that follows one go on with that text.
      {"InsertLineBreaks",
       words(20),
       {inserted({"borrar3"}, "uno\ndos\r\ntres\rcuatro "), inserted({"$"}, "cinco\nseis"), typed("x"),
        undone(), undone(), undone(), redone(), redone(), redone()}},
      // Text inserted where the caret is, after keys typed there: the plain editor joins both.
      {"InsertAtTheCaretAfterTyping",
       words(20),
       {typed("hola"), inserted({"$"}, " mundo"), typed("fin"), undone(), redone()}},
      {"InsertIntoAnEmptyField",
       "",
       {inserted({}, "hola\nmundo"), typed("x"), undone(), undone(), redone(), redone()}},
      // After a change of the lines the kit wrapped, keys later in the text: the lines stay the
      // kit's wrap of the whole text.
      {"KeysLaterInTheTextAfterAnInsert",
       words(30),
       {inserted({"borrar2"}, "palabra "), key("End", Qt::Key_End, true), typed(" fin"),
        key("BackSpace", Qt::Key_Backspace), key("Home", Qt::Key_Home, true), typed("x")}},
      // A right-to-left paragraph: the line that then begins with a left-to-right word, and those
      // the edits lay out again, are laid out in its direction.
      {"RightToLeftParagraph",
       repeat("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD ", 8) + "\nfin",
       {inserted({"^wrap"}, "abc "), deleted({"^wrap", -3}, {"^wrap", 3}), undone(), undone(), redone()}},
      {"KeysLaterInTheTextAfterADeleteAcrossAWrap",
       words(30),
       {deleted({"^wrap", -4}, {"^wrap", 12}), key("End", Qt::Key_End, true), typed(" fin"),
        key("BackSpace", Qt::Key_Backspace)}},
  };
  return cases;
}

class AccessibleEditsUnderX : public testing::WindowUnderX {
 protected:
  void SetUp() override {
    WindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    scene = std::make_shared<testing::DetailsScene>(Rect{{20, 80}, {335, 160}});
    ASSERT_NO_FATAL_FAILURE(showActive(scene));
    editor = widget<QPlainTextEdit>("txtDes");
    ASSERT_TRUE(editor);
    plain = testing::hiddenPlainLike(*editor);
  }

  double lineWidth() const {
    return std::max(1.0, double(editor->viewport()->width()) - 2 * editor->document()->documentMargin() - 2);
  }
  std::vector<TextLine> kitLines(const std::string& text) const {
    return wrapTextWith(text, lineWidth(), 0, labelTextFont()).lines;
  }
  // A place of the model's text (a byte) for a position of ours; the same for the plain editor's.
  size_t oursAt(int position) const {
    const std::vector<TextLine> lines = kitLines(scene->details->text());
    const QTextBlock block = editor->document()->findBlock(position);
    if (lines.empty()) return 0;
    return lines[size_t(block.blockNumber())].begin + bytesOf(block.text(), position - block.position());
  }
  size_t plainAt(int position) const { return bytesOf(plain->toPlainText(), position); }
  // The direction each block of ours is laid out in, and the direction of the paragraph each of
  // the kit's lines is a line of (its first strong letter's).
  std::vector<Qt::LayoutDirection> blockDirections() const {
    std::vector<Qt::LayoutDirection> directions;
    for (QTextBlock block = editor->document()->begin(); block.isValid(); block = block.next())
      directions.push_back(block.textDirection());
    return directions;
  }
  std::vector<Qt::LayoutDirection> paragraphDirections() const {
    const std::string& text = scene->details->text();
    std::vector<Qt::LayoutDirection> directions;
    for (const TextLine& line : kitLines(text)) {
      const size_t begin = line.begin == 0 ? 0 : text.rfind('\n', line.begin - 1) + 1;
      const size_t end = std::min(text.find('\n', line.begin), text.size());
      const bool rightToLeft = QString::fromStdString(text.substr(begin, end - begin)).isRightToLeft();
      directions.push_back(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    }
    if (directions.empty()) directions.push_back(Qt::LeftToRight);
    return directions;
  }
  // A place of the text, in code units of the plain editor's text.
  int unitsAt(const Place& place) const {
    const QString text = plain->toPlainText();
    if (place.find.empty()) return place.offset;
    if (place.find == "$") return int(text.size()) + place.offset;
    if (place.find == "^wrap") {
      const std::string model = text.toStdString();
      const std::vector<TextLine> lines = kitLines(model);
      if (lines.size() < 2) return -1;
      return int(QString::fromUtf8(model.data(), qsizetype(lines[1].begin)).size()) + place.offset;
    }
    const qsizetype found = text.indexOf(QString::fromStdString(place.find));
    return found < 0 ? -1 : int(found) + place.offset;
  }
  // Gives `step` to both editors: ours through the X server (its keys) and its accessibility
  // interface, the plain one through Qt's key events and its own interface.
  void give(const Step& step) {
    QAccessibleEditableTextInterface* oursEditable = editableText(editor);
    QAccessibleEditableTextInterface* plainEditable = editableText(plain.get());
    ASSERT_TRUE(oursEditable && plainEditable) << "no accessibility interface";
    switch (step.kind) {
    case Step::Delete:
    case Step::Replace:
    case Step::Insert: {
      // The places before either editor changes: the same places of the same text in both.
      const int from = unitsAt(step.from);
      const int to = step.kind == Step::Insert ? from : unitsAt(step.to);
      ASSERT_GE(from, 0);
      ASSERT_GE(to, from);
      const QString text = QString::fromStdString(step.text);
      if (step.kind == Step::Delete) {
        oursEditable->deleteText(from, to);
        plainEditable->deleteText(from, to);
      } else if (step.kind == Step::Insert) {
        oursEditable->insertText(from, text);
        plainEditable->insertText(from, text);
      } else {
        oursEditable->replaceText(from, to, text);
        plainEditable->replaceText(from, to, text);
      }
      testing::XPerson::settle();
      break;
    }
    case Step::Type:
      ASSERT_NO_FATAL_FAILURE(person->typeText(step.text));
      QTest::keyClicks(plain.get(), QString::fromStdString(step.text));
      break;
    case Step::Keys:
      if (step.control)
        person->keys({step.name}, {"Control_L"});
      else
        person->keys({step.name});
      QTest::keyClick(plain.get(), step.key, step.control ? Qt::ControlModifier : Qt::NoModifier);
      break;
    case Step::Undo:
      person->keys({"z"}, {"Control_L"});
      QTest::keyClick(plain.get(), Qt::Key_Z, Qt::ControlModifier);
      break;
    case Step::Redo:
      person->keys({"y"}, {"Control_L"});
      QTest::keyClick(plain.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
      break;
    }
    host->sync(true);
  }

  std::shared_ptr<testing::DetailsScene> scene;
  QPlainTextEdit* editor = nullptr;
  std::unique_ptr<QPlainTextEdit> plain;
};

// The lines a text editor shows, as UTF-8.
std::vector<std::string> utf8Lines(const std::vector<QString>& lines) {
  std::vector<std::string> out;
  for (const QString& line : lines) out.push_back(line.toStdString());
  return out;
}

class AccessibleEditCases : public AccessibleEditsUnderX, public ::testing::WithParamInterface<int> {};

// Each step given to the details field and to a plain editor: after it, the field's model holds
// the plain editor's text, a tool reads it there, the field shows it in the kit's lines of the
// whole text, and its caret and selection are the plain editor's (as places of the text).
TEST_P(AccessibleEditCases, TheDetailsFieldTakesAnAssistiveToolsEditsAsAPlainEditor) {
  const AccessibleCase& c = accessibleCases()[size_t(GetParam())];
  scene->details->setText(c.text);
  host->sync(true);
  plain->setPlainText(QString::fromStdString(c.text));
  person->click(editor, QPoint(editor->width() / 2, 10)); // focus
  person->keys({"End"}, {"Control_L"});
  plain->moveCursor(QTextCursor::End);
  if (!c.text.empty()) {
    ASSERT_GE(kitLines(c.text).size(), 2u) << "the text fits one line";
  }

  for (const Step& step : c.steps) {
    const std::string what = describe(step);
    SCOPED_TRACE(what);
    ASSERT_NO_FATAL_FAILURE(give(step));
    const std::string text = plain->toPlainText().toStdString();
    EXPECT_TRUE(testing::XPerson::settle([&] { return scene->details->text() == text; }))
        << "the model holds [" << scene->details->text() << "], the plain editor [" << text << "]";
    EXPECT_EQ(accessibleText(editor), accessibleText(plain.get())) << "the text a tool reads";
    EXPECT_EQ(utf8Lines(editorLines(*editor)), utf8Lines(kitLinesOf(*editor, scene->details->text())))
        << "the lines are not the kit's wrap of the text";
    EXPECT_EQ(blockDirections(), paragraphDirections()) << "the lines' directions";
    EXPECT_EQ(oursAt(editor->textCursor().position()), plainAt(plain->textCursor().position()))
        << "the caret";
    EXPECT_EQ(oursAt(editor->textCursor().anchor()), plainAt(plain->textCursor().anchor()))
        << "the selection's other end";
  }
}

std::string accessibleCaseName(const ::testing::TestParamInfo<int>& info) {
  return accessibleCases()[size_t(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Edits, AccessibleEditCases, ::testing::Range(0, int(accessibleCases().size())),
                         accessibleCaseName);

// A field whose model takes no edit (not editable) shows the model's text again after each of an
// assistive tool's edits, in the kit's lines, and a key typed after them edits nothing either.
TEST_F(AccessibleEditsUnderX, AnEditTheModelRefusesLeavesTheFieldShowingTheModelsText) {
  const std::string text = words(20);
  scene->details->setText(text);
  scene->details->setEditable(false);
  host->sync(true);
  QAccessibleEditableTextInterface* editable = editableText(editor);
  ASSERT_TRUE(editable);
  const std::vector<std::string> lines = utf8Lines(kitLinesOf(*editor, text));
  ASSERT_GE(lines.size(), 2u);
  // The start of the second line, a place of the text.
  const int wrap = int(QString::fromUtf8(text.data(), qsizetype(kitLines(text)[1].begin)).size());
  const int count = int(QString::fromStdString(text).size());
  const std::vector<std::function<void()>> calls = {
      [&] { editable->insertText(0, "hola mundo "); },
      [&] { editable->deleteText(wrap - 4, wrap + 4); },
      [&] { editable->replaceText(2, 10, "cambio\nlargo"); },
      [&] { editable->deleteText(0, count); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    calls[i]();
    testing::XPerson::settle();
    host->sync(true);
    EXPECT_EQ(scene->details->text(), text);
    EXPECT_EQ(utf8Lines(editorLines(*editor)), lines);
  }
}

// The new-task form, its details field edited through the accessibility interface after 40 words
// typed in it, against the local backend in process.
class NewTaskUnderX : public app::testing::AppFormUnderX, public ::testing::WithParamInterface<int> {};

// What an assistive tool does in the details field (`editable` its interface, `text` the text it
// reads there).
struct FormCase {
  const char* name;
  std::function<void(QAccessibleEditableTextInterface& editable, const QString& text)> call;
  const char* plainHolds; // what the plain editor then holds, "nuevo" typed at its end
};

const std::vector<FormCase>& formCases() {
  static const std::vector<FormCase> cases = {
      {"DeleteAll",
       [](QAccessibleEditableTextInterface& editable, const QString& text) {
         editable.deleteText(0, int(text.size()));
       },
       "nuevo"},
      {"InsertAtTheStart",
       [](QAccessibleEditableTextInterface& editable, const QString&) {
         editable.insertText(0, "hola mundo ");
       },
       "hola mundo borrar0 ... nuevo"},
      {"ReplaceAWord",
       [](QAccessibleEditableTextInterface& editable, const QString& text) {
         const int at = int(text.indexOf("borrar1 "));
         editable.replaceText(at, at + 7, "cambio");
       },
       "borrar0 cambio ... nuevo"},
  };
  return cases;
}

// 40 words typed in "Detalles" (350 bytes), an assistive tool's edit of them, then "nuevo" typed and
// "Asignar" pressed: the task stored holds the details as the field shows them and as a plain editor
// given the same keys and call holds them; the title, given an insertion by the same interface,
// holds it too.
TEST_P(NewTaskUnderX, TheTaskStoredHoldsTheDetailsAsAnAssistiveToolLeftThem) {
  const FormCase& c = formCases()[size_t(GetParam())];
  std::string maria;
  ASSERT_NO_FATAL_FAILURE(showNewTaskForMaria(maria));
  auto* assign = qobject_cast<QPushButton*>(shown("btAsignar"));
  auto* title = qobject_cast<QLineEdit*>(shown("txtDescrip"));
  auto* details = qobject_cast<QPlainTextEdit*>(shown("txtDes"));
  ASSERT_TRUE(assign && title && details);

  person_->click(title, QPoint(10, title->height() / 2));
  ASSERT_NO_FATAL_FAILURE(person_->typeText("Revisar estante"));
  QAccessibleEditableTextInterface* titleEditable = editableText(title);
  ASSERT_TRUE(titleEditable);
  titleEditable->insertText(0, "Urgente: ");

  const std::string typed = words(40);
  ASSERT_EQ(typed.size(), 350u);
  person_->click(details, QPoint(10, 10));
  ASSERT_NO_FATAL_FAILURE(person_->typeText(typed));
  settle();
  QAccessibleEditableTextInterface* editable = editableText(details);
  ASSERT_TRUE(editable);
  c.call(*editable, accessibleText(details));
  ASSERT_NO_FATAL_FAILURE(person_->typeText("nuevo"));
  settle();

  // A plain editor given the same keys and call.
  const std::unique_ptr<QPlainTextEdit> plain = testing::hiddenPlainLike(*details);
  QTest::keyClicks(plain.get(), QString::fromStdString(typed));
  c.call(*editableText(plain.get()), accessibleText(plain.get()));
  QTest::keyClicks(plain.get(), "nuevo");
  const std::string expected = plain->toPlainText().toStdString();
  const std::string shape = c.plainHolds;
  if (shape.find("...") == std::string::npos) {
    EXPECT_EQ(expected, shape);
  } else {
    EXPECT_EQ(expected.substr(0, shape.find(" ...")), shape.substr(0, shape.find(" ...")));
    EXPECT_EQ(expected.substr(expected.size() - 6), " nuevo");
  }

  auto model = std::dynamic_pointer_cast<uikit::TextView>(driver().find("txtDes"));
  ASSERT_TRUE(model);
  EXPECT_EQ(uikit::testing::onMain([&] { return model->text(); }), expected) << "the field's model";
  EXPECT_EQ(utf8Lines(editorLines(*details)), utf8Lines(kitLinesOf(*details, expected)))
      << "what the field shows";

  ASSERT_TRUE(turnsEnabled(assign));
  person_->clickMiddleOf(assign);
  Dictionary task;
  ASSERT_NO_FATAL_FAILURE(awaitTaskOf(maria, task));
  ASSERT_TRUE(task.contains("Title") && task.contains("Details"));
  EXPECT_EQ(task.find("Details")->asString(), expected);
  EXPECT_EQ(task.find("Title")->asString(), "Urgente: Revisar estante");
}

std::string formCaseName(const ::testing::TestParamInfo<int>& info) {
  return formCases()[size_t(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(Details, NewTaskUnderX, ::testing::Range(0, int(formCases().size())), formCaseName);

} // namespace
} // namespace vod::qtui::accessible
