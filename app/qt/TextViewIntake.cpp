/*
 * Turns changes made directly in the shown document into byte edits of the model's text, and puts
 * the document back as it was shown. Each change enters through note, which works out its bytes
 * against the changes already waiting in strays_ and queues it. Later takeIn maps a cursor to
 * bytes, restores one range that covers the whole queue and returns the edits in order. Until then
 * lines_ has to describe the document as it was before the first queued change, since positions
 * are traced back to it.
 */
#include "app/qt/TextViewIntake.h"

#include "app/qt/EditorSupport.h"
#include "app/qt/TextViewLines.h"

#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <limits>
#include <utility>

namespace vod::qtui {
namespace {

// The model's text of the first `units` code units of a text the document shows, `breaks` the
// places in it of the block ends that show other than a line typed with Return, and their text:
// its other block ends are lines typed with Return.
std::string modelTextOf(const QString& shown, const std::vector<std::pair<int, std::string>>& breaks,
                        qsizetype units) {
  // The result can be a prefix: "ab", a paragraph separator and "cd" with 4 units and no listed
  // breaks give "ab\nc". The breaks must be in ascending order, as the search through them only
  // moves forward.
  std::string text;
  text.reserve(size_t(units));
  auto shownBreak = breaks.begin();
  for (qsizetype at = 0; at < units;) {
    qsizetype end = shown.indexOf(QChar::ParagraphSeparator, at);
    if (end < 0 || end > units) end = units;
    text += utf8Of(shown.mid(at, end - at));
    if (end == units) break;
    while (shownBreak != breaks.end() && shownBreak->first < end) ++shownBreak;
    text += shownBreak != breaks.end() && shownBreak->first == end ? shownBreak->second : std::string("\n");
    at = end + 1;
  }
  return text;
}

} // namespace

bool TextViewIntake::note(int from, int removed, int added) {
  const int count = document_.characterCount();
  // In a document of 4 characters, a change of 4 for 4 at 0 is noted as 3 for 3.
  if (removed > 0 && added > 0 && from + added >= count) { // the end of the last block, which stays
    --removed;
    --added;
  }
  QTextCursor changed(&document_);
  changed.setPosition(std::clamp(from, 0, count - 1));
  changed.setPosition(std::clamp(from + added, 0, count - 1), QTextCursor::KeepAnchor);
  const QString put = changed.selectedText();
  StrayChange change{from, removed, added, put, breaksIn(changed, onlyFormatted(changed, put, from, removed)),
                     0,    0,       {}};
  // This change is not queued yet, so its own start has to be counted in; its bytes are then
  // traced through the earlier changes only.
  const int first = std::min(from, firstStrayChange());
  change.begin = strayByteAt(from, strays_.size(), first);
  change.end = strayByteAt(from + removed, strays_.size(), first);
  change.inserted = modelTextOf(change.put, change.breaks, change.put.size());
  const bool soon = strays_.empty();
  strays_.push_back(std::move(change));
  return soon;
}

TextViewIntake::Breaks TextViewIntake::breaksIn(const QTextCursor& changed, bool shown) const {
  Breaks breaks;
  const int from = changed.selectionStart();
  for (QTextBlock block = document_.findBlock(from).next();
       block.isValid() && block.position() <= changed.selectionEnd(); block = block.next()) {
    // The place kept is that of the separator, counted from the start of the change: a block at 14
    // in a change from 10 gives 3.
    std::string text =
        shown ? lines_.breakBefore(size_t(block.blockNumber())) : TextViewLines::breakTextOf(block);
    if (text != "\n") breaks.emplace_back(block.position() - 1 - from, std::move(text));
  }
  return breaks;
}

bool TextViewIntake::onlyFormatted(const QTextCursor& changed, const QString& put, int from,
                                   int removed) const {
  // Only the first change not taken in finds the blocks before it as shown.
  if (!strays_.empty() || put.size() != removed) return false;
  for (QTextBlock block = document_.findBlock(changed.selectionStart()).next();
       block.isValid() && block.position() <= changed.selectionEnd(); block = block.next())
    if (block.userState() != TextViewLines::kShown) return false;
  return put == lines_.shownBetween(from, from + removed);
}

int TextViewIntake::firstStrayChange() const {
  int first = std::numeric_limits<int>::max();
  for (const StrayChange& change : strays_) first = std::min(first, change.from);
  return first;
}

// Walks the first `level` changes from the latest to the earliest, taking the position back to the
// document as shown while adding up the bytes those edits shift it by.
size_t TextViewIntake::strayByteAt(int position, size_t level, int first) const {
  ptrdiff_t moved = 0; // by the edits it comes after
  for (; level > 0; --level) {
    const StrayChange& change = strays_[level - 1];
    if (position <= change.from) continue;
    if (position < change.from + change.added)
      return size_t(
          ptrdiff_t(change.begin + modelTextOf(change.put, change.breaks, position - change.from).size()) +
          moved);
    // Past 3 one-byte characters inserted at 4, position 9 becomes 6 and moved grows by 3.
    position += change.removed - change.added;
    moved += ptrdiff_t(change.inserted.size()) - ptrdiff_t(change.end - change.begin);
  }
  return size_t(ptrdiff_t(lines_.shownByteAt(position, first)) + moved);
}

TextViewIntake::Taken TextViewIntake::takeIn(const QTextCursor& moved) {
  const int first = firstStrayChange();
  Taken taken{{},
              strayByteAt(moved.anchor(), strays_.size(), first),
              strayByteAt(moved.position(), strays_.size(), first)};
  // The positions [first, first + removed) of the document as shown, that are [first, first +
  // added) now.
  int removed = 0;
  int added = 0;
  // Grows one range over all the changes. With first at 2, an insertion of 3 at 2 and then a
  // deletion of 1 at 7 give removed 3 and added 5: [2, 5) as shown is [2, 7) now.
  for (const StrayChange& change : strays_) {
    const int end = std::max(first + added, change.from + change.removed); // before this change
    removed += end - first - added;
    added = end - change.removed + change.added - first;
  }
  // The queue is emptied only after the cursor's bytes and the range, which are worked out from
  // it.
  const std::vector<StrayChange> changes = std::move(strays_);
  strays_.clear();

  const QString was = lines_.shownBetween(first, first + removed);
  const int last = document_.characterCount() - 1;
  QTextCursor back(&document_);
  back.setPosition(std::min(first, last));
  back.setPosition(std::min(first + added, last), QTextCursor::KeepAnchor);
  back.insertText(was, QTextCharFormat()); // in no format, as the model's text is shown
  QTextCursor directing(&document_);
  directing.beginEditBlock();
  QTextBlock block = document_.findBlock(first);
  const int restoredEnd = std::min(first + int(was.size()), document_.characterCount() - 1);
  const size_t lastLine = size_t(std::max(0, document_.findBlock(restoredEnd).blockNumber()));
  // The inserted text carries neither direction nor break marks, so they are set again, up to the
  // block after the restored range, whose preceding break may lie inside it.
  for (size_t i = size_t(block.blockNumber()); i <= lastLine + 1 && i < lines_.count() && block.isValid();
       ++i, block = block.next()) {
    TextViewLines::directBlock(block, lines_.directionOf(i));
    lines_.markBreakBefore(block, i);
  }
  directing.endEditBlock();

  // Each range counts bytes in the text as the edits before it leave it, so they have to be made
  // in this order.
  for (const StrayChange& change : changes) {
    const bool typing = !change.put.isEmpty() && !change.put.contains(QChar::ParagraphSeparator);
    taken.edits.push_back(Edit{change.begin, change.end, change.inserted, typing});
  }
  return taken;
}

} // namespace vod::qtui
