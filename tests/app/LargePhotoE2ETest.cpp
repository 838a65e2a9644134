// A picture of any size can be attached: one whose JPEG would pass the bound of a photo object
// (PhotoBound.h), or whose pixels pass what the kit decodes whole (a camera of over 64 megapixels),
// is scaled down on the device before it is kept, and is then stored like any other photo, with the
// real backend's rules in this process. Pictures are stored upright and in RGB, whatever way round
// the camera or scanner stored them, and are prepared off the main queue: a sign-out or a closed
// list meanwhile loses nothing.
#include "app/FotosViewController.h"
#include "app/UserDatabase.h"
#include "backend/storage/StorageService.h"
#include "platform/text/PhotoBound.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/app/PhotoFixture.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace vod::app::testing {
namespace {

namespace fs = std::filesystem;

struct LargePicture {
  const char* name;
  int width;
  int height;
  bool noise; // random pixels at the photo's own quality; else a camera's smooth picture
};

class LargePhotoE2ETest : public PhotoFixture, public ::testing::WithParamInterface<LargePicture> {};

TEST_P(LargePhotoE2ETest, IsScaledDownWithinTheBoundAndStored) {
  const int kWidth = GetParam().width, kHeight = GetParam().height;
  seedTaskAndComment();
  fs::path file = root_ / "grande.jpg";
  {
    std::string jpeg =
        GetParam().noise ? noiseJpeg(kWidth, kHeight) : uikit::testing::gradientJpeg(kWidth, kHeight, 90);
    // Its JPEG passes the bound (the noise already at the photo's quality).
    ASSERT_GT(jpeg.size(), kPhotoMaxBytes);
    std::ofstream(file, std::ios::binary) << jpeg;
  }
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosOverReview();
  ASSERT_TRUE(screen);

  ASSERT_TRUE(takePhoto(file)) << driver().dump();
  std::string id =
      onMain([&] { return screen->fotos().empty() ? std::string() : screen->fotos().back()->imgID; });
  ASSERT_FALSE(id.empty()) << driver().dump();
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1); }, kWait)) << driver().dump();
  pump(std::chrono::milliseconds(500));

  // Stored once, within the bound, with its record; nobody was told of a failure.
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
  std::optional<backend::StorageObject> object = backend_->storage().object(bucket(), objectName(id));
  ASSERT_TRUE(object);
  EXPECT_LE(object->size, int64_t(kPhotoMaxBytes));
  EXPECT_EQ(backend_->storage().objectCount(), 1u);
  EXPECT_EQ(read(photoPath(id) + "/OwnerID"), Value(ana_));
  EXPECT_EQ(read(photoPath(id) + "/FotoID"), Value(id));

  // The stored picture is the one taken, smaller, with its width and height in the same ratio.
  std::ifstream in(backend_->storage().folder() / "blobs" / object->sha256, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(int64_t(bytes.size()), object->size);
  auto stored = uikit::Image::imageWithData(bytes);
  ASSERT_TRUE(stored);
  EXPECT_LT(stored->width(), kWidth);
  EXPECT_GT(stored->width(), kWidth / 4) << "no smaller than it had to be";
  EXPECT_NEAR(double(stored->width()) / stored->height(), double(kWidth) / kHeight, 2.0 / stored->height());
  // Its row is listed as stored.
  EXPECT_TRUE(driver().runUntil(
      [&] {
        for (auto& row : driver().rows("table"))
          if (row["txtID"] == id) return row["txtEstado"] != FotosViewController::kWaiting;
        return false;
      },
      kWait))
      << driver().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, LargePhotoE2ETest,
    ::testing::Values(LargePicture{"JpegPastTheBound", 7000, 5000, true},
                      LargePicture{"PixelsPastWhatTheKitDecodesWhole", 12000, 9000, false}),
    [](const ::testing::TestParamInfo<LargePicture>& info) { return std::string(info.param.name); });

