// The photo viewer as a person meets it on a desktop: the app's own screens against the local
// backend in process, a comment's "Fotos" and one of its photos opened by a real click, under the
// suite's own X server (Qt's xcb platform), moved and zoomed by real mouse and key events (XTEST).
// What the person sees is read from the X server's screen.
//
// Zoomed, every part of the photo can be brought into view: each corner of a photo of 6000 x 4500
// at 6x by dragging it, by the scroll bars and by the arrow keys; the keys, the bars and the
// horizontal wheel move it as a plain QScrollArea moves its widget; the wheel zooms about the point
// under the pointer, which stays under it; zoomed back to 1 the whole photo is in view.
#include "app/FotoReviewViewController.h"
#include "app/FotosViewController.h"
#include "app/Scenes.h"
#include "backend/storage/StorageService.h"
#include "platform/stores/UserDefaults.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/testing/Pictures.h"
#include "storage/VODStorageUtils.h"
#include "tests/app/qt/AppWindowUnderX.h"
#include "tests/app/qt/XPerson.h"

#include <QAbstractScrollArea>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace vod::app::testing {
namespace {

using qtui::testing::XPerson;
using qtui::testing::XServer;
using uikit::testing::onMain;

constexpr char kTask[] = "-Ntask00000000000001";
constexpr char kComment[] = "-Ncomm00000000000001";
constexpr char kPhoto[] = "0A000000-0000-4000-8000-000000000001";

// The photo of 6000 x 4500 with a mark in each corner, a tenth of its width and height, on grey.
constexpr int kWidth = 6000, kHeight = 4500;
constexpr int kMarkWidth = kWidth / 10, kMarkHeight = kHeight / 10;
enum Corner { TopLeft, TopRight, BottomLeft, BottomRight };
constexpr Corner kCorners[] = {TopLeft, TopRight, BottomLeft, BottomRight};
const char* const kCornerNames[] = {"top left", "top right", "bottom left", "bottom right"};
const QColor kMarks[] = {QColor(220, 40, 40), QColor(40, 190, 40), QColor(40, 40, 220), QColor(230, 220, 40)};
const QColor kGrey(128, 128, 128);
bool right(Corner corner) {
  return corner == TopRight || corner == BottomRight;
}
bool bottom(Corner corner) {
  return corner == BottomLeft || corner == BottomRight;
}

std::string markedCornersJpeg() {
  std::vector<uint8_t> row(size_t(kWidth) * 3);
  return uikit::testing::rawJpeg(kWidth, kHeight, 90, [&](int y) {
    for (int x = 0; x < kWidth; ++x) {
      QColor colour = kGrey;
      const bool left = x < kMarkWidth, rightEdge = x >= kWidth - kMarkWidth;
      const bool top = y < kMarkHeight, bottomEdge = y >= kHeight - kMarkHeight;
      if (top && left) colour = kMarks[TopLeft];
      if (top && rightEdge) colour = kMarks[TopRight];
      if (bottomEdge && left) colour = kMarks[BottomLeft];
      if (bottomEdge && rightEdge) colour = kMarks[BottomRight];
      uint8_t* pixel = row.data() + size_t(x) * 3;
      pixel[0] = uint8_t(colour.red());
      pixel[1] = uint8_t(colour.green());
      pixel[2] = uint8_t(colour.blue());
    }
    return row.data();
  });
}

// Whether two colours are alike (a JPEG's error and the scaling's blur apart).
bool alike(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 60;
}
std::string text(const QColor& colour) {
  return "(" + std::to_string(colour.red()) + ", " + std::to_string(colour.green()) + ", " +
         std::to_string(colour.blue()) + ")";
}

class PhotoViewerUnderX : public AppWindowUnderX {
 protected:
  void SetUp() override {
    AppWindowUnderX::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The storage host is read once per process; each test's backend has its own port.
    VODStorageUtils::setStorageHost(backend_->clientConfig().storageHost());
    jefa_ = signInToComment(kTask, kComment, 1);
    if (HasFailure()) return;
    person_ = std::make_unique<XPerson>(XServer::shared().display());
    ASSERT_TRUE(person_->ready());
  }

