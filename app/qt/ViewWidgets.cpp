#include "app/qt/ViewWidgets.h"

#include "app/qt/BoundWidget.h"
#include "app/qt/LabelText.h"
#include "app/qt/ParagraphLevels.h"
#include "app/qt/TextEditors.h"
#include "platform/threads/RunLoop.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/Input.h"
#include "platform/uikit/TextMetrics.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QChildEvent>
#include <QDateTimeEdit>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextLayout>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vod::qtui {
namespace {

using namespace vod::uikit;

QRectF rectOf(const View& view, QPointF origin) {
  return QRectF(origin, QSizeF(view.frame().size.width, view.frame().size.height));
}

// Background and border of any view.
void paintBox(QPainter& painter, const View& view, const QRectF& rect) {
  const auto& layer = view.layer();
  QPainterPath path;
  path.addRoundedRect(rect, layer.cornerRadius(), layer.cornerRadius());
  if (view.backgroundColor() && view.backgroundColor()->alpha > 0)
    painter.fillPath(path, toQColor(*view.backgroundColor()));
  if (layer.borderWidth() > 0) {
    painter.setPen(QPen(toQColor(layer.borderColor()), layer.borderWidth()));
    painter.drawPath(path);
  }
}

// A QImage over the picture's own pixels, made without a copy: valid while `image` lives and
// unchanged (kit images are immutable). A paint draws it as it is; the kit decodes pictures at the
// size they are drawn (a row's thumbnail, the viewer's window or its zoom, up to the picture's own),
// so only a zoomed viewer's picture is ever as large as the photo, and a paint draws only the part
// of it in sight.
QImage viewOf(const Image& image) {
  auto format = image.channels() == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
  return QImage(image.pixels().data(), image.width(), image.height(), image.width() * image.channels(),
                format);
}

void paintImage(QPainter& painter, const QImage& image, const QRectF& rect) {
  if (image.isNull() || rect.isEmpty()) return;
  QSizeF fitted = QSizeF(image.size()).scaled(rect.size(), Qt::KeepAspectRatio);
  QRectF target(rect.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
  painter.drawImage(target, image);
}

// A plain view (also the overlay, a scroll view's frame, a cell outside a table): its box; a click
// is a tap on it (its tap recognisers fire).
class PlainWidget : public Bound<QWidget> {
 public:
  using Bound::Bound;
  void refresh() override { update(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    auto v = view<View>();
    if (!v) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBox(painter, *v, QRectF(rect()));
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (auto v = view<View>()) deliver([&] { Input::tap(*v); });
    event->accept();
  }
};

// The zoom viewer: a scroll area over the scroll view's zoomed content, as a QScrollArea is over its
// widget. The model places the content (ScrollView: its zoom and content offset); the host mirrors
// the zoomed view into the viewport where the scroll view shows it (ScrollView::frameShownOf), and
// the scroll bars follow the offset. A person moves the content by dragging it, by the scroll bars,
// by the arrow keys, Page Up and Page Down and by the horizontal wheel (the keys, bars and wheel
// are the scroll area's own, as in a QScrollArea), and zooms within [1, 6] by the wheel, about the
// point under the pointer, or by "+" and "-", about the middle of what is shown. A bar shows where
// the content is larger than the viewport and takes its room from it, as a QScrollArea's does; the
// scroll view is told that room as its content inset, so all of the content can be brought out
// from under the bars.
class ScrollWidget : public Bound<QAbstractScrollArea> {
 public:
  ScrollWidget(std::shared_ptr<View> view, std::function<void()> afterInput)
      : Bound(std::move(view), std::move(afterInput)) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(false); // the scroll view's own box is painted instead
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (QScrollBar* bar : {horizontalScrollBar(), verticalScrollBar()}) bar->setSingleStep(kSingleStep);
  }
  QWidget* subviewParent() override { return viewport(); }
  void refresh() override {
    viewport()->update();
    auto v = view<ScrollView>();
    if (!v) return;
    const Size frame = v->frame().size;
    const Size content = v->contentSize();
    const double across = verticalScrollBar()->sizeHint().width();
    const double down = horizontalScrollBar()->sizeHint().height();
    // A bar shows where the content is larger than the room the other bar leaves.
    bool wide = false, tall = false;
    for (int pass = 0; pass < 2; ++pass) {
      wide = content.width > frame.width - (tall ? across : 0) + kSlack;
      tall = content.height > frame.height - (wide ? down : 0) + kSlack;
    }
    EdgeInsets inset;
    inset.right = tall ? across : 0;
    inset.bottom = wide ? down : 0;
    following_ = true;
    if (!(v->contentInset() == inset)) v->setContentInset(inset);
    setHorizontalScrollBarPolicy(wide ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(tall ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const Size shown = v->contentSize();
    const Size visible = v->visibleRect().size;
    const Point offset = v->contentOffset();
    follow(horizontalScrollBar(), shown.width - visible.width, visible.width, offset.x);
    follow(verticalScrollBar(), shown.height - visible.height, visible.height, offset.y);
    following_ = false;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    auto v = view<View>();
    if (!v) return;
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    paintBox(painter, *v, QRectF(viewport()->rect()));
  }
  // The subviews' widgets are watched for the press that starts a drag (they tap their own views).
  bool viewportEvent(QEvent* event) override {
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildRemoved) {
      QObject* child = static_cast<QChildEvent*>(event)->child();
      if (child->isWidgetType()) {
        if (event->type() == QEvent::ChildAdded)
          child->installEventFilter(this);
        else
          child->removeEventFilter(this);
      }
    }
    return QAbstractScrollArea::viewportEvent(event);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress && watched->parent() == viewport())
      startDrag(*static_cast<QMouseEvent*>(event));
    return QAbstractScrollArea::eventFilter(watched, event);
  }
  // A press beside the content is a tap on the scroll view; a press anywhere starts a drag, which
  // the moves that the widget under the pointer leaves go on with.
  void mousePressEvent(QMouseEvent* event) override {
    startDrag(*event);
    if (auto v = view<View>()) deliver([&] { Input::tap(*v); });
    event->accept();
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    auto v = view<ScrollView>();
    if (!v || !drag_ || !(event->buttons() & Qt::LeftButton)) return;
    // The content follows the pointer.
    const QPointF moved = event->globalPosition() - drag_->from;
    const Point wanted{drag_->offset.x - moved.x(), drag_->offset.y - moved.y()};
    deliver([&] { Input::scroll(*v, wanted); });
    event->accept();
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) drag_.reset();
    event->accept();
  }
  void wheelEvent(QWheelEvent* event) override {
    const QPoint delta = event->angleDelta();
    if (std::abs(delta.x()) > std::abs(delta.y())) {
      QAbstractScrollArea::wheelEvent(event); // the horizontal bar's
      return;
    }
    if (delta.y() != 0) {
      const QPointF at = viewport()->mapFromGlobal(event->globalPosition());
      zoomBy(std::pow(1.25, delta.y() / 120.0), Point{at.x(), at.y()});
    }
    event->accept();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Plus || event->key() == Qt::Key_Equal) {
      zoomBy(1.25, std::nullopt);
    } else if (event->key() == Qt::Key_Minus) {
      zoomBy(0.8, std::nullopt);
    } else {
      QAbstractScrollArea::keyPressEvent(event); // the arrows, Page Up and Page Down
    }
  }
  // A bar moved by the person (not by refresh) moves the content along its direction.
  void scrollContentsBy(int dx, int dy) override {
    if (following_) return;
    auto v = view<ScrollView>();
    if (!v) return;
    Point offset = v->contentOffset();
    if (dx != 0) offset.x = horizontalScrollBar()->value();
    if (dy != 0) offset.y = verticalScrollBar()->value();
    deliver([&] { Input::scroll(*v, offset); });
  }

