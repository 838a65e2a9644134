#include "platform/uikit/Image.h"

#include "platform/uikit/ExifOrientation.h"
#include "platform/uikit/testing/Pictures.h"
#include "tests/platform/uikit/UikitTestSupport.h"
#include "tests/support/PeakResident.h"

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <jpeglib.h>
#include <optional>
#include <random>

namespace vod::uikit {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VOD_UIKIT_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A picture with smooth gradients and some edges, so that quantisation shows.
std::shared_ptr<const Image> testPicture(int width, int height, int channels = 3) {
  std::vector<uint8_t> pixels(size_t(width) * height * channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * channels];
      p[0] = uint8_t(x * 255 / std::max(1, width - 1));
      p[1] = uint8_t(y * 255 / std::max(1, height - 1));
      p[2] = uint8_t(((x / 8 + y / 8) % 2) ? 200 : 40);
      if (channels == 4) p[3] = 255;
    }
  return Image::imageWithPixels(width, height, channels, std::move(pixels));
}

// The quantisation tables (natural order) that libjpeg itself puts in a file of `quality`.
std::vector<std::vector<unsigned>> libjpegTablesForQuality(int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  cinfo.in_color_space = JCS_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  std::vector<std::vector<unsigned>> tables;
  for (int t = 0; t < 2; ++t)
    tables.emplace_back(cinfo.quant_tbl_ptrs[t]->quantval, cinfo.quant_tbl_ptrs[t]->quantval + 64);
  jpeg_destroy_compress(&cinfo);
  return tables;
}

// The quantisation tables a JPEG file carries, read with libjpeg directly.
std::vector<std::vector<unsigned>> tablesInFile(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  std::vector<std::vector<unsigned>> tables;
  for (int t = 0; t < 2; ++t)
    if (cinfo.quant_tbl_ptrs[t])
      tables.emplace_back(cinfo.quant_tbl_ptrs[t]->quantval, cinfo.quant_tbl_ptrs[t]->quantval + 64);
  jpeg_destroy_decompress(&cinfo);
  return tables;
}

// A real JPEG whose frame header is rewritten to claim width × height.
std::string jpegHeaderClaiming(uint16_t width, uint16_t height) {
  std::string bytes = *testPicture(16, 16)->jpegRepresentation(0.5);
  size_t sof = bytes.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  bytes[sof + 5] = char(height >> 8);
  bytes[sof + 6] = char(height & 0xFF);
  bytes[sof + 7] = char(width >> 8);
  bytes[sof + 8] = char(width & 0xFF);
  return bytes;
}

std::string randomBytes(size_t n, uint32_t seed, std::string prefix = {}) {
  std::mt19937 rng(seed);
  std::string out = std::move(prefix);
  while (out.size() < n) out.push_back(char(rng() & 0xFF));
  return out;
}

TEST(ImageTest, JpegAtTwoHundredthsCarriesLibjpegQualityTwoTables) {
  auto picture = testPicture(64, 48);
  ASSERT_TRUE(picture);
  auto jpeg = ImageJPEGRepresentation(picture, 0.02);
  ASSERT_TRUE(jpeg.has_value());
  auto tables = tablesInFile(*jpeg);
  EXPECT_EQ(tables, libjpegTablesForQuality(2));
  EXPECT_NE(tables, libjpegTablesForQuality(3));
  EXPECT_NE(tables, libjpegTablesForQuality(1));
}

TEST(ImageTest, CompressionQualityMapsToLibjpegQuality) {
  struct Case {
    double quality;
    int expected;
  } cases[] = {{0.02, 2}, {0.0, 1},   {1.0, 100}, {0.555, 56},
               {0.5, 50}, {1.5, 100}, {-1, 1},    {std::nan(""), 1}};
  for (const auto& c : cases) EXPECT_EQ(jpegQualityFor(c.quality), c.expected) << c.quality;
}

