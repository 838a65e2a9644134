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

class QObject;
class QPlainTextEdit;

namespace vod::qtui {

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
};

// Registers, once, the accessible interface of every QPlainTextEdit that is an AccessibleTextView,
// and the watch of Qt's accessibility events that keeps Qt's own text events of such an editor from
// the tools (it forwards every other event as Qt would). `editor` (being made) gets its interface.
void installTextViewAccessibility(QObject* editor);

// The caret and the selection last told of an editor.
struct ToldPlaces {
  int anchor = 0;
  int caret = 0;
};

// Tells the tools a change of the text of `editor`: at place `at`, `removed` became `inserted`.
void tellTextChange(QObject* editor, int at, const QString& removed, const QString& inserted);
// Tells the tools the caret and the selection of `editor` (`anchor`, `caret`) where they differ from
// `told`, as Qt's plain editor tells them: a caret event where the caret moved, and a selection
// event where a selection came, went or moved; the selection's first where the cursor was set or
// the text changed (`selectionFirst`: a call of the accessible interface, a text the app set), the
// caret's first where a key or the mouse moved it. A key that selects and the mouse selecting (a drag,
// the button let go) tell the selection where it stayed too (`selecting`).
void tellMoves(QObject* editor, ToldPlaces& told, int anchor, int caret, bool selectionFirst, bool selecting);

// `text` with its line breaks ("\r\n", "\r", U+2029, and the marks a document takes as a block's
// end) as a plain editor holds them: "\n". A line separator (U+2028) stays.
QString withTypedLineBreaks(QString text);

} // namespace vod::qtui
