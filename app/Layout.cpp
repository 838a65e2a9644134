/*
 * Computes frames for stacked screens and for table cells. stackLayout and cellLayout only install
 * a closure on the view; the arithmetic runs when that closure does, from the container's size or,
 * for cells, the screen's width at that moment. Both paths measure a row with rowHeight and
 * position it with placeRow, and must use the same width and spacing for both, or text would be
 * measured at a width its label doesn't get.
 */
#include "app/Layout.h"

#include "platform/uikit/Controls.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/TextMetrics.h"

#include <algorithm>
#include <cmath>

namespace vod::app {

namespace {

bool isFlexible(const uikit::View& view) {
  return dynamic_cast<const uikit::TableView*>(&view) || dynamic_cast<const uikit::ScrollView*>(&view);
}

bool rowIsFlexible(const LayoutRow& row) {
  return std::any_of(row.begin(), row.end(), [](const auto& view) { return view && isFlexible(*view); });
}

double baseHeight(const LayoutRow& row) {
  // One text view raises the whole row; an empty slot counts as none, since casting a null pointer
  // gives null.
  bool text = std::any_of(row.begin(), row.end(),
                          [](const auto& view) { return dynamic_cast<const uikit::TextView*>(view.get()); });
  return text ? kTextViewHeight : kControlHeight;
}

// The width of each of `count` views side by side in `width`.
double share(double width, size_t count, double spacing) {
  // An empty row counts as one view, which avoids dividing by zero. Three views in 320 with
  // spacing 8 get (320 - 16) / 3, about 101.3 each.
  double n = static_cast<double>(std::max<size_t>(1, count));
  return (width - spacing * (n - 1)) / n;
}

// The height of a row of views `each` wide: `base`, or more where a label's text needs it.
double rowHeight(const LayoutRow& row, double each, double base) {
  double height = base;
  for (const auto& view : row)
    if (auto label = std::dynamic_pointer_cast<uikit::Label>(view))
      height =
          std::max(height, std::ceil(uikit::sizeOfText(label->text(), each, label->numberOfLines()).height) +
                               kLabelPadding);
  return height;
}

// Lays `row` side by side in [x, x + width) at `y`, `height` high.
void placeRow(const LayoutRow& row, double x, double y, double width, double height, double spacing) {
  if (row.empty()) return;
  double each = share(width, row.size(), spacing);
  // A null view still takes up its column, so the others keep their places.
  for (size_t i = 0; i < row.size(); ++i)
    if (row[i])
      row[i]->setFrame(uikit::Rect{{x + static_cast<double>(i) * (each + spacing), y}, {each, height}});
}

void placeStack(uikit::View& container, const std::vector<LayoutRow>& rows) {
  const uikit::Size size = container.frame().size;
  const double width = size.width - 2 * kLayoutMargin;
  std::vector<double> heights(rows.size(), 0);
  double fixed = 0;
  size_t flexible = 0;
  // Flexible rows share what the others leave, so this pass measures and the next one places.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rowIsFlexible(rows[i])) {
      ++flexible;
      continue;
    }
    heights[i] = rowHeight(rows[i], share(width, rows[i].size(), kLayoutSpacing), baseHeight(rows[i]));
    fixed += heights[i];
  }
  double gaps = rows.empty() ? 0 : kLayoutSpacing * static_cast<double>(rows.size() - 1);
  double left = std::max(0.0, size.height - 2 * kLayoutMargin - gaps - fixed);
  // In a container 600 high, one control row and one table leave 600 - 32 - 8 - 36 = 524 for the
  // table. When too little is left, each flexible row still gets kControlHeight and the stack runs
  // past the bottom margin.
  double flexibleHeight = flexible ? std::max(kControlHeight, left / static_cast<double>(flexible)) : 0;
  double y = kLayoutMargin;
  for (size_t i = 0; i < rows.size(); ++i) {
    double height = rowIsFlexible(rows[i]) ? flexibleHeight : heights[i];
    placeRow(rows[i], kLayoutMargin, y, width, height, kLayoutSpacing);
    y += height + kLayoutSpacing;
  }
}

constexpr double kCellInset = 12;

void placeCell(uikit::View& cell, const std::vector<LayoutRow>& rows) {
  const double width = uikit::mainScreenBounds().size.width - 2 * kLayoutMargin;
  const double inset = kCellInset;
  const double inner = cellLineWidth();
  double y = 6;
  for (const auto& row : rows) {
    // A picture alone on its line keeps its own size.
    if (row.size() == 1 && std::dynamic_pointer_cast<uikit::ImageView>(row.front())) {
      row.front()->setFrame(uikit::Rect{{inset, y}, {kCellPictureWidth, kCellPictureHeight}});
      y += kCellPictureHeight + 6;
      continue;
    }
    double height = rowHeight(row, share(inner, row.size(), 4), kCellLineHeight);
    placeRow(row, inset, y, inner, height, 4);
    y += height;
  }
  cell.setFrame(uikit::Rect{cell.frame().origin, {width, y + 6}});
}

} // namespace

void stackLayout(uikit::View& container, const std::vector<LayoutRow>& rows) {
  // The closure copies the rows, so it shares ownership of their views.
  container.setLayout([rows](uikit::View& view) { placeStack(view, rows); });
}

double cellLineWidth() {
  return uikit::mainScreenBounds().size.width - 2 * kLayoutMargin - 2 * kCellInset;
}

void cellLayout(uikit::View& cell, const std::vector<LayoutRow>& rows) {
  cell.setLayout([rows](uikit::View& view) { placeCell(view, rows); });
}

} // namespace vod::app
