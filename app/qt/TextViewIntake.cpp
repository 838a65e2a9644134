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

// The model's text of the first `units` code units of a text the document shows, `wraps` the
// places in it of the block ends where the kit wrapped a line (no text): its other block ends are
// lines typed with Return.
std::string modelTextOf(const QString& shown, const std::vector<int>& wraps, qsizetype units) {
  QString text;
  text.reserve(units);
  auto wrap = wraps.begin();
  for (qsizetype at = 0; at < units;) {
    qsizetype end = shown.indexOf(QChar::ParagraphSeparator, at);
    if (end < 0 || end > units) end = units;
    text += QStringView(shown).mid(at, end - at);
    if (end == units) break;
    while (wrap != wraps.end() && *wrap < end) ++wrap;
    if (wrap == wraps.end() || *wrap != end) text += QChar('\n');
    at = end + 1;
  }
  return utf8Of(text);
}

} // namespace

bool TextViewIntake::note(int from, int removed, int added) {
  const int count = document_.characterCount();
  if (removed > 0 && added > 0 && from + added >= count) { // the end of the last block, which stays
    --removed;
    --added;
  }
  QTextCursor changed(&document_);
  changed.setPosition(std::clamp(from, 0, count - 1));
  changed.setPosition(std::clamp(from + added, 0, count - 1), QTextCursor::KeepAnchor);
  StrayChange change{from, removed, added, changed.selectedText(), wrapsAfter(changed), 0, 0, {}};
  const int first = std::min(from, firstStrayChange());
  change.begin = strayByteAt(from, strays_.size(), first);
  change.end = strayByteAt(from + removed, strays_.size(), first);
  change.inserted = modelTextOf(change.put, change.wraps, change.put.size());
  // The block the change starts in starts where it did, after the blocks before it; where it
  // took a block's end away from a block's start on, Qt kept the block after that end, whose mark
  // was of another start. Where the blocks before it are as shown, its mark is its line's.
  if (from <= first) {
    const QTextBlock block = document_.findBlock(from);
    if (block.isValid()) lines_.markWrap(block, size_t(block.blockNumber()));
  }
  const bool soon = strays_.empty();
  strays_.push_back(std::move(change));
  return soon;
}

std::vector<int> TextViewIntake::wrapsAfter(const QTextCursor& changed) const {
  std::vector<int> wraps;
  const int from = changed.selectionStart();
  for (QTextBlock block = document_.findBlock(from).next();
       block.isValid() && block.position() <= changed.selectionEnd(); block = block.next())
    if (block.userState() == TextViewLines::kGoesOnFromAWrap) wraps.push_back(block.position() - 1 - from);
  return wraps;
}

int TextViewIntake::firstStrayChange() const {
  int first = std::numeric_limits<int>::max();
  for (const StrayChange& change : strays_) first = std::min(first, change.from);
  return first;
}

size_t TextViewIntake::strayByteAt(int position, size_t level, int first) const {
  ptrdiff_t moved = 0; // by the edits it comes after
  for (; level > 0; --level) {
    const StrayChange& change = strays_[level - 1];
    if (position <= change.from) continue;
    if (position < change.from + change.added)
      return size_t(
          ptrdiff_t(change.begin + modelTextOf(change.put, change.wraps, position - change.from).size()) +
          moved);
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
  for (const StrayChange& change : strays_) {
    const int end = std::max(first + added, change.from + change.removed); // before this change
    removed += end - first - added;
    added = end - change.removed + change.added - first;
  }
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
  for (size_t i = size_t(block.blockNumber()); i <= lastLine + 1 && i < lines_.count() && block.isValid();
       ++i, block = block.next()) {
    TextViewLines::directBlock(block, lines_.directionOf(i));
    lines_.markWrap(block, i);
  }
  directing.endEditBlock();

  for (const StrayChange& change : changes) {
    const bool typing = !change.put.isEmpty() && !change.put.contains(QChar::ParagraphSeparator);
    taken.edits.push_back(Edit{change.begin, change.end, change.inserted, typing});
  }
  return taken;
}

} // namespace vod::qtui
