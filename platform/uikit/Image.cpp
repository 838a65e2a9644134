#include "platform/uikit/Image.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

} // namespace vod::uikit
