#include "app/qt/TextViewLines.h"

#include "app/qt/EditorSupport.h"
#include "app/qt/LabelText.h"

#include <QPlainTextDocumentLayout>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFormat>
#include <QTextLayout>
#include <algorithm>
#include <string_view>

namespace vod::qtui {
namespace {

// The text view's document layout: Qt's plain one, then each block (one of the kit's lines) laid out
// again in the direction of the paragraph it is a line of (`directionOf` a block's number), a
// right-to-left one flush right in lines `width()` wide. Qt's own gives each block the direction of
// its first strong letter and starts it at the left whatever its direction, so that the lines of
// one paragraph would read in different orders. A block is laid out again when it is asked for
// (painted, a caret placed, a click found) and its layout is not in its paragraph's direction yet.
class ParagraphLayout : public QPlainTextDocumentLayout {
 public:
  ParagraphLayout(QTextDocument* document, std::function<Qt::LayoutDirection(int)> directionOf,
                  std::function<double()> width)
      : QPlainTextDocumentLayout(document), directionOf_(std::move(directionOf)), width_(std::move(width)) {}

  QRectF blockBoundingRect(const QTextBlock& block) const override {
    QRectF rect = QPlainTextDocumentLayout::blockBoundingRect(block);
    QTextLayout* layout = block.isValid() ? block.layout() : nullptr;
    if (!layout || layout->lineCount() != 1) return rect;
    const Qt::LayoutDirection wanted = directionOf_(block.blockNumber());
    const double width = std::max(1.0, width_());
    QTextOption option = layout->textOption();
    const bool inItsDirection = option.textDirection() == Qt::LayoutDirectionAuto
                                    ? wanted == Qt::LeftToRight && !block.text().isRightToLeft()
                                    : option.textDirection() == wanted &&
                                          (wanted == Qt::LeftToRight || layout->lineAt(0).width() == width);
    if (inItsDirection) return rect;
    option.setTextDirection(wanted);
    option.setAlignment(wanted == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    const QPointF at = layout->lineAt(0).position();
    layout->setTextOption(option);
    layout->beginLayout();
    QTextLine line = layout->createLine();
    if (line.isValid()) {
      line.setLeadingIncluded(true);
      line.setLineWidth(width);
      line.setPosition(at);
    }
    layout->endLayout();
    return rect;
  }
  // No wider than the width of the lines: the spaces that hang at the end of a line the kit wrapped
  // take no room, so that the editor neither scrolls across nor draws past the width for them.
  QSizeF documentSize() const override {
    QSizeF size = QPlainTextDocumentLayout::documentSize();
    size.setWidth(std::min(size.width(), std::max(1.0, width_()) + 2 * document()->documentMargin()));
    return size;
  }

 private:
  std::function<Qt::LayoutDirection(int)> directionOf_;
  std::function<double()> width_;
};

// Puts `items` in place of the items [from, until) of `into`.
template <class T> void replaceLines(std::vector<T>& into, size_t from, size_t until, std::vector<T>& items) {
  const size_t both = std::min(until - from, items.size());
  std::move(items.begin(), items.begin() + ptrdiff_t(both), into.begin() + ptrdiff_t(from));
  if (items.size() > both)
    into.insert(into.begin() + ptrdiff_t(from + both), items.begin() + ptrdiff_t(both), items.end());
  else
    into.erase(into.begin() + ptrdiff_t(from + both), into.begin() + ptrdiff_t(until));
}

} // namespace

QString pictureOf(const std::string& text, size_t begin, size_t end) {
  QString line = QString::fromUtf8(text.data() + begin, qsizetype(end - begin));
  for (QChar& c : line)
    if (c == QChar('\r') || c == QChar::ParagraphSeparator || c == QChar::LineSeparator ||
        c.unicode() == 0xFDD0 || c.unicode() == 0xFDD1)
      c = QChar::ReplacementCharacter;
  return line;
}

TextViewLines::TextViewLines(QTextDocument& document, std::function<double()> layoutWidth,
                             std::function<void(const QString&)> setAll)
    : document_(document), setAll_(std::move(setAll)) {
  document.setDocumentLayout(new ParagraphLayout(
      &document, [this](int block) { return block >= 0 ? directionOf(size_t(block)) : Qt::LeftToRight; },
      std::move(layoutWidth)));
}

bool TextViewLines::rightToLeftAt(size_t index) const {
  return index < directions_.size() && directions_[index] == Qt::RightToLeft;
}

Qt::LayoutDirection TextViewLines::directionOf(size_t index) const {
  return index < directions_.size() ? directions_[index] : Qt::LeftToRight;
}

size_t TextViewLines::lineOf(size_t at) const {
  auto after = std::upper_bound(lines_.begin(), lines_.end(), at,
                                [](size_t at, const uikit::TextLine& line) { return at < line.begin; });
  return after == lines_.begin() ? 0 : size_t(after - lines_.begin()) - 1;
}

std::pair<size_t, size_t> TextViewLines::paragraphLines(size_t index) const {
  size_t first = std::min(index, lines_.size() - 1);
  size_t last = first;
  while (first > 0 && !lines_[first - 1].endsParagraph) --first;
  while (last + 1 < lines_.size() && !lines_[last].endsParagraph) ++last;
  return {first, last};
}

std::pair<size_t, size_t> TextViewLines::paragraphBytes(size_t index) const {
  const auto [first, last] = paragraphLines(index);
  return {lines_[first].begin, last + 1 < lines_.size() ? lines_[last + 1].begin : shown_.size()};
}

bool TextViewLines::wrapsAt(int position) const {
  QTextBlock block = document_.findBlock(position);
  const size_t index = size_t(block.blockNumber());
  return block.isValid() && index + 1 < lines_.size() && !lines_[index].lineBreak &&
         position == block.position() + block.length() - 1;
}

size_t TextViewLines::docToModel(int position) const {
  QTextBlock block = document_.findBlock(position);
  if (!block.isValid() || size_t(block.blockNumber()) >= lines_.size()) return shown_.size();
  const uikit::TextLine& line = lines_[size_t(block.blockNumber())];
  return bytesOfUnits(shown_, line.begin, line.end, size_t(std::max(0, position - block.position())));
}

int TextViewLines::modelToDoc(size_t at) const {
  if (lines_.empty()) return 0;
  at = std::min(at, shown_.size());
  const size_t index = lineOf(at);
  const uikit::TextLine& line = lines_[index];
  QTextBlock block = document_.findBlockByNumber(int(index));
  if (!block.isValid()) return document_.characterCount() - 1;
  return block.position() + int(unitsOf(shown_, line.begin, std::clamp(at, line.begin, line.end)));
}

int TextViewLines::unitOfByte(size_t at) const {
  if (lines_.empty()) return 0;
  at = std::min(at, shown_.size());
  const size_t index = lineOf(at);
  return int(unitStarts_[index] + unitsOf(shown_, lines_[index].begin, at));
}

size_t TextViewLines::byteOfUnit(int unit) const {
  if (lines_.empty() || unit <= 0) return 0;
  const size_t index = lineOfUnit(unit);
  const size_t end = index + 1 < lines_.size() ? lines_[index + 1].begin : shown_.size();
  return bytesOfUnits(shown_, lines_[index].begin, end, size_t(unit) - unitStarts_[index]);
}

int TextViewLines::positionOfUnit(int unit) const {
  if (lines_.empty()) return 0;
  unit = std::max(0, unit);
  const size_t index = lineOfUnit(unit);
  const QTextBlock block = document_.findBlockByNumber(int(index));
  if (!block.isValid()) return document_.characterCount() - 1;
  return block.position() + std::min(unit - int(unitStarts_[index]), block.length() - 1);
}

int TextViewLines::unitOfPosition(int position) const {
  const QTextBlock block = document_.findBlock(position);
  if (!block.isValid() || size_t(block.blockNumber()) >= lines_.size()) return units();
  return int(unitStarts_[size_t(block.blockNumber())]) +
         std::clamp(position - block.position(), 0, block.length() - 1);
}

AccessibleTextView::Line TextViewLines::lineAt(int unit) const {
  if (lines_.empty()) return {0, 0, false};
  const size_t index = lineOfUnit(std::max(0, unit));
  const int begin = int(unitStarts_[index]);
  return {begin, begin + int(unitsOf(shown_, lines_[index].begin, lines_[index].end)),
          !lines_[index].lineBreak && index + 1 < lines_.size()};
}

QString TextViewLines::textBetween(size_t begin, size_t end) const {
  end = std::min(end, shown_.size());
  begin = std::min(begin, end);
  return QString::fromUtf8(shown_.data() + begin, qsizetype(end - begin));
}

size_t TextViewLines::lineOfUnit(int unit) const {
  auto after = std::upper_bound(unitStarts_.begin(), unitStarts_.end(), size_t(std::max(0, unit)));
  return after == unitStarts_.begin() ? 0 : size_t(after - unitStarts_.begin()) - 1;
}

size_t TextViewLines::shownByteAt(int position, int first) const {
  QTextBlock block = document_.findBlock(std::min(position, first));
  if (!block.isValid()) block = document_.lastBlock();
  int start = block.position();
  for (size_t index = size_t(block.blockNumber()); index < lines_.size(); ++index) {
    const uikit::TextLine& line = lines_[index];
    const int units = int(unitsOf(shown_, line.begin, line.end));
    if (position <= start + units)
      return bytesOfUnits(shown_, line.begin, line.end, size_t(std::max(0, position - start)));
    start += units + 1;
  }
  return shown_.size();
}

QString TextViewLines::shownBetween(int from, int to) const {
  const QTextBlock block = document_.findBlock(from);
  size_t index = block.isValid() ? size_t(block.blockNumber()) : lines_.size();
  QString text;
  for (int start = block.isValid() ? block.position() : from; start < to; ++index) {
    const QString line =
        index < lines_.size() ? pictureOf(shown_, lines_[index].begin, lines_[index].end) : QString();
    const int end = start + int(line.size());
    text += line.mid(std::max(0, from - start), std::max(0, std::min(to, end) - std::max(from, start)));
    if (end < to) text += QChar::ParagraphSeparator;
    start = end + 1;
  }
  return text;
}

void TextViewLines::directBlock(const QTextBlock& block, Qt::LayoutDirection direction) {
  if (!block.isValid() || block.textDirection() == direction) return;
  QTextBlockFormat format = block.blockFormat();
  format.setLayoutDirection(direction);
  QTextCursor(block).setBlockFormat(format);
}

namespace {

// The marks of the block ends: the object type of the end's character format, from
// QTextFormat::UserObject on (a line typed with Return: none).
enum class BreakMark {
  Typed = 0,
  Wrap,
  CarriageReturnLineFeed,
  CarriageReturn,
  LineSeparator,
  ParagraphSeparator
};

QTextCharFormat breakFormat(BreakMark mark) {
  QTextCharFormat format;
  if (mark != BreakMark::Typed) format.setObjectType(QTextFormat::UserObject + int(mark));
  return format;
}

// The mark of the end of line `index` of `lines`, lines of `text`.
BreakMark breakMarkOf(const std::string& text, const std::vector<uikit::TextLine>& lines, size_t index) {
  if (index + 1 >= lines.size()) return BreakMark::Typed;
  if (!lines[index].lineBreak) return BreakMark::Wrap;
  const std::string_view bytes =
      std::string_view(text).substr(lines[index].end, lines[index + 1].begin - lines[index].end);
  if (bytes == "\r\n") return BreakMark::CarriageReturnLineFeed;
  if (bytes == "\r") return BreakMark::CarriageReturn;
  if (bytes == uikit::kLineSeparator) return BreakMark::LineSeparator;
  if (bytes == uikit::kParagraphSeparator) return BreakMark::ParagraphSeparator;
  return BreakMark::Typed;
}

std::string breakText(BreakMark mark) {
  switch (mark) {
  case BreakMark::Wrap:
    return "";
  case BreakMark::CarriageReturnLineFeed:
    return "\r\n";
  case BreakMark::CarriageReturn:
    return "\r";
  case BreakMark::LineSeparator:
    return std::string(uikit::kLineSeparator);
  case BreakMark::ParagraphSeparator:
    return std::string(uikit::kParagraphSeparator);
  default:
    return "\n";
  }
}

} // namespace

std::string TextViewLines::breakTextOf(const QTextBlock& block) {
  // A block's character format is that of the end before it.
  return breakText(BreakMark(block.charFormat().objectType() - QTextFormat::UserObject));
}

std::string TextViewLines::breakBefore(size_t index) const {
  return index == 0 ? std::string() : breakText(breakMarkOf(shown_, lines_, index - 1));
}

void TextViewLines::markBreakBefore(QTextBlock block, size_t index) const {
  markBreakBefore(block, shown_, index);
}

void TextViewLines::markBreakBefore(QTextBlock block, const std::string& text, size_t index) const {
  if (!block.isValid()) return;
  block.setUserState(kShown);
  if (index == 0 || block.position() == 0) return;
  const QTextCharFormat format = breakFormat(breakMarkOf(text, lines_, index - 1));
  if (block.charFormat() == format) return;
  QTextCursor end(&document_);
  end.setPosition(block.position() - 1);
  end.setPosition(block.position(), QTextCursor::KeepAnchor);
  end.setCharFormat(format);
}

void TextViewLines::insertLines(QTextCursor& cursor, const std::string& text, size_t first, size_t count,
                                bool before, bool after) const {
  cursor.beginEditBlock();
  cursor.removeSelectedText();
  if (before && count > 0)
    cursor.insertBlock(cursor.blockFormat(), breakFormat(breakMarkOf(text, lines_, first - 1)));
  // Lines whose ends have one mark in one insertion, their letters in that format too (it changes
  // nothing they show; a text Qt inserts takes no mark from them).
  for (size_t i = first; i < first + count;) {
    const BreakMark mark = breakMarkOf(text, lines_, i);
    QString run = pictureOf(text, lines_[i].begin, lines_[i].end);
    size_t next = i + 1;
    for (; next < first + count && breakMarkOf(text, lines_, next - 1) == mark; ++next)
      run += QChar('\n') + pictureOf(text, lines_[next].begin, lines_[next].end);
    cursor.insertText(run, breakFormat(mark));
    if (next < first + count || after)
      cursor.insertBlock(cursor.blockFormat(), breakFormat(breakMarkOf(text, lines_, next - 1)));
    i = next;
  }
  if (after && count == 0) cursor.insertBlock(cursor.blockFormat(), breakFormat(BreakMark::Typed));
  cursor.endEditBlock();
  QTextBlock block = document_.findBlockByNumber(int(first));
  for (size_t i = 0; i <= count && block.isValid(); ++i, block = block.next()) block.setUserState(kShown);
}

TextViewLines::Shown TextViewLines::rewrap(double width) {
  std::string text = std::move(shown_);
  shown_.clear();
  lines_.clear();
  return show(text, width);
}

// Only the lines that changed are broken again: from two lines before the first byte that changed
// (firstLineToBreakAgain) to the first line that starts past the last byte that changed where a line
// of the shown text started, at the same bytes of the text after it: a line's breaks depend on the
// text from its start on only, so that the lines from there on are the shown ones, moved by what the
// change added or took. A key costs what the lines it changed cost, whatever text follows them.
TextViewLines::Shown TextViewLines::show(const std::string& text, double width) {
  const bool keeps = width == shownWidth_ && !lines_.empty(); // the shown lines are of this width
  if (keeps && text == shown_) return {};
  // The shown bytes [prefix, shown_.size() - suffix) became the bytes [prefix, changedEnd) of
  // `text`.
  const size_t prefix = keeps ? sameBytes(text, shown_, std::min(text.size(), shown_.size()), false) : 0;
  const size_t suffix =
      keeps ? sameBytes(text, shown_, std::min(text.size(), shown_.size()) - prefix, true) : 0;
  size_t from = keeps ? firstLineToBreakAgain(prefix) : 0;
  const size_t unitBase = keeps ? unitStarts_[from] : 0; // the place of a line the change left
  const size_t byteBase = keeps ? lines_[from].begin : 0;
  const size_t shownLines = keeps ? lines_.size() : 0;
  auto [fresh, until] =
      breakAgain(text, width, from, keeps ? std::optional(text.size() - suffix) : std::nullopt);
  // The lines broken again before the change that came out as they were stay, blocks and all.
  auto same = [](const uikit::TextLine& a, const uikit::TextLine& b) {
    return a.begin == b.begin && a.end == b.end && a.width == b.width && a.endsParagraph == b.endsParagraph &&
           a.lineBreak == b.lineBreak;
  };
  size_t unchanged = 0;
  while (unchanged + 1 < fresh.size() && from + unchanged < until && fresh[unchanged].end <= prefix &&
         same(fresh[unchanged], lines_[from + unchanged]))
    ++unchanged;
  fresh.erase(fresh.begin(), fresh.begin() + ptrdiff_t(unchanged));
  from += unchanged;
  // Each line in its paragraph's direction. The edit may have changed the first strong letter of
  // the paragraph that goes on at `from`, whose lines kept before `from` then take its new
  // direction; and the lines kept after the new ones take the direction of the paragraph the
  // last new one is in where they go on with it (a line break taken away joined them to it), or
  // of their own where it starts with them and did not before (a line break made one).
  size_t paragraph = from;
  while (paragraph > 0 && !lines_[paragraph - 1].endsParagraph) --paragraph;
  std::vector<Qt::LayoutDirection> directions(fresh.size(), Qt::LeftToRight);
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (i == 0 || fresh[i - 1].endsParagraph)
      directions[i] =
          paragraphDirectionAt(text, i == 0 && paragraph < from ? lines_[paragraph].begin : fresh[i].begin);
    else
      directions[i] = directions[i - 1];
  }
  std::vector<size_t> redirected; // kept lines whose paragraph's direction changed
  if (paragraph < from && directions_[from - 1] != directions.front())
    for (size_t i = paragraph; i < from; ++i) redirected.push_back(i);
  const size_t after = from + fresh.size(); // the first kept line after the new ones
  const bool startedParagraph = until == 0 || lines_[until - 1].endsParagraph; // as shown
  const ptrdiff_t moved = ptrdiff_t(text.size()) - ptrdiff_t(shown_.size());
  if (!keeps) {
    lines_.clear();
    directions_.clear();
  }
  replaceLines(lines_, from, until, fresh);
  replaceLines(directions_, from, until, directions);
  if (moved != 0) {
    for (size_t i = after; i < lines_.size(); ++i) {
      lines_[i].begin = size_t(ptrdiff_t(lines_[i].begin) + moved);
      lines_[i].end = size_t(ptrdiff_t(lines_[i].end) + moved);
    }
  }
  followUnits(text, from, fresh.size(), until, byteBase, unitBase, keeps);
  for (size_t i : redirected) directions_[i] = directions.front();
  if (until < shownLines && (!fresh.back().endsParagraph || !startedParagraph)) {
    const Qt::LayoutDirection direction =
        fresh.back().endsParagraph ? paragraphDirectionAt(text, lines_[after].begin) : directions.back();
    for (size_t i = after; i < lines_.size() && directions_[i] != direction; ++i) {
      redirected.push_back(i);
      directions_[i] = direction;
      if (lines_[i].endsParagraph) break;
    }
  }
  if (from == 0 && until == shownLines) {
    setAll_(QString());
    QTextCursor cursor(&document_);
    insertLines(cursor, text, from, fresh.size(), false, false);
  } else if (from == shownLines) { // lines after the last one, which stays
    QTextCursor cursor(&document_);
    cursor.movePosition(QTextCursor::End);
    insertLines(cursor, text, from, fresh.size(), true, false);
  } else {
    // The blocks of the lines [from, until) give way to the new lines'.
    QTextCursor cursor(&document_);
    cursor.setPosition(document_.findBlockByNumber(int(from)).position());
    if (until < shownLines)
      cursor.setPosition(document_.findBlockByNumber(int(until)).position(), QTextCursor::KeepAnchor);
    else
      cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    insertLines(cursor, text, from, fresh.size(), false, until < shownLines);
  }
  QTextCursor directing(&document_);
  directing.beginEditBlock(); // the blocks are laid out again once, when all are directed
  for (size_t i : redirected) directBlock(document_.findBlockByNumber(int(i)), directions_[i]);
  // The new blocks, and the kept one after them, whose format they may have taken; the end before
  // them, whose line break the change may have made another.
  QTextBlock block = document_.findBlockByNumber(int(from));
  markBreakBefore(block, text, from);
  for (size_t i = from; i <= after && i < lines_.size() && block.isValid(); ++i, block = block.next())
    directBlock(block, directions_[i]);
  directing.endEditBlock();
  if (keeps)
    shown_.replace(prefix, shown_.size() - suffix - prefix, text, prefix, text.size() - suffix - prefix);
  else
    shown_ = text;
  shownWidth_ = width;
  return {true, !redirected.empty()};
}

size_t TextViewLines::firstLineToBreakAgain(size_t common) const {
  const size_t at = common > 0 ? common - 1 : 0; // the cluster that ends there may change too
  const size_t holding = lineOf(at);
  return holding >= 2 ? holding - 2 : 0;
}

// The kit's lines of `text` from line `from` on (a line the change left where it was), and the
// first shown line kept after them (lines_.size(): none). With `changedEnd` (the text from there on
// is the shown text's after the change), they end before the first line that starts there or later
// where a shown line started, at the same bytes of the text after it; the lines are broken a few at
// a time until then (a layout cut by a line cap holds the lines before its last as they are, and the
// next piece starts at that last one's start).
std::pair<std::vector<uikit::TextLine>, size_t>
TextViewLines::breakAgain(const std::string& text, double width, size_t from,
                          std::optional<size_t> changedEnd) const {
  const size_t base = changedEnd ? lines_[from].begin : 0;
  const ptrdiff_t moved = ptrdiff_t(text.size()) - ptrdiff_t(shown_.size());
  std::vector<uikit::TextLine> fresh;
  size_t at = base;
  size_t cap = changedEnd ? 8 : 0;
  for (;;) {
    const uikit::WrappedText piece =
        uikit::wrapTextWith(std::string_view(text).substr(at), width, cap, labelTextFont());
    const size_t whole = piece.truncated ? piece.lines.size() - 1 : piece.lines.size();
    for (size_t i = 0; i < whole; ++i) {
      uikit::TextLine line = piece.lines[i];
      line.begin += at;
      line.end += at;
      if (changedEnd && line.begin > base && line.begin >= *changedEnd) {
        const size_t was = size_t(ptrdiff_t(line.begin) - moved);
        auto kept = std::lower_bound(lines_.begin() + ptrdiff_t(from), lines_.end(), was,
                                     [](const uikit::TextLine& line, size_t at) { return line.begin < at; });
        if (kept != lines_.end() && kept->begin == was)
          return {std::move(fresh), size_t(kept - lines_.begin())};
      }
      fresh.push_back(line);
    }
    if (!piece.truncated) return {std::move(fresh), changedEnd ? lines_.size() : 0};
    at += piece.lines.back().begin;
    cap = std::min<size_t>(cap * 2, 1024);
  }
}

// The new lines' starts counted in `text` from its byte `byteBase`, the start of a line before them
// that the change left at place `unitBase`; the lines kept after them moved by as many places as the
// change added or took.
void TextViewLines::followUnits(const std::string& text, size_t from, size_t count, size_t until,
                                size_t byteBase, size_t unitBase, bool keeps) {
  std::vector<size_t> starts(count);
  size_t unit = unitBase;
  size_t at = byteBase;
  for (size_t i = 0; i < count; ++i) {
    unit += unitsOf(text, at, lines_[from + i].begin);
    at = lines_[from + i].begin;
    starts[i] = unit;
  }
  if (!keeps) unitStarts_.clear();
  const std::optional<size_t> keptWas =
      keeps && until < unitStarts_.size() ? std::optional(unitStarts_[until]) : std::nullopt;
  replaceLines(unitStarts_, from, until, starts);
  const size_t after = from + count;
  if (keptWas && after < lines_.size()) {
    const ptrdiff_t moved = ptrdiff_t(unit + unitsOf(text, at, lines_[after].begin)) - ptrdiff_t(*keptWas);
    if (moved != 0)
      for (size_t i = after; i < unitStarts_.size(); ++i)
        unitStarts_[i] = size_t(ptrdiff_t(unitStarts_[i]) + moved);
  }
  unitCount_ = lines_.empty() ? 0 : unitStarts_.back() + unitsOf(text, lines_.back().begin, text.size());
}

} // namespace vod::qtui
