#include "app/qt/ParagraphLevels.h"

#include "platform/uikit/TextMetrics.h"

#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <utility>
#include <vector>

namespace vod::qtui {
namespace {

constexpr char16_t kLeftToRightMark = 0x200E;
constexpr char16_t kRightToLeftMark = 0x200F;
constexpr char16_t kLeftToRightEmbedding = 0x202A;
constexpr char16_t kRightToLeftEmbedding = 0x202B;
constexpr char16_t kPopDirectionalFormatting = 0x202C;
constexpr char16_t kLeftToRightOverride = 0x202D;
constexpr char16_t kRightToLeftOverride = 0x202E;
// The deepest level an explicit embedding reaches (as deep as Qt's and ICU's); a letter of the
// other direction inside it is one level deeper.
constexpr UBiDiLevel kDeepestLevel = UBIDI_MAX_EXPLICIT_LEVEL;
// The most opening brackets waiting for their closing ones (the bidirectional algorithm's stack
// for bracket pairs).
constexpr size_t kBracketStack = 63;

QString utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A line as it stands, the ellipsis after it when `ellipsis`.
QString asItStands(std::string_view line, bool ellipsis) {
  QString out = utf8(line);
  if (ellipsis) out += utf8(uikit::kEllipsis);
  return out;
}

// Embeddings, overrides and isolates of the text itself.
bool isDirectionalFormatting(char16_t unit) {
  return (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

// What takes the paragraph's level at the end of a line (rule L1): white space, tabs, and the
// formatting characters among them; Qt is given them after the line's runs, as they stand.
bool endsLineAtParagraphLevel(char16_t unit) {
  if (U16_IS_SURROGATE(unit)) return false;
  switch (u_charDirection(unit)) {
  case U_WHITE_SPACE_NEUTRAL:
  case U_SEGMENT_SEPARATOR:
  case U_BLOCK_SEPARATOR:
  case U_BOUNDARY_NEUTRAL:
  case U_LEFT_TO_RIGHT_EMBEDDING:
  case U_LEFT_TO_RIGHT_OVERRIDE:
  case U_RIGHT_TO_LEFT_EMBEDDING:
  case U_RIGHT_TO_LEFT_OVERRIDE:
  case U_POP_DIRECTIONAL_FORMAT:
  case U_LEFT_TO_RIGHT_ISOLATE:
  case U_RIGHT_TO_LEFT_ISOLATE:
  case U_FIRST_STRONG_ISOLATE:
  case U_POP_DIRECTIONAL_ISOLATE:
    return true;
  default:
    return false;
  }
}

// The UTF-16 of UTF-8 `bytes` appended to `units`, a malformed sequence as U+FFFD (one way for the
// paragraph and its lines alike, so that their units line up); `before` is told of each code point
// before it is (its byte in `bytes`).
template <typename Before>
void appendUtf16(std::string_view bytes, std::vector<UChar>& units, Before&& before) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = int32_t(bytes.size());
  for (int32_t at = 0; at < length;) {
    before(at);
    UChar32 c = 0;
    U8_NEXT(data, at, length, c);
    if (c < 0) c = 0xFFFD;
    if (c <= 0xFFFF) {
      units.push_back(UChar(c));
    } else {
      units.push_back(U16_LEAD(c));
      units.push_back(U16_TRAIL(c));
    }
  }
}
void appendUtf16(std::string_view bytes, std::vector<UChar>& units) {
  appendUtf16(bytes, units, [](int32_t) {});
}

// SipHash-2-4 (the 64-bit keyed digest of Aumasson and Bernstein) of the bytes added, in pieces,
// under this process's key: 128 bits drawn once from the system's secure random generator. A long
// paragraph kept by a window of its bytes is found again by the bytes outside its window through
// it: without the key, no text can be written to match another's digest, as one could match an
// unkeyed hash of the standard library's (solved for in milliseconds). The bytes after a window
// are added last byte first, so that a window made narrower adds the bytes it lets go of to each
// digest as they stand (those before it after the others before, those after it after the others
// after), and the paragraph is not needed to narrow it.
class KeyedDigest {
 public:
  KeyedDigest() {
    const Key& key = processKey();
    v0_ = key.k0 ^ 0x736f6d6570736575ULL;
    v1_ = key.k1 ^ 0x646f72616e646f6dULL;
    v2_ = key.k0 ^ 0x6c7967656e657261ULL;
    v3_ = key.k1 ^ 0x7465646279746573ULL;
  }
  void add(std::string_view bytes) {
    const char* at = bytes.data();
    size_t left = bytes.size();
    length_ += left;
    while (pending_ > 0 && pending_ < 8 && left > 0) {
      tail_ |= uint64_t(uint8_t(*at++)) << (8 * pending_++);
      --left;
    }
    if (pending_ == 8) {
      compress(tail_);
      tail_ = 0;
      pending_ = 0;
    }
    for (; left >= 8; at += 8, left -= 8) compress(littleEndian(at));
    for (; left > 0; --left) tail_ |= uint64_t(uint8_t(*at++)) << (8 * pending_++);
  }
  // `bytes` added from its last byte to its first.
  void addReversed(std::string_view bytes) {
    std::array<char, 4096> reversed{};
    for (size_t end = bytes.size(); end > 0;) {
      const size_t piece = std::min(end, reversed.size());
      std::reverse_copy(bytes.data() + end - piece, bytes.data() + end, reversed.data());
      add(std::string_view(reversed.data(), piece));
      end -= piece;
    }
  }
  // The digest of the bytes added so far (more may be added after).
  uint64_t digest() const {
    KeyedDigest last = *this;
    last.compress(last.tail_ | (uint64_t(last.length_) << 56));
    last.v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) last.round();
    return last.v0_ ^ last.v1_ ^ last.v2_ ^ last.v3_;
  }

 private:
  struct Key {
    uint64_t k0;
    uint64_t k1;
  };
  static const Key& processKey() {
    static const Key key{QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
    return key;
  }
  static uint64_t littleEndian(const char* at) {
    uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
      uint64_t swapped = 0;
      for (int i = 0; i < 8; ++i) swapped |= ((word >> (8 * i)) & 0xff) << (8 * (7 - i));
      word = swapped;
    }
    return word;
  }
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void compress(uint64_t word) {
    v3_ ^= word;
    round();
    round();
    v0_ ^= word;
  }

  uint64_t v0_ = 0;
  uint64_t v1_ = 0;
  uint64_t v2_ = 0;
  uint64_t v3_ = 0;
  uint64_t tail_ = 0;    // the bytes of the word not yet full
  unsigned pending_ = 0; // how many
  uint64_t length_ = 0;
};

// A bracket's closing one, canonical equivalents as one (U+2329, U+232A are U+3008, U+3009).
UChar32 closingOf(UChar32 bracket) {
  const UChar32 closing = u_getIntPropertyValue(bracket, UCHAR_BIDI_PAIRED_BRACKET_TYPE) == U_BPT_OPEN
                              ? u_getBidiPairedBracket(bracket)
                              : bracket;
  return closing == 0x232A ? 0x3009 : closing;
}

// The bidirectional algorithm pairs brackets with a stack of kBracketStack openings and looks for
// no more pairs once an opening finds it full. ICU keeps every opening waiting and matches each
// closing bracket against all of them, which costs the product of the two in a text of brackets
// that never close; so the brackets from the one that overflows the stack on are handed to ICU as
// a neutral of no pair ('!', a neutral as they are then), and ICU never holds more than the stack.
void unpairBracketsPastTheStack(std::vector<UChar>& units) {
  std::array<UChar32, kBracketStack> waiting{};
  size_t depth = 0;
  size_t overflow = units.size();
  for (size_t at = 0; at < units.size(); ++at) {
    const UChar unit = units[at];
    if (U16_IS_SURROGATE(unit)) continue; // every paired bracket is in the basic plane
    const auto type = UBidiPairedBracketType(u_getIntPropertyValue(unit, UCHAR_BIDI_PAIRED_BRACKET_TYPE));
    if (type == U_BPT_OPEN) {
      if (depth == waiting.size()) {
        overflow = at;
        break;
      }
      waiting[depth++] = closingOf(unit);
    } else if (type == U_BPT_CLOSE) {
      const UChar32 closing = closingOf(unit);
      for (size_t i = depth; i > 0; --i)
        if (waiting[i - 1] == closing) {
          depth = i - 1;
          break;
        }
    }
  }
  for (size_t at = overflow; at < units.size(); ++at)
    if (!U16_IS_SURROGATE(units[at]) &&
        u_getIntPropertyValue(units[at], UCHAR_BIDI_PAIRED_BRACKET_TYPE) != U_BPT_NONE)
      units[at] = u'!';
}

// Writes the runs of a line for Qt to lay out alone in the levels they have: a run at the
// paragraph's level between two marks of the paragraph's direction (which give its neutrals that
// direction); a run above it in an override of its direction, inside embeddings up to the level
// below; the one level beyond the deepest embedding (a letter of the other direction in it) in
// that embedding between marks of its own direction. What is open stays open for the next run
// where it can, so that a line costs its runs and the changes of level between them, not their
// depth each (a text nested a hundred levels deep), and an embedding climbs two levels where it can.
class LineWriter {
 public:
  LineWriter(QString& out, UBiDiLevel paragraphLevel) : out_(out), base_(paragraphLevel) {}