 private:
  // A QScrollArea's step for the arrow keys and the bars' arrows.
  static constexpr int kSingleStep = 20;
  // Less than this much more content than room shows no bar.
  static constexpr double kSlack = 0.5;

  void zoomBy(double factor, std::optional<Point> anchor) {
    auto v = view<ScrollView>();
    if (!v) return;
    double scale = std::clamp(v->zoomScale() * factor, kMinimumZoom, kMaximumZoom);
    deliver([&] { anchor ? Input::zoom(*v, scale, *anchor) : Input::zoom(*v, scale); });
  }
  void startDrag(const QMouseEvent& event) {
    auto v = view<ScrollView>();
    if (event.button() != Qt::LeftButton || !v) return;
    drag_ = Drag{event.globalPosition(), v->contentOffset()};
  }
  static void follow(QScrollBar* bar, double range, double page, double value) {
    bar->setRange(0, std::max(0, int(std::ceil(range))));
    bar->setPageStep(std::max(1, int(std::lround(page))));
    bar->setValue(int(std::lround(std::max(0.0, value))));
  }

  struct Drag {
    QPointF from;
    Point offset;
  };
  std::optional<Drag> drag_;
  bool following_ = false;
};

// The label's text is drawn as the kit measured it (drawWrappedText), so it fits the frame the
// layout gave it.
class LabelWidget : public Bound<QLabel> {
 public:
  LabelWidget(std::shared_ptr<View> view, std::function<void()> afterInput)
      : Bound(std::move(view), std::move(afterInput)) {
    setWordWrap(true);
  }
  void refresh() override {
    if (auto v = view<Label>()) setText(toQString(v->text()));
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    auto v = view<View>();
    if (!v) return;
    QPainter painter(this);
    paintBox(painter, *v, QRectF(rect()));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setClipRect(event->rect());
    if (auto label = view<Label>())
      drawWrappedText(painter, QRectF(rect()), label->text(), label->numberOfLines());
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (auto v = view<View>()) deliver([&] { Input::tap(*v); });
    event->accept();
  }
};

