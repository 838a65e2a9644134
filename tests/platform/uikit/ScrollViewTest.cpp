// A zooming scroll view moves what it zooms: its content (an image view's picture, as the view
// draws it) is shown from the content offset, which keeps the content over the visible area where
// it is larger and centred where it is smaller; a zoom keeps the point under its anchor where it
// is; the inset that a window's scroll bars take lets the content scroll out from under them; a
// person's scroll and zoom come through Input, refused as other input is.
#include "platform/uikit/Application.h"
#include "platform/uikit/Input.h"
#include "tests/platform/uikit/UikitTestSupport.h"

#include <gtest/gtest.h>
#include <vector>

namespace vod::uikit {
namespace {

using testing::Driver;
using testing::onMain;

// A viewer of 300 x 400 whose image view (as large) holds a picture of 600 x 400: drawn 300 x 200,
// from y 100 of the view, at zoom 1.
class Viewer : public ViewController, public ScrollViewDelegate {
 public:
  std::shared_ptr<ScrollView> scroll;
  std::shared_ptr<ImageView> image;
  std::shared_ptr<View> plain; // zoomed instead of the image when set
  int zooms = 0;

  void loadView() override {
    auto root = std::make_shared<View>(mainScreenBounds());
    scroll = std::make_shared<ScrollView>(Rect{{10, 20}, {300, 400}});
    image = std::make_shared<ImageView>(Rect{{0, 0}, {300, 400}});
    image->setImage(Image::imageWithPixels(600, 400, 3, std::vector<uint8_t>(600 * 400 * 3, 90)));
    scroll->addSubview(image);
    root->addSubview(scroll);
    setView(root);
  }
  void viewDidLoad() override {
    scroll->setDelegate(std::dynamic_pointer_cast<ScrollViewDelegate>(shared_from_this()));
    scroll->setMinimumZoomScale(1);
    scroll->setMaximumZoomScale(6);
  }
  std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) override {
    return plain ? plain : std::static_pointer_cast<View>(image);
  }
  void scrollViewDidZoom(ScrollView&) override { ++zooms; }
};

class ScrollViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    viewer = onMain([] { return std::make_shared<Viewer>(); });
    driver.setRoot(viewer);
  }
  // Where the point `at` of the picture (in its own pixels, 600 x 400) is drawn now, in the scroll
  // view's coordinates.
  Point drawnAt(Point at) {
    return onMain([&] {
      const Rect shown = viewer->scroll->frameShownOf(*viewer->image);
      const Rect picture = viewer->image->pictureRect();
      const double zoom = viewer->scroll->zoomScale();
      return Point{shown.origin.x + (picture.origin.x + at.x / 2) * zoom,
                   shown.origin.y + (picture.origin.y + at.y / 2) * zoom};
    });
  }
  Point offset() {
    return onMain([&] { return viewer->scroll->contentOffset(); });
  }

  Driver driver;
  std::shared_ptr<Viewer> viewer;
};

// The content is the picture as the image view draws it, centred where it is smaller than the
// visible area (at zoom 1, all of it in view). At zoom 4 (the picture 1200 x 800 over 300 x 400),
// each corner of the picture is brought to the same corner of the visible area by an offset past
// it, and no offset shows anything beyond it: no blank beside the picture.
TEST_F(ScrollViewTest, TheContentIsThePictureAndEachOfItsCornersCanBeBroughtIntoViewAndNoFurther) {
  onMain([&] {
    EXPECT_EQ(viewer->image->pictureRect(), (Rect{{0, 100}, {300, 200}}));
    EXPECT_EQ(viewer->scroll->contentSize(), (Size{300, 200}));
    // Lower than the visible area: centred in it, the image view where its frame puts it.
    EXPECT_EQ(viewer->scroll->contentOffset(), (Point{0, -100}));
    EXPECT_EQ(viewer->scroll->frameShownOf(*viewer->image), viewer->image->frame());
    EXPECT_EQ(viewer->scroll->setContentOffset({50, 50}), (Point{0, -100})); // nothing to move
  });
  ASSERT_TRUE(onMain([&] { return Input::zoom(*viewer->scroll, 4); }));
  EXPECT_EQ(onMain([&] { return viewer->scroll->contentSize(); }), (Size{1200, 800}));
  struct Case {
    const char* corner;
    Point wanted;
    Point offset;  // in force
    Point picture; // the picture's corner (its pixels)
    Point shownAt; // where it is drawn
  };
  const Case cases[] = {
      {"top left", {-500, -70}, {0, 0}, {0, 0}, {0, 0}},
      {"top right", {5000, -1}, {900, 0}, {600, 0}, {300, 0}},
      {"bottom left", {-1, 900}, {0, 400}, {0, 400}, {0, 400}},
      {"bottom right", {901, 401}, {900, 400}, {600, 400}, {300, 400}},
      // The content's point (450, 123) is the picture's (450 / 2, 123 / 2), at the top-left corner.
      {"within", {450, 123}, {450, 123}, {225, 61.5}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corner);
    EXPECT_TRUE(onMain([&] { return Input::scroll(*viewer->scroll, c.wanted); }));
    EXPECT_EQ(offset(), c.offset);
    const Point at = drawnAt(c.picture);
    EXPECT_NEAR(at.x, c.shownAt.x, 1e-9);
    EXPECT_NEAR(at.y, c.shownAt.y, 1e-9);
  }
  // A view that is not an image view is its own content, whole.
  onMain([&] {
    viewer->plain = std::make_shared<View>(Rect{{0, 0}, {300, 400}});
    viewer->scroll->addSubview(viewer->plain);
    EXPECT_EQ(viewer->scroll->contentSize(), (Size{1200, 1600}));
    EXPECT_EQ(viewer->scroll->setContentOffset({5000, 5000}), (Point{900, 1200}));
  });
}