  void run(const UChar* units, int32_t count, UBiDiLevel level) {
    if (level <= base_) {
      popTo(0);
      marked(units, count, base_);
      return;
    }
    if (level > kDeepestLevel) { // only an implicit level: in the deepest embedding, between marks
      openTo(kDeepestLevel, false);
      marked(units, count, level);
      return;
    }
    openTo(level, true);
    text(units, count);
  }
  // Closes what is open.
  void finish() { popTo(0); }

 private:
  struct Open {
    UBiDiLevel level;
    bool override;
  };

  // Opens embeddings up to `level`, the last an override when `override`, keeping what is open
  // below it (and at it, when it is already what is wanted).
  void openTo(UBiDiLevel level, bool override) {
    size_t keep = 0;
    while (keep < open_.size() && open_[keep].level < level) ++keep;
    if (keep < open_.size() && open_[keep].level == level && open_[keep].override == override) ++keep;
    popTo(keep);
    // Two levels a step where it can (an embedding of the direction it is in), one for the last.
    for (auto top = UBiDiLevel(open_.empty() ? base_ : open_.back().level); top < level;) {
      top = UBiDiLevel(level - top >= 2 ? top + 2 : top + 1);
      const bool odd = top % 2 == 1;
      const bool overrides = override && top == level;
      out_ += QChar(overrides ? (odd ? kRightToLeftOverride : kLeftToRightOverride)
                              : (odd ? kRightToLeftEmbedding : kLeftToRightEmbedding));
      open_.push_back(Open{top, overrides});
    }
  }
  void popTo(size_t depth) {
    if (open_.size() > depth)
      out_ += QString(qsizetype(open_.size() - depth), QChar(kPopDirectionalFormatting));
    open_.resize(std::min(open_.size(), depth));
  }
  void marked(const UChar* units, int32_t count, UBiDiLevel level) {
    const QChar mark(level % 2 == 0 ? kLeftToRightMark : kRightToLeftMark);
    out_ += mark;
    text(units, count);
    out_ += mark;
  }
  void text(const UChar* units, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
      if (!isDirectionalFormatting(units[i])) out_ += QChar(units[i]);
  }

