// The pictures of the photo list and of the photo viewer: each row's picture is decoded off the
// main queue at the row's thumbnail size, and set only on the row it was decoded for; the viewer
// decodes its one picture off the main queue at the window's size, and again at the size a zoom
// draws it (up to the picture's own); a waiting photo's kept picture is read the same way, and one
// stored before it was read shows its stored picture.
#include "app/FotoReviewViewController.h"
#include "app/Fotos.h"
#include "app/FotosViewController.h"
#include "app/PhotoQueue.h"
#include "app/UserDatabase.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/app/PhotoFixture.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <utility>

namespace vod::app::testing {
namespace {

constexpr char kPhoto[] = "0A000000-0000-4000-8000-000000000001";

class FotosPicturesE2ETest : public PhotoFixture {
 protected:
  void SetUp() override {
    PhotoFixture::SetUp();
    placeholder_ = Fotos{}.image;
  }
  void TearDown() override {
    resumeDecoding();
    PhotoFixture::TearDown();
  }

  // Holds the decoding of pictures (the rows' and the viewer's) until resumeDecoding.
  void holdDecoding() {
    ASSERT_FALSE(decodingHeld_);
    photoDecoders()->suspend();
    viewerDecodeQueue()->suspend();
    decodingHeld_ = true;
  }
  void resumeDecoding() {
    if (!decodingHeld_) return;
    photoDecoders()->resume();
    viewerDecodeQueue()->resume();
    decodingHeld_ = false;
  }

  // The photo list of C, signed in as Ana, with one photo (kPhoto, Olga's): a camera's picture of
  // 2400 x 1800, whose decoding is held. nullptr (with the failure told) where a step fails.
  std::shared_ptr<FotosViewController> openCameraPictureWithDecodingHeld() {
    seedTaskAndComment(1);
    seedPhoto(kPhoto, olga_, "Olga", uikit::testing::gradientJpeg(2400, 1800, 60));
    if (!signIn("ana@tienda.mx")) {
      ADD_FAILURE() << "signIn(\"ana@tienda.mx\") failed";
      return nullptr;
    }
    holdDecoding();
    return openFotosAsRoot();
  }

  // The picture the row of `id` holds in the list `screen` (nullptr without such a row).
  std::shared_ptr<const uikit::Image> rowPicture(const std::shared_ptr<FotosViewController>& screen,
                                                 const std::string& id) {
    return onMain([&]() -> std::shared_ptr<const uikit::Image> {
      for (const auto& row : screen->fotos())
        if (row->imgID == id) return row->image;
      return nullptr;
    });
  }

  // Whether `picture` is a thumbnail of the photo's own (not the placeholder).
  bool isThumbnail(const std::shared_ptr<const uikit::Image>& picture) {
    return picture && picture != placeholder_ && picture->width() == Fotos::kThumbnail.width &&
           picture->height() == Fotos::kThumbnail.height;
  }

  // Ana takes a photo of 1600 x 1200 on C's list with the backend away: its id ("" on a failure),
  // once its row shows that it waits; `keptFile` is its kept picture.
  std::string anaTakesAWaitingPhoto(std::filesystem::path& keptFile) {
    seedTaskAndComment(0);
    if (!signIn("ana@tienda.mx")) return {};
    std::ofstream(jpegFile_, std::ios::binary | std::ios::trunc)
        << uikit::testing::gradientJpeg(1600, 1200, 80);
    auto screen = openFotosOverReview();
    if (!screen) return {};
    stopBackend(); // the photo waits
    std::string id = takeWaitingPhoto(screen);
    if (id.empty()) return {};
    // Its row's picture decoded: no decode of this list is left for a test to hold.
    EXPECT_TRUE(driver().runUntil(
        [&] {
          return isThumbnail(rowPicture(screen, id)) &&
                 onMain([] { return FotosViewController::picturesBeingDecoded(); }) == 0;
        },
        kWait));
    keptFile = onMain([&] { return userPhotoQueue()->pictureFile(id); });
    EXPECT_TRUE(std::filesystem::exists(keptFile));
    return id;
  }