// A zoom about a point keeps the point of the content there, in and out, as long as the content
// still covers the visible area there; past that it is kept within its limits; back at zoom 1 the
// whole picture is in view again, wherever it was moved.
TEST_F(ScrollViewTest, AZoomKeepsThePointUnderItsAnchor) {
  struct Case {
    double from;
    Point offset; // before
    double to;
    Point anchor;
    Point after; // the offset in force
  };
  const Case cases[] = {
      // The content point under (40, 300) is ((100 + 40) / 3, (50 + 300) / 3) at zoom 1.
      {3, {100, 50}, 4.5, {40, 300}, {(100 + 40) * 1.5 - 40, (50 + 300) * 1.5 - 300}},
      {3, {100, 50}, 6, {40, 300}, {(100 + 40) * 2 - 40, (50 + 300) * 2 - 300}},
      {6, {700, 700}, 3, {280, 390}, {(700 + 280) / 2.0 - 280, (700 + 390) / 2.0 - 390}},
      {2, {0, 0}, 2.5, {300, 400}, {300 * 1.25 - 300, 400 * 1.25 - 400}},
      // Out past the content's limits: kept within them (the left edge; centred where it is lower).
      {4, {10, 10}, 1.5, {200, 200}, {0, (200 * 1.5 - 400) / 2}},
      // Back at zoom 1: the whole picture, centred.
      {6, {1500, 800}, 1, {20, 30}, {0, -100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to);
    onMain([&] {
      viewer->scroll->setZoomScale(c.from);
      viewer->scroll->setContentOffset(c.offset);
    });
    ASSERT_EQ(offset(), c.offset);
    const int zooms = viewer->zooms;
    EXPECT_TRUE(onMain([&] { return Input::zoom(*viewer->scroll, c.to, c.anchor); }));
    EXPECT_EQ(onMain([&] { return viewer->scroll->zoomScale(); }), c.to);
    EXPECT_EQ(viewer->zooms, zooms + 1); // the delegate is told, as for any zoom
    EXPECT_NEAR(offset().x, c.after.x, 1e-9);
    EXPECT_NEAR(offset().y, c.after.y, 1e-9);
  }
  // A zoom without an anchor keeps the middle of the visible area.
  onMain([&] {
    viewer->scroll->setZoomScale(3);
    viewer->scroll->setContentOffset({100, 50});
    viewer->scroll->setZoomScale(6);
  });
  EXPECT_EQ(offset(), (Point{(100 + 150) * 2 - 150, (50 + 200) * 2 - 200}));
  onMain([&] { viewer->scroll->setZoomScale(1); });
  EXPECT_EQ(onMain([&] { return viewer->scroll->frameShownOf(*viewer->image); }), viewer->image->frame());
}

// Scroll bars 15 wide over the right and bottom edges: the visible area is that much smaller and
// the content scrolls that much further, so its far corner comes out from under them.
TEST_F(ScrollViewTest, TheInsetLetsTheContentScrollOutFromUnderWhatIsDrawnOverIt) {
  onMain([&] {
    viewer->scroll->setZoomScale(4);
    viewer->scroll->setContentOffset({5000, 5000});
    EXPECT_EQ(viewer->scroll->contentOffset(), (Point{900, 400}));
    viewer->scroll->setContentInset(EdgeInsets{0, 0, 15, 15});
    EXPECT_EQ(viewer->scroll->visibleRect(), (Rect{{0, 0}, {285, 385}}));
    viewer->scroll->setContentOffset({5000, 5000});
    EXPECT_EQ(viewer->scroll->contentOffset(), (Point{915, 415}));
  });
  EXPECT_EQ(drawnAt({600, 400}).x, 285);
  EXPECT_EQ(drawnAt({600, 400}).y, 385);
  onMain([&] {
    viewer->scroll->setContentInset(EdgeInsets{});
    EXPECT_EQ(viewer->scroll->contentOffset(), (Point{900, 400}));
  });
}

// A person's scroll and zoom are refused while the app ignores interaction events, and where
// nothing zooms; refused, they move nothing.
TEST_F(ScrollViewTest, ScrollAndZoomAreRefusedAsOtherInputIs) {
  onMain([&] { viewer->scroll->setZoomScale(3); });
  ASSERT_TRUE(onMain([&] { return Input::scroll(*viewer->scroll, {100, 100}); }));
  onMain([] { Application::sharedApplication().beginIgnoringInteractionEvents(); });
  EXPECT_FALSE(onMain([&] { return Input::scroll(*viewer->scroll, {200, 200}); }));
  EXPECT_FALSE(onMain([&] { return Input::zoom(*viewer->scroll, 5, Point{0, 0}); }));
  onMain([] { Application::sharedApplication().endIgnoringInteractionEvents(); });
  EXPECT_EQ(offset(), (Point{100, 100}));
  EXPECT_EQ(onMain([&] { return viewer->scroll->zoomScale(); }), 3);
  onMain([&] { viewer->scroll->setDelegate({}); });
  EXPECT_FALSE(onMain([&] { return Input::scroll(*viewer->scroll, {200, 200}); }));
  EXPECT_FALSE(onMain([&] { return Input::zoom(*viewer->scroll, 5, Point{0, 0}); }));
  EXPECT_EQ(offset(), (Point{0, 0}));
}

} // namespace
} // namespace vod::uikit
