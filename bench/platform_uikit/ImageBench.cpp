// JPEG encode and decode of a 4032×3024 photo at compression quality 0.02 through Image, next to
// the same work done with direct libjpeg-turbo calls (same settings: defaults, quality 2, RGB in and
// out, memory source and destination). And a 7000×5000 picture of noise, whose JPEG passes a photo's
// bound, made to fit it (scaled down at the same quality), next to one direct encode of the whole
// picture.
#include "platform/text/PhotoBound.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/testing/Pictures.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

namespace {

constexpr int kWidth = 4032;
constexpr int kHeight = 3024;
constexpr int kLargeWidth = 7000;
constexpr int kLargeHeight = 5000;

// Noise compresses badly, which is what makes this picture's JPEG large. The fixed seed gives the
// same bytes on each run, and the static keeps them after the first call.
const std::vector<uint8_t>& noisePixels() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> p(size_t(kLargeWidth) * kLargeHeight * 3);
    uint32_t noise = 987654321;
    for (uint8_t& byte : p) {
      // Unsigned arithmetic wraps modulo 2^32 by definition, which the generator relies on. The
      // byte is then taken from the top, since the low bits of such a generator repeat after short
      // periods.
      noise = noise * 1103515245u + 12345u;
      byte = uint8_t(noise >> 24);
    }
    return p;
  }();
  return pixels;
}

// Builds a synthetic photo once: red rises to the right and green downwards, both with a little
// noise, and blue forms a checkerboard with hard edges.
const std::vector<uint8_t>& photoPixels() {
  static const std::vector<uint8_t> pixels = [] {
    std::vector<uint8_t> p(size_t(kWidth) * kHeight * 3);
    uint32_t noise = 12345;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        noise = noise * 1103515245u + 12345u;
        uint8_t* px = &p[(size_t(y) * kWidth + x) * 3];
        // The shift leaves noise of 0 to 15 on top of the ramp: at x = 2016 the ramp gives 127, so
        // red lies between 127 and 142. The mask wraps sums above 255.
        px[0] = uint8_t((x * 255 / kWidth + (noise >> 28)) & 0xFF);
        // The shift binds tighter than the &, so this takes the low three bits of the top byte,
        // noise of 0 to 7.
        px[1] = uint8_t((y * 255 / kHeight + (noise >> 24 & 7)) & 0xFF);
        // Squares are 64 pixels wide: (0,0) gives 60, (64,0) gives 190 and (64,64) gives 60 again.
        px[2] = uint8_t(((x / 64 + y / 64) % 2) ? 190 : 60);
      }
    return p;
  }();
  return pixels;
}

// The callback gives the encoder the start of row y in tightly packed RGB, so row 1 of the default
// width begins at byte 12,096. The width and height must match the pixels passed; the defaults fit
// only photoPixels().
std::string rawEncode(const std::vector<uint8_t>& pixels, int quality, int width = kWidth,
                      int height = kHeight) {
  return vod::uikit::testing::rawJpeg(width, height, quality,
                                      [&](int y) { return pixels.data() + size_t(y) * size_t(width) * 3; });
}

std::vector<uint8_t> rawDecode(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  // The standard error manager ends the process on a fatal decoding error, so rawDecode has no
  // failure result. It must be set before the decompressor is created.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // Reading the header chooses a default output colour space, so the override has to come after it
  // and before decompression starts.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The output dimensions are settled by jpeg_start_decompress, so the buffer can only be sized
  // here.
  const size_t stride = size_t(cinfo.output_width) * 3;
  std::vector<uint8_t> pixels(stride * cinfo.output_height);
  // The library advances output_scanline with the lines it delivers, so the row pointer is worked
  // out afresh from it on each pass.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

void BM_ImageEncodeQuality002(benchmark::State& state) {
  auto image = vod::uikit::Image::imageWithPixels(kWidth, kHeight, 3, photoPixels());
  for (auto _ : state) benchmark::DoNotOptimize(image->jpegRepresentation(0.02));
}
BENCHMARK(BM_ImageEncodeQuality002)->Unit(benchmark::kMillisecond);

void BM_RawLibjpegEncodeQuality2(benchmark::State& state) {
  const auto& pixels = photoPixels();
  for (auto _ : state) benchmark::DoNotOptimize(rawEncode(pixels, 2));
}
BENCHMARK(BM_RawLibjpegEncodeQuality2)->Unit(benchmark::kMillisecond);

void BM_ImageDecodeQuality002(benchmark::State& state) {
  // Both decode benchmarks read a JPEG made by the raw encoder, so they decode the same input.
  std::string bytes = rawEncode(photoPixels(), 2);
  for (auto _ : state) benchmark::DoNotOptimize(vod::uikit::Image::imageWithData(bytes));
}
BENCHMARK(BM_ImageDecodeQuality002)->Unit(benchmark::kMillisecond);

void BM_RawLibjpegDecodeQuality2(benchmark::State& state) {
  std::string bytes = rawEncode(photoPixels(), 2);
  for (auto _ : state) benchmark::DoNotOptimize(rawDecode(bytes));
}
BENCHMARK(BM_RawLibjpegDecodeQuality2)->Unit(benchmark::kMillisecond);

void BM_ImageFitLargePictureWithinPhotoBound(benchmark::State& state) {
  auto image = vod::uikit::Image::imageWithPixels(kLargeWidth, kLargeHeight, 3, noisePixels());
  size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = vod::uikit::ImageJPEGRepresentationWithin(image, 0.02, vod::kPhotoMaxBytes);
    // No result and a result over the bound both count as failure.
    if (!jpeg || jpeg->size() > vod::kPhotoMaxBytes) state.SkipWithError("the picture was not made to fit");
    bytes = jpeg ? jpeg->size() : 0;
  }
  // Reports the size of the last JPEG, to be set beside the same counter of the whole-picture
  // encode.
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ImageFitLargePictureWithinPhotoBound)->Unit(benchmark::kMillisecond);

void BM_RawLibjpegEncodeLargePicture(benchmark::State& state) {
  const auto& pixels = noisePixels();
  size_t bytes = 0;
  for (auto _ : state) bytes = rawEncode(pixels, 2, kLargeWidth, kLargeHeight).size();
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_RawLibjpegEncodeLargePicture)->Unit(benchmark::kMillisecond);

} // namespace
