// TextMetrics: how much room a label's text takes, so that layouts give labels the height of their
// text.
//
// sizeOfText gives the size of `text` laid out in lines of at most `width` points, broken at spaces
// and line breaks, and within a word only when the word alone is wider than a line (no text is
// ever cut). A renderer installs the measure of the font it draws labels in (the Qt window does, and
// draws with the same rule); without one, an estimate (7.5 points a character, 17 a line) gives
// headless layouts the same shape.
//
// Thread safety: main queue only (checked in debug builds), like the views.
#pragma once

#include "platform/uikit/Types.h"

#include <functional>
#include <string_view>

namespace vod::uikit {

using TextMeasure = std::function<Size(std::string_view text, double width)>;

// The size of `text` wrapped to `width`; an empty text takes one line's height and no width.
Size sizeOfText(std::string_view text, double width);
// Installs `measure` (nullptr: the estimate); returns the one it replaces.
TextMeasure setTextMeasure(TextMeasure measure);
// The estimate itself.
Size estimatedSizeOfText(std::string_view text, double width);

} // namespace vod::uikit
