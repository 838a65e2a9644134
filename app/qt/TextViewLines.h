// The text view's drawn lines: the model's text broken into the kit's lines (uikit::wrapTextWith
// with the labels' font), each line one unwrapped block of the view's document, laid out in its
// paragraph's direction (a right-to-left paragraph from the right, as labels are). It keeps the
// text as shown, its lines, each line's paragraph direction and the place (UTF-16 code unit of the
// text) each line starts at, and answers between the three ways of naming a place: a byte of the
// model's text, a place of the text, a position of the document.
//
// Contract: after show(text, width) the lines equal the kit's layout of the whole text at `width`,
// and the document holds one block a line, its text the line's bytes (pictureOf) and nothing else;
// a line break of the kit ("\n", "\r\n", "\r", U+2028, U+2029) is the end of its line's block and in
// no block. A change is broken again only from two lines before the line it starts in (a line's
// break depends on the text up to the first cluster of the line after next at most; the kit cuts a
// long cluster in the same pieces from any of its pieces on) to the first line after it that starts
// where a line started before, at the same text; the blocks of the lines it left stay. Both ends of
// a line break between two of the kit's lines are the same byte, and the end of a wrapped line and
// the start of the next are one place of the text.
//
// Each block's end carries in its character format what it shows of the model's text (breakTextOf):
// no text where the kit wrapped the line, else the line break that ends it, a "\n" unmarked. The
// mark is the end's own: it goes wherever Qt moves that end, through any edits that split or join
// blocks, and leaves with it; a block's end Qt puts in has no mark of ours (QTextCursor takes the
// object type out of the format of the text it inserts) and is a line typed with Return. So a
// change Qt makes to the document tells exactly which block ends are which line breaks
// (TextViewIntake). Every block the lines make has the user state kShown; one Qt makes by splitting
// a block has none.
//
// The lines only ever change the document; the editor that owns both takes their changes as its own
// pictures (no edit of the model). Qt inside: app/qt only. Thread safety: the main queue.
#pragma once

#include "app/qt/TextViewAccessible.h"
#include "platform/uikit/TextMetrics.h"

#include <QString>
#include <QTextBlock>
#include <Qt>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QTextDocument;

namespace vod::qtui {

class TextViewLines {
 public:
  // Lays out `document` as the lines' (its layout: each block in its line's paragraph direction,
  // flush right in a right-to-left one, in lines `layoutWidth()` wide). `setAll` sets the whole
  // document to a text, one block a line ("\n" between them), as its editor sets its plain text.
  TextViewLines(QTextDocument& document, std::function<double()> layoutWidth,
                std::function<void(const QString&)> setAll);

  // Shows `text` in the kit's lines `width` wide. What it did to the document:
  struct Shown {
    bool changed = false;    // the text or the width was another (else nothing was done)
    bool redirected = false; // lines kept took another direction: the view is drawn again
  };
  Shown show(const std::string& text, double width);
  // Breaks the shown text again at `width` (a new width), all of it.
  Shown rewrap(double width);

  const std::string& text() const { return shown_; }
  double width() const { return shownWidth_; } // the width the lines were broken at (none: -1)
  bool empty() const { return lines_.empty(); }
  size_t count() const { return lines_.size(); }
  const uikit::TextLine& line(size_t index) const { return lines_[index]; }
  // Whether line `index` is a line of a right-to-left paragraph.
  bool rightToLeftAt(size_t index) const;
  Qt::LayoutDirection directionOf(size_t index) const;

  // The line a byte of the text is shown in: the last that starts at it or before (the byte where
  // the kit wrapped a line is shown at the start of the next).
  size_t lineOf(size_t at) const;
  // The lines [first, last] of the paragraph that line `index` is a line of: the lines the kit
  // wrapped it into and those its line separators (U+2028) end, up to a line break that ends a
  // paragraph ("\n", "\r", U+2029).
  std::pair<size_t, size_t> paragraphLines(size_t index) const;
  // The bytes of the paragraph of line `index` with the line break that ends it.
  std::pair<size_t, size_t> paragraphBytes(size_t index) const;
  // Whether document position `position` ends a block whose line the kit wrapped (the next block
  // goes on with the same paragraph, and its start is the same place of the text).
  bool wrapsAt(int position) const;

