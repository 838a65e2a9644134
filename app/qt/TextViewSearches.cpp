/*
 * Answers caret and word questions by asking Qt about a copy of just part of a paragraph.
 * partAbout picks whole lines around the byte; stepFrom and placesAbout convert that byte to a
 * UTF-16 offset in the part, ask Qt, and convert the answer back to a byte of the whole text. An
 * answer at a cut edge is dropped and asked again with four times the reach, which ends at the
 * latest when the part covers the paragraph. Nothing is kept between calls, so a byte passed in
 * must belong to the text the lines show now.
 */
#include "app/qt/TextViewSearches.h"

#include "app/qt/EditorSupport.h"
#include "app/qt/TextViewLines.h"

#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <string>

namespace vod::qtui {

TextViewSearches::ParagraphPart TextViewSearches::partAbout(size_t line, size_t at, size_t reach,
                                                            bool atClusterStart) const {
  const std::string& shown = lines_.text();
  size_t first = line;
  size_t last = line;
  while (first > 0 && !lines_.line(first - 1).endsParagraph && lines_.line(first).begin + reach > at) --first;
  // A long word wrapped over several lines is taken in whole, back to the line it starts in, since
  // a cut inside it could split a cluster.
  if (atClusterStart) {
    while (first > 0 && !lines_.line(first - 1).endsParagraph && !lines_.line(first - 1).lineBreak &&
           shown[lines_.line(first).begin - 1] != ' ' && shown[lines_.line(first).begin - 1] != '\t')
      --first;
  }
  while (last + 1 < lines_.count() && !lines_.line(last).endsParagraph && lines_.line(last).end < at + reach)
    ++last;
  return {lines_.line(first).begin, lines_.line(last).end, first > 0 && !lines_.line(first - 1).endsParagraph,
          last + 1 < lines_.count() && !lines_.line(last).endsParagraph};
}

std::pair<size_t, size_t> TextViewSearches::wordAround(size_t at) const {
  if (lines_.empty()) return {at, at};
  // The dereference holds because this finder leaves `found` true, so placesAbout always returns a
  // pair here.
  return *placesAbout(at, [](QTextCursor& word) {
    word.select(QTextCursor::WordUnderCursor);
    return PartPlaces{word.selectionStart(), word.selectionEnd()};
  });
}

std::optional<std::pair<size_t, size_t>> TextViewSearches::wordEndsAbout(size_t at) const {
  if (lines_.empty()) return std::nullopt;
  return placesAbout(at, [](QTextCursor& word) {
    const bool started = word.movePosition(QTextCursor::StartOfWord);
    const int start = word.position();
    const bool ended = started && word.movePosition(QTextCursor::EndOfWord);
    return PartPlaces{start, word.position(), ended};
  });
}

template <class Find>
std::optional<std::pair<size_t, size_t>> TextViewSearches::placesAbout(size_t at, Find find) const {
  const std::string& shown = lines_.text();
  const size_t line = lines_.lineOf(at);
  for (size_t reach = kStepReach;; reach *= 4) {
    const auto [begin, end, cutBefore, cutAfter] = partAbout(line, at, reach, false);
    const QString part = QString::fromUtf8(shown.data() + begin, qsizetype(end - begin));
    QTextDocument held;
    QTextCursor cursor(&held);
    cursor.insertText(part);
    // The clamp covers a byte inside the paragraph's line break, past `end`. Offsets count UTF-16
    // units: if the part starts at byte 500 with "é b", byte 503 is position 2.
    cursor.setPosition(int(unitsOf(shown, begin, std::clamp(at, begin, end))));
    const PartPlaces places = find(cursor);
    // Tested before `found`, so that a search that failed at a cut edge is also repeated with more
    // text.
    if ((cutBefore && places.first <= 0) || (cutAfter && places.second >= part.size())) continue;
    if (!places.found) return std::nullopt;
    return std::pair(bytesOfUnits(shown, begin, end, size_t(places.first)),
                     bytesOfUnits(shown, begin, end, size_t(places.second)));
  }
}

// Qt finds a word from the characters it crosses alone (a space, a line separator among them, or a
// separator such as a comma ends it), so that only the part of the paragraph about the caret is laid
// out. A key then costs what the words about the caret cost, however long the paragraph.
size_t TextViewSearches::stepFrom(size_t at, bool forward, QTextLayout::CursorMode mode) const {
  if (lines_.empty()) return at;
  const std::string& shown = lines_.text();
  const size_t line = lines_.lineOf(at);
  const bool startsParagraph = line == 0 || lines_.line(line - 1).endsParagraph;
  const bool endsParagraph = line + 1 == lines_.count() || lines_.line(line).endsParagraph;
  // The part never reaches into another paragraph, so this step is made here: in "ab\r\ncd"
  // forward from 2 gives 4, and back from 4 gives 2.
  if (forward && endsParagraph && at >= lines_.line(line).end)
    return line + 1 < lines_.count() ? lines_.line(line + 1).begin : at;
  if (!forward && startsParagraph && at <= lines_.line(line).begin)
    return line > 0 ? lines_.line(line - 1).end : at;
  for (size_t reach = kStepReach;; reach *= 4) {
    const auto [begin, end, cutBefore, cutAfter] =
        partAbout(line, at, reach, mode == QTextLayout::SkipCharacters);
    // The part as Qt's block holds it; no lines are laid out: only the places a caret may take
    // and the words are asked for.
    const QString part = QString::fromUtf8(shown.data() + begin, qsizetype(end - begin));
    const QTextLayout paragraph(part);
    const int units = int(unitsOf(shown, begin, at));
    const int to =
        forward ? paragraph.nextCursorPosition(units, mode) : paragraph.previousCursorPosition(units, mode);
    // Only the edge the caret moves towards matters.
    if ((forward && cutAfter && to >= part.size()) || (!forward && cutBefore && to <= 0)) continue;
    return bytesOfUnits(shown, begin, end, size_t(std::max(0, to)));
  }
}

size_t TextViewSearches::characterBefore(size_t at) const {
  const std::string& shown = lines_.text();
  if (at == 0) return at;
  --at;
  while (at > 0 && isContinuationByte(shown[at])) --at;
  // In "a\r\n", 3 first becomes 2, the "\n", then 1.
  if (shown[at] == '\n' && at > 0 && shown[at - 1] == '\r') --at;
  return at;
}

std::optional<std::pair<size_t, size_t>> TextViewSearches::toParagraphEnd(size_t line, size_t caret,
                                                                          size_t anchor) const {
  if (line >= lines_.count()) return std::nullopt;
  // This end lies before the paragraph's line break, so the break stays out of the range.
  const size_t end = lines_.line(lines_.paragraphLines(line).second).end;
  size_t to = end;
  // With three two-byte right-to-left letters and caret and anchor at 4, `to` becomes 2 and the
  // range is 2 to 4.
  if (caret < end && unitsOf(lines_.text(), caret, end) == 1 && lines_.rightToLeftAt(line))
    to = stepFrom(caret, false, QTextLayout::SkipCharacters);
  return std::pair(std::min(anchor, to), std::max(anchor, to));
}

} // namespace vod::qtui
