// A picture of any size can be attached: one whose JPEG would pass the bound of a photo object
// (PhotoBound.h), or whose pixels pass what the kit decodes whole (a camera of over 64 megapixels),
// is scaled down on the device before it is kept, and is then stored like any other photo, with the
// real backend's rules in this process.
#include "app/FotosViewController.h"
#include "backend/storage/StorageService.h"
#include "platform/text/PhotoBound.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/app/PhotoFixture.h"

#include <filesystem>
#include <fstream>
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

} // namespace
} // namespace vod::app::testing
