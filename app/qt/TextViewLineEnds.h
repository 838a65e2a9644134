// Where the text view's caret goes at the ends of its drawn lines, as Qt's plain text editor places
// it in a paragraph it wraps itself (QPlainTextEdit holding the paragraph as one block): the end of
// a line the kit wrapped and the start of the next are one place of the text, and the spaces that
// hang past a line's end are past it. It keeps the column a move up or down keeps (as Qt's cursor
// keeps it, to the fraction of a pixel) and finds the word a double click selects there.
//
// Contract: it reads the lines, their blocks' layouts and Qt's cursors and answers with the cursor
// or the bytes the editor is to show; it never shows them itself and never edits. A place it gives
// is one the plain editor's caret takes for the same click or key at the same width.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include <QPointF>
#include <QString>
#include <QTextCursor>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

class QTextBlock;
class QTextDocument;

namespace vod::qtui {

class TextViewLines;
class TextViewSearches;

class TextViewLineEnds {
 public:
  // `leftOf` a block's left edge in the editor's viewport.
  TextViewLineEnds(const TextViewLines& lines, const TextViewSearches& searches, QTextDocument& document,
                   std::function<double(const QTextBlock&)> leftOf);

  // How a caret that reached the end of a wrapped line is placed: there, at the start of the next
  // line (Along: a key moved it along the text); End stops before a space that ends the line, else
  // goes there too (ToEnd); a move up or down or a click past the line's end stops before its last
  // character (Across). Past a wrapped line's text, on the spaces that hang at its end, a click
  // (`clicked`, in the viewport) or a move up or down (at the column it keeps) is past the line's
  // end too. So is one past the letters of a line a line break ends, where the plain editor hangs
  // the spaces before the break (they run past the width, or a line separator follows them): the
  // caret goes after them, before the break.
  enum class Move { Along, ToEnd, Across };
  // The cursor to show for `cursor` so moved (its anchor kept where it selects); none where it stays.
  std::optional<QTextCursor> offWraps(QTextCursor cursor, Move move, std::optional<QPointF> clicked) const;

  // The end of the caret's block where the caret was placed (by a click at `clicked`, in the
  // viewport, else by a move up or down at the column it keeps) past the text of its line, on the
  // spaces and tabs that hang at its end, or exactly where its letters end: Qt's wrapping editor
  // takes a place there as one past the line's end, wherever Qt's hit test of this block put the
  // caret (its position, else returned). The line's text is what Qt's wrapping editor holds in that
  // line without the white space that hangs past its end: at a wrap, the line laid out with the next
  // one after it (a tab that fits is text, a space never is); before a line separator, with the
  // separator (the spaces before it always hang); before a line break that ends a paragraph, alone
  // (the spaces hang where they do not all fit).
  int pastHungSpaces(const QTextCursor& cursor, std::optional<QPointF> clicked) const;

  // A move up or down is being made (between a key's press and its end).
  void setMovingAcross(bool moving) { movingAcross_ = moving; }
  // Takes the column a move up or down keeps from `cursor` (before the move), unless the caret stayed
  // where the last such move left it, with the column it kept.
  void keepColumn(const QTextCursor& cursor);
  // After a move up or down: the kept column (if any) stays with the caret's new place.
  void followColumn(const QTextCursor& cursor);

  // The bytes of the word a double click at `at` (in the viewport; `hit` the cursor Qt's hit test
  // gives there) selects: the word Qt's wrapping editor selects in its paragraph about the place a
  // click there takes, a word the kit wrapped over several lines whole. Past the letters of a line,
  // on the spaces that hang at its end, at the end of a line a wrap or a line separator ends, the
  // word before the spaces; at a paragraph's end, none. None off the lines.
  std::optional<std::pair<size_t, size_t>> wordAt(const QTextCursor& hit, QPointF at) const;

 private:
  // The text Qt's wrapping editor holds about the line of `block`, from its start: at a wrap, the
  // line and the next; before a line separator, the line and the separator; else the line.
  QString heldWith(const QTextBlock& block) const;

  // The column a move up or down keeps: the place across where the caret was before the first of
  // such moves, to the fraction of a pixel (verticalMovementX() tells it rounded, and a column
  // exactly where a line's letters end is past them).
  struct Column {
    int position;
    int kept; // verticalMovementX() then
    double x;
    std::optional<double> held; // in a right-to-left paragraph, the column in the plain editor's line
  };

  const TextViewLines& lines_;
  const TextViewSearches& searches_;
  QTextDocument& document_;
  std::function<double(const QTextBlock&)> leftOf_;
  std::optional<Column> column_; // the column of the last moves up or down (keepColumn)
  bool movingAcross_ = false;    // a move up or down is being made
};

} // namespace vod::qtui