TEST(ImageTest, JpegRoundTripKeepsSizeAndApproximatePixels) {
  for (int channels : {3, 4}) {
    auto picture = testPicture(40, 30, channels);
    auto decoded = Image::imageWithData(*picture->jpegRepresentation(0.95));
    ASSERT_TRUE(decoded) << channels;
    EXPECT_EQ(decoded->width(), 40);
    EXPECT_EQ(decoded->height(), 30);
    EXPECT_EQ(decoded->channels(), 3);
    EXPECT_EQ(decoded->sourceFormat(), Image::Format::Jpeg);
    double error = 0;
    for (int i = 0; i < 40 * 30; ++i)
      for (int c = 0; c < 3; ++c)
        error += std::abs(int(decoded->pixels()[i * 3 + c]) - int(picture->pixels()[i * channels + c]));
    EXPECT_LT(error / (40 * 30 * 3), 8.0) << channels;
  }
}

TEST(ImageTest, PngFixtureDecodesToItsPixels) {
  std::string bytes = fixture("rgb-3x2.png");
  ASSERT_FALSE(bytes.empty());
  auto image = Image::imageWithData(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3);
  EXPECT_EQ(image->height(), 2);
  EXPECT_EQ(image->channels(), 3);
  EXPECT_EQ(image->sourceFormat(), Image::Format::Png);
  EXPECT_EQ(image->sourceBytes(), bytes);
  std::vector<uint8_t> expected{255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 128, 64, 32};
  EXPECT_EQ(image->pixels(), expected);
}

// Bytes that are no picture at all are told from a picture that starts as one but cannot be read
// whole (damaged), and from one too large; the file dialog's header check tells what the header
// alone shows (a picture cut short after its header passes it, and is told when it is decoded).
TEST(ImageTest, BytesThatAreNotAWholePictureGiveNoImage) {
  using Refusal = Image::Refusal;
  std::string jpeg = *testPicture(64, 48)->jpegRepresentation(0.8);
  std::string png = fixture("rgb-3x2.png");
  const size_t scan = jpeg.find("\xFF\xDA"); // where its picture data starts
  ASSERT_NE(scan, std::string::npos);
  struct Case {
    const char* what;
    std::string bytes;
    Refusal refusal;
    Refusal checked; // by checkFile
  } cases[] = {
      {"empty", "", Refusal::NotAPicture, Refusal::NotAPicture},
      {"JPEG cut within its picture data", jpeg.substr(0, (scan + jpeg.size()) / 2), Refusal::Damaged,
       Refusal::None},
      {"JPEG without its end", jpeg.substr(0, jpeg.size() - 2), Refusal::Damaged, Refusal::None},
      {"JPEG cut within its header", jpeg.substr(0, scan / 2), Refusal::Damaged, Refusal::Damaged},
      {"JPEG start only", jpeg.substr(0, 3), Refusal::Damaged, Refusal::Damaged},
      {"random bytes", randomBytes(4096, 1), Refusal::NotAPicture, Refusal::NotAPicture},
      {"random bytes after a JPEG start", randomBytes(4096, 2, std::string("\xFF\xD8\xFF", 3)),
       Refusal::Damaged, Refusal::Damaged},
      {"random bytes after a PNG signature", randomBytes(4096, 3, std::string("\x89PNG\r\n\x1A\n", 8)),
       Refusal::Damaged, Refusal::Damaged},
      {"truncated PNG", png.substr(0, png.size() - 20), Refusal::Damaged, Refusal::None},
      {"PNG header claiming 100000x100000", uikit::testing::pngHeaderClaiming(100000, 100000),
       Refusal::TooLarge, Refusal::TooLarge},
      {"JPEG header claiming 65000x65000 (an eighth within the cap) with no picture after it",
       jpegHeaderClaiming(65000, 65000), Refusal::Damaged, Refusal::None},
      {"JPEG header claiming 4000x3000 over the data of 16x16", jpegHeaderClaiming(4000, 3000),
       Refusal::Damaged, Refusal::None},
      {"text", "<html>not a picture</html>", Refusal::NotAPicture, Refusal::NotAPicture},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageRead read = Image::readData(c.bytes);
    EXPECT_EQ(read.image, nullptr);
    EXPECT_EQ(read.refusal, c.refusal);
    EXPECT_EQ(Image::readData(c.bytes, Image::Fit{120, 90}).refusal, c.refusal);
    std::filesystem::path file = folder.path() / "picture";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(Image::readFile(file).refusal, c.refusal);
    EXPECT_EQ(Image::checkFile(file), c.checked);
  }
  // The decoders are still good after all of that.
  EXPECT_TRUE(Image::imageWithData(jpeg));
  EXPECT_TRUE(Image::imageWithData(png));
}