  // The backend comes back and stores the photo `id`: its kept picture goes.
  void backendStores(const std::string& id, const std::filesystem::path& keptFile) {
    startBackend();
    ASSERT_TRUE(
        driver().runUntil([&] { return !onMain([&] { return userPhotoQueue()->isWaiting(id); }); }, kWait));
    EXPECT_TRUE(objectExists(id));
    EXPECT_FALSE(std::filesystem::exists(keptFile));
  }

  std::shared_ptr<const uikit::Image> placeholder_;
  bool decodingHeld_ = false;
};

// A camera's picture of 2400 x 1800 shows in its row as a thumbnail of 120 x 90, decoded while the
// main queue goes on: with the decoding held, the downloaded row keeps its placeholder.
TEST_F(FotosPicturesE2ETest, ARowsPictureIsDecodedOffTheMainQueueAtItsThumbnailSize) {
  auto screen = openCameraPictureWithDecodingHeld();
  ASSERT_TRUE(screen);
  // The download answers; its picture waits for the decoding (or, decoded on the main queue, shows).
  ASSERT_TRUE(driver().runUntil(
      [&] {
        auto picture = rowPicture(screen, kPhoto);
        return (picture && picture != placeholder_) ||
               onMain([] { return FotosViewController::picturesBeingDecoded(); }) == 1;
      },
      kWait));
  EXPECT_TRUE(rowPicture(screen, kPhoto) == placeholder_) << "decoded on the main queue";
  EXPECT_FALSE(ignoring()); // the list takes touches meanwhile

  resumeDecoding();
  ASSERT_TRUE(driver().runUntil([&] { return rowPicture(screen, kPhoto) != placeholder_; }, kWait));
  auto picture = rowPicture(screen, kPhoto);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), Fotos::kThumbnail.width);
  EXPECT_EQ(picture->height(), Fotos::kThumbnail.height);
  EXPECT_TRUE(picture->sourceBytes().empty());
  auto rows = driver().rows("table");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["imgView"], "120x90");
}

// A row gone while its picture was decoded takes nothing (the list emptied when the viewer opened);
// the viewer decodes its own picture at the window's size.
TEST_F(FotosPicturesE2ETest, ARowGoneMeanwhileTakesNothingAndTheViewerShowsThePictureAtTheWindowsSize) {
  auto screen = openCameraPictureWithDecodingHeld();
  ASSERT_TRUE(screen);
  ASSERT_TRUE(driver().runUntil(
      [&] { return onMain([] { return FotosViewController::picturesBeingDecoded(); }) == 1 && !ignoring(); },
      kWait));
  ASSERT_TRUE(choose(kPhoto));
  auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer);
  resumeDecoding();
  ASSERT_TRUE(driver().runUntil(
      [&] {
        return viewer->downloadDone() &&
               onMain([] { return FotosViewController::picturesBeingDecoded(); }) == 0;
      },
      kWait));
  EXPECT_TRUE(onMain([&] { return screen->fotos().empty(); }));
  auto picture = onMain([&] { return viewer->imgView()->image(); });
  ASSERT_TRUE(picture);
  const uikit::Image::Fit window = FotoReviewViewController::windowFit();
  EXPECT_EQ(window.width, int(uikit::mainScreenBounds().size.width));
  // 2400 x 1800 fitted to the window's width, in its proportions.
  EXPECT_EQ(picture->width(), window.width);
  EXPECT_EQ(picture->height(), (window.width * 3 + 2) / 4);
  EXPECT_LE(picture->height(), window.height);
}