  // The comment's one photo, of `width` x `height`, is `jpeg`.
  void seedPhoto(const std::string& jpeg, int width, int height) {
    ASSERT_FALSE(jpeg.empty());
    ASSERT_LE(jpeg.size(), size_t(FotosViewController::kMaxPhotoBytes));
    write(std::string("/fotos/") + kTask + "/" + kComment + "/" + kPhoto,
          Dictionary{{"Owner", Value("Jefa")},
                     {"OwnerID", Value(jefa_)},
                     {"FotoID", Value(kPhoto)},
                     {"Date", Value("Tue Mar 06 2018 18:50")},
                     {"TimeStamp", Value(30)}});
    auto seeded = backend_->storage().seedObject(
        backend_->clientConfig().identity.storageBucket,
        std::string("tasks/") + kTask + "/" + kComment + "/" + kPhoto + ".jpg", jpeg);
    ASSERT_TRUE(std::holds_alternative<backend::StorageObject>(seeded));
    own_ = QSize(width, height);
  }

  // The comment's "Fotos", then its photo opened by a real click on its row; the viewer shows it,
  // its area followed by the window.
  void openViewer() {
    openRoot(kFotosScene, [&] { return driver().rows("table").size() == 1; });
    QWidget* table = host_->widgetNamed("table");
    ASSERT_NE(table, nullptr);
    person_->click(table, QPoint(table->width() / 2, 20));
    ASSERT_TRUE(driver().runUntil(
        [&] {
          viewer_ = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
          return viewer_ && viewer_->downloadDone() &&
                 !uikit::Application::sharedApplication().isIgnoringInteractionEvents();
        },
        kWait))
        << driver().dump();
    ASSERT_TRUE(onMain([&] { return viewer_->imgView()->image() != nullptr; })) << driver().dump();
    ASSERT_NO_FATAL_FAILURE(settle());
    area_ = dynamic_cast<QAbstractScrollArea*>(host_->widgetNamed("scrollview"));
    ASSERT_NE(area_, nullptr) << "the viewer's area is no scroll area";
  }

  double zoom() {
    return onMain([&] { return viewer_->scrollview()->zoomScale(); });
  }
  uikit::Point offset() {
    return onMain([&] { return viewer_->scrollview()->contentOffset(); });
  }
  // The offsets at the content's far corner.
  uikit::Point farthest() {
    return onMain([&] {
      auto scroll = viewer_->scrollview();
      const uikit::Size content = scroll->contentSize(), visible = scroll->visibleRect().size;
      return uikit::Point{content.width - visible.width, content.height - visible.height};
    });
  }
  // The picture shown is the one decoded for the zoom in force, and the window shows it.
  void settle() {
    ASSERT_TRUE(driver().runUntil(
        [&] {
          auto picture = viewer_->imgView()->image();
          const uikit::Image::Fit fit =
              FotoReviewViewController::zoomFit(FotoReviewViewController::decodeScaleFor(zoom()));
          return picture && picture->width() == std::min(own_.width(), fit.width);
        },
        kWait))
        << driver().dump();
    host_->sync();
    XPerson::settle();
  }
  // The zoom set to `scale` about the middle of what the viewer shows (not what is tested here).
  void zoomTo(double scale) {
    ASSERT_TRUE(driver().zoom("scrollview", scale));
    ASSERT_NO_FATAL_FAILURE(settle());
  }