// A picture decoded to fit a size (a row's thumbnail, a window) is at most that size, in its own
// proportions and upright; a JPEG of a camera's many megapixels is read at a fraction of its size,
// so its thumbnail never takes the memory of the whole picture.
TEST(ImageTest, APictureDecodedToFitIsAtMostThatSizeUprightAndInItsProportions) {
  const std::string quarters = uikit::testing::quartersJpeg(480, 320);
  struct Case {
    const char* what;
    std::string bytes;
    Image::Fit fit;
    int width, height;
    std::array<int, 4> corners;
  } cases[] = {
      {"landscape into a row", quarters, {120, 90}, 120, 80, {0, 1, 2, 3}},
      {"landscape into a tall window", quarters, {390, 700}, 390, 260, {0, 1, 2, 3}},
      {"taken turned: upright portrait",
       uikit::testing::withExifOrientation(quarters, 6, true),
       {120, 90},
       60,
       90,
       {2, 0, 3, 1}},
      {"smaller than the fit: as it is",
       uikit::testing::quartersJpeg(48, 32),
       {120, 90},
       48,
       32,
       {0, 1, 2, 3}},
      {"no bound", quarters, {0, 0}, 480, 320, {0, 1, 2, 3}},
      {"PNG", fixture("rgb-3x2.png"), {2, 2}, 2, 1, {-2, -2, -2, -2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImageRead read = Image::readData(c.bytes, c.fit);
    ASSERT_TRUE(read.image);
    EXPECT_EQ(read.refusal, Image::Refusal::None);
    EXPECT_EQ(read.image->width(), c.width);
    EXPECT_EQ(read.image->height(), c.height);
    if (c.corners[0] != -2) {
      EXPECT_EQ(uikit::testing::cornerQuarters(*read.image), c.corners);
    }
  }

  // A camera's picture kept within a photo's bound: 6000 x 4500 (81 MB of pixels decoded whole).
  const std::string camera = uikit::testing::gradientJpeg(6000, 4500, 2);
  ASSERT_FALSE(camera.empty());
  ImageRead thumbnail = Image::readData(camera, Image::Fit{120, 90});
  ASSERT_TRUE(thumbnail.image);
  EXPECT_EQ(thumbnail.image->width(), 120);
  EXPECT_EQ(thumbnail.image->height(), 90);
  EXPECT_TRUE(thumbnail.image->sourceBytes().empty());
  // Red grows across, green down, as in the picture.
  const uint8_t* last = thumbnail.image->pixels().data() + (size_t(89) * 120 + 119) * 3;
  EXPECT_GT(last[0], 200);
  EXPECT_GT(last[1], 200);
  EXPECT_LT(thumbnail.image->pixels()[0], 50);
  if (vod::testing::kResidentSizeMeasuresTheWork) {
    // Read at an eighth of its size (750 x 563, 1.3 MB), never whole.
    std::optional<uint64_t> growth = vod::testing::peakResidentGrowth([&] {
      (void)Image::readData(camera, Image::Fit{120, 90});
    });
    ASSERT_TRUE(growth.has_value());
    EXPECT_LT(*growth, uint64_t{16} << 20);
  }
}

// A JPEG whose header holds thousands of Exif segments (APP1), each as large as a segment may be:
// only the first Exif one is read for the orientation, and the others are not kept, so the picture
// is decoded within the budget of one decode (its bytes and its pixels); the file dialog's check
// skips them.
TEST(ImageTest, AJpegOfThousandsOfExifSegmentsIsDecodedWithinTheBudget) {
  const std::string picture = uikit::testing::quartersJpeg(48, 32);
  // An Exif segment of orientation `orientation`, padded to the largest segment's length.
  auto segment = [&](int orientation) {
    std::string withExif = uikit::testing::withExifOrientation(picture, orientation, true);
    const size_t length = size_t(uint8_t(withExif[4])) << 8 | uint8_t(withExif[5]);
    std::string data = withExif.substr(6, length - 2);
    data.resize(0xFFFF - 2, '\0');
    return std::string("\xFF\xE1\xFF\xFF", 4) + data;
  };
  constexpr size_t kSegments = 4500; // 281 MiB of segments: kept, they and the bytes pass 512 MiB
  const std::string first = segment(6), others = segment(3);
  std::string jpeg;
  jpeg.reserve(picture.size() + kSegments * first.size());
  jpeg.append(picture, 0, 2);
  jpeg += first;
  for (size_t i = 1; i < kSegments; ++i) jpeg += others;
  jpeg.append(picture, 2);
  ASSERT_GT(2 * jpeg.size(), Image::kDecodeBudgetBytes);

  ImageRead read = Image::readData(jpeg);
  ASSERT_TRUE(read.image);
  EXPECT_EQ(read.image->width(), 32); // turned by the first Exif segment's orientation, 6
  EXPECT_EQ(read.image->height(), 48);
  EXPECT_EQ(uikit::testing::cornerQuarters(*read.image), (std::array<int, 4>{2, 0, 3, 1}));
  if (vod::testing::kResidentSizeMeasuresTheWork) {
    std::optional<uint64_t> growth = vod::testing::peakResidentGrowth([&] { (void)Image::readData(jpeg); });
    ASSERT_TRUE(growth.has_value());
    EXPECT_LE(*growth, Image::kDecodeBudgetBytes);
  }
  TempFolder folder;
  std::filesystem::path file = folder.path() / "exif.jpg";
  std::ofstream(file, std::ios::binary) << jpeg;
  jpeg = {};
  EXPECT_EQ(Image::checkFile(file), Image::Refusal::None);
}

// A camera of more megapixels than a decoded picture may have: its JPEG is decoded at half its
// width and height (libjpeg scales while decoding), the picture as it is, only smaller.
TEST(ImageTest, AJpegPastThePixelCapIsDecodedAtTheLargestFractionWithinIt) {
  constexpr int kWidth = 8200, kHeight = 8200; // 67.2 M pixels, past 64 Mi
  static_assert(uint64_t(kWidth) * kHeight > Image::kMaxPixels);
  std::string jpeg = uikit::testing::gradientJpeg(kWidth, kHeight, 50);
  ASSERT_FALSE(jpeg.empty());
  auto image = Image::imageWithData(jpeg);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), kWidth / 2);
  EXPECT_EQ(image->height(), kHeight / 2);
  EXPECT_EQ(image->sourceFormat(), Image::Format::Jpeg);
  // Red grows across, green down, as in the picture.
  auto pixel = [&](int x, int y) {
    return image->pixels().data() + (size_t(y) * size_t(image->width()) + size_t(x)) * 3;
  };
  const int w = image->width(), h = image->height();
  for (auto [x, y] : {std::pair{w / 10, h / 10}, {w / 2, h / 2}, {w * 9 / 10, h * 9 / 10}}) {
    EXPECT_NEAR(pixel(x, y)[0], 255.0 * x / (w - 1), 6) << x << "," << y;
    EXPECT_NEAR(pixel(x, y)[1], 255.0 * y / (h - 1), 6) << x << "," << y;
    EXPECT_NEAR(pixel(x, y)[2], 128, 6) << x << "," << y;
  }
}