class ButtonWidget : public Bound<QPushButton> {
 public:
  ButtonWidget(std::shared_ptr<View> view, std::function<void()> afterInput)
      : Bound(std::move(view), std::move(afterInput)) {
    connect(this, &QPushButton::clicked, [this] {
      if (auto v = this->view<Button>()) deliver([&] { Input::tap(*v); });
    });
  }
  void refresh() override {
    auto v = view<Button>();
    if (!v) return;
    setText(toQString(v->title()));
    setEnabled(v->isEnabled());
  }
};

class SegmentsWidget : public Bound<QWidget> {
 public:
  SegmentsWidget(std::shared_ptr<View> view, std::function<void()> afterInput)
      : Bound(std::move(view), std::move(afterInput)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }
  void refresh() override {
    auto v = view<SegmentedControl>();
    if (!v) return;
    if (titles_ != v->titles()) {
      titles_ = v->titles();
      for (auto* button : buttons_) {
        button->hide();
        button->deleteLater(); // it may be the one being clicked
      }
      buttons_.clear();
      for (size_t i = 0; i < titles_.size(); ++i) {
        auto* button = new QPushButton(toQString(titles_[i]), this);
        button->setCheckable(true);
        button->setObjectName(toQString(v->name() + "." + std::to_string(i)));
        connect(button, &QPushButton::clicked, [this, i] {
          if (auto s = this->view<SegmentedControl>())
            deliver([&] { Input::selectSegment(*s, static_cast<int64_t>(i)); });
        });
        layout()->addWidget(button);
        buttons_.push_back(button);
      }
    }
    for (size_t i = 0; i < buttons_.size(); ++i) {
      buttons_[i]->setChecked(static_cast<int64_t>(i) == v->selectedSegmentIndex());
      buttons_[i]->setEnabled(v->isEnabled());
    }
  }

 private:
  std::vector<std::string> titles_;
  std::vector<QPushButton*> buttons_;
};

// A date and time edit with a calendar that drops down.
class DateWidget : public Bound<QDateTimeEdit> {
 public:
  DateWidget(std::shared_ptr<View> view, std::function<void()> afterInput)
      : Bound(std::move(view), std::move(afterInput)) {
    setCalendarPopup(true);
    setDisplayFormat("dd/MM/yyyy HH:mm");
    connect(this, &QDateTimeEdit::dateTimeChanged, [this](const QDateTime& chosen) {
      auto v = this->view<DatePicker>();
      if (!v) return;
      auto date = DatePicker::Clock::time_point(std::chrono::milliseconds(chosen.toMSecsSinceEpoch()));
      deliver([&] { Input::setDate(*v, date); });
    });
  }
  void refresh() override {
    auto v = view<DatePicker>();
    if (!v) return;
    QSignalBlocker quiet(this);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(v->date().time_since_epoch()).count();
    setDateTime(QDateTime::fromMSecsSinceEpoch(ms));
    setEnabled(v->isEnabled());
  }
};

