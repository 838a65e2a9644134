// The editor of a uikit::TextField: Qt's one-line editor, whose every change of its text is told to
// the model as the range it replaced (uikit::Input::replace); a change the model refuses is taken
// back, so that the field always shows what the model holds. Its undo history is Qt's, each paste,
// cut and drop a step of its own. A line break given to it (pasted, dropped, typed as a separator,
// committed by an input method) is made one line before Qt takes it (pasted or dropped, without the
// breaks at its ends: pastedLineOf), so that the model's answer is the field's own text and never
// replaces it, which would end that history. A password is never cut or copied.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include "app/qt/BoundWidget.h"

#include <QClipboard>
#include <QLineEdit>
#include <functional>
#include <memory>

class QContextMenuEvent;
class QDropEvent;
class QInputMethodEvent;
class QKeyEvent;

namespace vod::qtui {

class TextFieldEditor : public Bound<QLineEdit> {
 public:
  TextFieldEditor(std::shared_ptr<uikit::View> view, std::function<void()> afterInput);

  void refresh() override;

 protected:
  // A click is a tap on the model first; the editor takes focus and places its caret only when
  // the tap was delivered.
  void mousePressEvent(QMouseEvent* event) override;
  // The middle button pastes the X selection in one line, as the other pastes do.
  void mouseReleaseEvent(QMouseEvent* event) override;
  // A text dropped in is pasted where it is dropped: one line, as a paste, and one undo step.
  void dropEvent(QDropEvent* event) override;
  // An input method's text, a line break in it the space the field shows (the model keeps that
  // space, so that Qt's undo history, which the model's own answer would reset, goes on).
  void inputMethodEvent(QInputMethodEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // A paste: the clipboard's text as a one-line field takes it (pastedLineOf), typed over the
  // selection as one undo step of its own, as Qt's own paste is.
  void pasteFrom(QClipboard::Mode mode);
  // Ends the undo step the field's history is in, so that the next edit starts one of its own. Qt's
  // line edit ends it when its caret moves: the caret is taken across the text and put back, the
  // selection as it was. An empty text has no other place for the caret; there Qt's own clear(),
  // which removes nothing from an empty text, ends the step as it ends every clear (so that a paste
  // into a field a cut has just emptied is undone apart from the cut).
  void closeUndoStep();
  // Tells the model what the editor's text became; a change it refuses is taken back (refresh).
  void tell();

  bool showing_ = false;       // the editor is being set to the model's text
  bool telling_ = false;       // an edit of the editor's is being told to the model
  bool modelSelected_ = false; // the model's selection as last shown
};

} // namespace vod::qtui
