#include "platform/uikit/TextMetrics.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vod::uikit {
namespace {

constexpr double kCharacterWidth = 7.5;
constexpr double kLineHeight = 17;

TextMeasure& installed() {
  static TextMeasure* measure = new TextMeasure; // main queue only; asked until the process ends
  return *measure;
}

// The characters of `text` (UTF-8 sequences counted once).
size_t characters(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

} // namespace

Size estimatedSizeOfText(std::string_view text, double width) {
  const double perLine = std::max(1.0, width / kCharacterWidth);
  const auto room = static_cast<size_t>(perLine);
  double widest = 0;
  size_t lines = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view paragraph = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Greedy: words while they fit; a word longer than a line fills whole lines.
    size_t used = 0;
    size_t paragraphLines = 1;
    size_t at = 0;
    while (at < paragraph.size()) {
      size_t space = paragraph.find(' ', at);
      size_t length = characters(paragraph.substr(at, space == std::string_view::npos ? space : space - at));
      size_t needed = used == 0 ? length : used + 1 + length;
      if (needed <= room) {
        used = needed;
      } else if (used == 0) {
        paragraphLines += (length - 1) / room;
        used = length - ((length - 1) / room) * room;
      } else {
        ++paragraphLines;
        paragraphLines += length > room ? (length - 1) / room : 0;
        used = length > room ? length - ((length - 1) / room) * room : length;
      }
      widest = std::max(widest, std::min(static_cast<double>(room), static_cast<double>(used)));
      if (space == std::string_view::npos) break;
      at = space + 1;
    }
    lines += paragraphLines;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Size{std::min(width, widest * kCharacterWidth),
              static_cast<double>(std::max<size_t>(1, lines)) * kLineHeight};
}

Size sizeOfText(std::string_view text, double width) {
  VOD_UIKIT_DCHECK_MAIN();
  const TextMeasure& measure = installed();
  return measure ? measure(text, width) : estimatedSizeOfText(text, width);
}

TextMeasure setTextMeasure(TextMeasure measure) {
  VOD_UIKIT_DCHECK_MAIN();
  return std::exchange(installed(), std::move(measure));
}

} // namespace vod::uikit
