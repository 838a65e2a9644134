// The searches about a place of the text view's text: where Qt's text edit, holding each paragraph
// as one block (QPlainTextEdit wrapping its text itself), takes a caret by a word or a character,
// which word it selects about a place, where a word about a place starts and ends, the character
// before a place and the end of a paragraph. The view's document holds the kit's lines instead, a
// block each, so that Qt's own answers there would stop at every wrapped line.
//
// Contract: every answer is a byte of the shown text (TextViewLines::text()), equal to Qt's answer
// for the paragraph held whole; a word key and a double click cost what the words about the place
// cost, however long the paragraph: only the part of the paragraph about the place is laid out, its
// lines from kStepReach bytes before the place to as many after, widened while the answer reaches an
// end of that part that is not the paragraph's. The searches read the lines and never change them.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include <QTextLayout>
#include <cstddef>
#include <optional>
#include <utility>

class QTextCursor;

namespace vod::qtui {

class TextViewLines;

class TextViewSearches {
 public:
  explicit TextViewSearches(const TextViewLines& lines) : lines_(lines) {}

  // Where a word key takes a caret at byte `at` (forward: past the word and the spaces after it;
  // else to the start of the word before): within the paragraph, over the lines the kit broke it
  // into, a line separator a space as any other; at the paragraph's start back to the end of the
  // paragraph before, at its end on to the start of the next (over the line break between them only).
  size_t wordFrom(size_t at, bool forward) const { return stepFrom(at, forward, QTextLayout::SkipWords); }
  // The same by a word or by a character (`mode`). A step by a character is taken from a line where
  // Qt's clusters begin as in the whole paragraph: after a space or a tab where the kit wrapped it,
  // or after a line separator.
  size_t stepFrom(size_t at, bool forward, QTextLayout::CursorMode mode) const;
  // The bytes of the word Qt's text edit selects about byte `at` (QTextCursor::WordUnderCursor; the
  // place itself where it selects none).
  std::pair<size_t, size_t> wordAround(size_t at) const;
  // The bytes where Qt's cursor goes from byte `at` to the start of a word and from there to the end
  // of that word (QTextCursor's StartOfWord, then EndOfWord); none where it does not go.
  std::optional<std::pair<size_t, size_t>> wordEndsAbout(size_t at) const;

  // The start of the character before byte `at` (a "\r\n" whole); `at` itself at the text's start.
  size_t characterBefore(size_t at) const;
  // What Ctrl+K erases, as Qt's text edit erases to the end of its block, a paragraph here (past the
  // lines the kit wrapped it into and the line separators in it), with the caret at byte `caret` of
  // line `line` and the selection's other end at `anchor`: from the anchor to the end of the caret's
  // paragraph. One character before that end Qt moves one character right instead, the character
  // before the caret in a right-to-left paragraph. None past the lines.
  std::optional<std::pair<size_t, size_t>> toParagraphEnd(size_t line, size_t caret, size_t anchor) const;

  static constexpr size_t kStepReach = 256;

 private:
  // The part of the paragraph of `line` laid out about byte `at`: its lines from `reach` bytes
  // before `at` to as many after, and whether the paragraph goes on before or after it. With
  // `atClusterStart`, the part starts where Qt's clusters begin as in the whole paragraph.
  struct ParagraphPart {
    size_t begin, end;
    bool cutBefore, cutAfter;
  };
  ParagraphPart partAbout(size_t line, size_t at, size_t reach, bool atClusterStart) const;
  // Two places a cursor finds in a part of a paragraph (code units of the part), and whether it
  // found them.
  struct PartPlaces {
    int first, second;
    bool found = true;
  };
  // The bytes of the two places `find` finds with a cursor at byte `at` of a document that holds
  // the part of the paragraph about `at`, widened while a place reaches a cut end of the part; none
  // where `find` finds none.
  template <class Find> std::optional<std::pair<size_t, size_t>> placesAbout(size_t at, Find find) const;

  const TextViewLines& lines_;
};

} // namespace vod::qtui