  QString& out_;
  UBiDiLevel base_;
  std::vector<Open> open_;
};

struct BiDiCloser {
  void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
};
using BiDi = std::unique_ptr<UBiDi, BiDiCloser>;

// A paragraph of ASCII in a left-to-right paragraph: every level is the paragraph's, each line its
// text as it stands. It views the caller's text.
class Plain final : public ParagraphLevels {
 public:
  void set(std::string_view paragraph) { paragraph_ = paragraph; }
  Qt::LayoutDirection direction() const override { return Qt::LeftToRight; }
  bool holds(size_t, size_t) const override { return true; }
  QString line(size_t begin, size_t end, bool ellipsis) const override {
    return asItStands(paragraph_.substr(begin, end - begin), ellipsis);
  }

 private:
  std::string_view paragraph_;
};

// The first code point boundary of `text` at or after `at`, and at or before it.
size_t codePointAtOrAfter(std::string_view text, size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return std::min(at, text.size());
}
size_t codePointAtOrBefore(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// A paragraph resolved by ICU, of which it keeps the levels of a window of its bytes (all of them,
// unless that would take more than it has room for) and a copy of those bytes, to draw lines from
// and to be found again by (with the keyed digest of the bytes outside the window, when there are
// any). ICU's own memory and the paragraph's UTF-16 go as soon as the levels are read.
class Resolved final : public ParagraphLevels {
 public:
  // What the levels of `bytes` of a paragraph take kept (size() at most): the bytes, a level a
  // UTF-16 unit (as many as bytes at most), where every kMarkStride-th byte's unit is, and itself.
  static constexpr size_t sizeFor(size_t bytes) {
    return 2 * bytes + (bytes / kMarkStride + 1) * sizeof(Mark) + sizeof(Resolved);
  }
  // The most bytes whose levels take `room` kept (sizeFor of them is `room` at most).
  static constexpr size_t bytesFor(size_t room) {
    const size_t fixed = sizeof(Mark) + sizeof(Resolved);
    return room <= fixed ? 0 : (room - fixed) * kMarkStride / (2 * kMarkStride + sizeof(Mark));
  }

  // Resolves `paragraph` and keeps the levels of its bytes [windowBegin, windowEnd) (code point
  // boundaries).
  void set(std::string_view paragraph, bool ellipsis, Qt::LayoutDirection direction, size_t windowBegin,
           size_t windowEnd) {
    size_ = paragraph.size();
    ellipsis_ = ellipsis;
    direction_ = direction;
    windowBegin_ = windowBegin;
    level_ = direction == Qt::RightToLeft ? 1 : 0;
    bytes_.assign(paragraph.substr(windowBegin, windowEnd - windowBegin));
    before_ = KeyedDigest();
    before_.add(paragraph.substr(0, windowBegin));
    after_ = KeyedDigest();
    after_.addReversed(paragraph.substr(windowEnd));
    beforeDigest_ = before_.digest();
    afterDigest_ = after_.digest();
    levels_.clear();
    marks_.clear();
    resolved_ = false;
    if (paragraph.size() >= size_t(INT32_MAX) / 2) return; // beyond ICU's lengths: as it stands

    std::vector<UChar> units;
    units.reserve(paragraph.size() + 1);
    appendUtf16(paragraph.substr(0, windowBegin), units);
    const size_t windowUnit = units.size();
    // The window's marks, as its units are made.
    appendUtf16(bytes_, units, [&](int32_t at) {
      if (size_t(at) >= marks_.size() * kMarkStride)
        marks_.push_back(Mark{at, int32_t(units.size() - windowUnit)});
    });
    const size_t windowUnits = units.size() - windowUnit;
    appendUtf16(paragraph.substr(windowEnd), units);
    if (ellipsis) units.push_back(0x2026);
    unpairBracketsPastTheStack(units);

    const BiDi bidi(ubidi_open());
    if (!bidi) return;
    UErrorCode status = U_ZERO_ERROR;
    ubidi_setPara(bidi.get(), units.data(), int32_t(units.size()), level_, nullptr, &status);
    const UBiDiLevel* levels = U_SUCCESS(status) ? ubidi_getLevels(bidi.get(), &status) : nullptr;
    if (U_FAILURE(status) || levels == nullptr) return;
    levels_.assign(levels + windowUnit, levels + windowUnit + windowUnits);
    ellipsisLevel_ = ellipsis ? levels[units.size() - 1] : level_;
    levels_.shrink_to_fit();
    marks_.shrink_to_fit();
    bytes_.shrink_to_fit();
    resolved_ = true;
  }

  // Whether this is `paragraph`, in `direction` when it is known: the same bytes, those of the
  // window compared and the others by their keyed digest (one reading of the paragraph).
  bool is(std::string_view paragraph, bool ellipsis, std::optional<Qt::LayoutDirection> direction) const {
    if (size_ != paragraph.size() || ellipsis_ != ellipsis || (direction && direction_ != *direction))
      return false;
    if (std::memcmp(bytes_.data(), paragraph.data() + windowBegin_, bytes_.size()) != 0) return false;
    if (whole()) return true;
    KeyedDigest before;
    before.add(paragraph.substr(0, windowBegin_));
    if (before.digest() != beforeDigest_) return false;
    KeyedDigest after;
    after.addReversed(paragraph.substr(windowEnd()));
    return after.digest() == afterDigest_;
  }
  bool holds(size_t begin, size_t end) const override { return begin >= windowBegin_ && end <= windowEnd(); }
  bool whole() const { return bytes_.size() == size_; }
  size_t windowEnd() const { return windowBegin_ + bytes_.size(); }

  // Keeps the levels of `bytes` bytes of its window at most, about those from `near` on
  // (kSightBytes of them, or to the paragraph's end, which it holds), and those up to the code
  // point that ends them: the rest of its window is let go of without resolving anything again, and
  // the bytes let go of are added to the digests of those outside it.
  void narrowAbout(size_t near, size_t bytes) {
    const std::string_view window(bytes_);
    if (bytes >= window.size() || near < windowBegin_) return;
    const size_t at = std::min(near - windowBegin_, window.size());
    const size_t sight = std::min(window.size(), at + kSightBytes);
    size_t begin = at - std::min(at, (bytes - std::min(bytes, sight - at)) / 2);
    begin = std::min(codePointAtOrAfter(window, std::min(begin, window.size() - bytes)), at);
    const size_t end = std::max(codePointAtOrBefore(window, std::min(window.size(), begin + bytes)),
                                codePointAtOrAfter(window, sight));
    if (begin == 0 && end == window.size()) return;
    before_.add(window.substr(0, begin));
    after_.addReversed(window.substr(end));
    beforeDigest_ = before_.digest();
    afterDigest_ = after_.digest();
    if (resolved_) {
      const int32_t first = unitAt(begin);
      const int32_t last = unitAt(end);
      levels_.erase(levels_.begin() + std::max(first, last), levels_.end());
      levels_.erase(levels_.begin(), levels_.begin() + first);
      levels_.shrink_to_fit();
    }
    bytes_.erase(end);
    bytes_.erase(0, begin);
    bytes_.shrink_to_fit();
    windowBegin_ += begin;
    // Its marks, again from the window's start.
    marks_.clear();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes_.data());
    const auto length = int32_t(bytes_.size());
    int32_t unit = 0;
    for (int32_t byte = 0; byte < length;) {
      if (size_t(byte) >= marks_.size() * kMarkStride) marks_.push_back(Mark{byte, unit});
      UChar32 c = 0;
      U8_NEXT(data, byte, length, c);
      unit += c > 0xFFFF ? 2 : 1;
    }
    marks_.shrink_to_fit();
  }
  Qt::LayoutDirection direction() const override { return direction_; }
  size_t size() const {
    return bytes_.capacity() + levels_.capacity() + marks_.capacity() * sizeof(Mark) + sizeof(*this);
  }

  QString line(size_t begin, size_t end, bool ellipsis) const override {
    if (!resolved_ || !holds(begin, end)) return outside(begin, end, ellipsis);
    const size_t from = begin - windowBegin_;
    const size_t to = end - windowBegin_;
    const int32_t start = unitAt(from);
    const int32_t limit = unitAt(to);
    thread_local std::vector<UChar> units;
    thread_local std::vector<UBiDiLevel> levels;
    units.clear();
    appendUtf16(std::string_view(bytes_).substr(from, to - from), units);
    levels.assign(levels_.begin() + start, levels_.begin() + std::max(start, limit));
    if (units.size() != levels.size())
      return asItStands(std::string_view(bytes_).substr(from, to - from), ellipsis);
    // The spaces and formatting characters that end the line (the ellipsis, when it follows, is
    // not of them) take the paragraph's level, as Qt gives them after the runs.
    size_t body = units.size();
    if (!ellipsis)
      while (body > 0 && endsLineAtParagraphLevel(units[body - 1])) --body;
    if (ellipsis) {
      units.push_back(0x2026);
      levels.push_back(ellipsisLevel_);
      body = units.size();
    }
    const bool plain = std::all_of(levels.begin(), levels.begin() + qsizetype(body),
                                   [&](UBiDiLevel level) { return level == level_; });
    if (plain) return QString(reinterpret_cast<const QChar*>(units.data()), qsizetype(units.size()));
    QString out;
    out.reserve(qsizetype(units.size() + 16));
    LineWriter writer(out, level_);
    for (size_t at = 0; at < body;) {
      const UBiDiLevel level = levels[at];
      size_t next = at + 1;
      // A formatting character of the text goes (Qt is not given it): it splits no run.
      while (next < body && (levels[next] == level || isDirectionalFormatting(units[next]))) ++next;
      writer.run(units.data() + at, int32_t(next - at), level);
      at = next;
    }
    // What is open at the line's end closes there by itself, unless spaces follow the runs.
    if (body < units.size()) writer.finish();
    for (size_t at = body; at < units.size(); ++at)
      if (!isDirectionalFormatting(units[at])) out += QChar(units[at]);
    return out;
  }

 private:
  // Every kMarkStride bytes of the window, where the first code point at or after it starts, in
  // bytes and units of the window.
  static constexpr size_t kMarkStride = 256;
  struct Mark {
    int32_t byte;
    int32_t unit;
  };

  // A line not resolved (beyond ICU's lengths) as it stands; one out of the window (which the
  // caller was to ask for near it) left out.
  QString outside(size_t begin, size_t end, bool ellipsis) const {
    if (holds(begin, end))
      return asItStands(std::string_view(bytes_).substr(begin - windowBegin_, end - begin), ellipsis);
    return ellipsis ? utf8(uikit::kEllipsis) : QString();
  }

  // The unit of the window where the code point at its byte `at` starts (its end: the window's).
  int32_t unitAt(size_t at) const {
    if (marks_.empty()) return 0;
    size_t mark = std::min(at / kMarkStride, marks_.size() - 1);
    while (mark > 0 && size_t(marks_[mark].byte) > at) --mark;
    auto [byte, unit] = marks_[mark];
    const auto* bytes = reinterpret_cast<const uint8_t*>(bytes_.data());
    const auto length = int32_t(bytes_.size());
    while (size_t(byte) < at && byte < length) {
      UChar32 c = 0;
      U8_NEXT(bytes, byte, length, c);
      unit += (c > 0xFFFF) ? 2 : 1;
    }
    return unit;
  }

  size_t size_ = 0; // the paragraph's bytes
  bool ellipsis_ = false;
  Qt::LayoutDirection direction_ = Qt::LeftToRight;
  // The keyed digests of the bytes before the window and of those after it (last byte first), and
  // what they tell.
  KeyedDigest before_;
  KeyedDigest after_;
  uint64_t beforeDigest_ = 0;
  uint64_t afterDigest_ = 0;
  size_t windowBegin_ = 0;
  std::string bytes_; // the window's
  std::vector<UBiDiLevel> levels_;
  std::vector<Mark> marks_;
  UBiDiLevel ellipsisLevel_ = 0;
  UBiDiLevel level_ = 0;
  bool resolved_ = false;
};

// Whether `text` is ASCII, 32 bytes at a time, up to its first byte that is not.
bool isAscii(std::string_view text) {
  size_t at = 0;
  for (; at + 32 <= text.size(); at += 32) {
    uint64_t words[4];
    std::memcpy(words, text.data() + at, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080u) return false;
  }
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    if (word & 0x8080808080808080u) return false;
  }
  for (; at < text.size(); ++at)
    if (static_cast<unsigned char>(text[at]) >= 0x80) return false;
  return true;
}

// The thread's paragraphs: the short one resolved last and the long ones kept, the one asked for
// last first, each with the paint it was last asked for in and the byte it was asked for near.
struct Kept {
  struct Long {
    std::unique_ptr<Resolved> levels;
    uint64_t paint = 0;
    size_t near = 0;
  };
  Plain plain;
  Resolved scratch;
  std::vector<Long> longOnes;
  size_t size = 0;
  uint64_t paint = 0;     // the paint under way (an ask outside an InSight is one of its own)
  uint64_t lastPaint = 0; // the last paint begun
  uint64_t named = 0;     // the name of the last paint a name was given for, and that paint
  uint64_t namedPaint = 0;
  int inSight = 0; // the InSight scopes open
  size_t resolved = 0;
};

Kept& kept() {
  thread_local Kept paragraphs;
  return paragraphs;
}

// The least room a long paragraph is given: the levels of the bytes a paint may ask for from a line
// on, and the few more that end the code point there. As many paragraphs as are kept have it.
constexpr size_t kLeastRoom = Resolved::sizeFor(ParagraphLevels::kSightBytes + 16);
static_assert(ParagraphLevels::kKeptParagraphs * kLeastRoom <= ParagraphLevels::kKeptBytes);

// Lets the kept paragraph `which` go.
void letGo(Kept& k, std::vector<Kept::Long>::iterator which) {
  k.size -= which->levels->size();
  k.longOnes.erase(which);
}

// The kept paragraph asked for least recently among those of other paints than the one under way,
// from `from` on; else (all are of this paint) the last.
std::vector<Kept::Long>::iterator leastRecentlyAsked(Kept& k, std::vector<Kept::Long>::iterator from) {
  for (auto other = k.longOnes.end(); other != from;)
    if ((--other)->paint != k.paint) return other;
  return k.longOnes.end() - 1;
}

// How `bound` is shared by those that need `needs`: each is given what it needs, or an even share of
// what those before it leave when it needs more (the shares of those that need least first), so that
// none is given less than min(its need, bound / needs.size()) and no more than it needs.
std::vector<size_t> sharesOf(const std::vector<size_t>& needs, size_t bound) {
  std::vector<size_t> order(needs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return needs[a] < needs[b]; });
  std::vector<size_t> shares(needs.size());
  size_t left = bound;
  for (size_t i = 0; i < order.size(); ++i) {
    shares[order[i]] = std::min(needs[order[i]], left / (order.size() - i));
    left -= shares[order[i]];
  }
  return shares;
}

} // namespace