// The spinner turns on a timer of the main run loop while it animates.
class SpinnerWidget : public Bound<QWidget> {
 public:
  using Bound::Bound;
  ~SpinnerWidget() override { stop(); }
  void refresh() override {
    auto v = view<ActivityIndicatorView>();
    if (v && v->isAnimating()) {
      if (timer_ == 0)
        timer_ = RunLoop::main().addTimer(
            std::chrono::milliseconds(80),
            [this] {
              angle_ = (angle_ + 30) % 360;
              update();
            },
            std::chrono::milliseconds(80));
    } else {
      stop();
    }
    update();
  }
  int angle() const { return angle_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    auto v = view<ActivityIndicatorView>();
    if (!v) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintBox(painter, *v, QRectF(rect()));
    QColor color = v->activityIndicatorViewStyle() == ActivityIndicatorView::Style::Gray ? QColor(Qt::gray)
                                                                                         : QColor(Qt::white);
    double radius = std::min(width(), height()) / 2.0;
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(angle_);
    for (int i = 0; i < 12; ++i) {
      color.setAlphaF(0.15 + 0.85 * (i / 11.0));
      painter.setPen(QPen(color, std::max(2.0, radius / 6), Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
      painter.rotate(30);
    }
  }

 private:
  void stop() {
    if (timer_ != 0) RunLoop::main().cancelTimer(timer_);
    timer_ = 0;
  }
  RunLoop::TimerId timer_ = 0;
  int angle_ = 0;
};

class ImageWidget : public Bound<QWidget> {
 public:
  using Bound::Bound;
  void refresh() override {
    auto v = view<ImageView>();
    if (v && v->image() != shown_) {
      shown_ = v->image();
      // Made once, over the pixels shown_ keeps alive: a paint copies nothing.
      image_ = shown_ ? viewOf(*shown_) : QImage();
    }
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    auto v = view<View>();
    if (!v) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    paintBox(painter, *v, QRectF(rect()));
    paintImage(painter, image_, QRectF(rect()));
  }
  void mousePressEvent(QMouseEvent* event) override {
    if (auto v = view<View>()) deliver([&] { Input::tap(*v); });
    event->accept();
  }

 private:
  std::shared_ptr<const Image> shown_;
  QImage image_;
};

// A table: its rows painted from the cells the data source gave, only those in sight.
class TableWidget : public Bound<QScrollArea> {
 public:
  TableWidget(std::shared_ptr<View> view, std::function<void()> afterInput)
      : Bound(std::move(view), std::move(afterInput)), canvas_(new Canvas(*this)) {
    setWidget(canvas_);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }
  bool mirrorsSubviews() const override { return false; }
  void refresh() override {
    auto v = view<TableView>();
    rows_.clear();
    double y = 0;
    if (v) {
      for (int64_t s = 0; s < v->numberOfSections(); ++s)
        for (int64_t r = 0; r < v->numberOfRowsInSection(s); ++r) {
          auto cell = v->cellForRowAtIndexPath({s, r});
          double height = cell && cell->frame().size.height > 0 ? cell->frame().size.height : kRowHeight;
          rows_.push_back(Row{{s, r}, cell, y, height});
          y += height;
        }
    }
    canvas_->resize(std::max(1, viewport()->width()), std::max(1, static_cast<int>(std::ceil(y))));
    canvas_->update();
  }
  int64_t rowCount() const { return static_cast<int64_t>(rows_.size()); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    canvas_->resize(viewport()->width(), canvas_->height());
  }

 private:
  static constexpr double kRowHeight = 44;
  struct Row {
    IndexPath indexPath;
    std::shared_ptr<TableViewCell> cell;
    double y;
    double height;
  };

  class Canvas : public QWidget {
   public:
    explicit Canvas(TableWidget& table) : QWidget(&table), table_(table) {}

   protected:
    void paintEvent(QPaintEvent* event) override {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setClipRect(event->rect()); // labels draw only their lines in sight
      painter.fillRect(event->rect(), Qt::white);
      auto& rows = table_.rows_;
      auto first = std::upper_bound(rows.begin(), rows.end(), double(event->rect().top()),
                                    [](double y, const Row& row) { return y < row.y + row.height; });
      for (auto it = first; it != rows.end() && it->y <= event->rect().bottom(); ++it) {
        if (it->cell) {
          QRectF box(0, it->y, width(), it->height);
          if (it->cell->backgroundColor()) painter.fillRect(box, toQColor(*it->cell->backgroundColor()));
          for (auto& child : it->cell->subviews())
            paintView(painter, *child, QPointF(child->frame().origin.x, it->y + child->frame().origin.y));
        }
        painter.setPen(QColor(220, 220, 220));
        painter.drawLine(QPointF(12, it->y + it->height - 0.5), QPointF(width(), it->y + it->height - 0.5));
      }
    }
    void mousePressEvent(QMouseEvent* event) override {
      event->accept();
      auto& rows = table_.rows_;
      double y = event->position().y();
      auto it = std::upper_bound(rows.begin(), rows.end(), y,
                                 [](double at, const Row& row) { return at < row.y + row.height; });
      if (it == rows.end() || y < it->y) return;
      auto table = table_.view<TableView>();
      if (!table) return;
      // A control inside the cell takes the tap itself; elsewhere the row is selected.
      std::shared_ptr<View> hit;
      if (it->cell) hit = controlAt(it->cell, QPointF(event->position().x(), y - it->y));
      IndexPath path = it->indexPath;
      table_.deliver([&] {
        if (hit)
          Input::tap(*hit);
        else
          Input::selectRow(*table, path);
      });
    }

   private:
    static std::shared_ptr<View> controlAt(const std::shared_ptr<View>& view, QPointF point) {
      const auto& subviews = view->subviews();
      for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
        const auto& child = *it;
        if (child->isHidden()) continue;
        QRectF box = rectOf(*child, QPointF(child->frame().origin.x, child->frame().origin.y));
        if (!box.contains(point)) continue;
        if (auto inner = controlAt(child, point - box.topLeft())) return inner;
        if (dynamic_cast<Control*>(child.get()) || !child->gestureRecognizers().empty()) return child;
      }
      return nullptr;
    }
    TableWidget& table_;
  };

  Canvas* canvas_;
  std::vector<Row> rows_;
};

} // namespace

