// Undo and redo weighed against Qt's own plain editors: the same real X keys go to a plain
// QLineEdit (QPlainTextEdit) and to one of ours, and after every undo and every redo both must show
// the same text with the caret and the selection in the same place. Where ours must differ from the
// plain one (a line break it turns into a space, a composition that is one step), a script states
// what it must show instead.
#pragma once

#include "tests/app/qt/XPerson.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vod::qtui::testing {

// An editor's state: its text (a line break of the document as "\n"), the caret and the selection's
// other end.
inline std::string editorState(QWidget* editor) {
  if (auto* line = qobject_cast<QLineEdit*>(editor)) {
    const int caret = line->cursorPosition();
    const int anchor = !line->hasSelectedText()          ? caret
                       : line->selectionStart() == caret ? caret + int(line->selectedText().size())
                                                         : line->selectionStart();
    return "[" + line->text().toStdString() + "] caret " + std::to_string(caret) + " anchor " +
           std::to_string(anchor);
  }
  auto* text = qobject_cast<QPlainTextEdit*>(editor);
  if (!text) return "?";
  QTextCursor cursor = text->textCursor();
  return "[" + text->toPlainText().toStdString() + "] caret " + std::to_string(cursor.position()) +
         " anchor " + std::to_string(cursor.anchor());
}

// One thing the person does.
struct UndoAct {
  enum Kind {
    Keys,     // `keys` pressed one after another, `held` down
    Type,     // `text` typed
    Paste,    // `text` put on the clipboard, then Ctrl+V
    Middle,   // `text` put in the X selection, then the middle button at the end of the text
    Compose,  // an input method composes `text` (over the selection, if any), then commits it
    Commit,   // an input method commits `text` at once
    Drop,     // `text` dropped at the end of the text (in process: a drop event)
    Undo,     // Ctrl+Z: the states are compared after it
    Redo,     // Ctrl+Y (or Ctrl+Shift+Z, `shiftZ`): the states are compared after it
    MenuUndo, // "Deshacer" of the field's menu (Qt's plain editor: Ctrl+Z)
    MenuRedo, // "Rehacer" of the field's menu (Qt's plain editor: Ctrl+Shift+Z)
  };
  Kind kind;
  std::string text;
  std::vector<const char*> keys;
  std::vector<std::string> held;
  bool shiftZ = false;
  int times = 1; // Keys, Undo, Redo: pressed so many times, the states compared once after them
};

inline UndoAct keysOf(std::vector<const char*> keys, std::vector<std::string> held = {}) {
  return {UndoAct::Keys, "", std::move(keys), std::move(held)};
}
inline UndoAct typed(std::string text) {
  return {UndoAct::Type, std::move(text), {}, {}};
}
inline UndoAct pasted(std::string text) {
  return {UndoAct::Paste, std::move(text), {}, {}};
}
inline UndoAct middlePasted(std::string text) {
  return {UndoAct::Middle, std::move(text), {}, {}};
}
inline UndoAct composed(std::string text) {
  return {UndoAct::Compose, std::move(text), {}, {}};
}
inline UndoAct committed(std::string text) {
  return {UndoAct::Commit, std::move(text), {}, {}};
}
inline UndoAct dropped(std::string text) {
  return {UndoAct::Drop, std::move(text), {}, {}};
}
inline UndoAct undo(int times = 1) {
  return {UndoAct::Undo, "", {}, {}, false, times};
}
inline UndoAct redo(bool shiftZ = false, int times = 1) {
  return {UndoAct::Redo, "", {}, {}, shiftZ, times};
}
// `keys` pressed `times` times over.
inline UndoAct keysTimes(std::vector<const char*> keys, int times) {
  return {UndoAct::Keys, "", std::move(keys), {}, false, times};
}
inline UndoAct menuUndo() {
  return {UndoAct::MenuUndo, "", {}, {}};
}
inline UndoAct menuRedo() {
  return {UndoAct::MenuRedo, "", {}, {}};
}

// A point at the end of the editor's first line (past its text).
inline QPoint endOf(QWidget* editor) {
  return qobject_cast<QLineEdit*>(editor) ? QPoint(editor->width() - 8, editor->height() / 2)
                                          : QPoint(editor->width() - 12, 10);
}

