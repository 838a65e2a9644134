/*
 * Keeps edits of a text on an undo and a redo stack and merges neighbouring ones into a single
 * step. An edit enters through record, which empties the redo stack. For an undo or a redo, next
 * checks the top step against the text without moving it, and made moves it to the other stack
 * once the caller has changed the text.
 */
#include "app/qt/TextViewHistory.h"

#include "platform/uikit/TextMetrics.h"

#include <utility>

namespace vod::qtui {

TextViewHistory::Joins TextViewHistory::erasing(std::string_view text, bool oneCharacter, size_t begin,
                                                size_t end) {
  // The empty range is ruled out before text[begin] is read.
  if (!oneCharacter || end <= begin || text[begin] == '\n' || text[begin] == '\r' ||
      text.substr(begin, end - begin) == uikit::kParagraphSeparator)
    return Joins::Alone;
  return Joins::Erase;
}

void TextViewHistory::record(size_t at, std::string removed, std::string inserted, Joins joins) {
  Edit made{at, std::move(removed), std::move(inserted)};
  redone_.clear();
  if (!join(made, joins)) {
    made.open = joins == Joins::Typing ? Joins::Key : joins;
    undone_.push_back(std::move(made));
  }
  joinable_ = true;
}

bool TextViewHistory::join(const Edit& made, Joins joins) {
  if (!joinable_ || undone_.empty()) return false;
  Edit& last = undone_.back();
  const bool after = made.removed.empty() && last.at + last.inserted.size() == made.at;
  // "a" typed at byte 5 and "b" at 6 join, since 5 + 1 = 6.
  if ((joins == Joins::Key && last.open == Joins::Key && after) ||
      (joins == Joins::Typing && last.open == Joins::Composing && after)) {
    last.inserted += made.inserted;
    last.open = Joins::Key;
    return true;
  }
  if (joins != Joins::Erase || last.open != Joins::Erase || !made.inserted.empty()) return false;
  // After "c" is erased at 2, a backspace of "b" at 1 ends at 2, so the step becomes "bc" at 1.
  if (made.at + made.removed.size() == last.at) { // a backspace before the last
    last.at = made.at;
    last.removed.insert(0, made.removed);
    return true;
  }
  if (made.at == last.at) { // a delete after it
    last.removed += made.removed;
    return true;
  }
  return false;
}

std::optional<TextViewHistory::Replacement> TextViewHistory::next(bool undo, std::string_view text) {
  std::vector<Edit>& from = undo ? undone_ : redone_;
  if (from.empty()) return std::nullopt;
  const Edit& last = from.back();
  const std::string& now = undo ? last.inserted : last.removed;
  const std::string& then = undo ? last.removed : last.inserted;
  // The offset is tested first because substr throws when it lies past the end.
  if (last.at > text.size() || text.substr(last.at, now.size()) != now) {
    from.clear();
    return std::nullopt;
  }
  return Replacement{last.at, now, then};
}

void TextViewHistory::made(bool undo) {
  std::vector<Edit>& from = undo ? undone_ : redone_;
  std::vector<Edit>& to = undo ? redone_ : undone_;
  if (from.empty()) return;
  to.push_back(std::move(from.back()));
  from.pop_back();
  joinable_ = false;
}

void TextViewHistory::clear() {
  undone_.clear();
  redone_.clear();
  joinable_ = false;
}

} // namespace vod::qtui