TEST(ImageTest, FilesAndPixelBuffersAreCheckedToo) {
  TempFolder folder;
  EXPECT_EQ(Image::imageWithContentsOfFile(folder.path() / "missing.jpg"), nullptr);
  std::ofstream(folder.path() / "photo.jpg", std::ios::binary)
      << *testPicture(8, 8)->jpegRepresentation(0.02);
  auto image = Image::imageWithContentsOfFile(folder.path() / "photo.jpg");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 8);
  EXPECT_EQ(Image::imageWithPixels(2, 2, 3, std::vector<uint8_t>(11)), nullptr);
  EXPECT_EQ(Image::imageWithPixels(0, 2, 3, {}), nullptr);
  EXPECT_EQ(Image::imageWithPixels(2, 2, 2, std::vector<uint8_t>(8)), nullptr);
  EXPECT_EQ(Image::imageWithPixels(100000, 100000, 3, {}), nullptr);
  EXPECT_EQ(ImageJPEGRepresentation(nullptr, 0.5), std::nullopt);
}

// A picture of random pixels, which JPEG compresses badly.
std::shared_ptr<const Image> noisePicture(int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> pixels(size_t(width) * height * 3);
  for (auto& p : pixels) p = uint8_t(rng() >> 24);
  return Image::imageWithPixels(width, height, 3, std::move(pixels));
}

