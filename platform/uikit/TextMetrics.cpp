#include "platform/uikit/TextMetrics.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <utility>

namespace vod::uikit {
namespace {

TextFont& installed() {
  static TextFont* font = new TextFont; // main queue only; asked until the process ends
  return *font;
}

double advanceOf(const TextFont& font, std::string_view cluster) {
  return font.advance ? std::max(0.0, font.advance(cluster)) : kEstimatedClusterWidth;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// One character break iterator a thread, reused for every text (opening one costs more than
// laying out a short label).
UBreakIterator* characterIterator() {
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* made = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) made = nullptr;
    return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(made);
  }();
  return iterator.get();
}

// The grapheme clusters of a UTF-8 text, front to back, each found once. Bytes that are not
// UTF-8 go one sequence (or one byte) at a time. A cluster longer than kLongestClusterBytes goes in
// pieces of whole code points, each as long as the bound lets it be; the rest of such a cluster is
// taken as a text of its own that starts there, whose clusters the break iterator finds anew (a
// mark or a joiner that starts it is a cluster's start there, as at a text's start), so that the
// clusters from any cluster's or piece's start on are those of the text from there: a layout from
// any of its lines' starts on is the layout of the text from there, and an editor lays out again
// only from a line near its change. The break iterator looks at a window of the text at a time
// (kWindowBytes, opened again at a cluster's start once fewer than kLookaheadBytes of it are left;
// after a cut only a little more than the bound), so that finding where a cluster ends reads a
// bounded part of the text however long the cluster is: an end that the window's end made up is
// further than the bound from the cluster's start, so that the cluster is cut before it.
class Clusters {
 public:
  static constexpr size_t kWindowBytes = 4096;
  static constexpr size_t kLookaheadBytes = 1024;

  explicit Clusters(std::string_view text) : text_(text) { iterator_ = characterIterator(); }
  ~Clusters() {
    if (open_) {
      // The iterator outlives this text: leave it on an empty one.
      static const UChar kEmpty[1] = {0};
      UErrorCode status = U_ZERO_ERROR;
      ubrk_setText(iterator_, kEmpty, 0, &status);
      utext_close(&utext_);
    }
  }
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  // The end of the cluster (or piece of one) that starts at `at` (the end of the last one returned,
  // or a text's start), or `at` at the end of the text.
  size_t next(size_t at) {
    if (at >= text_.size()) return text_.size();
    const bool afterCut = cut_ && at == cutAt_;
    size_t end = iterator_ ? boundaryAfter(at, afterCut) : codePointEnd(at);
    if (end <= at) end = codePointEnd(at);
    cut_ = false;
    if (end - at <= kLongestClusterBytes) return end;
    // Longer than the bound (or reaching the window's end): a piece of whole code points.
    size_t piece = codePointEnd(at);
    for (size_t after = piece; piece < end; piece = after) {
      after = codePointEnd(piece);
      if (after - at > kLongestClusterBytes) break;
    }
    cut_ = true;
    cutAt_ = piece;
    return piece;
  }

 private:
  // The break iterator's next boundary after `at`, in the window it is on if that holds enough of
  // the text after `at`, else in one opened at `at`; after a cut always in one opened there.
  size_t boundaryAfter(size_t at, bool afterCut) {
    bool inWindow = !afterCut && open_ && at >= windowBegin_ &&
                    (windowEnd_ == text_.size() || at + kLookaheadBytes <= windowEnd_);
    if (!inWindow && !openWindow(at, afterCut ? kLongestClusterBytes + 4 : kWindowBytes))
      return codePointEnd(at);
    int32_t boundary = ubrk_current(iterator_);
    const auto relative = static_cast<int32_t>(at - windowBegin_);
    while (boundary != UBRK_DONE && boundary <= relative) boundary = ubrk_next(iterator_);
    return boundary == UBRK_DONE ? windowEnd_ : windowBegin_ + static_cast<size_t>(boundary);
  }
  // Sets the iterator on the window of about `bytes` that starts at `at` (a cluster's or a piece's
  // start).
  bool openWindow(size_t at, size_t bytes) {
    size_t end = std::min(text_.size(), at + bytes);
    // Never in the middle of a UTF-8 sequence.
    for (int back = 0;
         back < 3 && end < text_.size() && end > at + 1 && (static_cast<uint8_t>(text_[end]) & 0xC0) == 0x80;
         ++back)
      --end;
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&utext_, text_.data() + at, static_cast<int64_t>(end - at), &status);
    open_ = true;
    ubrk_setUText(iterator_, &utext_, &status);
    if (U_FAILURE(status)) {
      static const UChar kEmpty[1] = {0};
      UErrorCode reset = U_ZERO_ERROR;
      ubrk_setText(iterator_, kEmpty, 0, &reset);
      utext_close(&utext_);
      open_ = false;
      iterator_ = nullptr;
      return false;
    }
    windowBegin_ = at;
    windowEnd_ = end;
    ubrk_first(iterator_);
    return true;
  }
  size_t codePointEnd(size_t at) const {
    int32_t offset = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text_.data() + at);
    const auto length = static_cast<int32_t>(std::min<size_t>(text_.size() - at, 4));
    U8_FWD_1(bytes, offset, length);
    return at + static_cast<size_t>(std::max(1, offset));
  }

  std::string_view text_;
  UBreakIterator* iterator_ = nullptr;
  UText utext_ = UTEXT_INITIALIZER;
  bool open_ = false; // utext_ is open and the iterator is set on it
  size_t windowBegin_ = 0;
  size_t windowEnd_ = 0;
  bool cut_ = false; // the last cluster went in pieces, the last of them ending at cutAt_
  size_t cutAt_ = 0;
};

