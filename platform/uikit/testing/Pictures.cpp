#include "platform/uikit/testing/Pictures.h"

#include <cstdio>
#include <cstdlib>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace vod::uikit::testing {

std::string rawJpeg(int width, int height, int quality, const std::function<const uint8_t*(int y)>& rowAt) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors); // an error ends the process: these pictures are always valid
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rowAt(int(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

std::string gradientJpeg(int width, int height, int quality) {
  if (width < 1 || height < 1 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return {};
  std::vector<uint8_t> row(size_t(width) * 3);
  return rawJpeg(width, height, quality, [&](int y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = row.data() + size_t(x) * 3;
      pixel[0] = uint8_t(int64_t(x) * 255 / (width > 1 ? width - 1 : 1));
      pixel[1] = uint8_t(int64_t(y) * 255 / (height > 1 ? height - 1 : 1));
      pixel[2] = 128;
    }
    return row.data();
  });
}

} // namespace vod::uikit::testing