ParagraphLevels::InSight::InSight() : InSight(0) {}

ParagraphLevels::InSight::InSight(uint64_t paint) {
  Kept& k = kept();
  if (k.inSight++ > 0) return;
  if (paint == 0) {
    k.paint = ++k.lastPaint;
  } else {
    if (paint != k.named) {
      k.named = paint;
      k.namedPaint = ++k.lastPaint;
    }
    k.paint = k.namedPaint;
  }
}

ParagraphLevels::InSight::~InSight() {
  --kept().inSight;
}

const ParagraphLevels& ParagraphLevels::of(std::string_view paragraph, bool ellipsis,
                                           Qt::LayoutDirection direction, size_t near) {
  return resolve(paragraph, ellipsis, direction, nullptr, near);
}

const ParagraphLevels& ParagraphLevels::of(std::string_view paragraph, bool ellipsis,
                                           const std::function<Qt::LayoutDirection()>& direction,
                                           size_t near) {
  return resolve(paragraph, ellipsis, std::nullopt, direction, near);
}

const ParagraphLevels& ParagraphLevels::resolve(std::string_view paragraph, bool ellipsis,
                                                std::optional<Qt::LayoutDirection> direction,
                                                const std::function<Qt::LayoutDirection()>& directionOf,
                                                size_t near) {
  Kept& k = kept();
  if (k.inSight == 0) k.paint = ++k.lastPaint;
  // A paragraph cut by its cap may take its direction from after the cut; one not cut, from its
  // own bytes only (ASCII: left to right).
  if (!direction && ellipsis) direction = directionOf();
  // A long paragraph kept is found again first: it is no paragraph of ASCII (those are not kept),
  // and is not read whole once more to tell.
  const bool isLong = paragraph.size() >= kLongParagraphBytes;
  // The bytes of the paragraph a paint may ask for from `near` on.
  near = std::min(near, paragraph.size());
  const size_t sight = std::min(paragraph.size(), near + kSightBytes);
  auto& longOnes = k.longOnes;
  for (auto found = longOnes.begin(); isLong && found != longOnes.end(); ++found) {
    if (!found->levels->is(paragraph, ellipsis, direction)) continue;
    if (found->levels->holds(near, sight)) {
      found->paint = k.paint;
      found->near = near;
      std::rotate(longOnes.begin(), found, found + 1);
      return *longOnes.front().levels;
    }
    letGo(k, found); // a window away from the lines asked for: made again about them
    break;
  }
  if (direction.value_or(Qt::LeftToRight) == Qt::LeftToRight && isAscii(paragraph)) {
    k.plain.set(paragraph);
    return k.plain;
  }
  if (!isLong) { // resolved at each paint, as cheap as its lines
    k.scratch.set(paragraph, ellipsis, direction ? *direction : directionOf(), 0, paragraph.size());
    return k.scratch;
  }
  // Room for one more: those of other paints go first, the least recently asked for first; of
  // this paint's only when it asks for more long paragraphs than are kept.
  while (longOnes.size() >= kKeptParagraphs) letGo(k, leastRecentlyAsked(k, longOnes.begin()));
  // Its room: its share of the bound beside the paragraphs of this paint (none of them goes to make
  // room for it), each needing what it takes (it holds the lines asked for of it, and more it
  // cannot take without being resolved again), this one all of it. Those of this paint that take
  // more than their share keep a window as large as their share about the lines asked for of them
  // (nothing is resolved again); those of other paints go, the least recently asked for first,
  // while the bound would not hold. So the paragraphs of one paint keep what the lines asked for of
  // all of them need, while that fits the bound, and a later paint of the same lines finds them
  // all.
  std::vector<size_t> needs{Resolved::sizeFor(paragraph.size())};
  std::vector<Kept::Long*> ofThisPaint;
  for (Kept::Long& other : longOnes)
    if (other.paint == k.paint) {
      needs.push_back(other.levels->size());
      ofThisPaint.push_back(&other);
    }
  const std::vector<size_t> shares = sharesOf(needs, kKeptBytes);
  for (size_t i = 0; i < ofThisPaint.size(); ++i) {
    Kept::Long& other = *ofThisPaint[i];
    if (other.levels->size() <= shares[i + 1]) continue;
    k.size -= other.levels->size();
    other.levels->narrowAbout(other.near, Resolved::bytesFor(std::max(shares[i + 1], kLeastRoom)));
    k.size += other.levels->size();
  }
  // Whole when it fits its room, else a window as large as the room about the lines asked for.
  const size_t room = std::max(shares[0], kLeastRoom);
  size_t begin = 0;
  size_t end = paragraph.size();
  if (Resolved::sizeFor(paragraph.size()) > room) {
    const size_t window = Resolved::bytesFor(room); // kSightBytes + 12 at least
    begin = near - std::min(near, (window - kSightBytes) / 2);
    begin = codePointAtOrAfter(paragraph, std::min(begin, paragraph.size() - window));
    end = std::max(codePointAtOrBefore(paragraph, begin + window), codePointAtOrAfter(paragraph, sight));
  }
  auto made = std::make_unique<Resolved>();
  made->set(paragraph, ellipsis, direction ? *direction : directionOf(), begin, end);
  k.size += made->size();
  ++k.resolved;
  longOnes.insert(longOnes.begin(), Kept::Long{std::move(made), k.paint, near});
  // The bound holds: those of other paints go first, the least recently asked for first (those of
  // this one only should the bytes that end code points overflow it).
  while (longOnes.size() > 1 && k.size > kKeptBytes) letGo(k, leastRecentlyAsked(k, longOnes.begin() + 1));
  return *longOnes.front().levels;
}

size_t ParagraphLevels::keptBytes() {
  return kept().size;
}

size_t ParagraphLevels::resolvedLongParagraphs() {
  return kept().resolved;
}

} // namespace vod::qtui