bool isSpace(std::string_view cluster) {
  return cluster == " " || cluster == "\t";
}

// What a cluster is as a line break. U+2028 and U+2029 are clusters of their own (the grapheme
// rules break before and after every control and separator), as are "\n", "\r\n" and a lone "\r".
enum class Break { kNone, kLine, kParagraph };

Break breakOf(std::string_view cluster) {
  if (cluster == "\n" || cluster == "\r\n" || cluster == "\r" || cluster == kParagraphSeparator)
    return Break::kParagraph;
  // A line separator ends the line only: the bidirectional algorithm takes it as white space
  // within its paragraph, whose direction the lines after it keep.
  if (cluster == kLineSeparator) return Break::kLine;
  return Break::kNone;
}

// Greedy line breaking over the clusters, each looked at once.
class LineBreaker {
 public:
  LineBreaker(std::string_view text, double width, size_t maxLines, const TextFont& font)
      : text_(text), width_(std::max(1.0, width)), maxLines_(maxLines), font_(font) {
    clusters_.emplace(text);
    out_.lineHeight = font.lineHeight;
  }

  WrappedText run() {
    size_t at = 0;
    while (!full_) {
      if (at >= text_.size()) {
        // The last line (spaces that end the text hang at its end).
        endLine(text_.size(), lineWidth_ - spaces_, Break::kNone, text_.size());
        break;
      }
      size_t end = clusters_->next(at);
      std::string_view cluster = text_.substr(at, end - at);
      if (const Break lineBreak = breakOf(cluster); lineBreak != Break::kNone) {
        endLine(at, lineWidth_ - spaces_, lineBreak, end);
      } else if (isSpace(cluster)) {
        takeSpace(at, end, advanceOf(font_, cluster));
      } else {
        takeWordPart(at, end, advanceOf(font_, cluster));
      }
      at = end;
    }
    clusters_.reset(); // the thread's iterator is free again
    if (out_.truncated) fitEllipsis();
    for (const TextLine& line : out_.lines) out_.widest = std::max(out_.widest, line.width);
    return std::move(out_);
  }

 private:
  // Whether the line would carry more than a line may once the cluster [at, end), `width` wide,
  // joins it, whatever its width: clusters, bytes, and bytes that take no room.
  bool overfull(size_t end, double width) const {
    const size_t bytes = end - lineStart_;
    if (lineClusters_ + 1 > kMostClustersInLine || bytes > kMostBytesInLine) return true;
    return double(bytes) > double(kLongestClusterBytes) + kMostBytesPerPoint * (lineWidth_ + width);
  }

  // A space or a tab joins the line whatever its width: a run of them that does not fit hangs at
  // the end of the line, taking no room (the line's width leaves it out), and the word after it
  // opens the next line (takeWordPart goes back to the run's end). Only a full line ends inside a
  // run, so that a run of thousands of spaces still makes lines of bounded size.
  void takeSpace(size_t at, size_t end, double width) {
    if (at > lineStart_ && overfull(end, width)) {
      // A full line ends before it; the space opens the next one.
      endLine(at, lineWidth_ - spaces_, Break::kNone, at);
      if (full_) return;
    }
    if (spaces_ == 0) widthBeforeSpaces_ = lineWidth_;
    lineWidth_ += width;
    spaces_ += width;
    ++lineClusters_;
    breakAt_ = end;
    sinceBreak_ = 0;
    clustersSinceBreak_ = 0;
    wordTooLong_ = false;
  }