// A photo that waits on the device shows its kept picture at the row's thumbnail size, and so does
// the list opened again later (its kept file read off the main queue).
TEST_F(FotosPicturesE2ETest, AWaitingPhotosKeptPictureShowsAsAThumbnail) {
  seedTaskAndComment(0);
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  std::ofstream(jpegFile_, std::ios::binary | std::ios::trunc)
      << uikit::testing::gradientJpeg(1600, 1200, 80);
  auto screen = openFotosOverReview();
  ASSERT_TRUE(screen);
  stopBackend(); // the photo waits
  std::string id = takeWaitingPhoto(screen);
  ASSERT_FALSE(id.empty());
  auto isThumbnail = [&](const std::shared_ptr<FotosViewController>& list) {
    auto picture = rowPicture(list, id);
    return picture && picture != placeholder_ && picture->width() == Fotos::kThumbnail.width &&
           picture->height() == Fotos::kThumbnail.height;
  };
  EXPECT_TRUE(driver().runUntil([&] { return isThumbnail(screen); }, kWait)) << driver().dump();

  holdDecoding();
  auto again = openFotosAsRoot();
  ASSERT_TRUE(again);
  ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 1; }, kWait));
  pump(std::chrono::milliseconds(100));
  EXPECT_TRUE(rowPicture(again, id) == placeholder_) << "the kept picture was read on the main queue";
  resumeDecoding();
  EXPECT_TRUE(driver().runUntil([&] { return isThumbnail(again); }, kWait)) << driver().dump();
}

} // namespace
} // namespace vod::app::testing

namespace vod::app::testing {
namespace {

// The decode queue is busy (held here, as the rows of many other photos keep it) while a waiting
// photo is listed from its kept picture; the backend stores the photo meanwhile, which removes the
// kept file before it is read. Its row shows the stored picture, downloaded, not the placeholder.
TEST_F(FotosPicturesE2ETest, APhotoStoredBeforeItsKeptPictureIsReadShowsTheStoredOneInItsRow) {
  std::filesystem::path keptFile;
  std::string id = anaTakesAWaitingPhoto(keptFile);
  ASSERT_FALSE(id.empty());
  holdDecoding();
  auto list = openFotosAsRoot();
  ASSERT_TRUE(list);
  ASSERT_TRUE(driver().runUntil(
      [&] {
        return listed() == std::vector<std::string>{id} &&
               onMain([] { return FotosViewController::picturesBeingDecoded(); }) == 1;
      },
      kWait))
      << driver().dump();
  ASSERT_NO_FATAL_FAILURE(backendStores(id, keptFile));
  resumeDecoding();
  EXPECT_TRUE(driver().runUntil([&] { return isThumbnail(rowPicture(list, id)); }, kWait)) << driver().dump();
  auto row = rowOf(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["txtEstado"], "");
}

// The same in the viewer: opened on the waiting photo while the decode queue is busy, its kept
// picture gone before it is read, it shows the stored picture, and never says it is not there.
TEST_F(FotosPicturesE2ETest, APhotoStoredBeforeItsKeptPictureIsReadShowsTheStoredOneInTheViewer) {
  std::filesystem::path keptFile;
  std::string id = anaTakesAWaitingPhoto(keptFile);
  ASSERT_FALSE(id.empty());
  holdDecoding();
  ASSERT_TRUE(choose(id));
  auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
  ASSERT_TRUE(viewer);
  ASSERT_NO_FATAL_FAILURE(backendStores(id, keptFile));
  EXPECT_FALSE(onMain([&] { return viewer->downloadDone(); }));
  resumeDecoding();
  ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait));
  auto picture = onMain([&] { return viewer->imgView()->image(); });
  ASSERT_TRUE(picture) << driver().dump();
  // 1600 x 1200 fitted to the window's width.
  EXPECT_EQ(picture->width(), FotoReviewViewController::windowFit().width);
  EXPECT_TRUE(onMain([&] { return viewer->txtAviso()->isHidden(); }));
}

