#include "app/qt/ParagraphLevels.h"

#include "platform/uikit/TextMetrics.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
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
// The deepest level an explicit embedding reaches (as deep as Qt's and ICU's).
constexpr UBiDiLevel kDeepestLevel = UBIDI_MAX_EXPLICIT_LEVEL;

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

// White space that takes the paragraph's level at the end of a line (rule L1), as Qt leaves it out of
// a line's width.
bool isTrailingSpace(char16_t unit) {
  const UCharDirection kind = u_charDirection(unit);
  return kind == U_WHITE_SPACE_NEUTRAL || kind == U_SEGMENT_SEPARATOR;
}

struct BiDiCloser {
  void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
};
using BiDi = std::unique_ptr<UBiDi, BiDiCloser>;

// A paragraph of ASCII in a left-to-right paragraph: every level is the paragraph's, each line its
// text as it stands. It views the caller's text.
class Plain final : public ParagraphLevels {
 public:
  void set(std::string_view paragraph) { paragraph_ = paragraph; }
  QString line(size_t begin, size_t end, bool ellipsis) const override {
    return asItStands(paragraph_.substr(begin, end - begin), ellipsis);
  }

 private:
  std::string_view paragraph_;
};

// A paragraph resolved by ICU: its text in UTF-16 (its own copy) and its levels.
class Resolved final : public ParagraphLevels {
 public:
  // What a paragraph of `bytes` takes once resolved, at most: its bytes, its text, and ICU's
  // properties and levels of each of its units.
  static size_t sizeFor(size_t bytes) { return bytes + (bytes + 1) * (sizeof(UChar) + 2); }

