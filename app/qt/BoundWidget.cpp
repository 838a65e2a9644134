/*
 * Converts the kit's colours to Qt's and draws a view's layer border on its editor through a style
 * sheet built from the layer's width, colour and corner radius.
 */
#include "app/qt/BoundWidget.h"

#include "platform/uikit/View.h"

#include <algorithm>
#include <cmath>

namespace vod::qtui {

using namespace vod::uikit;

QColor toQColor(const Color& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(color.alpha));
}

void showBorder(QWidget& editor, const char* type, const View& view) {
  const Layer& layer = view.layer();
  QString sheet;
  if (layer.borderWidth() > 0) {
    QColor color = toQColor(layer.borderColor());
    // A width above 0 but below 0.5 would round to 0 and hide the border, so at least one pixel is
    // drawn: 0.3 gives 1, 1.6 gives 2.
    int width = std::max(1, static_cast<int>(std::lround(layer.borderWidth())));
    sheet = QString("%1 { border: %2px solid rgba(%3, %4, %5, %6); border-radius: %7px; padding: 0 3px; }")
                .arg(type)
                .arg(width)
                .arg(color.red())
                .arg(color.green())
                .arg(color.blue())
                .arg(color.alpha())
                .arg(static_cast<int>(std::lround(layer.cornerRadius())));
  }
  if (editor.styleSheet() != sheet) editor.setStyleSheet(sheet);
}

} // namespace vod::qtui
