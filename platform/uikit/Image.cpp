#include "platform/uikit/Image.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <png.h>

namespace vod::uikit {
namespace {

// libjpeg reports fatal errors through error_exit, which by default ends the process. Ours jumps
// back to the decoder or encoder, which then gives up. A premature end of the data is only a warning
// to libjpeg (it pads the picture with grey); for us a cut-short file is not a picture, so that
// warning is fatal too. Nothing is printed.
struct JpegErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

void jpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0) {
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) jpegErrorExit(cinfo);
    cinfo->err->num_warnings++;
  }
}

void jpegOutputMessage(j_common_ptr) {}

void installErrorManager(JpegErrorManager& errors) {
  jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpegErrorExit;
  errors.mgr.emit_message = jpegEmitMessage;
  errors.mgr.output_message = jpegOutputMessage;
}

struct DecodedPixels {
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
};

// Decodes into `out` (declared by the caller, so that nothing local here changes between the setjmp
// and a jump back). Returns false for anything that is not a whole JPEG within the pixel cap.
bool decodeJpeg(std::string_view bytes, DecodedPixels* out) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegErrorManager errors;
  installErrorManager(errors);
  cinfo.err = &errors.mgr;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  uint64_t pixels = uint64_t(cinfo.image_width) * cinfo.image_height;
  if (pixels == 0 || pixels > Image::kMaxPixels) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const size_t stride = size_t(cinfo.output_width) * 3;
  out->pixels.resize(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + stride * cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  out->width = int(cinfo.output_width);
  out->height = int(cinfo.output_height);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

struct EncodedBytes {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~EncodedBytes() { std::free(buffer); }
};

bool encodeJpeg(const Image& image, int quality, EncodedBytes* out) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegErrorManager errors;
  installErrorManager(errors);
  cinfo.err = &errors.mgr;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out->buffer, &out->size);
  cinfo.image_width = JDIMENSION(image.width());
  cinfo.image_height = JDIMENSION(image.height());
  cinfo.input_components = image.channels();
  cinfo.in_color_space = image.channels() == 4 ? JCS_EXT_RGBA : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = size_t(image.width()) * image.channels();
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels().data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::shared_ptr<const Image> decodePng(std::string_view bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return nullptr;
  uint64_t pixels = uint64_t(png.width) * png.height;
  if (pixels == 0 || pixels > Image::kMaxPixels) {
    png_image_free(&png);
    return nullptr;
  }
  const int channels = (png.format & PNG_FORMAT_FLAG_ALPHA) ? 4 : 3;
  png.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, buffer.data(), 0, nullptr)) {
    png_image_free(&png);
    return nullptr;
  }
  return std::make_shared<const Image>(int(png.width), int(png.height), channels, std::move(buffer),
                                       std::string(bytes), Image::Format::Png);
}

bool startsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

} // namespace

Image::Image(int width, int height, int channels, std::vector<uint8_t> pixels, std::string source,
             Format format)
    : width_(width), height_(height), channels_(channels), pixels_(std::move(pixels)),
      source_(std::move(source)), format_(format) {}

std::shared_ptr<const Image> Image::imageWithData(std::string_view bytes) {
  try {
    if (startsWith(bytes, std::string_view("\xFF\xD8\xFF", 3))) {
      DecodedPixels decoded;
      if (!decodeJpeg(bytes, &decoded)) return nullptr;
      return std::make_shared<const Image>(decoded.width, decoded.height, 3, std::move(decoded.pixels),
                                           std::string(bytes), Format::Jpeg);
    }
    if (startsWith(bytes, std::string_view("\x89PNG\r\n\x1A\n", 8))) return decodePng(bytes);
  } catch (const std::bad_alloc&) {
    // A picture within the cap that still does not fit in memory is no picture for us.
  }
  return nullptr;
}

std::shared_ptr<const Image> Image::imageWithContentsOfFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return nullptr;
  return imageWithData(bytes);
}

std::shared_ptr<const Image> Image::imageWithPixels(int width, int height, int channels,
                                                    std::vector<uint8_t> pixels) {
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4)) return nullptr;
  if (uint64_t(width) * uint64_t(height) > kMaxPixels) return nullptr;
  if (pixels.size() != size_t(width) * size_t(height) * size_t(channels)) return nullptr;
  return std::make_shared<const Image>(width, height, channels, std::move(pixels), std::string(),
                                       Format::None);
}

int jpegQualityFor(double quality) {
  if (!(quality >= 0)) quality = 0; // NaN too
  long q = std::lround(std::min(quality, 1.0) * 100);
  return int(std::clamp(q, 1L, 100L));
}

