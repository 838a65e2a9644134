// The bidirectional levels of a paragraph of the kit's text, resolved over the whole paragraph, and
// each of its lines as Qt is to lay it out alone so that it is drawn in those levels.
//
// The bidirectional algorithm resolves a paragraph's levels over all of it (a neutral where a line
// wraps takes the direction of the text after the wrap; a number that begins a line is read with the
// letters before it) and then reorders each line by them. Qt resolves the levels of the text it is
// given, so a line of the kit's laid out alone (a QTextLayout a line, which shapes only the lines in
// sight) would resolve them within the line. Here ICU's ubidi resolves them over the paragraph, and
// a line's text for Qt carries them as directional formatting characters (draw nothing): each run of
// one level above the paragraph's in an override of its direction, inside embeddings up to the
// level below it (an RLO for level 1 of a left-to-right paragraph; RLE, LRO for level 2), each run
// at the paragraph's level between two marks of the paragraph's direction (LRM, RLM), which give
// its neutrals that direction; a run one level past the deepest embedding (only a letter of the
// other direction inside it reaches there) in that embedding between marks of its own direction.
// Qt's layout of the line then has the paragraph's levels, and shapes the same runs (Qt splits its
// items where the level changes anyway). The spaces that end the line are left as they are, outside
// any run: they take the paragraph's level (rule L1) and no room in the line's width or alignment,
// as in any QTextLayout's line. A line whose levels are all the paragraph's is its text as it stands
// (a paragraph of ASCII in a left-to-right paragraph is never resolved). Directional formatting
// characters of the text itself are dropped from a line that carries levels: their work is done by
// then.
//
// Cost: resolving a paragraph costs in proportion to it, whatever it holds (brackets are paired
// with the algorithm's own stack of 63 openings, so that a text of brackets that never close costs
// no more than one of letters). A long paragraph (kLongParagraphBytes and more) is kept once
// resolved: its levels and a copy of its bytes, found again by those bytes (a comparison of memory),
// the last kKeptParagraphs of them up to kKeptBytes in all. The paragraphs of one paint (asked for
// while an InSight lives, or in scopes of one name: each of a window's widgets that draws text in a
// paint of the window) share that bound, and none of them is let go for another: each is given its
// share, what it needs or an even share of what those that need less leave, those asked for before
// it keeping a window of what they kept as large as their share about the lines asked for of them
// (nothing is resolved again to narrow one). So a later paint of the same lines resolves nothing
// again while the lines in sight of all of them fit the bound. One whose levels would take more than
// its room keeps those of a window as large as the room about the lines asked for, found again by
// the window's bytes and keyed digests of the bytes before it and after it (SipHash under a key of
// the process's own, drawn from the system's secure random generator: no text can be written to be
// taken for another), and is resolved again when the lines in sight leave the window.
// Finding a paragraph again costs one reading of its bytes. ICU's memory and the paragraph's UTF-16
// are given back as soon as its levels are read. So a long text scrolls at the cost of the lines
// that show, and so do the end of one long paragraph and the start of the next in sight together.
// A line's text costs in proportion to the line and the changes of level in it (what is open for
// one run stays open for the next), and at most one embedding for every two levels of its first
// run.
//
// Qt inside: app/qt only. Thread safety: each thread has its own kept paragraphs.
#pragma once

#include <QString>
#include <Qt>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vod::qtui {

class ParagraphLevels {
 public:
  // A paragraph at least this long is kept once resolved.
  static constexpr size_t kLongParagraphBytes = 4096;
  // The most paragraphs kept, and the most they take (a copy of their bytes and their levels).
  static constexpr size_t kKeptParagraphs = 16;
  static constexpr size_t kKeptBytes = size_t{16} << 20;
  // The bytes from the first line asked for whose levels a paragraph holds at least (more than a
  // screen's lines).
  static constexpr size_t kSightBytes = size_t{256} << 10;

  // While one lives, the paragraphs the thread asks for are in sight together, as a paint's: they
  // share the bound on what is kept, and none of them is let go to make room for another. An ask
  // outside one is a paint of its own. Scopes may nest (the outermost is the paint).
  class InSight {
   public:
    InSight();
    // A scope of the paint named `paint` (0: a paint of its own, as InSight()): outermost scopes
    // of one name are one paint though none holds the others (a window's widgets, each painting
    // its text in a scope of its own), until one of another name opens. A paint of its own
    // between them leaves it going on.
    explicit InSight(uint64_t paint);
    ~InSight();
    InSight(const InSight&) = delete;
    InSight& operator=(const InSight&) = delete;
  };

  // The paragraph of UTF-8 `paragraph` (its lines and the line separators between them), followed
  // by the ellipsis when `ellipsis` (a last line cut by a line cap), in the direction `direction`
  // tells, resolved (or found again), holding the lines of its bytes from `near` on for
  // kSightBytes at least. `direction` is asked only when the paragraph is not found again (a long
  // one keeps it) or is cut, so that a paragraph of no strong letter is not read whole at each
  // paint. Valid until the thread asks for another paragraph.
  static const ParagraphLevels& of(std::string_view paragraph, bool ellipsis,
                                   const std::function<Qt::LayoutDirection()>& direction, size_t near = 0);
  static const ParagraphLevels& of(std::string_view paragraph, bool ellipsis, Qt::LayoutDirection direction,
                                   size_t near = 0);
  // What the thread's kept paragraphs take, in bytes (kKeptBytes at most).
  static size_t keptBytes();
  // How many long paragraphs the thread has resolved (one found again is not resolved again).
  static size_t resolvedLongParagraphs();

  // The paragraph's direction.
  virtual Qt::LayoutDirection direction() const = 0;
  // Whether it holds the levels of the paragraph's bytes [begin, end) (else ask `of` near them).
  virtual bool holds(size_t begin, size_t end) const = 0;

  // The line of bytes [begin, end) of the paragraph (the ellipsis after it when `ellipsis`) as Qt
  // is to lay it out alone, in the paragraph's direction, for it to be drawn in the paragraph's
  // levels. REQUIRES: holds(begin, end) (else the line is left out: only its ellipsis is given).
  virtual QString line(size_t begin, size_t end, bool ellipsis) const = 0;

  virtual ~ParagraphLevels() = default;

 private:
  // `direction` when it is known, else as `directionOf` tells.
  static const ParagraphLevels& resolve(std::string_view paragraph, bool ellipsis,
                                        std::optional<Qt::LayoutDirection> direction,
                                        const std::function<Qt::LayoutDirection()>& directionOf, size_t near);
};

} // namespace vod::qtui
