/*
 * Works out where the caret goes at the end of a drawn line by laying the line's text out again
 * the way Qt's wrapping editor would and comparing a click's or a kept column's place with that
 * layout. offWraps and wordAt both take the place from pastHungSpaces, then step off a wrap's end
 * where needed. The column is state shared across calls: keepColumn takes it before a move up or
 * down, pastHungSpaces reads it only while setMovingAcross is on, and followColumn ties it to the
 * caret's new place.
 */
#include "app/qt/TextViewLineEnds.h"

#include "app/qt/TextViewLines.h"
#include "app/qt/TextViewSearches.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace vod::qtui {
namespace {

// The first line Qt's wrapping editor draws of the text of `wrapping`, laid out with a block's
// option in lines `width` wide.
QTextLine firstWrappedLineOf(QTextLayout& wrapping, QTextOption option, double width) {
  // The layout comes from the caller because the returned QTextLine reads from it, so it must
  // outlive the line.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  wrapping.setTextOption(option);
  wrapping.beginLayout();
  QTextLine wrapped = wrapping.createLine();
  wrapped.setLineWidth(width);
  wrapping.endLayout();
  return wrapped;
}

} // namespace

TextViewLineEnds::TextViewLineEnds(const TextViewLines& lines, const TextViewSearches& searches,
                                   QTextDocument& document, std::function<double(const QTextBlock&)> leftOf)
    : lines_(lines), searches_(searches), document_(document), leftOf_(std::move(leftOf)) {}

std::optional<QTextCursor> TextViewLineEnds::offWraps(QTextCursor cursor, Move move,
                                                      std::optional<QPointF> clicked) const {
  int position = cursor.position();
  if (move == Move::Across) position = pastHungSpaces(cursor, clicked);
  if (!lines_.wrapsAt(position)) {
    if (position == cursor.position()) return std::nullopt;
    // With no selection the anchor goes to the new place too, so the caret moves without
    // selecting.
    const int anchor = cursor.hasSelection() ? cursor.anchor() : position;
    cursor.setPosition(anchor);
    cursor.setPosition(position, QTextCursor::KeepAnchor);
    return cursor;
  }
  const QTextBlock block = cursor.block();
  const QString text = block.text();
  // A block's end takes one position. For "hello " in a block at 10, the wrap is at 16: Along
  // gives 17, the next line's start, while ToEnd and Across give 15, before the space.
  int to = position + 1;
  if (move == Move::Across || (move == Move::ToEnd && !text.isEmpty() && text.back().isSpace())) {
    QTextCursor back(&document_);
    back.setPosition(position);
    // Steps by Qt's cursor rather than by one unit, so that a character of several units is not
    // split.
    back.movePosition(QTextCursor::PreviousCharacter);
    to = back.position();
  }
  const int anchor = cursor.hasSelection() ? cursor.anchor() : to;
  cursor.setPosition(anchor);
  cursor.setPosition(to, QTextCursor::KeepAnchor);
  return cursor;
}

QString TextViewLineEnds::heldWith(const QTextBlock& block) const {
  const size_t index = size_t(std::max(0, block.blockNumber()));
  if (index >= lines_.count()) return block.text();
  if (!lines_.line(index).lineBreak) return block.text() + block.next().text();
  if (!lines_.line(index).endsParagraph) return block.text() + QChar::LineSeparator;
  return block.text();
}