TEST(ImageTest, APictureScaledDownIsTheAverageOfThePixelsItCovers) {
  // 4x2 RGB: each 2x2 square becomes one pixel.
  auto picture = Image::imageWithPixels(
      4, 2, 3, {0, 0, 0, 100, 10, 1, 50, 50, 50, 51, 51, 51, 20, 30, 40, 0, 0, 0, 50, 50, 50, 51, 51, 51});
  ASSERT_TRUE(picture);
  auto half = picture->scaledTo(2, 1);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->width(), 2);
  EXPECT_EQ(half->height(), 1);
  EXPECT_EQ(half->channels(), 3);
  EXPECT_EQ(half->pixels(), (std::vector<uint8_t>{30, 10, 10, 51, 51, 51}));
  auto same = picture->scaledTo(4, 2);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels(), picture->pixels());
  for (auto [width, height] : {std::pair{0, 1}, {1, 0}, {5, 2}, {4, 3}})
    EXPECT_EQ(picture->scaledTo(width, height), nullptr) << width << "x" << height;
}

// Every pixel of a scaled picture against the rounded mean of its box, worked out plainly: boxes of
// one and two columns (a scale near one), RGBA, one box of the whole picture, and white pictures
// whose one box holds just under 2^24 pixels and more than 2^32 / 255 (sums past 32 bits).
TEST(ImageTest, EveryScaledPixelIsTheRoundedMeanOfTheBoxItCovers) {
  struct Case {
    int width, height, channels, toWidth, toHeight;
    bool white;
  } cases[] = {
      {7, 5, 3, 3, 2, false},    {100, 37, 3, 99, 36, false}, {64, 48, 4, 17, 13, false},
      {1000, 3, 3, 1, 1, false}, {4095, 4096, 3, 1, 1, true}, {4096, 4096, 3, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels) +
                 " to " + std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight));
    std::vector<uint8_t> pixels(size_t(c.width) * size_t(c.height) * size_t(c.channels), 255);
    std::mt19937 rng(uint32_t(c.width * 31 + c.height));
    if (!c.white)
      for (auto& p : pixels) p = uint8_t(rng() >> 24);
    auto picture = Image::imageWithPixels(c.width, c.height, c.channels, pixels);
    ASSERT_TRUE(picture);
    auto scaled = picture->scaledTo(c.toWidth, c.toHeight);
    ASSERT_TRUE(scaled);
    ASSERT_EQ(scaled->pixels().size(), size_t(c.toWidth) * size_t(c.toHeight) * size_t(c.channels));
    size_t wrong = 0;
    for (int y = 0; y < c.toHeight; ++y) {
      int top = int(int64_t(y) * c.height / c.toHeight), bottom = int(int64_t(y + 1) * c.height / c.toHeight);
      for (int x = 0; x < c.toWidth; ++x) {
        int left = int(int64_t(x) * c.width / c.toWidth), right = int(int64_t(x + 1) * c.width / c.toWidth);
        uint64_t count = uint64_t(right - left) * uint64_t(bottom - top);
        for (int ch = 0; ch < c.channels; ++ch) {
          uint64_t sum = 0;
          for (int row = top; row < bottom; ++row)
            for (int column = left; column < right; ++column)
              sum +=
                  pixels[(size_t(row) * size_t(c.width) + size_t(column)) * size_t(c.channels) + size_t(ch)];
          uint8_t mean = uint8_t((sum + count / 2) / count);
          if (scaled->pixels()[(size_t(y) * size_t(c.toWidth) + size_t(x)) * size_t(c.channels) +
                               size_t(ch)] != mean)
            ++wrong;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(ImageTest, AJpegWithinABoundFitsItKeepingTheAspectRatioAndTheQuality) {
  struct Case {
    int width;
    int height;
    size_t maxBytes;
  } cases[] = {
      {1400, 1000, 32 * 1024}, {700, 1300, 20 * 1024}, {1024, 1024, 20 * 1024}, {3000, 100, 8 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto picture = noisePicture(c.width, c.height, uint32_t(c.width));
    ASSERT_TRUE(picture);
    ASSERT_GT(picture->jpegRepresentation(0.02)->size(), c.maxBytes) << "the case must need scaling";
    std::optional<std::string> jpeg = ImageJPEGRepresentationWithin(picture, 0.02, c.maxBytes);
    ASSERT_TRUE(jpeg.has_value());
    EXPECT_LE(jpeg->size(), c.maxBytes);
    auto decoded = Image::imageWithData(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_LT(decoded->width(), c.width);
    EXPECT_LT(decoded->height(), c.height);
    // Width over height as the picture's, within the rounding of one side to whole pixels.
    double ratio = double(c.width) / c.height;
    EXPECT_NEAR(double(decoded->width()) / decoded->height(), ratio,
                ratio / decoded->height() + 1.0 / decoded->height());
    // Not made much smaller than it had to be.
    EXPECT_GT(jpeg->size(), c.maxBytes / 2);
    EXPECT_EQ(tablesInFile(*jpeg), libjpegTablesForQuality(2));
  }
}

TEST(ImageTest, AJpegWithinABoundLeavesAPictureThatFitsAsItIs) {
  auto picture = testPicture(640, 480);
  std::optional<std::string> plain = ImageJPEGRepresentation(picture, 0.02);
  ASSERT_TRUE(plain.has_value());
  for (size_t maxBytes : {plain->size(), size_t{1} << 20}) {
    std::optional<std::string> within = ImageJPEGRepresentationWithin(picture, 0.02, maxBytes);
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(*within, *plain) << maxBytes;
  }
  // Not even one pixel fits in ten bytes; nothing without a picture.
  EXPECT_EQ(ImageJPEGRepresentationWithin(picture, 0.02, 10), std::nullopt);
  EXPECT_EQ(ImageJPEGRepresentationWithin(nullptr, 0.02, 1 << 20), std::nullopt);
}

std::string quartersJpeg() {
  return uikit::testing::quartersJpeg(48, 32);
}

std::string quartersInkJpeg(bool ycck, bool adobe) {
  return uikit::testing::quartersInkJpeg(48, 32, ycck, adobe);
}

// Pictures as cameras and scanners make them: each is decoded upright, in RGB, within the memory
// budget, or refused for what it is. The four corners of each decoded picture are named by the
// quarter of the stored picture they show (0 red, 1 green, 2 blue, 3 white, -1 a grey picture).
TEST(ImageTest, PicturesAsCamerasAndScannersMakeThem) {
  using Refusal = Image::Refusal;
  std::string stored = quartersJpeg();
  struct Case {
    const char* what;
    std::string bytes;
    Refusal refusal;
    int width, height;
    std::array<int, 4> corners; // top left, top right, bottom left, bottom right
    bool measureMemory = false;
    bool grey = false; // a mid-grey picture, whose corners show no quarter
  } cases[] = {
      {"no Exif", stored, Refusal::None, 48, 32, {0, 1, 2, 3}},
      {"orientation 1",
       uikit::testing::withExifOrientation(stored, 1, true),
       Refusal::None,
       48,
       32,
       {0, 1, 2, 3}},
      {"orientation 2, mirrored",
       uikit::testing::withExifOrientation(stored, 2, false),
       Refusal::None,
       48,
       32,
       {1, 0, 3, 2}},
      {"orientation 3, upside down",
       uikit::testing::withExifOrientation(stored, 3, true),
       Refusal::None,
       48,
       32,
       {3, 2, 1, 0}},
      {"orientation 3, little-endian",
       uikit::testing::withExifOrientation(stored, 3, false),
       Refusal::None,
       48,
       32,
       {3, 2, 1, 0}},
      {"orientation 4, upside down mirrored",
       uikit::testing::withExifOrientation(stored, 4, true),
       Refusal::None,
       48,
       32,
       {2, 3, 0, 1}},
      {"orientation 5, transposed",
       uikit::testing::withExifOrientation(stored, 5, false),
       Refusal::None,
       32,
       48,
       {0, 2, 1, 3}},
      {"orientation 6, upright portrait taken turned",
       uikit::testing::withExifOrientation(stored, 6, true),
       Refusal::None,
       32,
       48,
       {2, 0, 3, 1}},
      {"orientation 6, little-endian",
       uikit::testing::withExifOrientation(stored, 6, false),
       Refusal::None,
       32,
       48,
       {2, 0, 3, 1}},
      {"orientation 7, transversed",
       uikit::testing::withExifOrientation(stored, 7, true),
       Refusal::None,
       32,
       48,
       {3, 1, 2, 0}},
      {"orientation 8, portrait turned the other way",
       uikit::testing::withExifOrientation(stored, 8, false),
       Refusal::None,
       32,
       48,
       {1, 3, 0, 2}},
      {"orientation 9, none such",
       uikit::testing::withExifOrientation(stored, 9, true),
       Refusal::None,
       48,
       32,
       {0, 1, 2, 3}},
      {"CMYK without an Adobe marker", quartersInkJpeg(false, false), Refusal::None, 48, 32, {0, 1, 2, 3}},
      {"CMYK with an Adobe marker, inverted",
       quartersInkJpeg(false, true),
       Refusal::None,
       48,
       32,
       {0, 1, 2, 3}},
      {"YCCK with an Adobe marker, inverted",
       quartersInkJpeg(true, true),
       Refusal::None,
       48,
       32,
       {0, 1, 2, 3}},
      {"PNG past the pixel cap", uikit::testing::pngHeaderClaiming(8193, 8193), Refusal::TooLarge, 0, 0, {}},
      {"progressive JPEG past the pixel cap, within the budget",
       uikit::testing::progressiveGreyJpeg(9000, 9000),
       Refusal::None,
       4500,
       4500,
       {-1, -1, -1, -1},
       true,
       true},
      {"progressive JPEG whose coefficients pass the budget",
       uikit::testing::progressiveGreyJpeg(20000, 20000),
       Refusal::TooLarge,
       0,
       0,
       {},
       true},
  };
  TempFolder folder;
  // Each case on its own, so that one that fails does not hide the next.
  auto check = [&](const Case& c) {
    ImageRead read = Image::readData(c.bytes);
    EXPECT_EQ(read.refusal, c.refusal);
    // The header alone tells as much.
    std::filesystem::path file = folder.path() / "picture";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(Image::checkFile(file), c.refusal);
    if (c.measureMemory && vod::testing::kResidentSizeMeasuresTheWork) {
      std::optional<uint64_t> growth =
          vod::testing::peakResidentGrowth([&] { (void)Image::readData(c.bytes); });
      ASSERT_TRUE(growth.has_value());
      EXPECT_LE(*growth, Image::kDecodeBudgetBytes);
    }
    if (c.refusal != Refusal::None) {
      EXPECT_EQ(read.image, nullptr);
      return;
    }
    ASSERT_TRUE(read.image);
    const Image& image = *read.image;
    ASSERT_EQ(image.width(), c.width);
    ASSERT_EQ(image.height(), c.height);
    ASSERT_EQ(image.channels(), 3);
    EXPECT_EQ(uikit::testing::cornerQuarters(image), c.corners);
    if (c.grey) {
      for (size_t at = 0; at < image.pixels().size(); at += image.pixels().size() / 97) {
        EXPECT_NEAR(image.pixels()[at], 128, 2) << at;
      }
    }
    // Stored upright: its JPEG carries no orientation, and reads the same way round.
    std::optional<std::string> jpeg = image.jpegRepresentation(0.9);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->find(std::string("Exif\0\0", 6)), std::string::npos);
    auto again = Image::imageWithData(*jpeg);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->width(), image.width());
    EXPECT_EQ(again->height(), image.height());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

// The size libjpeg alone gives a JPEG, its Exif segments kept by libjpeg's own reader (as the kit
// read them before it read them itself); nullopt where libjpeg gives up on it.
std::optional<std::pair<int, int>> libjpegDecodes(const std::string& bytes) {
  struct Errors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
  } errors;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<Errors*>(common->err)->jump, 1);
  };
  errors.mgr.output_message = [](j_common_ptr) {};
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::nullopt;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  std::vector<uint8_t> row(size_t(cinfo.output_width) * size_t(cinfo.output_components));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW into = row.data();
    jpeg_read_scanlines(&cinfo, &into, 1);
  }
  jpeg_finish_decompress(&cinfo);
  std::pair<int, int> size{int(cinfo.output_width), int(cinfo.output_height)};
  jpeg_destroy_decompress(&cinfo);
  return size;
}

// An APP1 segment whose length field is 0 or 1 (too short: a length counts its own two bytes), as
// some writers leave one: libjpeg reads it as a segment of no data and decodes the picture, so the
// kit decodes it too, and its header check agrees; an Exif body after such a length cannot be
// read as one, and the picture is taken upright. A whole Exif segment after it still turns it.
TEST(ImageTest, AnExifSegmentOfLengthZeroOrOneDecodesAndTheCheckAgrees) {
  using Refusal = Image::Refusal;
  const std::string stored = quartersJpeg();
  const std::string withExif = uikit::testing::withExifOrientation(stored, 6, true);
  const std::string soi = stored.substr(0, 2);
  auto lengthField = [](int length) { return std::string{'\0', char(length)}; };
  TempFolder folder;
  for (int length : {0, 1}) {
    // The Exif segment of orientation 6 with its length field set to `length`: its body follows as
    // bytes that are no marker (it holds no 0xFF byte).
    std::string exifBodyAfter = withExif;
    exifBodyAfter.replace(4, 2, lengthField(length));
    const size_t bodyEnd = 4 + (size_t(uint8_t(withExif[4])) << 8 | uint8_t(withExif[5]));
    ASSERT_EQ(exifBodyAfter.substr(6, bodyEnd - 6).find('\xFF'), std::string::npos);
    struct Case {
      std::string what;
      std::string bytes;
      int width, height;
      std::array<int, 4> corners;
    } cases[] = {
        {"an empty segment before the picture's own",
         soi + "\xFF\xE1" + lengthField(length) + stored.substr(2),
         48,
         32,
         {0, 1, 2, 3}},
        {"an Exif body after the length, unread", exifBodyAfter, 48, 32, {0, 1, 2, 3}},
        {"a whole Exif segment after it, of orientation 6",
         soi + "\xFF\xE1" + lengthField(length) + withExif.substr(2),
         32,
         48,
         {2, 0, 3, 1}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + ", length " + std::to_string(length));
      std::optional<std::pair<int, int>> raw = libjpegDecodes(c.bytes);
      ASSERT_TRUE(raw); // libjpeg itself decodes it
      EXPECT_EQ(*raw, (std::pair{48, 32}));
      std::filesystem::path file = folder.path() / "picture.jpg";
      std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
      EXPECT_EQ(Image::checkFile(file), Refusal::None);
      // Whole from bytes and from the file, and fitted within 24 x 24 (a half of its size).
      const std::pair<ImageRead, std::pair<int, int>> reads[] = {
          {Image::readData(c.bytes), {c.width, c.height}},
          {Image::readFile(file), {c.width, c.height}},
          {Image::readFile(file, {24, 24}), {c.width / 2, c.height / 2}},
      };
      for (const auto& [read, size] : reads) {
        EXPECT_EQ(read.refusal, Refusal::None);
        ASSERT_TRUE(read.image);
        EXPECT_EQ((std::pair{read.image->width(), read.image->height()}), size);
        EXPECT_EQ(uikit::testing::cornerQuarters(*read.image), c.corners);
      }
    }
  }
}

// The Exif reader takes only a whole segment: anything cut short or pointing outside it reads as
// upright, never outside the bytes.
TEST(ImageTest, AnExifSegmentIsReadOnlyWithinItsBytes) {
  std::string jpeg = uikit::testing::withExifOrientation(quartersJpeg(), 6, true);
  const size_t app1 = 4; // after the start and the marker's length
  const size_t length = (size_t(uint8_t(jpeg[4])) << 8 | uint8_t(jpeg[5])) - 2;
  std::string segment = jpeg.substr(app1 + 2, length);
  ASSERT_EQ(exifOrientation(segment), 6);
  for (size_t cut = 0; cut < segment.size(); ++cut)
    EXPECT_EQ(exifOrientation(segment.substr(0, cut)), cut >= 6 + 8 + 2 + 12 - 2 ? 6 : 1) << cut;
  std::string farIfd = segment;
  farIfd[6 + 4] = '\x7F'; // IFD0 offset far past the end
  EXPECT_EQ(exifOrientation(farIfd), 1);
  std::string manyEntries = segment;
  manyEntries[6 + 8] = '\xFF'; // more entries than there are bytes
  manyEntries[6 + 9] = '\xFF';
  EXPECT_EQ(exifOrientation(manyEntries), 6); // the first entry is whole and is the tag
  std::string notTiff = segment;
  notTiff[6] = 'X';
  EXPECT_EQ(exifOrientation(notTiff), 1);
}

} // namespace
} // namespace vod::uikit