  void takeWordPart(size_t at, size_t end, double width) {
    if (at > lineStart_ && (lineWidth_ + width > width_ || overfull(end, width))) {
      if (breakAt_ > lineStart_ && !wordTooLong_) {
        // Back to the last space: what follows it opens the next line, where it fits by every
        // bound as it fitted here (as a line that starts with it holds it).
        double carried = sinceBreak_;
        size_t carriedClusters = clustersSinceBreak_;
        size_t start = breakAt_;
        endLine(breakAt_, widthBeforeSpaces_, Break::kNone, breakAt_);
        if (full_) return;
        lineStart_ = start;
        lineWidth_ = carried;
        lineClusters_ = carriedClusters;
        sinceBreak_ = carried;
        clustersSinceBreak_ = carriedClusters;
      }
      if (at > lineStart_ && (lineWidth_ + width > width_ || overfull(end, width))) {
        // A word wider (or longer) than the line, or one that no line holds whole: broken before
        // this cluster.
        endLine(at, lineWidth_, Break::kNone, at);
        if (full_) return;
      }
    }
    // The bytes a line that starts with the word may carry are fewer than this line's where the
    // words before it on this line take room and few bytes: the word then stays here (see
    // wordTooLong_).
    if (breakAt_ > lineStart_ && at > breakAt_ &&
        double(end - breakAt_) > double(kLongestClusterBytes) + kMostBytesPerPoint * (sinceBreak_ + width))
      wordTooLong_ = true;
    lineWidth_ += width;
    sinceBreak_ += width;
    ++lineClusters_;
    ++clustersSinceBreak_;
    spaces_ = 0;
  }

  // Ends the line at `end` (its bytes [lineStart_, end)), before the line break `after` (kNone: the
  // line is wrapped there); the next starts at `next`.
  void endLine(size_t end, double width, Break after, size_t next) {
    if (maxLines_ != 0 && out_.lines.size() == maxLines_) {
      out_.truncated = true;
      full_ = true;
      return;
    }
    out_.lines.push_back(TextLine{lineStart_, end, std::max(0.0, width), after == Break::kParagraph, false,
                                  after != Break::kNone});
    lineStart_ = next;
    lineWidth_ = 0;
    lineClusters_ = 0;
    spaces_ = 0;
    breakAt_ = 0;
    sinceBreak_ = 0;
    clustersSinceBreak_ = 0;
    widthBeforeSpaces_ = 0;
    wordTooLong_ = false;
  }

  // The last line gives up clusters from its end until the ellipsis fits after it.
  void fitEllipsis() {
    TextLine& last = out_.lines.back();
    last.ellipsis = true;
    last.endsParagraph = false;
    last.lineBreak = false;
    const double room = width_ - advanceOf(font_, kEllipsis);
    std::string_view line = text_.substr(last.begin, last.end - last.begin);
    std::vector<std::pair<size_t, double>> ends; // each cluster's end and the width up to it
    Clusters clusters(line);
    double width = 0;
    for (size_t at = 0; at < line.size();) {
      size_t end = clusters.next(at);
      width += advanceOf(font_, line.substr(at, end - at));
      ends.emplace_back(end, width);
      at = end;
    }
    while (!ends.empty() && ends.back().second > room && ends.size() > 1) ends.pop_back();
    if (ends.empty()) return;
    // Spaces before the ellipsis take no room.
    while (ends.size() > 1 &&
           isSpace(line.substr(ends[ends.size() - 2].first, ends.back().first - ends[ends.size() - 2].first)))
      ends.pop_back();
    last.end = last.begin + ends.back().first;
    last.width = std::min(ends.back().second, width_);
  }

  std::string_view text_;
  double width_;
  size_t maxLines_;
  const TextFont& font_;
  std::optional<Clusters> clusters_;
  WrappedText out_;
  bool full_ = false;
  size_t lineStart_ = 0;
  double lineWidth_ = 0;          // every cluster of the line so far
  double spaces_ = 0;             // the spaces that end it so far
  size_t breakAt_ = 0;            // after the line's last space (0: none on this line)
  double widthBeforeSpaces_ = 0;  // the line's width before that space run
  double sinceBreak_ = 0;         // the width after it
  size_t lineClusters_ = 0;       // the clusters of the line so far
  size_t clustersSinceBreak_ = 0; // those after its last space
  // The word after the line's last space carries more bytes than a line that starts with it may
  // (the bytes its own width allows): it is not taken to the next line, where a layout from that
  // line's start would break it elsewhere, but broken where this line is full. So a word that goes
  // on to the next line is laid out there as a layout from there lays it out, and the lines from
  // any line's start are those of the text from there; and a line's end depends on no more of the
  // text after it than the next line and the first cluster of the one after (where the word taken
  // there is broken before the cluster that did not fit here).
  bool wordTooLong_ = false;
};

} // namespace

WrappedText wrapTextWith(std::string_view text, double width, size_t maxLines, const TextFont& font) {
  return LineBreaker(text, width, maxLines, font).run();
}

WrappedText wrapText(std::string_view text, double width, size_t maxLines) {
  VOD_UIKIT_DCHECK_MAIN();
  return wrapTextWith(text, width, maxLines, installed());
}

Size sizeOfText(std::string_view text, double width, size_t maxLines) {
  VOD_UIKIT_DCHECK_MAIN();
  Size size = wrapText(text, width, maxLines).size();
  size.width = std::min(size.width, width);
  return size;
}

TextFont setTextFont(TextFont font) {
  VOD_UIKIT_DCHECK_MAIN();
  return std::exchange(installed(), std::move(font));
}

const TextFont& textFont() {
  VOD_UIKIT_DCHECK_MAIN();
  return installed();
}

} // namespace vod::uikit
