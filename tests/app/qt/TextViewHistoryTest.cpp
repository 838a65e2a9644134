// The text view's undo history (TextViewHistory) at its seam, beside Qt's own: the same edits made
// in a plain QPlainTextEdit by its keys and its clipboard, and recorded in the history as the text
// view records them (the way each one joins the step before it), must undo and redo in the same
// steps: after every undo and every redo both hold the same text, and both run out of steps
// together.
#include "app/qt/TextViewHistory.h"

#include "tests/app/qt/QtTestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextCursor>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace vod::qtui {
namespace {

using Joins = TextViewHistory::Joins;

// Steps of Qt's that change no text (the format of a block a Return made) are passed over.
//
// One edit or caret move, made alike in the plain editor and in the history. The texts are ASCII
// and "\n" only, so that a byte is a place of the plain editor's document.
struct HistoryAct {
  enum Kind { Type, Backspace, Delete, Return, Move, Select, Paste, Cut } kind;
  std::string text; // Type, Paste
  int from = 0;     // Move: the caret; Select: the anchor
  int to = 0;       // Select: the caret
};

HistoryAct type(std::string text) {
  return {HistoryAct::Type, std::move(text)};
}
HistoryAct paste(std::string text) {
  return {HistoryAct::Paste, std::move(text)};
}
HistoryAct moveTo(int at) {
  return {HistoryAct::Move, "", at};
}
HistoryAct selectFrom(int anchor, int caret) {
  return {HistoryAct::Select, "", anchor, caret};
}
const HistoryAct kBackspace{HistoryAct::Backspace, ""};
const HistoryAct kDelete{HistoryAct::Delete, ""};
const HistoryAct kReturn{HistoryAct::Return, ""};
const HistoryAct kCut{HistoryAct::Cut, ""};

// The model's side: its text, caret and selection, and the history, edited as the text view edits.
struct HistoryModel {
  std::string text;
  size_t anchor = 0, caret = 0;
  TextViewHistory history;