int TextViewLineEnds::pastHungSpaces(const QTextCursor& cursor, std::optional<QPointF> clicked) const {
  const QTextBlock block = cursor.block();
  const int position = cursor.position();
  const int end = block.position() + block.length() - 1;
  const QString text = block.text();
  const size_t index = size_t(std::max(0, block.blockNumber()));
  QTextLayout* layout = block.layout();
  // The last line has neither a break nor a wrap at its end, so the caret stays where it was. The
  // same goes for a move with no column kept, which Qt tells as a negative one.
  if (text.isEmpty() || (text.back() != QChar(' ') && text.back() != QChar('\t')) ||
      index >= lines_.count() || (!lines_.line(index).lineBreak && !lines_.wrapsAt(end)) || !layout ||
      layout->lineCount() != 1 || (!clicked && cursor.verticalMovementX() < 0))
    return position;
  const QTextLine line = layout->lineAt(0);
  int letters = int(text.size());
  while (letters > 0 && (text[letters - 1] == QChar(' ') || text[letters - 1] == QChar('\t'))) --letters;
  // The room for the line's text, and where the line the plain editor draws ends its letters.
  auto roomIn = [&](const QString& held) {
    QTextLayout wrapping(held, document_.defaultFont());
    const QTextLine wrapped = firstWrappedLineOf(wrapping, layout->textOption(), line.width());
    // Another line than ours (the two wrap the line elsewhere): the line alone.
    if (held.size() > text.size() && wrapped.textStart() + wrapped.textLength() < text.size())
      return std::optional<std::pair<double, double>>();
    return std::optional(std::pair(wrapped.naturalTextWidth(), wrapped.cursorToX(letters)));
  };
  std::optional<std::pair<double, double>> room = roomIn(heldWith(block));
  // The line alone is not longer than itself, so this second try is not refused and the room has a
  // value from here on.
  if (!room) room = roomIn(text);
  double column = cursor.verticalMovementX();
  const bool kept = movingAcross_ && column_ && std::abs(column_->x - column) < 1;
  // The rounded column could fall short of the letters' end: with the caret at 41.6 and the room
  // 41.6, Qt's 41 would count as before it.
  if (kept) column = column_->x;
  // A right-to-left line the plain editor draws elsewhere across than this one (it lays out the
  // spaces at a line's end with its text): the column there against its letters' end there.
  if (!clicked && kept && lines_.rightToLeftAt(index) && column_->held)
    return *column_->held <= room->second ? end : position;
  const double x = (clicked ? clicked->x() - leftOf_(block) : column) - line.x();
  // Qt's hit test of a line takes a place where its letters end as past them.
  return (lines_.rightToLeftAt(index) ? x <= line.width() - room->first : x >= room->first) ? end : position;
}

void TextViewLineEnds::keepColumn(const QTextCursor& cursor) {
  const int kept = cursor.verticalMovementX();
  if (column_ && column_->position == cursor.position() && column_->kept == kept) return;
  // Dropped before the returns below, so that a column of an earlier run of moves is not used for
  // this one.
  column_.reset();
  const QTextBlock block = cursor.block();
  QTextLayout* layout = block.layout();
  const int at = cursor.position() - block.position();
  const QTextLine line = layout ? layout->lineForTextPosition(at) : QTextLine();
  if (!line.isValid()) return;
  const double x = line.cursorToX(at);
  if (kept >= 0 && std::abs(x - kept) >= 1) return; // Qt keeps a column taken elsewhere
  column_ = Column{cursor.position(), kept >= 0 ? kept : int(x), x, std::nullopt};
  const size_t index = size_t(std::max(0, block.blockNumber()));
  if (!lines_.rightToLeftAt(index) || layout->lineCount() != 1) return;
  QTextLayout wrapping(heldWith(block), document_.defaultFont());
  const QTextLine wrapped = firstWrappedLineOf(wrapping, layout->textOption(), line.width());
  // Only where the plain editor's first line takes in the whole block is the caret's place surely
  // in it.
  if (wrapped.textStart() + wrapped.textLength() >= block.length() - 1) column_->held = wrapped.cursorToX(at);
}

void TextViewLineEnds::followColumn(const QTextCursor& cursor) {
  // The new position and rounded column let the next keepColumn recognise the run and return
  // early, while the exact places stay those of its first move.
  if (column_) column_ = Column{cursor.position(), cursor.verticalMovementX(), column_->x, column_->held};
}

std::optional<std::pair<size_t, size_t>> TextViewLineEnds::wordAt(const QTextCursor& hit, QPointF at) const {
  const QTextBlock block = hit.block();
  const QString text = block.text();
  if (text.isEmpty() || size_t(std::max(0, block.blockNumber())) >= lines_.count()) return std::nullopt;
  int position = hit.position();
  const int end = block.position() + block.length() - 1;
  if (text.back().isSpace() && pastHungSpaces(hit, at) == end) {
    position = end;
    // At a wrap the end is the same byte as the next line's start, which would find the word
    // there, so the lookup starts one character back. Before a line break the end itself serves.
    if (lines_.wrapsAt(position)) {
      QTextCursor back(&document_);
      back.setPosition(position);
      back.movePosition(QTextCursor::PreviousCharacter);
      position = back.position();
    }
  }
  return searches_.wordAround(lines_.docToModel(position));
}

} // namespace vod::qtui