  // What the X server shows in the viewer's viewport now.
  QImage shown() {
    QWidget* viewport = area_->viewport();
    const QPoint at = viewport->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, at.x(), at.y(), viewport->width(), viewport->height())
        .toImage();
  }
  // The colour shown at `at` of the viewport (the mean of the 3 x 3 pixels about it).
  static QColor colourAt(const QImage& image, QPoint at) {
    int red = 0, green = 0, blue = 0, count = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const QPoint p = at + QPoint(dx, dy);
        if (!image.rect().contains(p)) continue;
        const QColor c = image.pixelColor(p);
        red += c.red(), green += c.green(), blue += c.blue(), ++count;
      }
    return count ? QColor(red / count, green / count, blue / count) : QColor();
  }

  // Whether the viewport shows the photo's `corner` in its own corner: the mark's colour there,
  // as far in from the viewport's edges as the mark reaches at the zoom in force, and grey beyond.
  ::testing::AssertionResult cornerShown(Corner corner) {
    const QImage image = shown();
    if (image.isNull()) return ::testing::AssertionFailure() << "no screen image";
    // The mark's size on the screen: the photo is drawn as wide as the viewer at zoom 1.
    const double scale = onMain([&] { return viewer_->scrollview()->contentSize().width; }) / kWidth;
    const int across = int(kMarkWidth * scale), down = int(kMarkHeight * scale);
    const int w = image.width(), h = image.height();
    auto point = [&](int x, int y) {
      return QPoint(right(corner) ? w - 1 - x : x, bottom(corner) ? h - 1 - y : y);
    };
    const struct {
      QPoint at;
      QColor expected;
    } checks[] = {
        {point(3, 3), kMarks[corner]},
        {point(across - 8, down - 8), kMarks[corner]},
        {point(across + 8, 3), kGrey},
        {point(3, down + 8), kGrey},
    };
    for (const auto& check : checks) {
      const QColor seen = colourAt(image, check.at);
      if (!alike(seen, check.expected))
        return ::testing::AssertionFailure()
               << kCornerNames[corner] << ": " << text(seen) << " at " << check.at.x() << "," << check.at.y()
               << " of the " << w << "x" << h << " viewport, not " << text(check.expected);
    }
    return ::testing::AssertionSuccess();
  }
  // Whether the viewport shows the whole photo: each corner's mark at the corner of the picture.
  ::testing::AssertionResult wholeShown() {
    const QImage image = shown();
    const QRectF picture = onMain([&] {
      auto scroll = viewer_->scrollview();
      const uikit::Rect view = scroll->frameShownOf(*viewer_->imgView());
      const uikit::Rect inner = viewer_->imgView()->pictureRect();
      return QRectF(view.origin.x + inner.origin.x, view.origin.y + inner.origin.y, inner.size.width,
                    inner.size.height);
    });
    if (!QRectF(image.rect()).adjusted(-1, -1, 1, 1).contains(picture))
      return ::testing::AssertionFailure() << "the picture lies beyond the viewport";
    for (Corner corner : kCorners) {
      const QPointF at(right(corner) ? picture.right() - 4 : picture.left() + 4,
                       bottom(corner) ? picture.bottom() - 4 : picture.top() + 4);
      const QColor seen = colourAt(image, at.toPoint());
      if (!alike(seen, kMarks[corner]))
        return ::testing::AssertionFailure() << kCornerNames[corner] << " shows " << text(seen);
    }
    return ::testing::AssertionSuccess();
  }

  // A point of the viewport, as the screen's.
  QPoint onScreen(QPoint at) { return area_->viewport()->mapToGlobal(at); }

  std::string jefa_;
  QSize own_;
  std::unique_ptr<XPerson> person_;
  std::shared_ptr<FotoReviewViewController> viewer_;
  QAbstractScrollArea* area_ = nullptr;
};

