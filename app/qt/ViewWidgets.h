// The widgets that mirror the UI kit's views, one kind per kind of view, and the painter that draws
// a view tree (table rows are painted, not mirrored).
//
// A widget reads its view on refresh() and sends what a person does to uikit::Input, then calls the
// host's after-input hook so that the window follows the model at once. Widgets hold their views
// weakly: one whose view is gone does nothing.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include "platform/uikit/Types.h"

#include <QFont>
#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QPainter;

namespace vod::uikit {
class Image;
class View;
} // namespace vod::uikit

namespace vod::qtui {

// A UTF-8 text as Qt's string.
inline QString toQString(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The zoom limits of the viewer, whatever a scroll view asks for.
inline constexpr double kMinimumZoom = 1;
inline constexpr double kMaximumZoom = 6;

class Binding {
 public:
  virtual ~Binding() = default;
  // Reads the view into the widget (texts, state, pictures). Geometry is the host's.
  virtual void refresh() = 0;
  // Whether the host mirrors the view's subviews as child widgets (false: the widget draws them).
  virtual bool mirrorsSubviews() const { return true; }
};

// A new widget for `view`, of the kind that fits it. `afterInput` runs after each delivered input.
QWidget* makeWidget(const std::shared_ptr<uikit::View>& view, std::function<void()> afterInput);
Binding* bindingOf(QWidget* widget);

QColor toQColor(const uikit::Color& color);
QFont toQFont(const uikit::Font& font);
// The picture as a QImage (a deep copy of its pixels).
QImage toQImage(const uikit::Image& image);
// Draws `view` and its subviews with the view's top-left corner at `origin`.
void paintView(QPainter& painter, const uikit::View& view, QPointF origin);

// Labels' text as the window draws it: the application's font, lines of at most `width` broken at
// word boundaries, and within a word only when the word alone is wider than a line.
// wrappedTextSize is the room it takes (the kit's text measure while a host window lives);
// drawWrappedText draws it in `box`, vertically centred.
QSizeF wrappedTextSize(const QString& text, double width);
void drawWrappedText(QPainter& painter, const QRectF& box, const QString& text);

} // namespace vod::qtui