  // A byte of the model's text for a position in the document, and back. A byte inside a line
  // break ("\r\n") shows at the end of the line before it.
  size_t docToModel(int position) const;
  int modelToDoc(size_t at) const;
  // Places of the text (UTF-16 code units of the model's text), `units()` of them.
  int units() const { return int(unitCount_); }
  int unitOfByte(size_t at) const;
  size_t byteOfUnit(int unit) const;
  // The document position that shows place `unit` (where the kit wrapped a line: the start of the
  // next line), and the place a position shows.
  int positionOfUnit(int unit) const;
  int unitOfPosition(int position) const;
  AccessibleTextView::Line lineAt(int unit) const;
  // The shown text's bytes [begin, end).
  QString textBetween(size_t begin, size_t end) const;

  // The model's byte that position `position` of the document showed before it changed from
  // `first` on (the blocks before it are as shown, so that the block `first` is in starts where it
  // did).
  size_t shownByteAt(int position, int first) const;
  // What the document showed at its positions [from, to) before it changed from `from` on: the
  // pictures of the shown lines there, the end of each a paragraph separator.
  QString shownBetween(int from, int to) const;

  // Gives `block` the direction of its line's paragraph where its own text would give it another
  // (a line of a paragraph that begins with a word of the other direction). The caret keys move by
  // a block's direction: Left goes back in a left-to-right block and forward in a right-to-left one,
  // and a block takes the direction of its first strong letter unless its format says otherwise.
  static void directBlock(const QTextBlock& block, Qt::LayoutDirection direction);
  // Marks the end of the block before `block`, the block of line `index`, with the shown line break
  // before that line (no text where the kit wrapped the line before), and `block` as the lines'.
  void markBreakBefore(QTextBlock block, size_t index) const;
  // The model's text of the block's end before `block` as its mark tells it ("\n" where it has none),
  // and the shown line break before line `index` (none where the kit wrapped the line before).
  static std::string breakTextOf(const QTextBlock& block);
  std::string breakBefore(size_t index) const;
  static constexpr int kShown = 0; // the user state of a block the lines made

 private:
  // The lines broken again (show) and the first shown line kept after them.
  std::pair<std::vector<uikit::TextLine>, size_t>
  breakAgain(const std::string& text, double width, size_t from, std::optional<size_t> changedEnd) const;
  // The first line to break again when the text changes from byte `common` on.
  size_t firstLineToBreakAgain(size_t common) const;
  // The place each line starts at, once show put `count` lines from line `from` in place of the
  // shown lines [from, until).
  void followUnits(const std::string& text, size_t from, size_t count, size_t until, size_t byteBase,
                   size_t unitBase, bool keeps);
  // The line that shows place `unit`: the last that starts there or before.
  size_t lineOfUnit(int unit) const;
  // Puts in place of `cursor`'s selection the pictures of the lines [first, first + count) of
  // `text` (lines_ its lines), each block's end marked; with `before`, after a block's end (that of
  // line first - 1), with `after`, before one (that of their last line). One change of the
  // document; the lines whose ends have one mark are inserted at once, their letters in that
  // format too (it shows nothing), so that a key costs what one insertion of its lines costs.
  void insertLines(QTextCursor& cursor, const std::string& text, size_t first, size_t count, bool before,
                   bool after) const;
  void markBreakBefore(QTextBlock block, const std::string& text, size_t index) const;

  QTextDocument& document_;
  std::function<void(const QString&)> setAll_;
  std::string shown_;                           // the model's text as the editor shows it
  double shownWidth_ = -1;                      // the width its lines were broken at
  std::vector<uikit::TextLine> lines_;          // the kit's lines of shown_, one block each
  std::vector<Qt::LayoutDirection> directions_; // the direction of each line's paragraph
  std::vector<size_t> unitStarts_;              // the place of the text each line starts at
  size_t unitCount_ = 0;                        // the places of the text: its UTF-16 code units
};

// A line's bytes as the document shows them. The kit's line breaks ("\n", "\r", U+2028, U+2029)
// end its lines and are in none: each shows as the end of its line's block. A character the
// document would take as the end of a block or a frame that is not one of them shows as U+FFFD,
// one code unit for one.
QString pictureOf(const std::string& text, size_t begin, size_t end);

} // namespace vod::qtui
