#include "app/Layout.h"

#include "platform/uikit/Controls.h"
#include "platform/uikit/TableView.h"

#include <algorithm>

namespace vod::app {

namespace {

bool isFlexible(const uikit::View& view) {
  return dynamic_cast<const uikit::TableView*>(&view) || dynamic_cast<const uikit::ScrollView*>(&view);
}

bool rowIsFlexible(const LayoutRow& row) {
  return std::any_of(row.begin(), row.end(), [](const auto& view) { return view && isFlexible(*view); });
}

double fixedHeight(const LayoutRow& row) {
  bool text = std::any_of(row.begin(), row.end(),
                          [](const auto& view) { return dynamic_cast<const uikit::TextView*>(view.get()); });
  return text ? kTextViewHeight : kControlHeight;
}

// Lays `row` side by side in [x, x + width) at `y`, `height` high.
void placeRow(const LayoutRow& row, double x, double y, double width, double height, double spacing) {
  if (row.empty()) return;
  double count = static_cast<double>(row.size());
  double each = (width - spacing * (count - 1)) / count;
  for (size_t i = 0; i < row.size(); ++i)
    if (row[i])
      row[i]->setFrame(uikit::Rect{{x + static_cast<double>(i) * (each + spacing), y}, {each, height}});
}

} // namespace

void stackLayout(uikit::View& container, const std::vector<LayoutRow>& rows) {
  const uikit::Size size = container.frame().size;
  const double width = size.width - 2 * kLayoutMargin;
  double fixed = 0;
  size_t flexible = 0;
  for (const auto& row : rows) {
    if (rowIsFlexible(row))
      ++flexible;
    else
      fixed += fixedHeight(row);
  }
  double gaps = rows.empty() ? 0 : kLayoutSpacing * static_cast<double>(rows.size() - 1);
  double left = std::max(0.0, size.height - 2 * kLayoutMargin - gaps - fixed);
  double flexibleHeight = flexible ? std::max(kControlHeight, left / static_cast<double>(flexible)) : 0;
  double y = kLayoutMargin;
  for (const auto& row : rows) {
    double height = rowIsFlexible(row) ? flexibleHeight : fixedHeight(row);
    placeRow(row, kLayoutMargin, y, width, height, kLayoutSpacing);
    y += height + kLayoutSpacing;
  }
}

void cellLayout(uikit::View& cell, const std::vector<LayoutRow>& rows) {
  const double width = uikit::mainScreenBounds().size.width - 2 * kLayoutMargin;
  const double inset = 12;
  double y = 6;
  for (const auto& row : rows) {
    placeRow(row, inset, y, width - 2 * inset, kCellLineHeight, 4);
    y += kCellLineHeight;
  }
  cell.setFrame(uikit::Rect{{0, 0}, {width, y + 6}});
}

} // namespace vod::app