  std::pair<size_t, size_t> selection() const { return {std::min(anchor, caret), std::max(anchor, caret)}; }
  void replace(size_t begin, size_t end, const std::string& inserted, Joins joins) {
    if (begin == end && inserted.empty()) return; // the model takes no such edit
    history.record(begin, text.substr(begin, end - begin), inserted, joins);
    text.replace(begin, end - begin, inserted);
    anchor = caret = begin + inserted.size();
  }
  void act(const HistoryAct& act) {
    auto [begin, end] = selection();
    const bool one = begin == end;
    switch (act.kind) {
    case HistoryAct::Type:
      for (char c : act.text) {
        std::tie(begin, end) = selection();
        replace(begin, end, std::string(1, c), Joins::Key);
      }
      return;
    case HistoryAct::Return:
      return replace(begin, end, "\n", Joins::Alone);
    case HistoryAct::Backspace:
      if (one && begin == 0) return;
      if (one) --begin;
      return replace(begin, end, "", TextViewHistory::erasing(text, one, begin, end));
    case HistoryAct::Delete:
      if (one && end < text.size()) ++end;
      return replace(begin, end, "", TextViewHistory::erasing(text, one, begin, end));
    case HistoryAct::Paste:
      return replace(begin, end, act.text, Joins::Alone);
    case HistoryAct::Cut:
      if (one) return;
      return replace(begin, end, "", Joins::Alone);
    case HistoryAct::Move:
      anchor = caret = size_t(act.from);
      return;
    case HistoryAct::Select:
      anchor = size_t(act.from);
      caret = size_t(act.to);
      return;
    }
  }
  bool replay(bool undo) {
    const std::optional<TextViewHistory::Replacement> step = history.next(undo, text);
    if (!step) return false;
    text.replace(step->at, step->now.size(), step->then);
    anchor = caret = step->at + step->then.size();
    history.made(undo);
    return true;
  }
};

void actIn(QPlainTextEdit& plain, const HistoryAct& act) {
  QTextCursor cursor = plain.textCursor();
  switch (act.kind) {
  case HistoryAct::Type:
    QTest::keyClicks(&plain, QString::fromStdString(act.text));
    return;
  case HistoryAct::Return:
    QTest::keyClick(&plain, Qt::Key_Return);
    return;
  case HistoryAct::Backspace:
    QTest::keyClick(&plain, Qt::Key_Backspace);
    return;
  case HistoryAct::Delete:
    QTest::keyClick(&plain, Qt::Key_Delete);
    return;
  case HistoryAct::Paste:
    QApplication::clipboard()->setText(QString::fromStdString(act.text));
    plain.paste();
    return;
  case HistoryAct::Cut:
    plain.cut();
    return;
  case HistoryAct::Move:
    cursor.setPosition(act.from);
    plain.setTextCursor(cursor);
    return;
  case HistoryAct::Select:
    cursor.setPosition(act.from);
    cursor.setPosition(act.to, QTextCursor::KeepAnchor);
    plain.setTextCursor(cursor);
    return;
  }
}

struct HistoryCase {
  const char* name;
  std::string start;
  std::vector<HistoryAct> acts;
};

void PrintTo(const HistoryCase& test, std::ostream* out) {
  *out << test.name;
}

class TextViewHistoryTest : public ::testing::TestWithParam<HistoryCase> {
 protected:
  void SetUp() override { qtApplication(); }
};

TEST_P(TextViewHistoryTest, UndoesAndRedoesInThePlainEditorsSteps) {
  const HistoryCase& test = GetParam();
  QPlainTextEdit plain;
  plain.setPlainText(QString::fromStdString(test.start));
  HistoryModel model{test.start, 0, 0, {}};
  for (const HistoryAct& act : test.acts) {
    actIn(plain, act);
    model.act(act);
    ASSERT_EQ(model.text, plain.toPlainText().toStdString()) << "the same edits";
  }
  EXPECT_EQ(model.history.canUndo(), plain.document()->isUndoAvailable());
  int undos = 0;
  while (plain.document()->isUndoAvailable()) {
    const QString before = plain.toPlainText();
    plain.undo();
    if (plain.toPlainText() == before) continue; // a step of Qt's that changes no text (a block's format)
    ASSERT_TRUE(model.replay(true)) << "undo " << undos << ": the plain editor has a step more";
    ASSERT_EQ(model.text, plain.toPlainText().toStdString()) << "after undo " << undos;
    ++undos;
  }
  EXPECT_FALSE(model.history.canUndo()) << "the history has a step more than the plain editor";
  int redos = 0;
  while (plain.document()->isRedoAvailable()) {
    const QString before = plain.toPlainText();
    plain.redo();
    if (plain.toPlainText() == before) continue;
    ASSERT_TRUE(model.replay(false)) << "redo " << redos << ": the plain editor has a step more";
    ASSERT_EQ(model.text, plain.toPlainText().toStdString()) << "after redo " << redos;
    ++redos;
  }
  EXPECT_FALSE(model.history.canRedo()) << "the history has a step more than the plain editor";
  EXPECT_EQ(undos, redos);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TextViewHistoryTest,
    ::testing::Values(
        HistoryCase{"TypedWordsAreOneStep", "", {type("hola mundo"), kReturn, type("adios")}},
        HistoryCase{"TypingElsewhereStartsAStep", "abc", {moveTo(3), type("de"), moveTo(0), type("xy")}},
        HistoryCase{"BackspacesJoin", "hola mundo", {moveTo(10), kBackspace, kBackspace, kBackspace}},
        HistoryCase{"DeletesJoin", "hola mundo", {moveTo(2), kDelete, kDelete, kDelete}},
        HistoryCase{"BackspaceThenDeleteApart", "hola mundo", {moveTo(5), kBackspace, kDelete, kDelete}},
        HistoryCase{
            "ALineBreakErasedIsAStepOfItsOwn", "uno\ndos", {moveTo(5), kBackspace, kBackspace, kBackspace}},
        HistoryCase{"TypingThenErasing", "", {type("abcd"), kBackspace, kBackspace, type("xy")}},
        HistoryCase{"TypedOverASelection", "hola mundo", {selectFrom(0, 4), type("chau"), type(" y")}},
        HistoryCase{"ASelectionErased", "hola mundo", {selectFrom(2, 7), kBackspace, type("z")}},
        // (Keys typed after a paste join it in Qt's editor; the view keeps a paste a step of its own, as
        // its contract says, and the suites under X state that difference.)
        HistoryCase{
            "PastesAreStepsOfTheirOwn", "", {paste("uno "), paste("dos "), kBackspace, paste("\ncuatro")}},
        HistoryCase{"PastedOverASelection", "hola mundo", {selectFrom(5, 10), paste("gente"), kBackspace}},
        HistoryCase{
            "ACutIsAStep", "hola mundo", {selectFrom(0, 5), kCut, type("Y "), selectFrom(0, 2), kCut}},
        HistoryCase{"ReturnsApart", "", {type("a"), kReturn, kReturn, type("b"), kReturn}},
        HistoryCase{
            "ErasingAtTheEndsChangesNothing", "ab", {moveTo(0), kBackspace, moveTo(2), kDelete, type("c")}}),
    [](const ::testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vod::qtui