// Does `acts` in `editor` (focused first by a click at its end); returns the state after each undo
// and redo. `after` runs after each act (the window's sync, a model's check). `oracle`: the editor is
// Qt's plain one, which redoes on Ctrl+Shift+Z only (ours on Ctrl+Y too).
inline std::vector<std::string> doActs(XPerson& person, QWidget* editor, const std::vector<UndoAct>& acts,
                                       const std::function<void(const std::string&)>& after = {},
                                       bool oracle = false) {
  std::vector<std::string> states;
  person.click(editor, endOf(editor));
  XPerson::settle([&] { return editor->hasFocus(); });
  for (const UndoAct& act : acts) {
    std::string what;
    switch (act.kind) {
    case UndoAct::Keys:
      for (const char* key : act.keys) what += std::string(key) + " ";
      if (act.times > 1) {
        std::vector<const char*> all;
        for (int i = 0; i < act.times; ++i) all.insert(all.end(), act.keys.begin(), act.keys.end());
        what += "x" + std::to_string(act.times);
        person.keys(all, act.held);
        break;
      }
      for (const char* key : act.keys) person.keys({key}, act.held);
      break;
    case UndoAct::Type:
      what = "type " + act.text;
      person.typeText(act.text);
      break;
    case UndoAct::Paste:
      what = "paste " + act.text;
      QApplication::clipboard()->setText(QString::fromStdString(act.text));
      person.keys({"v"}, {"Control_L"});
      break;
    case UndoAct::Middle:
      what = "middle " + act.text;
      QApplication::clipboard()->setText(QString::fromStdString(act.text), QClipboard::Selection);
      person.click(editor, endOf(editor), 2);
      break;
    case UndoAct::Compose:
    case UndoAct::Commit: {
      what = "input method " + act.text;
      if (act.kind == UndoAct::Compose) {
        QInputMethodEvent composing(QString::fromStdString(act.text), {});
        QCoreApplication::sendEvent(QGuiApplication::focusObject(), &composing);
        XPerson::settle();
      }
      QInputMethodEvent commit;
      commit.setCommitString(QString::fromStdString(act.text));
      QCoreApplication::sendEvent(QGuiApplication::focusObject(), &commit);
      XPerson::settle();
      break;
    }
    case UndoAct::Drop: {
      what = "drop " + act.text;
      QWidget* target =
          qobject_cast<QPlainTextEdit*>(editor) ? qobject_cast<QPlainTextEdit*>(editor)->viewport() : editor;
      QMimeData data;
      data.setText(QString::fromStdString(act.text));
      const QPointF at = target->mapFrom(editor, endOf(editor));
      QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target, &enter);
      QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target, &move);
      QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target, &drop);
      XPerson::settle();
      break;
    }
    case UndoAct::Undo:
      what = act.times > 1 ? "undo x" + std::to_string(act.times) : "undo";
      person.keys(std::vector<const char*>(size_t(act.times), "z"), {"Control_L"});
      break;
    case UndoAct::Redo:
      // Qt's plain editors on X take Ctrl+Shift+Z only.
      what = act.shiftZ ? "redo (Ctrl+Shift+Z)" : "redo";
      if (act.times > 1) what += " x" + std::to_string(act.times);
      if (act.shiftZ || oracle)
        person.keys(std::vector<const char*>(size_t(act.times), "z"), {"Control_L", "Shift_L"});
      else
        person.keys(std::vector<const char*>(size_t(act.times), "y"), {"Control_L"});
      break;
    case UndoAct::MenuUndo:
    case UndoAct::MenuRedo: {
      const bool undoing = act.kind == UndoAct::MenuUndo;
      what = undoing ? "undo" : "redo";
      if (oracle)
        person.keys({"z"}, undoing ? std::vector<std::string>{"Control_L"}
                                   : std::vector<std::string>{"Control_L", "Shift_L"});
      else // an entry not offered is not clicked: the state then shows whether it should have been
        person.menu(editor, undoing ? "edit-undo" : "edit-redo");
      break;
    }
    }
    if (after) after(what);
    if (act.kind >= UndoAct::Undo) states.push_back(what + ": " + editorState(editor));
  }
  return states;
}

} // namespace vod::qtui::testing