  // Resolves the paragraph (a copy of its bytes kept, to read its lines from and to be found again
  // by).
  void set(std::string_view paragraph, bool ellipsis, Qt::LayoutDirection direction) {
    line_.reset(); // ICU's rule: a line object goes before the paragraph it was set on is set again
    bytes_.assign(paragraph);
    ellipsis_ = ellipsis;
    direction_ = direction;
    units_.clear();
    marks_.clear();
    resolved_ = false;
    if (paragraph.size() >= size_t(INT32_MAX) / 2) return; // beyond ICU's lengths: as it stands
    units_.reserve(paragraph.size() + 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(paragraph.data());
    const auto length = int32_t(paragraph.size());
    for (int32_t at = 0; at < length;) {
      if (size_t(at) >= marks_.size() * kMarkStride) marks_.emplace_back(at, int32_t(units_.size()));
      UChar32 c = 0;
      U8_NEXT(bytes, at, length, c);
      append(c < 0 ? 0xFFFD : c);
    }
    if (ellipsis) append(0x2026);
    level_ = direction == Qt::RightToLeft ? 1 : 0;
    if (!bidi_) bidi_.reset(ubidi_open());
    UErrorCode status = U_ZERO_ERROR;
    if (bidi_) ubidi_setPara(bidi_.get(), units_.data(), int32_t(units_.size()), level_, nullptr, &status);
    resolved_ = bidi_ && U_SUCCESS(status);
  }

  bool is(std::string_view paragraph, bool ellipsis, Qt::LayoutDirection direction) const {
    return bytes_.size() == paragraph.size() && ellipsis_ == ellipsis && direction_ == direction &&
           std::memcmp(bytes_.data(), paragraph.data(), paragraph.size()) == 0;
  }
  size_t size() const { return sizeFor(bytes_.size()); }

  QString line(size_t begin, size_t end, bool ellipsis) const override {
    if (!resolved_) return asItStands(std::string_view(bytes_).substr(begin, end - begin), ellipsis);
    const int32_t start = unitAt(begin);
    const int32_t limit = ellipsis ? int32_t(units_.size()) : unitAt(end);
    const auto* units = reinterpret_cast<const QChar*>(units_.data());
    const QString raw(units + start, std::max(0, limit - start));
    if (limit <= start) return raw;
    // The line's levels: the paragraph's, its spaces at its end at the paragraph's level (rule L1).
    if (!line_) line_.reset(ubidi_open());
    if (!line_) return raw;
    UErrorCode status = U_ZERO_ERROR;
    ubidi_setLine(bidi_.get(), start, limit, line_.get(), &status);
    const UBiDiLevel* levels = U_SUCCESS(status) ? ubidi_getLevels(line_.get(), &status) : nullptr;
    if (U_FAILURE(status) || levels == nullptr) return raw; // a line across ICU's paragraphs (a U+0085 in it)
    const int32_t count = limit - start;
    if (std::all_of(levels, levels + count, [&](UBiDiLevel level) { return level == level_; })) return raw;
    if (std::any_of(levels, levels + count, [](UBiDiLevel level) { return level > kDeepestLevel; }))
      return raw;
    // The spaces that end it stay as they are, after every run.
    int32_t body = count;
    while (body > 0 && isTrailingSpace(units_[size_t(start + body - 1)])) --body;
    QString out;
    out.reserve(count + 16);
    const char16_t mark = level_ == 0 ? kLeftToRightMark : kRightToLeftMark;
    for (int32_t at = 0; at < body;) {
      const UBiDiLevel level = levels[at];
      int32_t next = at;
      while (next < body && levels[next] == level) ++next;
      if (level == level_) {
        out += QChar(mark);
      } else {
        for (int deeper = level_ + 1; deeper <= level; ++deeper) {
          const bool odd = deeper % 2 == 1;
          out += QChar(deeper < level ? (odd ? kRightToLeftEmbedding : kLeftToRightEmbedding)
                                      : (odd ? kRightToLeftOverride : kLeftToRightOverride));
        }
      }
      for (int32_t i = at; i < next; ++i) {
        const char16_t unit = units_[size_t(start + i)];
        if (!isDirectionalFormatting(unit)) out += QChar(unit);
      }
      if (level == level_)
        out += QChar(mark);
      else
        out += QString(qsizetype(level - level_), QChar(kPopDirectionalFormatting));
      at = next;
    }
    out += raw.mid(body);
    return out;
  }

 private:
  // Every kMarkStride bytes, where the first code point at or after it starts, in bytes and units.
  static constexpr size_t kMarkStride = 256;

  void append(UChar32 c) {
    if (c <= 0xFFFF) {
      units_.push_back(UChar(c));
    } else {
      units_.push_back(U16_LEAD(c));
      units_.push_back(U16_TRAIL(c));
    }
  }

  // The unit where the code point at byte `at` of the paragraph starts (its end: the text's).
  int32_t unitAt(size_t at) const {
    if (marks_.empty()) return 0;
    size_t mark = std::min(at / kMarkStride, marks_.size() - 1);
    while (mark > 0 && size_t(marks_[mark].first) > at) --mark;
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

  std::string bytes_; // the paragraph's
  bool ellipsis_ = false;
  Qt::LayoutDirection direction_ = Qt::LeftToRight;
  std::vector<UChar> units_;
  std::vector<std::pair<int32_t, int32_t>> marks_;
  BiDi bidi_;
  mutable BiDi line_; // set on bidi_ for each line asked for; closed before it
  UBiDiLevel level_ = 0;
  bool resolved_ = false;
};

// Whether `text` is ASCII, eight bytes at a time, up to its first byte that is not.
bool isAscii(std::string_view text) {
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    if (word & 0x8080808080808080u) return false;
  }
  for (; at < text.size(); ++at)
    if (static_cast<unsigned char>(text[at]) >= 0x80) return false;
  return true;
}

// The thread's paragraphs: the one resolved last (short, or too long to keep) and the long ones
// kept, the one asked for last first.
struct Kept {
  Plain plain;
  Resolved scratch;
  std::vector<std::unique_ptr<Resolved>> longOnes;
  size_t size = 0;
};

} // namespace

const ParagraphLevels& ParagraphLevels::of(std::string_view paragraph, bool ellipsis,
                                           Qt::LayoutDirection direction) {
  thread_local Kept kept;
  if (direction == Qt::LeftToRight && isAscii(paragraph)) {
    kept.plain.set(paragraph);
    return kept.plain;
  }
  auto& longOnes = kept.longOnes;
  if (paragraph.size() < kLongParagraphBytes || Resolved::sizeFor(paragraph.size()) > kKeptBytes) {
    // Resolved at each paint: in time, a short one; in memory, one too long to keep.
    kept.scratch.set(paragraph, ellipsis, direction);
    return kept.scratch;
  }
  for (auto found = longOnes.begin(); found != longOnes.end(); ++found)
    if ((*found)->is(paragraph, ellipsis, direction)) {
      std::rotate(longOnes.begin(), found, found + 1);
      return *longOnes.front();
    }
  auto made = std::make_unique<Resolved>();
  made->set(paragraph, ellipsis, direction);
  kept.size += made->size();
  longOnes.insert(longOnes.begin(), std::move(made));
  while (longOnes.size() > kKeptParagraphs || (longOnes.size() > 1 && kept.size > kKeptBytes)) {
    kept.size -= longOnes.back()->size();
    longOnes.pop_back();
  }
  return *longOnes.front();
}

} // namespace vod::qtui
