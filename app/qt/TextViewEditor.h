// The editor of a uikit::TextView: the widget that routes a person's keys, clicks, drags, input
// methods and menu to the editing of the model (TextViewEditing) and its parts. It shows the model's
// text in the lines the kit breaks it into (one block of the document a line, so that a key costs
// what it changed, whatever the text holds), each laid out in its paragraph's direction, and makes
// each edit on the model first; it keeps its own undo history, in the steps Qt's text edit takes.
//
// Contract: what a person does here does what it does in a plain QPlainTextEdit holding the same
// text at the same width (its caret, selection, words, undo steps and menu, the menu in Spanish):
// the end of a line the kit wrapped and the start of the next are one place of the text, where Qt's
// own text edit puts its caret; the caret never rests at such an end, and the caret keys move over
// it as Qt's do in a paragraph it wraps itself. Before an event that reads the document, a change Qt
// made to it is taken in; after it, assistive tools are told where the caret and the selection went.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include "app/qt/TextViewEditing.h"

#include <QPointF>
#include <functional>
#include <memory>
#include <optional>

namespace vod::qtui {

class TextViewEditor : public TextViewEditing {
 public:
  TextViewEditor(std::shared_ptr<uikit::View> view, std::function<void()> afterInput);

 protected:
  // A change of the document the editor did not make is taken in before the editor reads the
  // document again for a key, a click or a new width (takeBackStrayEdit). Once such an event is
  // handled, assistive tools are told where the caret and the selection moved, as Qt's plain editor
  // tells them (tellMovesAfter).
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  // A new width breaks the lines again (rewrap).
  void resizeEvent(QResizeEvent* event) override;
  // A press of the mouse. The third click of a triple click selects the paragraph it is on and the
  // line break that ends it, as Qt's text edit selects its block (each of the kit's lines is a block
  // here); until another click, Shift and a click or a drag from that press extend the selection by
  // whole paragraphs. After a double click, they extend it by words (TextViewClicks).
  void mousePressEvent(QMouseEvent* event) override;
  // A double click selects a word, as Qt's text edit does, and may begin a triple click.
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // A drag of the selection out of the editor starts here. Where it moved the text (dropped
  // elsewhere: Qt's text edit then takes the selection it dragged out of its document), the
  // model's text loses it, a step of its own in the undo history; where it copied it, nothing
  // changes. A drag from the third click of a triple click selects whole paragraphs; one from the
  // second click of a double click, whole words.
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // An input method's text (a letter composed from a dead key, a word of a phonetic method) is
  // typed; what it is still composing is only shown.
  void inputMethodEvent(QInputMethodEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  using Move = TextViewLineEnds::Move;

  // The caret placed off the ends of wrapped lines (TextViewLineEnds::offWraps).
  void keepOffWraps(Move move, std::optional<QPointF> clicked = std::nullopt);
  // A double click at `at` (in the viewport) selects the word Qt's wrapping editor selects there.
  void selectWordAt(QPointF at);
  // Whether `cursor` selects a block of the document and the end that follows it, as Qt's text
  // edit selects one at a triple click.
  bool selectsLine(const QTextCursor& cursor) const;
};

} // namespace vod::qtui
