// TextMetrics: how labels' text is broken into lines, and how much room it takes, so that layouts
// give labels the height of their text and a renderer draws exactly the lines that were measured.
//
// wrapText breaks `text` into lines of at most `width` points: at line breaks ("\n", "\r\n", a lone
// "\r", U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR alike: the text keeps them as they
// are, and no line holds one), at spaces, and within a word only when the word alone is wider than
// a line. The run of spaces and tabs where a line is broken stays at the end of the line it ends,
// however wide, as a text editor hangs it: it takes no room there (TextLine::width leaves it out),
// and the next line starts at the character after it; but only up to the bound on what a line
// carries (kMostClustersInLine clusters, the hung spaces counted): the rest of a longer run starts
// the next line and takes room there, as spaces at a line's start do. The next word follows it
// there if it fits after it; else the rest hangs alone on a line that shows nothing, and the word
// starts the line after; each kMostClustersInLine spaces more fill a blank line of their own. After
// "antes de la carrera" (19 clusters) a line hangs 237 spaces: of 255, 18 start the next line
// before the next word; of 3,000, ten blank lines of 256 follow, then the 203 left (on a blank line
// of their own where they are wider than the line). Every line break but U+2028 also ends a
// paragraph (TextLine::endsParagraph): as in the bidirectional algorithm, a line separator breaks
// the line and the paragraph goes on after it, in the direction its first strong letter gave it,
// while U+2029, "\n" and "\r" start a new one. It walks the text once, one grapheme cluster at a
// time (a base character with its combining marks, an emoji sequence, a flag; never half a UTF-8
// sequence), and asks the font for each cluster's width once: its cost is in proportion to the text
// it lays out, whatever the text holds (one unbroken word of a million characters, a million short
// lines). With a line cap it stops at the cap, so a label of any text lays out in time bounded by
// the cap. Lines are in the text's logical order (right-to-left text too: a renderer reorders each
// line as it draws it). A cluster longer than kLongestClusterBytes (hundreds of combining marks on
// one letter) is cut between code points, and a line carries at most kMostClustersInLine clusters
// (or pieces of one) and kMostBytesInLine bytes whatever their width, so that no text makes a line
// of unbounded size: clusters of no width (combining marks, joiners, variation selectors) end a
// line as wide ones do. Finding where a cluster ends reads a bounded part of the text too, so a
// capped layout's work is bounded by the cap for every text.
//
// The lines from any line's start on are those of the layout of the text from there, and a line's
// end depends on no more of the text after it than the next line and the first cluster of the one
// after: an editor lays out again only the lines about a change, from two lines before the one it
// starts in until a line starts where one started before. So the rest of a cut cluster is cut as
// the text that starts there is (its first mark or joiner starts a cluster there), and a word that
// a line starting with it could not carry whole (more bytes than its own width allows) is not taken
// to the next line after a space: it is broken where the line it starts on is full.
//
// A renderer installs the font it draws labels in (setTextFont: each cluster's width, the line
// height; the Qt window does); without one, an estimate (7.5 points a cluster, 17 a line) gives
// headless layouts the same shape.
//
// Thread safety: main queue only (checked in debug builds), like the views. wrapTextWith is a pure
// function of its arguments and may run on any thread.
#pragma once

#include "platform/uikit/Types.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace vod::uikit {

// The font of labels' text as the layouts see it.
struct TextFont {
  // The width of one grapheme cluster (a few bytes of UTF-8); empty: the estimate.
  std::function<double(std::string_view cluster)> advance;
  double lineHeight = 17;
};

// The estimate's width of any cluster.
inline constexpr double kEstimatedClusterWidth = 7.5;
// The line breaks beside "\n", "\r\n" and a lone "\r": U+2028 ends a line within its paragraph,
// U+2029 ends the paragraph.
inline constexpr std::string_view kLineSeparator = "\u2028";
inline constexpr std::string_view kParagraphSeparator = "\u2029";
// The ellipsis that ends the last line of a text cut by a line cap.
inline constexpr std::string_view kEllipsis = "\u2026";
// Clusters longer than this are cut between code points.
inline constexpr size_t kLongestClusterBytes = 128;
// The most one line carries, whatever its width: clusters (a cut cluster's pieces each count), and
// bytes; and beyond its first kLongestClusterBytes, kMostBytesPerPoint bytes for each point of its
// width, so that marks that take no room fill a line by their bytes. A line of any script at any
// width a screen gives holds fewer (the widest clusters, emoji sequences, hold under 2 bytes a
// point).
inline constexpr size_t kMostClustersInLine = 256;
inline constexpr size_t kMostBytesInLine = 1024;
inline constexpr double kMostBytesPerPoint = 4;

// One line of wrapped text: the bytes [begin, end) of the text. The spaces and tabs where a line
// was broken stay at the end of the line they follow, all of them (they take no room there, and
// may reach past the width); a line break is in no line.
struct TextLine {
  size_t begin = 0;
  size_t end = 0;
  double width = 0;           // without the spaces that end it
  bool endsParagraph = false; // a line break that ends a paragraph follows it (any but U+2028)
  bool ellipsis = false;      // the text goes on after it, cut by the line cap
  bool lineBreak = false;     // a line break follows it in the text (any, U+2028 too)
};

struct WrappedText {
  std::vector<TextLine> lines; // at least one (an empty text is one empty line)
  bool truncated = false;      // a line cap left text out after the last line
  double widest = 0;
  double lineHeight = 17;
  Size size() const { return Size{widest, lineHeight * static_cast<double>(lines.size())}; }
};

// `text` in lines of at most `width` points (at least one cluster a line), at most `maxLines` of
// them (0: no cap). When the cap cuts the text, the last line ends early enough that kEllipsis fits
// after it, and has `ellipsis` set.
WrappedText wrapTextWith(std::string_view text, double width, size_t maxLines, const TextFont& font);
// The same with the installed font.
WrappedText wrapText(std::string_view text, double width, size_t maxLines = 0);

// The size of `text` wrapped to `width` with at most `maxLines` lines (0: no cap); an empty text
// takes one line's height and no width.
Size sizeOfText(std::string_view text, double width, size_t maxLines = 0);
// Installs `font` (a default TextFont: the estimate); returns the one it replaces.
TextFont setTextFont(TextFont font);
// The installed font.
const TextFont& textFont();

} // namespace vod::uikit
