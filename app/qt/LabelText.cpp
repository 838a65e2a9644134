#include "app/qt/LabelText.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QList>
#include <QString>
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

namespace vod::qtui {
namespace {

using uikit::kParagraphSeparator;

// Where the first break that ends a paragraph in `piece` is ("\n", "\r" or U+2029, as the kit
// breaks: U+2028 ends a line within its paragraph), or npos.
size_t paragraphBreakIn(std::string_view piece) {
  const size_t newline = piece.find_first_of("\r\n");
  const size_t separator = piece.substr(0, newline).find(kParagraphSeparator);
  return separator != std::string_view::npos ? separator : newline;
}

// Where the paragraph that holds byte `at` of `text` starts: after the break that ends the one
// before it.
size_t paragraphStart(std::string_view text, size_t at) {
  for (size_t i = std::min(at, text.size()); i > 0; --i) {
    const char c = text[i - 1];
    if (c == '\n' || c == '\r') return i;
    if (i >= kParagraphSeparator.size() && c == kParagraphSeparator.back() &&
        text.substr(i - kParagraphSeparator.size(), kParagraphSeparator.size()) == kParagraphSeparator)
      return i;
  }
  return 0;
}

} // namespace

// The direction of the paragraph that starts at byte `begin` of `text`: that of its first
// character of a strong direction, left to right when it has none (the bidirectional algorithm's
// rule for a paragraph's level). Its lines after a U+2028 are of it: the algorithm takes a line
// separator as white space within the paragraph.
Qt::LayoutDirection paragraphDirection(std::string_view text, size_t begin) {
  constexpr size_t kPiece = 1024;
  for (size_t at = begin; at < text.size();) {
    size_t end = std::min(text.size(), at + kPiece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    // A paragraph break ends the paragraph (looked for within the piece only, which holds whole
    // characters).
    const size_t newline = paragraphBreakIn(text.substr(at, end - at));
    const bool last = newline != std::string_view::npos;
    if (last) end = at + newline;
    const QList<uint> points = QString::fromUtf8(text.data() + at, qsizetype(end - at)).toUcs4();
    for (uint point : points) {
      const QChar::Direction kind = QChar::direction(char32_t(point));
      if (kind == QChar::DirL) return Qt::LeftToRight;
      if (kind == QChar::DirR || kind == QChar::DirAL) return Qt::RightToLeft;
    }
    if (last) break;
    at = end;
  }
  return Qt::LeftToRight;
}

Qt::LayoutDirection paragraphDirectionAt(std::string_view text, size_t at) {
  return paragraphDirection(text, paragraphStart(text, at));
}

const uikit::TextFont& labelTextFont() {
  static const uikit::TextFont* font = [] {
    auto metrics = std::make_shared<QFontMetricsF>(QApplication::font());
    // Each cluster is shaped once: a text repeats few of them (a long word of one letter, say).
    auto widths = std::make_shared<std::unordered_map<std::string, double>>();
    auto* made = new uikit::TextFont;
    made->lineHeight = metrics->height();
    made->advance = [metrics, widths](std::string_view cluster) {
      std::string key(cluster);
      auto found = widths->find(key);
      if (found != widths->end()) return found->second;
      if (widths->size() >= 8192) widths->clear(); // a bounded cache
      double width = metrics->horizontalAdvance(QString::fromUtf8(cluster.data(), qsizetype(cluster.size())));
      widths->emplace(std::move(key), width);
      return width;
    };
    return made; // asked until the process ends
  }();
  return *font;
}

} // namespace vod::qtui