QWidget* makeWidget(const std::shared_ptr<View>& view, std::function<void()> afterInput) {
  View* v = view.get();
  QWidget* widget = nullptr;
  if (dynamic_cast<TableView*>(v))
    widget = new TableWidget(view, std::move(afterInput));
  else if (dynamic_cast<ScrollView*>(v))
    widget = new ScrollWidget(view, std::move(afterInput));
  else if (dynamic_cast<ActivityIndicatorView*>(v))
    widget = new SpinnerWidget(view, std::move(afterInput));
  else if (dynamic_cast<ImageView*>(v))
    widget = new ImageWidget(view, std::move(afterInput));
  else if (dynamic_cast<SegmentedControl*>(v))
    widget = new SegmentsWidget(view, std::move(afterInput));
  else if (dynamic_cast<DatePicker*>(v))
    widget = new DateWidget(view, std::move(afterInput));
  else if (dynamic_cast<Button*>(v))
    widget = new ButtonWidget(view, std::move(afterInput));
  else if (dynamic_cast<TextField*>(v))
    widget = makeTextFieldEditor(view, std::move(afterInput));
  else if (dynamic_cast<TextView*>(v))
    widget = makeTextViewEditor(view, std::move(afterInput));
  else if (dynamic_cast<Label*>(v))
    widget = new LabelWidget(view, std::move(afterInput));
  else
    widget = new PlainWidget(view, std::move(afterInput));
  widget->setObjectName(toQString(view->name()));
  return widget;
}

Binding* bindingOf(QWidget* widget) {
  return dynamic_cast<Binding*>(widget);
}

QFont toQFont(const Font& font) {
  QFont out(toQString(font.name));
  if (font.pointSize > 0) out.setPointSizeF(font.pointSize);
  return out;
}

QImage toQImage(const Image& image) {
  auto format = image.channels() == 4 ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
  QImage wrapped(image.pixels().data(), image.width(), image.height(), image.width() * image.channels(),
                 format);
  return wrapped.copy();
}