class PicturesE2ETest : public PhotoFixture {
 protected:
  // The stored picture of the photo `id`, once its object is there.
  std::shared_ptr<const uikit::Image> storedPicture(const std::string& id) {
    std::optional<backend::StorageObject> object = backend_->storage().object(bucket(), objectName(id));
    if (!object) return nullptr;
    std::ifstream in(backend_->storage().folder() / "blobs" / object->sha256, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return uikit::Image::imageWithData(bytes);
  }
  // Ana opens the photo list of C and picks the fixture's JPEG with its camera: the list, once the
  // picker has taken the file (nullptr on a failure).
  std::shared_ptr<FotosViewController> anaPicksAPicture() {
    seedTaskAndComment();
    if (!signIn("ana@tienda.mx")) return nullptr;
    auto screen = openFotosOverReview();
    if (!screen || !driver().tap("btFotos") || !driver().photoFromFile(jpegFile_)) return nullptr;
    return screen;
  }
  // The id of the last photo listed on `screen`, "" for none.
  std::string lastListed(const std::shared_ptr<FotosViewController>& screen) {
    return onMain([&] { return screen->fotos().empty() ? std::string() : screen->fotos().back()->imgID; });
  }
};

// Pictures as cameras and scanners make them, attached one after another: each is stored upright
// and in RGB, or the camera refuses it for its size from its header (the picker keeps waiting).
TEST_F(PicturesE2ETest, AreStoredUprightOrRefusedForTheirSize) {
  seedTaskAndComment();
  ASSERT_TRUE(signIn("ana@tienda.mx"));
  auto screen = openFotosOverReview();
  ASSERT_TRUE(screen);
  const std::string stored = uikit::testing::quartersJpeg(48, 32);
  struct Case {
    const char* what;
    std::string bytes;
    bool taken;
    int width = 0, height = 0;
    std::array<int, 4> corners{}; // the quarter each corner shows, as in Pictures.h
  } cases[] = {
      {"orientation 1", uikit::testing::withExifOrientation(stored, 1, true), true, 48, 32, {0, 1, 2, 3}},
      {"orientation 3", uikit::testing::withExifOrientation(stored, 3, false), true, 48, 32, {3, 2, 1, 0}},
      {"orientation 6", uikit::testing::withExifOrientation(stored, 6, true), true, 32, 48, {2, 0, 3, 1}},
      {"orientation 8", uikit::testing::withExifOrientation(stored, 8, false), true, 32, 48, {1, 3, 0, 2}},
      {"CMYK from a scanner",
       uikit::testing::quartersInkJpeg(48, 32, false, true),
       true,
       48,
       32,
       {0, 1, 2, 3}},
      {"PNG past the pixel cap", uikit::testing::pngHeaderClaiming(8193, 8193), false},
      {"progressive JPEG past the budget", uikit::testing::progressiveGreyJpeg(20000, 20000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = root_ / "picture";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    if (!c.taken) {
      ASSERT_TRUE(driver().tap("btFotos"));
      EXPECT_FALSE(driver().photoFromFile(file));
      ASSERT_TRUE(driver().cancelPhoto());
      continue;
    }
    const std::string before = lastListed(screen);
    ASSERT_TRUE(takePhoto(file)) << driver().dump();
    std::string id = lastListed(screen);
    ASSERT_NE(id, before) << driver().dump();
    ASSERT_TRUE(driver().runUntil([&] { return objectExists(id); }, kWait)) << driver().dump();
    auto picture = storedPicture(id);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), c.width);
    EXPECT_EQ(picture->height(), c.height);
    EXPECT_EQ(uikit::testing::cornerQuarters(*picture), c.corners);
  }
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
}

// Holds the picture queue (where pictures are read and fitted) from now until open(), so that a test
// acts while a picture is prepared.
class PictureQueueHold {
 public:
  PictureQueueHold() {
    std::shared_future<void> opened = open_.get_future().share();
    uikit::ImagePickerController::pictureQueue()->async([opened] { opened.wait(); });
  }
  ~PictureQueueHold() { open(); }
  void open() {
    if (!opened_) open_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> open_;
  bool opened_ = false;
};

// Ana picks a picture and, while it is prepared, her session ends: the photo is kept for her, told
// to nobody, sent to nobody, and stored once she signs in again.
TEST_F(PicturesE2ETest, ASignOutWhileAPictureIsPreparedKeepsItForItsTaker) {
  PictureQueueHold hold;
  auto screen = anaPicksAPicture();
  ASSERT_TRUE(screen) << driver().dump();
  // The list answers meanwhile: the picker is gone, nothing is listed yet.
  EXPECT_EQ(driver().topController(), screen);
  EXPECT_TRUE(onMain([&] { return screen->fotos().empty(); }));
  signOut();
  screen.reset();
  hold.open();
  ASSERT_TRUE(driver().runUntil([] { return FotosViewController::picturesBeingPrepared() == 0; }, kWait));
  pump(std::chrono::milliseconds(500));
  EXPECT_TRUE(onMain([&] { return PhotoQueue::holdsPhotos(ana_); }));
  EXPECT_EQ(backend_->storage().objectCount(), 0u);
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();

  ASSERT_TRUE(signIn("ana@tienda.mx"));
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1); }, kWait)) << driver().dump();
  EXPECT_EQ(backend_->storage().objectCount(), 1u);
  Value records = read(photos());
  ASSERT_TRUE(records.isDictionary());
  ASSERT_EQ(records.asDictionary().size(), 1u);
  EXPECT_EQ(read(photos() + "/" + records.asDictionary().begin()->first + "/OwnerID"), Value(ana_));
}

// Ana picks a picture and leaves the photo list while it is prepared: it is stored all the same.
TEST_F(PicturesE2ETest, LeavingTheListWhileAPictureIsPreparedStillStoresIt) {
  PictureQueueHold hold;
  auto screen = anaPicksAPicture();
  ASSERT_TRUE(screen) << driver().dump();
  ASSERT_TRUE(driver().tap("btCancelar"));
  ASSERT_NE(driver().topController(), screen);
  screen.reset();
  hold.open();
  ASSERT_TRUE(driver().runUntil([&] { return foto() == Value(1); }, kWait)) << driver().dump();
  EXPECT_EQ(backend_->storage().objectCount(), 1u);
  EXPECT_FALSE(driver().alert().has_value()) << driver().dump();
}

} // namespace
} // namespace vod::app::testing
