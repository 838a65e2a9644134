#include "platform/uikit/testing/Pictures.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace vod::uikit::testing {
namespace {

struct Errors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1);
}

struct Output {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~Output() { std::free(buffer); }
};

bool encode(int width, int height, int quality, std::vector<uint8_t>& row, Output* out) {
  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  Errors errors;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = errorExit;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out->buffer, &out->size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int y = int(cinfo.next_scanline);
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = row.data() + size_t(x) * 3;
      pixel[0] = uint8_t(int64_t(x) * 255 / (width > 1 ? width - 1 : 1));
      pixel[1] = uint8_t(int64_t(y) * 255 / (height > 1 ? height - 1 : 1));
      pixel[2] = 128;
    }
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

} // namespace

std::string gradientJpeg(int width, int height, int quality) {
  if (width < 1 || height < 1 || width > 65500 || height > 65500) return {};
  std::vector<uint8_t> row(size_t(width) * 3);
  Output out;
  if (!encode(width, height, quality, row, &out) || !out.buffer) return {};
  return std::string(reinterpret_cast<const char*>(out.buffer), out.size);
}

} // namespace vod::uikit::testing
