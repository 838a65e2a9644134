// What a double or a triple click on the text view selects, and how Shift and a click or a drag from
// it extend that selection, as Qt's plain text editor does in a paragraph it holds as one block: the
// third click of a triple click selects the paragraph and the line break that ends it, and extends
// by whole paragraphs; a double click selects a word (a word the kit wrapped over several lines
// whole) and extends by words. It keeps the paragraph and the word so selected (bytes of the text)
// until another click, moved by the edits made meanwhile as Qt moves a selection it keeps.
//
// Contract: it answers with the bytes the editor is to select (TextViewLines places) and never shows
// a selection itself; it reads the lines, the searches and the document's layouts and changes none.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include <QElapsedTimer>
#include <QPointF>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

class QTextBlock;
class QTextDocument;

namespace vod::qtui {

class TextViewLines;
class TextViewSearches;

class TextViewClicks {
 public:
  // `leftOf` a block's left edge in the editor's viewport.
  TextViewClicks(const TextViewLines& lines, const TextViewSearches& searches, QTextDocument& document,
                 std::function<double(const QTextBlock&)> leftOf);

  // A press of the left button (`left`) or another at `at` (in the viewport), before Qt takes it:
  // whether it is the third click of a triple click (Qt takes a press as one while a timer it starts
  // at the double click runs, near the double click; this one starts before Qt's, so that it never
  // outlasts it), or perhaps one (Qt's timer may still run).
  struct Press {
    bool third, perhapsThird;
  };
  Press press(QPointF at, bool left);
  // A double click of the left button at `at`: a third click may follow.
  void doubleClicked(QPointF at);
  // The word the double click selected (bytes of the text), none where it selected none.
  void keepWord(std::optional<std::pair<size_t, size_t>> word) { doubleClicked_ = word; }
  // A click that selected nothing: the paragraph and the word are forgotten.
  void forget();

  bool extendsByParagraphs() const { return tripleClicked_.has_value(); }
  bool extendsByWords() const { return doubleClicked_.has_value(); }

  // A triple click on line `index`: its paragraph and the line break that ends it (the caret after),
  // kept to extend from. None without lines.
  std::optional<std::pair<size_t, size_t>> selectParagraph(size_t index);
  // A selection to show: its anchor and caret (bytes), and whether it is offered to the middle
  // button (an extension by paragraphs or words is; the selection kept as it was is not).
  struct Selection {
    size_t anchor, caret;
    bool offered;
  };
  // Shift and a click, or a drag, after a triple click at byte `at`: the paragraph it selected, and
  // the paragraphs from there to the one `at` is in, whole (a later one with its line break), as
  // Qt's text edit extends a selection by blocks. None where there was no triple click.
  std::optional<Selection> extendByParagraphs(size_t at) const;
  // Shift and a click, or a drag, after a double click, at `pointer` (in the viewport; byte `at`
  // there), as Qt's text edit extends a selection by words from the word its double click selected:
  // on that word, the word; on another word's letters, from the far end of the double-clicked word
  // to the start or the end of that word, whichever is nearer across. Past a word's letters, or on a
  // word drawn over two lines, the selection as it was before Qt extended it (`held`: its anchor and
  // caret; none where the selection `now` is that). None where there was no double click.
  std::optional<Selection> extendByWords(QPointF pointer, size_t at, std::pair<size_t, size_t> held,
                                         std::pair<size_t, size_t> now) const;

  // An edit of the bytes [begin, end) into `inserted` bytes: the paragraph and the word kept move
  // as Qt's text edit moves a selection that it keeps; forgotten where the edit took them away.
  void followEdit(size_t begin, size_t end, size_t inserted);

 private:
  const TextViewLines& lines_;
  const TextViewSearches& searches_;
  QTextDocument& document_;
  std::function<double(const QTextBlock&)> leftOf_;
  QElapsedTimer tripleClickTimer_; // since the last double click, which a third click may follow
  QPointF tripleClickAt_;          // where that was
  // The paragraph a triple click selected (bytes of the text, its line break included), from which
  // Shift and a click or a drag select whole paragraphs, until another click.
  std::optional<std::pair<size_t, size_t>> tripleClicked_;
  // The word a double click selected (bytes of the text), from which Shift and a click or a drag
  // select whole words, until another click.
  std::optional<std::pair<size_t, size_t>> doubleClicked_;
};

} // namespace vod::qtui
