// The widgets that mirror the UI kit's views, one kind per kind of view, and the painter that draws
// a view tree (table rows are painted, not mirrored).
//
// A widget reads its view on refresh() and sends what a person does to uikit::Input, then calls the
// host's after-input hook so that the window follows the model at once. Widgets hold their views
// weakly: one whose view is gone does nothing.
//
// Qt inside: app/qt only. Thread safety: the main queue (the Qt thread under MainLoopBridge).
#pragma once

#include "app/qt/BoundWidget.h"
#include "app/qt/LabelText.h"
#include "platform/uikit/TextMetrics.h"
#include "platform/uikit/Types.h"

#include <QFont>
#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QPainter;

namespace vod::uikit {
class Image;
class View;
} // namespace vod::uikit

namespace vod::qtui {

// The zoom limits a person's zoom in the viewer keeps within, whatever a scroll view allows.
inline constexpr double kMinimumZoom = 1;
inline constexpr double kMaximumZoom = 6;

// A new widget for `view`, of the kind that fits it. `afterInput` runs after each delivered input.
QWidget* makeWidget(const std::shared_ptr<uikit::View>& view, std::function<void()> afterInput);
Binding* bindingOf(QWidget* widget);

QFont toQFont(const uikit::Font& font);
// The picture as a QImage (a deep copy of its pixels).
QImage toQImage(const uikit::Image& image);
// Draws `view` and its subviews with the view's top-left corner at `origin`.
void paintView(QPainter& painter, const uikit::View& view, QPointF origin);

// Labels' text as the window draws it: the application's font, broken into lines by the kit
// (uikit::wrapTextWith: at line breaks, U+2028 and U+2029 among them, and spaces, within a word
// only when the word alone is wider than a line, never inside a grapheme cluster), at most
// `maxLines` of them (0: no cap). Each of the kit's lines is drawn on its own line, the spaces and
// tabs hung at its end taking no room; the line breaks, in none of them, are not drawn.
// That font as the kit sees it is labelTextFont (LabelText.h). wrappedTextSize is the room a text takes;
// drawWrappedText draws it in `box`, vertically centred, shaping only the lines inside the
// painter's clip (set one: a tall label then costs what is in sight).
// REQUIRES: a QApplication exists.
QSizeF wrappedTextSize(const QString& text, double width, size_t maxLines = 0);
void drawWrappedText(QPainter& painter, const QRectF& box, std::string_view text, size_t maxLines = 0);
// Draws the kit's lines `wrapped` of `text` (as uikit::wrapTextWith broke it in `font`'s widths),
// the first at `origin`, each `width` wide, as drawWrappedText draws a label's: each line laid out
// in its paragraph's direction, starting at the paragraph's side, or centred in `width` when
// `centred` (an alert's texts), and drawn in the bidirectional levels resolved over its whole
// paragraph (ParagraphLevels: a neutral where a line wraps takes the direction of the text after
// the wrap, as in a QTextLayout of the paragraph broken at the same places); the spaces the kit
// hangs at a line's end take no room in it. Shapes only the lines inside the painter's clip, when
// it has one (a long paragraph's levels are resolved once and kept).
void drawTextLines(QPainter& painter, QPointF origin, double width, std::string_view text,
                   const uikit::WrappedText& wrapped, const QFont& font, bool centred = false);
// While one lives, each paint of a top-level window (Qt repainting what is dirty in it, at an
// update or a repaint of any of its widgets, or an expose or a resize of the window) is one paint
// for the long paragraphs the texts in it draw (drawTextLines), whichever widgets draw them: they
// share what is kept of their levels, and none is let go for another the window paints
// (ParagraphLevels::InSight). Without one, each widget's text is a paint of its own. It is an
// application-wide event filter that tells a paint from the event that starts it; the host window
// holds one. Text drawn on anything but a widget of the window whose paint began last (an image, a
// widget of another window rendered) is a paint of its own.
// REQUIRES: a QApplication exists; made, used and destroyed on its thread.
class WindowPaints : public QObject {
 public:
  WindowPaints();
  ~WindowPaints() override;
  WindowPaints(const WindowPaints&) = delete;
  WindowPaints& operator=(const WindowPaints&) = delete;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace vod::qtui