std::optional<std::string> Image::jpegRepresentation(double quality) const {
  EncodedBytes encoded;
  if (!encodeJpeg(*this, jpegQualityFor(quality), &encoded) || !encoded.buffer) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(encoded.buffer), encoded.size);
}

std::optional<std::string> ImageJPEGRepresentation(const std::shared_ptr<const Image>& image,
                                                   double quality) {
  if (!image) return std::nullopt;
  return image->jpegRepresentation(quality);
}

std::shared_ptr<const Image> Image::scaledTo(int width, int height) const {
  if (width < 1 || height < 1 || width > width_ || height > height_) return nullptr;
  const size_t channels = size_t(channels_);
  const size_t sourceStride = size_t(width_) * channels;
  std::vector<uint8_t> out(size_t(width) * size_t(height) * channels);
  // The source columns each new column covers: [first[x], first[x + 1]), at least one.
  std::vector<int> first(size_t(width) + 1);
  for (int x = 0; x <= width; ++x) first[size_t(x)] = int(int64_t(x) * width_ / width);
  std::vector<uint64_t> columnSums(sourceStride);
  for (int y = 0; y < height; ++y) {
    int top = int(int64_t(y) * height_ / height);
    int bottom = std::max(top + 1, int(int64_t(y + 1) * height_ / height));
    std::fill(columnSums.begin(), columnSums.end(), 0);
    for (int row = top; row < bottom; ++row) {
      const uint8_t* source = pixels_.data() + sourceStride * size_t(row);
      for (size_t i = 0; i < sourceStride; ++i) columnSums[i] += source[i];
    }
    uint8_t* target = out.data() + size_t(y) * size_t(width) * channels;
    for (int x = 0; x < width; ++x) {
      int left = first[size_t(x)];
      int right = std::max(left + 1, first[size_t(x) + 1]);
      uint64_t count = uint64_t(right - left) * uint64_t(bottom - top);
      for (size_t c = 0; c < channels; ++c) {
        uint64_t sum = 0;
        for (int column = left; column < right; ++column) sum += columnSums[size_t(column) * channels + c];
        target[size_t(x) * channels + c] = uint8_t((sum + count / 2) / count);
      }
    }
  }
  return std::make_shared<const Image>(width, height, channels_, std::move(out), std::string(), Format::None);
}

std::optional<std::string> ImageJPEGRepresentationWithin(const std::shared_ptr<const Image>& image,
                                                         double quality, size_t maxBytes) {
  std::optional<std::string> jpeg = ImageJPEGRepresentation(image, quality);
  if (!jpeg || jpeg->size() <= maxBytes) return jpeg;
  // Both sides take one scale of the picture's own, so the ratio of width to height stays (within a
  // pixel); each side keeps one pixel at least.
  auto sizeAt = [&](double scale) {
    return std::pair{std::clamp(int(std::lround(image->width() * scale)), 1, image->width()),
                     std::clamp(int(std::lround(image->height() * scale)), 1, image->height())};
  };
  auto encodeAt = [&](std::pair<int, int> size) -> std::optional<std::string> {
    std::shared_ptr<const Image> smaller = image->scaledTo(size.first, size.second);
    if (!smaller) return std::nullopt;
    return smaller->jpegRepresentation(quality);
  };
  // Down until it fits: the bytes of a JPEG grow about as its pixels do, so each step aims a little
  // below the bound from the size just seen, and shrinks by a tenth at least.
  double tooLarge = 1; // the smallest scale seen whose JPEG does not fit
  double fits = 1;
  std::pair<int, int> size{image->width(), image->height()};
  while (jpeg->size() > maxBytes) {
    if (size == std::pair{1, 1}) return std::nullopt;
    tooLarge = fits;
    fits *= std::min(0.9, std::sqrt(double(maxBytes) / double(jpeg->size())) * 0.95);
    std::pair<int, int> next = sizeAt(fits);
    if (next == size) next = {std::max(1, size.first - 1), std::max(1, size.second - 1)};
    size = next;
    jpeg = encodeAt(size);
    if (!jpeg) return std::nullopt;
  }
  // A smoother, smaller picture compresses better than its pixels say, so the first fit may be much
  // smaller than the bound allows: close in between the two scales, to within 5%.
  for (int step = 0; step < 6 && tooLarge / fits > 1.05; ++step) {
    double middle = std::sqrt(fits * tooLarge);
    std::pair<int, int> next = sizeAt(middle);
    if (next == size || next == sizeAt(tooLarge)) break;
    std::optional<std::string> tried = encodeAt(next);
    if (!tried) return std::nullopt;
    if (tried->size() <= maxBytes) {
      fits = middle;
      size = next;
      jpeg = std::move(tried);
    } else {
      tooLarge = middle;
    }
  }
  return jpeg;
}

} // namespace vod::uikit
