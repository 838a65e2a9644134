// The screens' layouts: controls stacked one under another across the screen's width, rows of
// controls side by side, and tables (or scroll views) taking the height the others leave. A row
// holding labels is as tall as the tallest label's text at its width (uikit::sizeOfText), so text
// wraps onto as many lines as it needs and no label lies over another. The layouts are the
// views' own (View::setLayout): they run again whenever a label's text changes.
//
// Thread safety: main queue only, like the screens.
#pragma once

#include "platform/uikit/View.h"

#include <memory>
#include <vector>

namespace vod::app {

using LayoutRow = std::vector<std::shared_ptr<uikit::View>>;

inline constexpr double kLayoutMargin = 16;
inline constexpr double kLayoutSpacing = 8;
inline constexpr double kControlHeight = 36;
inline constexpr double kTextViewHeight = 100;
inline constexpr double kCellLineHeight = 20;
// The room around a label's text inside its row.
inline constexpr double kLabelPadding = 4;
// A picture on its own line of a cell.
inline constexpr double kCellPictureWidth = 120;
inline constexpr double kCellPictureHeight = 90;

// Gives every view of `rows` a frame inside `container`'s bounds: rows top to bottom from the
// margin, the views of one row side by side sharing the width between the margins. A row's height
// is kControlHeight (kTextViewHeight for a text view); a row holding a table or a scroll view
// shares with the other such rows the height left over, down to the bottom margin.
void stackLayout(uikit::View& container, const std::vector<LayoutRow>& rows);

// A table cell's labels: `rows` stacked in lines of at least kCellLineHeight (more for a label's
// longer text) across a cell as wide as a stacked table; an image view alone on its line keeps
// kCellPictureWidth × kCellPictureHeight. The cell's frame gets the height they need.
void cellLayout(uikit::View& cell, const std::vector<LayoutRow>& rows);
// The width cellLayout gives a label alone on its line.
double cellLineWidth();

} // namespace vod::app