void paintView(QPainter& painter, const View& view, QPointF origin) {
  if (view.isHidden()) return;
  QRectF box = rectOf(view, origin);
  paintBox(painter, view, box);
  painter.setPen(Qt::black);
  if (auto label = dynamic_cast<const Label*>(&view)) {
    drawWrappedText(painter, box, label->text(), label->numberOfLines());
  } else if (auto field = dynamic_cast<const TextField*>(&view)) {
    QString text = field->isSecureTextEntry()
                       ? QString(static_cast<qsizetype>(field->text().size()), QChar(0x2022))
                       : toQString(field->text());
    if (text.isEmpty()) {
      painter.setPen(Qt::gray);
      text = toQString(field->placeholder());
    }
    painter.drawText(box.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
  } else if (auto textView = dynamic_cast<const TextView*>(&view)) {
    painter.drawText(box.adjusted(4, 4, -4, -4), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                     toQString(textView->text()));
  } else if (auto button = dynamic_cast<const Button*>(&view)) {
    painter.setPen(button->isEnabled() ? QColor(0, 122, 255) : QColor(Qt::gray));
    painter.drawText(box, Qt::AlignCenter, toQString(button->title()));
  } else if (auto imageView = dynamic_cast<const ImageView*>(&view)) {
    // The view keeps its picture alive through the paint: drawn from its own pixels, no copy.
    if (const auto& image = imageView->image()) paintImage(painter, viewOf(*image), box);
  } else if (auto segments = dynamic_cast<const SegmentedControl*>(&view)) {
    auto count = std::max<int64_t>(1, segments->numberOfSegments());
    double width = box.width() / double(count);
    for (int64_t i = 0; i < segments->numberOfSegments(); ++i) {
      QRectF part(box.left() + width * double(i), box.top(), width, box.height());
      if (i == segments->selectedSegmentIndex()) painter.fillRect(part, QColor(0, 122, 255, 60));
      painter.drawText(part, Qt::AlignCenter, toQString(segments->titles()[size_t(i)]));
    }
  }
  for (auto& child : view.subviews())
    paintView(painter, *child, origin + QPointF(child->frame().origin.x, child->frame().origin.y));
}

QSizeF wrappedTextSize(const QString& text, double width, size_t maxLines) {
  QByteArray utf8 = text.toUtf8();
  uikit::Size size = uikit::wrapTextWith(std::string_view(utf8.constData(), size_t(utf8.size())), width,
                                         maxLines, labelTextFont())
                         .size();
  return QSizeF(std::min(size.width, width), size.height);
}

void drawWrappedText(QPainter& painter, const QRectF& box, std::string_view text, size_t maxLines) {
  const uikit::WrappedText wrapped = uikit::wrapTextWith(text, box.width(), maxLines, labelTextFont());
  const double top = box.top() + std::max(0.0, (box.height() - wrapped.size().height) / 2);
  painter.save();
  painter.setClipRect(box, Qt::IntersectClip); // marks that take no room may still draw ink
  drawTextLines(painter, QPointF(box.left(), top), box.width(), text, wrapped, QApplication::font());
  painter.restore();
}

namespace {

// The window whose paint began last, and the name of that paint (ParagraphLevels::InSight).
struct WindowPaint {
  QPointer<QWindow> window;
  uint64_t name = 0;
};
WindowPaint& lastWindowPaint() {
  static WindowPaint paint;
  return paint;
}

// The name of the window's paint `painter` draws in: that of the last one begun when it paints a
// widget of that window, else 0 (a paint of its own).
uint64_t windowPaintOf(const QPainter& painter) {
  const QPaintDevice* device = painter.device();
  if (device == nullptr || device->devType() != QInternal::Widget) return 0;
  const QWindow* window = static_cast<const QWidget*>(device)->window()->windowHandle();
  const WindowPaint& last = lastWindowPaint();
  return window != nullptr && window == last.window ? last.name : 0;
}

} // namespace

WindowPaints::WindowPaints() {
  QCoreApplication::instance()->installEventFilter(this);
}

WindowPaints::~WindowPaints() {
  if (QCoreApplication* application = QCoreApplication::instance()) application->removeEventFilter(this);
}

bool WindowPaints::eventFilter(QObject* watched, QEvent* event) {
  // Qt repaints what is dirty in a window at an update request to it (posted by update(), sent by
  // repaint()) or to its platform window, and at an expose or a resize of its platform window.
  QWindow* window = nullptr;
  switch (event->type()) {
  case QEvent::UpdateRequest:
    if (watched->isWindowType())
      window = static_cast<QWindow*>(watched);
    else if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
      window = static_cast<QWidget*>(watched)->windowHandle();
    break;
  case QEvent::Expose:
  case QEvent::Resize:
    if (watched->isWindowType()) window = static_cast<QWindow*>(watched);
    break;
  default:
    break;
  }
  if (window != nullptr) {
    static uint64_t names = 0;
    lastWindowPaint() = WindowPaint{window, ++names};
  }
  return QObject::eventFilter(watched, event);
}

void drawTextLines(QPainter& painter, QPointF origin, double width, std::string_view text,
                   const uikit::WrappedText& wrapped, const QFont& font, bool centred) {
  painter.save();
  painter.setFont(font);
  const double lineHeight = std::max(1.0, wrapped.lineHeight);
  // Only the lines in the painted area are shaped and drawn.
  const QRectF clip = painter.hasClipping() ? painter.clipBoundingRect()
                                            : QRectF(origin, QSizeF(width, wrapped.size().height));
  const size_t first = size_t(
      std::clamp(std::floor((clip.top() - origin.y()) / lineHeight), 0.0, double(wrapped.lines.size())));
  const double bottom = std::min(origin.y() + wrapped.size().height, clip.bottom());
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  // Each line takes the direction of its paragraph, and the levels resolved over its paragraph: the
  // paragraph's lines from the first to the last (its text as shown: a cut last line's ellipsis
  // after it), resolved when a line of it is in sight.
  // The paragraphs in sight share what is kept of them, with those the other widgets of the window
  // draw in the same paint.
  const std::vector<uikit::TextLine>& lines = wrapped.lines;
  const ParagraphLevels::InSight inSight(windowPaintOf(painter));
  const ParagraphLevels* paragraph = nullptr;
  size_t paragraphBegin = 0; // its first line's first byte
  size_t paragraphLast = 0;  // its last line
  Qt::LayoutDirection direction = Qt::LeftToRight;
  for (size_t i = first; i < lines.size(); ++i) {
    double y = origin.y() + double(i) * lineHeight;
    if (y > bottom) break;
    const uikit::TextLine& line = lines[i];
    if (!paragraph || i > paragraphLast) {
      size_t firstLine = i;
      while (firstLine > 0 && !lines[firstLine - 1].endsParagraph) --firstLine;
      paragraphLast = i;
      while (paragraphLast + 1 < lines.size() && !lines[paragraphLast].endsParagraph) ++paragraphLast;
      paragraphBegin = lines[firstLine].begin;
      paragraph = nullptr;
    }
    // The spaces the kit hangs at the end of a line take no room there: Qt is not given them (it
    // counts those that end a text it lays out in the line's width, and would centre the line or
    // push it to the right by them).
    size_t end = line.end;
    while (end > line.begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    // Its levels are asked for near its first line in sight (a paragraph too long to keep whole
    // keeps those of a window about them), and again should a line leave what they hold.
    if (!paragraph || !paragraph->holds(line.begin - paragraphBegin, end - paragraphBegin)) {
      paragraph = &ParagraphLevels::of(
          text.substr(paragraphBegin, lines[paragraphLast].end - paragraphBegin),
          lines[paragraphLast].ellipsis, [&] { return paragraphDirection(text, paragraphBegin); },
          line.begin - paragraphBegin);
      direction = paragraph->direction();
    }
    option.setTextDirection(direction);
    // A right-to-left paragraph starts at the right; a centred line is centred whatever its direction.
    option.setAlignment(centred                        ? Qt::AlignHCenter
                        : direction == Qt::RightToLeft ? Qt::AlignRight
                                                       : Qt::AlignLeft);
    const QString shown = paragraph->line(line.begin - paragraphBegin, end - paragraphBegin, line.ellipsis);
    QTextLayout layout(shown, font);
    layout.setTextOption(option);
    layout.beginLayout();
    // The kit's line is one QTextLine whole: it holds no line break (a U+2028 would end it early).
    QTextLine drawn = layout.createLine();
    if (drawn.isValid()) {
      drawn.setLineWidth(std::max(1.0, width));
      drawn.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
    layout.draw(&painter, QPointF(origin.x(), y));
  }
  painter.restore();
}

} // namespace vod::qtui