// Where the slider of `bar` is, as its style draws it.
QRect sliderOf(QScrollBar* bar) {
  QStyleOptionSlider option;
  option.initFrom(bar);
  option.subControls = QStyle::SC_All;
  option.orientation = bar->orientation();
  if (bar->orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
  option.minimum = bar->minimum();
  option.maximum = bar->maximum();
  option.sliderPosition = bar->sliderPosition();
  option.sliderValue = bar->value();
  option.singleStep = bar->singleStep();
  option.pageStep = bar->pageStep();
  option.upsideDown = false;
  return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
}

// At 6x the viewer shows the middle of the photo; each of its corners is brought into view, all
// of the corner, by each way a person moves a picture: dragging it, the scroll bars' sliders, and
// the arrow keys. Zoomed back to 1 by the wheel, the whole photo is in view.
TEST_F(PhotoViewerUnderX, EachCornerOfAZoomedPhotoIsBroughtIntoViewByEachWay) {
  ASSERT_NO_FATAL_FAILURE(seedPhoto(markedCornersJpeg(), kWidth, kHeight));
  ASSERT_NO_FATAL_FAILURE(openViewer());
  EXPECT_TRUE(wholeShown());

  enum class Way { Drag, ScrollBars, Keys };
  struct Case {
    const char* name;
    Way way;
  };
  const Case ways[] = {{"a drag", Way::Drag}, {"the scroll bars", Way::ScrollBars}, {"the keys", Way::Keys}};
  for (const Case& way : ways) {
    for (Corner corner : kCorners) {
      SCOPED_TRACE(std::string(way.name) + ", " + kCornerNames[corner]);
      ASSERT_NO_FATAL_FAILURE(zoomTo(1));
      ASSERT_NO_FATAL_FAILURE(zoomTo(6));
      // Zoomed about the middle, no corner is in view.
      for (Corner other : kCorners) ASSERT_FALSE(cornerShown(other)) << kCornerNames[other];
      QWidget* viewport = area_->viewport();
      const int w = viewport->width(), h = viewport->height();
      // The offset the corner asks for, and whether the content is there.
      const uikit::Point far = farthest();
      const uikit::Point wanted{right(corner) ? far.x : 0, bottom(corner) ? far.y : 0};
      auto there = [&] {
        const uikit::Point now = offset();
        return std::abs(now.x - wanted.x) < 0.5 && std::abs(now.y - wanted.y) < 0.5;
      };
      switch (way.way) {
      case Way::Drag: {
        // The content follows the pointer: pulled away from the corner, again and again.
        const QPoint from(right(corner) ? w - 20 : 20, bottom(corner) ? h - 20 : 20);
        const QPoint to(right(corner) ? 20 : w - 20, bottom(corner) ? 20 : h - 20);
        for (int i = 0; i < 12 && !there(); ++i) {
          const uikit::Point before = offset();
          ASSERT_TRUE(person_->drag(onScreen(from), onScreen(to)));
          ASSERT_NE(offset(), before) << "the drag moved nothing";
        }
        break;
      }
      case Way::ScrollBars: {
        // Each bar's slider dragged to its end.
        for (QScrollBar* bar : {area_->horizontalScrollBar(), area_->verticalScrollBar()}) {
          ASSERT_TRUE(bar->isVisible()) << "no scroll bar";
          const bool horizontal = bar->orientation() == Qt::Horizontal;
          const bool toEnd = horizontal ? right(corner) : bottom(corner);
          const QPoint from = sliderOf(bar).center();
          QPoint to = from;
          (horizontal ? to.rx() : to.ry()) = toEnd ? (horizontal ? bar->width() : bar->height()) + 30 : -30;
          // Past the bar's end, within the screen.
          const QRect screen = QGuiApplication::primaryScreen()->geometry();
          to = bar->mapToGlobal(to);
          to = QPoint(std::clamp(to.x(), screen.left(), screen.right()),
                      std::clamp(to.y(), screen.top(), screen.bottom()));
          ASSERT_TRUE(person_->drag(bar->mapToGlobal(from), to, 8));
        }
        break;
      }
      case Way::Keys: {
        // A click gives the viewer the keys.
        person_->click(viewport, QPoint(w / 2, h / 2));
        ASSERT_TRUE(area_->hasFocus());
        const bool across = right(corner), down = bottom(corner);
        for (int i = 0; i < 200 && std::abs(offset().x - wanted.x) >= 0.5; ++i)
          ASSERT_NO_FATAL_FAILURE(person_->key(across ? "Right" : "Left"));
        for (int i = 0; i < 200 && std::abs(offset().y - wanted.y) >= 0.5; ++i)
          ASSERT_NO_FATAL_FAILURE(person_->key(down ? "Down" : "Up"));
        break;
      }
      }
      EXPECT_TRUE(there()) << "at " << offset().x << "," << offset().y << ", not " << wanted.x << ","
                           << wanted.y;
      ASSERT_NO_FATAL_FAILURE(settle());
      EXPECT_TRUE(XPerson::settle([&] { return bool(cornerShown(corner)); })) << cornerShown(corner);
    }
    // Zoomed back to 1 by the wheel, over the corner's part: the whole photo.
    for (int i = 0; i < 12 && zoom() > 1; ++i) {
      const double before = zoom();
      const QPoint at = onScreen(QPoint(area_->viewport()->width() / 3, area_->viewport()->height() / 3));
      person_->input().click(at.x(), at.y(), 5);
      ASSERT_TRUE(XPerson::settle([&] { return zoom() < before; })) << "the wheel did not zoom";
    }
    EXPECT_EQ(zoom(), 1);
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_FALSE(area_->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(area_->verticalScrollBar()->isVisible());
    EXPECT_TRUE(XPerson::settle([&] { return bool(wholeShown()); })) << wholeShown();
  }
}

// A photo of the viewer's own proportions, red across and green down, so that the colour under the
// pointer tells which point of the photo is there. Notch by notch from 1 to 6 and back, the wheel
// zooms about the pointer: the point of the photo under it stays under it, wherever it is; back at
// 1 the whole photo is in view.
TEST_F(PhotoViewerUnderX, TheWheelZoomsAboutThePointUnderThePointer) {
  // The viewer's area, as its screen lays it out.
  const uikit::Size area = onMain([] {
    auto viewer = std::make_shared<FotoReviewViewController>();
    viewer->loadView();
    return viewer->scrollview()->frame().size;
  });
  const int width = 3000, height = int(std::lround(width * area.height / area.width));
  ASSERT_NO_FATAL_FAILURE(seedPhoto(uikit::testing::gradientJpeg(width, height, 90), width, height));
  ASSERT_NO_FATAL_FAILURE(openViewer());
  // The point of the photo shown at `at` of the viewport.
  auto photoPointAt = [&](QPoint at) {
    const QColor seen = colourAt(shown(), at);
    return QPointF(seen.red() / 255.0 * (width - 1), seen.green() / 255.0 * (height - 1));
  };
  // Two and a half of the 255 steps of each gradient.
  const QPointF tolerance(2.5 * width / 255, 2.5 * height / 255);
  const QPoint pointers[] = {{60, 90}, {290, 460}, {190, 300}, {40, 440}};
  for (const QPoint& pointer : pointers) {
    SCOPED_TRACE(::testing::Message() << "pointer at " << pointer.x() << "," << pointer.y());
    ASSERT_NO_FATAL_FAILURE(zoomTo(1));
    ASSERT_TRUE(area_->viewport()->rect().adjusted(0, 0, -20, -20).contains(pointer));
    const QPointF under = photoPointAt(pointer);
    const QPoint at = onScreen(pointer);
    for (int button : {4, 5}) { // in to 6, then out to 1
      for (int notch = 0; notch < 12; ++notch) {
        const double before = zoom();
        if (before == (button == 4 ? 6 : 1)) break;
        person_->input().click(at.x(), at.y(), button);
        ASSERT_TRUE(XPerson::settle([&] { return zoom() != before; })) << "the wheel did not zoom";
        ASSERT_NO_FATAL_FAILURE(settle());
        const QPointF now = photoPointAt(pointer);
        EXPECT_NEAR(now.x(), under.x(), tolerance.x()) << "at zoom " << zoom();
        EXPECT_NEAR(now.y(), under.y(), tolerance.y()) << "at zoom " << zoom();
      }
      EXPECT_EQ(zoom(), button == 4 ? 6 : 1);
    }
    // The whole photo: its corners' colours at the viewport's corners.
    const QImage image = shown();
    const QColor topLeft = colourAt(image, QPoint(2, 2));
    const QColor bottomRight = colourAt(image, QPoint(image.width() - 3, image.height() - 3));
    EXPECT_LT(topLeft.red() + topLeft.green(), 12) << text(topLeft);
    EXPECT_GT(bottomRight.red() + bottomRight.green(), 498) << text(bottomRight);
  }
}

// The arrow keys, Page Up and Page Down, Home and End, and the horizontal wheel move the zoomed
// photo as they move a plain QScrollArea's widget of the photo's size in a viewport of the
// viewer's: after each, its scroll bars stand where the QScrollArea's do.
TEST_F(PhotoViewerUnderX, KeysAndTheHorizontalWheelMoveThePhotoAsAQScrollAreaMovesItsWidget) {
  ASSERT_NO_FATAL_FAILURE(seedPhoto(markedCornersJpeg(), kWidth, kHeight));
  ASSERT_NO_FATAL_FAILURE(openViewer());
  ASSERT_NO_FATAL_FAILURE(zoomTo(6));
  struct Step {
    const char* key; // or nullptr: the wheel's button
    int button;
  };
  const Step steps[] = {{"Right", 0}, {"Right", 0}, {"Down", 0}, {"Next", 0}, {"Next", 0},  {"Prior", 0},
                        {"Left", 0},  {"Up", 0},    {"Home", 0}, {"End", 0},  {nullptr, 7}, {nullptr, 7},
                        {nullptr, 6}, {"Next", 0},  {"Next", 0}, {"Next", 0}, {"Right", 0}, {"Prior", 0}};
  // The bars' values after each step, from where the bars stand first.
  auto run = [&](QAbstractScrollArea* area, QWidget* target) {
    std::vector<std::pair<int, int>> values;
    person_->click(target, QPoint(target->width() / 2, target->height() / 2));
    EXPECT_TRUE(area->hasFocus());
    for (const Step& step : steps) {
      if (step.key) {
        person_->keys({step.key});
      } else {
        const QPoint at = target->mapToGlobal(QPoint(target->width() / 2, target->height() / 2));
        const int before = area->horizontalScrollBar()->value();
        person_->input().click(at.x(), at.y(), step.button);
        XPerson::settle([&] { return area->horizontalScrollBar()->value() != before; });
      }
      values.emplace_back(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
    }
    return values;
  };
  const QPoint start(area_->horizontalScrollBar()->value(), area_->verticalScrollBar()->value());
  const std::vector<std::pair<int, int>> viewer = run(area_, area_->viewport());
  // The model holds what the bars show.
  EXPECT_NEAR(offset().x, viewer.back().first, 0.5);
  EXPECT_NEAR(offset().y, viewer.back().second, 0.5);

  // The plain QScrollArea: a widget of the content's size, a viewport of the viewer's.
  const uikit::Size content = onMain([&] { return viewer_->scrollview()->contentSize(); });
  QScrollArea plain;
  plain.setFrameShape(QFrame::NoFrame);
  auto* widget = new QWidget;
  widget->resize(int(std::lround(content.width)), int(std::lround(content.height)));
  plain.setWidget(widget);
  plain.resize(area_->size());
  plain.move(host_->geometry().topLeft());
  plain.show();
  plain.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&plain));
  ASSERT_EQ(plain.viewport()->size(), area_->viewport()->size());
  plain.horizontalScrollBar()->setValue(start.x());
  plain.verticalScrollBar()->setValue(start.y());
  const std::vector<std::pair<int, int>> oracle = run(&plain, plain.viewport());
  ASSERT_EQ(viewer.size(), oracle.size());
  for (size_t i = 0; i < viewer.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "after " << (steps[i].key ? steps[i].key : "the wheel's button ")
                                      << (steps[i].key ? "" : std::to_string(steps[i].button)));
    EXPECT_EQ(viewer[i], oracle[i]);
  }
  // Something moved, both ways.
  EXPECT_NE(oracle.front().first, start.x());
  EXPECT_NE(oracle[3].second, start.y());
}

} // namespace
} // namespace vod::app::testing
