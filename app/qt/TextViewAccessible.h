// What assistive tools (a screen reader, a dictation, an on-screen keyboard) read, edit and hear in
// the text view's editor, through Qt's accessibility interface (which the desktop's accessibility
// bridge serves them): its text, never its drawn lines. The editor's document shows the text in the
// kit's lines, one block a line, so that Qt's own interface of a QPlainTextEdit would read a line
// break at every wrapped line and count its places in the document. The editor's own interface
// gives what a plain QPlainTextEdit holding the same text at the same width gives: the text, its
// places in UTF-16 code units of the text, the caret and the selection, the boundaries of
// characters, words, sentences and paragraphs as Qt finds them in a paragraph held whole, the drawn
// lines told in places of the text, the rectangles of characters where they are drawn, and the
// edits of the text as the editor's own edits. Qt's own text events of the editor, in document
// positions, never reach the tools: the editor tells its changes itself, in places of the text.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include <QString>
#include <cstddef>
#include <string_view>

class QEvent;
class QObject;
class QPlainTextEdit;

namespace vod::qtui {

// The caret and the selection last told of an editor, and whether the left button was pressed
// since it was last let go (a press, not the second click of a double click: its release tells
// the selection, see tellMovesAfter).
struct ToldPlaces {
  int anchor = 0;
  int caret = 0;
  bool pressed = false;
};

// What the text view's editor offers its accessible interface. Places are UTF-16 code units of the
// model's text (`units()` of them), positions are the editor's document's.
class AccessibleTextView {
 public:
  virtual ~AccessibleTextView() = default;

  virtual QPlainTextEdit& editorWidget() = 0;
  // Takes in a change of the document the editor did not make yet, before a read or an edit.
  virtual void takeInChanges() = 0;
  virtual std::string_view modelText() const = 0; // UTF-8
  virtual int units() const = 0;
  virtual int unitOfByte(size_t byte) const = 0;
  virtual size_t byteOfUnit(int unit) const = 0;
  // The document position that shows place `unit` (a place where the kit wrapped a line: the start
  // of the next line), and the place a position shows.
  virtual int positionOfUnit(int unit) const = 0;
  virtual int unitOfPosition(int position) const = 0;
  // The drawn line that shows place `unit`: its places [begin, end), and whether the kit wrapped it
  // (no line break ends it).
  struct Line {
    int begin, end;
    bool wrapped;
  };
  virtual Line lineAt(int unit) const = 0;
  virtual int caretUnit() const = 0;
  virtual int anchorUnit() const = 0;
  // Shows the caret at `caret`, the selection from `anchor` (places of the text).
  virtual void selectUnits(int anchor, int caret) = 0;
  // An assistive tool's edit: the places [begin, end) replaced with `text` (its line breaks "\n"),
  // one step of the undo history as Qt's plain editor takes it. False where the model refused it
  // (the editor then shows the model's text).
  virtual bool replaceUnits(int begin, int end, const QString& text) = 0;
  // The whole text set to `text` (line breaks "\n"), the undo history cleared, the caret at the start.
  virtual void setWholeText(const QString& text) = 0;
  // Tells the tools the caret and the selection where they moved since they were last told (see
  // tellMoves below).
  virtual void tellMoves(bool selectionFirst) = 0;
  // The caret and the selection last told.
  virtual ToldPlaces& toldPlaces() = 0;
};

// Registers, once, the accessible interface of every QPlainTextEdit that is an AccessibleTextView,
// and the watch of Qt's accessibility events that keeps Qt's own text events of such an editor from
// the tools (it forwards every other event as Qt would). `editor` (being made) gets its interface.
void installTextViewAccessibility(QObject* editor);

// An editor being taken apart: its interface goes first, so that a tool that asks for it meanwhile
// finds none (Qt lets it go only once the editor's parts are gone).
void forgetTextViewAccessibility(QObject* editor);

// Tells the tools a change of the text of `editor`: at place `at`, `removed` became `inserted`, one
// event as Qt's plain editor tells the change of one edit; `apart`, a removal and then an insertion,
// as it tells a whole text set (setPlainText: the document cleared, then the text inserted). Where
// the plain editor's telling is wrong, the text's is told: it tells the removal of a whole text as
// one place longer than the text (its document's last block end, which is no text), and a line
// break it inserts as U+2029 (its document's block end) where its text reads "\n".
void tellTextChange(QObject* editor, int at, const QString& removed, const QString& inserted,
                    bool apart = false);
// Tells the tools the caret and the selection of `editor` (`anchor`, `caret`) where they differ from
// `told`, as Qt's plain editor tells them: a caret event where the caret moved, and a selection
// event where a selection came, went or moved; the selection's first where the cursor was set or
// the text changed (`selectionFirst`: a call of the accessible interface, a text the app set), the
// caret's first where a key or the mouse moved it. A key that selects and the mouse selecting (a drag,
// the button let go) tell the selection where it stayed too (`selecting`). Without `caretToo`, the
// selection alone, as Qt's select all tells it (Ctrl+A; the caret at the end is told by no event).
void tellMoves(QObject* editor, ToldPlaces& told, int anchor, int caret, bool selectionFirst, bool selecting,
               bool caretToo = true);
// Tells the tools the caret and the selection of `editor` (now `anchor`, `caret`) once it handled
// `event` (a key, a click, a drag, the focus), as Qt's plain editor tells them: the caret's move
// first; a key that selects, a drag and the left button let go after its press tell the selection
// where it stayed too (the second click of a double click is no press: its release tells nothing
// more); a double click tells the word's selection before the caret; Ctrl+A the selection alone.
void tellMovesAfter(QObject* editor, ToldPlaces& told, int anchor, int caret, const QEvent& event);
// Tells the tools the caret and the selection of `editor` (now `anchor`, `caret`) after a change it
// did not make by itself, at place `at` (`removed` places became `inserted`): a tool's edit, an undo
// or a redo. As Qt's plain editor tells it: its caret where it was at or after `at` (every cursor
// there follows the change, and the editor's tells it moved, even where it stayed), then, where the
// change placed the caret (`placed`: undo and redo put it at the change's end), the caret again,
// then the selection where it changed.
void tellMovedByChange(QObject* editor, ToldPlaces& told, int at, int removed, int inserted, int anchor,
                       int caret, bool placed);

// `text` with its line breaks ("\r\n", "\r", U+2029, and the marks a document takes as a block's
// end) as a plain editor holds them: "\n". A line separator (U+2028) stays.
QString withTypedLineBreaks(QString text);

} // namespace vod::qtui
