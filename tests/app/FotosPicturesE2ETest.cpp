// The pictures of the photo list and of the photo viewer: each row's picture is decoded off the
// main queue at the row's thumbnail size, and set only on the row it was decoded for; the viewer
// decodes its one picture off the main queue at the window's size; a waiting photo's kept picture
// is read the same way.
#include "app/FotoReviewViewController.h"
#include "app/Fotos.h"
#include "app/FotosViewController.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/app/PhotoFixture.h"

#include <fstream>
#include <gtest/gtest.h>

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

  // Holds the decoding of pictures (photoDecodeQueue) until resumeDecoding.
  void holdDecoding() {
    ASSERT_FALSE(decodingHeld_);
    photoDecodeQueue()->suspend();
    decodingHeld_ = true;
  }
  void resumeDecoding() {
    if (!decodingHeld_) return;
    photoDecodeQueue()->resume();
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
