/*
 * Turns presses, double clicks and drags over the wrapped text into byte ranges for the caller to
 * select. A double click starts the timer that press() reads, and keepWord and selectParagraph
 * store the range that the two extend methods grow from. Those methods keep the far end of the
 * stored range as anchor and return nothing where nothing is stored or the text has no lines.
 * followEdit has to hear of each edit, or the stored bytes would point at other text.
 */
#include "app/qt/TextViewClicks.h"

#include "app/qt/TextViewLines.h"
#include "app/qt/TextViewSearches.h"

#include <QApplication>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace vod::qtui {

TextViewClicks::TextViewClicks(const TextViewLines& lines, const TextViewSearches& searches,
                               QTextDocument& document, std::function<double(const QTextBlock&)> leftOf)
    : lines_(lines), searches_(searches), document_(document), leftOf_(std::move(leftOf)) {}

TextViewClicks::Press TextViewClicks::press(QPointF at, bool left) {
  const bool near = (at - tripleClickAt_).manhattanLength() < QApplication::startDragDistance();
  const qint64 since = tripleClickTimer_.isValid() ? tripleClickTimer_.elapsed() : -1;
  const bool third = left && near && since >= 0 && since < QApplication::doubleClickInterval();
  // Wider by 250 ms than the test above, so a third click is also a perhaps-third one.
  const bool perhapsThird = left && near && since >= 0 && since < QApplication::doubleClickInterval() + 250;
  // One double click yields one third click: a fourth press finds the timer invalid.
  if (third) tripleClickTimer_.invalidate();
  return {third, perhapsThird};
}

void TextViewClicks::doubleClicked(QPointF at) {
  tripleClickTimer_.start();
  tripleClickAt_ = at;
  tripleClicked_.reset();
}

void TextViewClicks::forget() {
  tripleClicked_.reset();
  doubleClicked_.reset();
}

std::optional<std::pair<size_t, size_t>> TextViewClicks::selectParagraph(size_t index) {
  tripleClickTimer_.invalidate();
  if (lines_.empty()) return std::nullopt;
  tripleClicked_ = lines_.paragraphBytes(index);
  return tripleClicked_;
}

std::optional<TextViewClicks::Selection> TextViewClicks::extendByParagraphs(size_t at) const {
  if (lines_.empty() || !tripleClicked_) return std::nullopt;
  const auto [begin, end] = *tripleClicked_;
  if (at >= begin && at <= end) return Selection{begin, end, true};
  // With paragraph [10, 20) kept, byte 5 in [0, 10) gives anchor 20 and caret 0; byte 25 in [20,
  // 30) gives anchor 10 and caret 30.
  if (at < begin) return Selection{end, lines_.paragraphBytes(lines_.lineOf(at)).first, true};
  return Selection{begin, lines_.paragraphBytes(lines_.lineOf(at)).second, true};
}

std::optional<TextViewClicks::Selection> TextViewClicks::extendByWords(QPointF pointer, size_t at,
                                                                       std::pair<size_t, size_t> held,
                                                                       std::pair<size_t, size_t> now) const {
  if (lines_.empty() || !doubleClicked_) return std::nullopt;
  auto stay = [&]() -> std::optional<Selection> {
    if (now == held) return std::nullopt;
    return Selection{held.first, held.second, false};
  };
  const auto [begin, end] = *doubleClicked_;
  if (at >= begin && at <= end) return Selection{begin, end, true};
  const std::optional<std::pair<size_t, size_t>> word = searches_.wordEndsAbout(at);
  if (!word || word->first == word->second) return stay();
  const int start = lines_.modelToDoc(word->first);
  const int stop = lines_.modelToDoc(word->second);
  const QTextBlock block = document_.findBlock(start);
  QTextLayout* layout = block.layout();
  // A block is one drawn line, so x can be compared only where both ends of the word lie in one
  // block.
  if (document_.findBlock(stop) != block || !layout || layout->lineCount() < 1) return stay();
  const QTextLine line = layout->lineAt(0);
  const double x = pointer.x() - leftOf_(block);
  const double startX = line.cursorToX(start - block.position());
  const double stopX = line.cursorToX(stop - block.position());
  if (x < startX || x > stopX) return stay();
  // A word drawn from x 100 to 140 with the pointer at 115 gives its start (15 against 25); a tie
  // gives its end.
  return Selection{at < begin ? end : begin, x - startX < stopX - x ? word->first : word->second, true};
}

void TextViewClicks::followEdit(size_t begin, size_t end, size_t inserted) {
  for (std::optional<std::pair<size_t, size_t>>* kept : {&tripleClicked_, &doubleClicked_}) {
    if (!*kept) continue;
    auto [from, to] = **kept;
    auto removed = [&](size_t at) { return at < begin ? at : at < end ? begin : at - (end - begin); };
    from = removed(from);
    to = removed(to);
    // Text inserted right at the end of a kept range stays outside it, and text inserted at its
    // start pushes the whole range on: [5, 10) with 3 bytes put in at 5 becomes [8, 13).
    const bool toStays = to < begin || (to == begin && from < to);
    if (from >= begin) from += inserted;
    if (!toStays) to += inserted;
    if (from < to)
      *kept = std::make_pair(from, to);
    else
      kept->reset();
  }
}

} // namespace vod::qtui