// Zoomed, the viewer draws its picture from a decode of at least the size it is drawn at, up to
// the picture's own: a photo of 3000 x 4000 at the most zoom is not an enlarged picture of the
// window's size; one of 800 x 600 is decoded at its own size, never larger; zoomed back out, the
// picture is decoded at the window's size again (the viewer holds one picture of the size it needs).
TEST_F(FotosPicturesE2ETest, AZoomedPictureIsDrawnFromAtLeastAsManyPixelsAsItShows) {
  seedTaskAndComment(1);
  const std::string tall = "0A000000-0000-4000-8000-000000000002";
  const std::string small = "0A000000-0000-4000-8000-000000000003";
  const std::pair<int, int> tallSize{3000, 4000}, smallSize{800, 600};
  std::string tallJpeg = uikit::testing::gradientJpeg(tallSize.first, tallSize.second, 60);
  ASSERT_LE(tallJpeg.size(), size_t(FotosViewController::kMaxPhotoBytes));
  seedPhoto(tall, olga_, "Olga", tallJpeg);
  seedPhoto(small, olga_, "Olga", uikit::testing::gradientJpeg(smallSize.first, smallSize.second, 80));
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  for (auto [id, own] : {std::pair{tall, tallSize}, {small, smallSize}}) {
    SCOPED_TRACE(id);
    openFotosAsRoot();
    ASSERT_TRUE(driver().runUntil([&] { return listed().size() == 2 && !ignoring(); }, kWait));
    ASSERT_TRUE(choose(id));
    auto viewer = std::dynamic_pointer_cast<FotoReviewViewController>(driver().topController());
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(driver().runUntil([&] { return viewer->downloadDone() && !ignoring(); }, kWait));
    const uikit::Size frame = onMain([&] { return viewer->imgView()->frame().size; });
    // The size the picture is drawn at in its view zoomed `zoom` times (in its proportions, as large
    // as the zoomed view holds), and the least the picture shown must have: that, up to its own.
    auto needed = [&](double zoom) {
      const double scale = std::min(frame.width * zoom / own.first, frame.height * zoom / own.second);
      return std::pair{std::min(own.first, int(std::lround(own.first * scale))),
                       std::min(own.second, int(std::lround(own.second * scale)))};
    };
    auto shown = [&] {
      return onMain([&] {
        auto picture = viewer->imgView()->image();
        return picture ? std::pair{picture->width(), picture->height()} : std::pair{0, 0};
      });
    };
    for (double zoom : {FotoReviewViewController::kMaximumZoom, 2.5, 1.0}) {
      SCOPED_TRACE(zoom);
      ASSERT_TRUE(driver().zoom("scrollview", zoom));
      const auto least = needed(zoom);
      // Never more than the zoom's decode scale asks for.
      const uikit::Image::Fit fit =
          FotoReviewViewController::zoomFit(FotoReviewViewController::decodeScaleFor(zoom));
      // The picture shown comes to be the one the zoom keeps, once the decode it asked for has ended
      // (the one the previous zoom kept may be shown until then, however long a busy machine takes).
      EXPECT_TRUE(driver().runUntil(
          [&] {
            auto [width, height] = shown();
            return width >= least.first && height >= least.second && width <= fit.width &&
                   height <= fit.height;
          },
          kWait))
          << "shown " << shown().first << "x" << shown().second << ", drawn " << least.first << "x"
          << least.second << ", decoded for at most " << fit.width << "x" << fit.height;
      auto [width, height] = shown();
      EXPECT_GE(width, least.first);
      EXPECT_GE(height, least.second);
      EXPECT_LE(width, own.first);
      EXPECT_LE(height, own.second);
      EXPECT_LE(width, fit.width);
      EXPECT_LE(height, fit.height);
    }
    // Back at zoom 1: the window's size.
    EXPECT_EQ(shown().first, std::min(own.first, FotoReviewViewController::windowFit().width));
  }
}

} // namespace
} // namespace vod::app::testing
