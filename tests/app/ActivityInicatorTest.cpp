/*
 * Checks the busy overlay's geometry and view tree, and the token that ties the overlay to the
 * application's ignoring of touches. The spinner sits in a square, the square in a container, and
 * showing or hiding attaches or detaches only the container. BusyToken shows the overlay and
 * starts the ignoring when it is made, then undoes both at the first end() or, failing that, when
 * it is destroyed.
 */
#include "app/ActivityInicator.h"

#include "app/BusyToken.h"
#include "platform/uikit/testing/Driver.h"

#include <gtest/gtest.h>

namespace vod::app {
namespace {

using uikit::Color;
using uikit::Point;
using uikit::Rect;
using uikit::View;
using uikit::testing::onMain;

TEST(ActivityInicatorTest, ShowLaysOutTheOverlayOverTheHost) {
  onMain([] {
    // The origin is not zero on purpose: the host's centre is (170, 260), while the middle of its
    // own bounds is (160, 240), so the two can be told apart below.
    auto host = std::make_shared<View>(Rect{{10, 20}, {320, 480}});
    // An earlier subview lets back() show that the overlay goes on top.
    host->addSubview(std::make_shared<View>());
    ActivityInicator overlay;
    overlay.showActivityIndicator(host);

    EXPECT_EQ(host->subviews().back(), overlay.container());
    // The frame is copied, then the centre: no conversion between coordinate spaces.
    EXPECT_EQ(overlay.container()->center(), host->center());
    EXPECT_EQ(overlay.container()->frame().size, host->frame().size);
    // The grey here is 255/256 and the square's is 68/256, both exact in binary, so they compare
    // without rounding.
    EXPECT_EQ(overlay.container()->backgroundColor(), (Color{0.99609375, 0.99609375, 0.99609375, 0.3}));

    auto square = overlay.loadingView();
    EXPECT_EQ(square->frame().size, (uikit::Size{80, 80}));
    EXPECT_EQ(square->center(), host->center());
    EXPECT_EQ(square->backgroundColor(), (Color{0.265625, 0.265625, 0.265625, 0.5}));
    EXPECT_TRUE(square->clipsToBounds());
    EXPECT_EQ(square->layer().cornerRadius(), 10.0);
    EXPECT_EQ(square->superview(), overlay.container());

    auto spinner = overlay.activityIndicator();
    EXPECT_EQ(spinner->frame().size, (uikit::Size{40, 40}));
    // In the square's coordinates: half of 80 by 80.
    EXPECT_EQ(spinner->center(), (Point{40, 40}));
    EXPECT_EQ(spinner->activityIndicatorViewStyle(), uikit::ActivityIndicatorView::Style::WhiteLarge);
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_EQ(spinner->superview(), square);
  });
}

TEST(ActivityInicatorTest, TwoShowsLeaveOneOverlayAndASecondHostTakesIt) {
  onMain([] {
    auto first = std::make_shared<View>(Rect{{0, 0}, {100, 100}});
    auto second = std::make_shared<View>(Rect{{0, 0}, {200, 200}});
    ActivityInicator overlay;
    overlay.showActivityIndicator(first);
    overlay.showActivityIndicator(first);
    EXPECT_EQ(first->subviews().size(), 1u);
    EXPECT_EQ(overlay.container()->subviews().size(), 1u);
    EXPECT_EQ(overlay.loadingView()->subviews().size(), 1u);

    // A view has one superview, so the container must leave the first host. Its centre is worked
    // out anew, from (50, 50) to (100, 100).
    overlay.showActivityIndicator(second);
    EXPECT_TRUE(first->subviews().empty());
    EXPECT_EQ(second->subviews().size(), 1u);
    EXPECT_EQ(overlay.container()->center(), (Point{100, 100}));
  });
}

TEST(ActivityInicatorTest, HideStopsAndRemovesAndIsHarmlessWhenHidden) {
  onMain([] {
    auto host = std::make_shared<View>(Rect{{0, 0}, {100, 100}});
    ActivityInicator overlay;
    overlay.hideActivityIndicator();
    overlay.showActivityIndicator(host);
    overlay.hideActivityIndicator();
    EXPECT_FALSE(overlay.activityIndicator()->isAnimating());
    EXPECT_TRUE(host->subviews().empty());
    // The inside stays built for the next show.
    EXPECT_EQ(overlay.loadingView()->superview(), overlay.container());
  });
}

TEST(BusyTokenTest, EndsTheIgnoringExactlyOnceAndOnDestruction) {
  uikit::testing::Driver driver;
  onMain([] {
    auto& app = uikit::Application::sharedApplication();
    auto host = std::make_shared<View>(Rect{{0, 0}, {100, 100}});
    auto overlay = std::make_shared<ActivityInicator>();
    {
      BusyToken token(overlay, host);
      EXPECT_TRUE(app.isIgnoringInteractionEvents());
      EXPECT_EQ(host->subviews().size(), 1u);
      token.end();
      token.end();
      EXPECT_FALSE(app.isIgnoringInteractionEvents());
      EXPECT_TRUE(host->subviews().empty());
    }
    // One begin had three chances to be ended: two end() calls and the destructor. Zero unbalanced
    // ends shows that only the first took effect.
    EXPECT_EQ(app.unbalancedEnds(), 0u);
    {
      BusyToken token(overlay, host);
      // No end() here, so leaving the scope has to do it.
      EXPECT_TRUE(app.isIgnoringInteractionEvents());
    }
    EXPECT_FALSE(app.isIgnoringInteractionEvents());
    EXPECT_TRUE(host->subviews().empty());
  });
}

} // namespace
} // namespace vod::app
