/*
 * Makes encoded pictures in memory for tests and checks how a decoded one came out. Pictures with
 * real pixels go through encodeRows, which pulls rows from a callback into libjpeg; headers and
 * odd variants are put together byte by byte from the endian and segment helpers. The quarters
 * pictures and cornerQuarters share kQuarterColours, so a test can encode, decode and then see
 * which quarter landed in which corner.
 */
#include "platform/uikit/testing/Pictures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace vod::uikit::testing {

namespace {

// libjpeg's encoder over rows of `components` bytes a pixel in `colours`; `configure` sets what
// differs from its defaults at `quality`.
std::string encodeRows(int width, int height, int components, J_COLOR_SPACE colours, int quality,
                       const std::function<void(jpeg_compress_struct&)>& configure,
                       const std::function<const uint8_t*(int y)>& rowAt) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors); // an error ends the process: these pictures are always valid
  jpeg_create_compress(&cinfo);
  // Starting from null and zero makes libjpeg allocate the buffer and grow it as needed. Pointer
  // and size are final only after jpeg_finish_compress, and the buffer is the caller's to free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = components;
  cinfo.in_color_space = colours;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Runs after the defaults and the quality, which would overwrite its settings, and before the
  // start of compression, which fixes them.
  if (configure) configure(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The cast only satisfies libjpeg's non-const row type; the encoder reads the row. It is
    // consumed before the next call of rowAt, so callers can refill one buffer for every row.
    JSAMPROW row = const_cast<JSAMPROW>(rowAt(int(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

} // namespace

std::string rawJpeg(int width, int height, int quality, const std::function<const uint8_t*(int y)>& rowAt) {
  return encodeRows(width, height, 3, JCS_RGB, quality, nullptr, rowAt);
}

std::string rawInkJpeg(int width, int height, bool ycck, bool adobeMarker,
                       const std::function<const uint8_t*(int y)>& rowAt) {
  return encodeRows(
      width, height, 4, JCS_CMYK, 95,
      [&](jpeg_compress_struct& cinfo) {
        jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
        // Must follow jpeg_set_colorspace, which turns the Adobe marker on for both CMYK and YCCK.
        cinfo.write_Adobe_marker = adobeMarker ? TRUE : FALSE;
      },
      rowAt);
}

namespace {

std::string bigEndian16(unsigned v) {
  return std::string{char((v >> 8) & 0xFF), char(v & 0xFF)};
}

std::string bigEndian32(uint32_t v) {
  return bigEndian16(v >> 16) + bigEndian16(v & 0xFFFF);
}

std::string littleEndian16(unsigned v) {
  return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)};
}

std::string littleEndian32(uint32_t v) {
  return littleEndian16(v & 0xFFFF) + littleEndian16(v >> 16);
}

// A marker segment: the marker, its length (2 + data) and its data.
std::string segment(unsigned marker, const std::string& data) {
  // The length field has 16 bits, so data can hold at most 65533 bytes.
  return std::string{char(0xFF), char(marker)} + bigEndian16(unsigned(data.size() + 2)) + data;
}

uint32_t crc32Of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : bytes) {
    crc ^= uint8_t(c);
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

} // namespace

std::string withExifOrientation(const std::string& jpeg, int orientation, bool bigEndian) {
  // The byte order applies to the TIFF block alone; the segment length stays big-endian. That
  // block is 26 bytes, so with the 6-byte Exif prefix the length field reads 34. The segment goes
  // right after the two-byte start marker, which the input must therefore begin with.
  auto u16 = bigEndian ? bigEndian16 : littleEndian16;
  auto u32 = bigEndian ? bigEndian32 : littleEndian32;
  // TIFF header, IFD0 at 8 with one entry (tag 0x0112, SHORT, count 1, the value left-aligned), and
  // no next IFD.
  std::string tiff = std::string(bigEndian ? "MM" : "II") + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) +
                     u32(1) + u16(unsigned(orientation)) + u16(0) + u32(0);
  return jpeg.substr(0, 2) + segment(0xE1, std::string("Exif\0\0", 6) + tiff) + jpeg.substr(2);
}

std::string progressiveGreyJpeg(int width, int height) {
  std::string out("\xFF\xD8", 2);
  out += segment(0xDB, std::string(1, '\0') + std::string(64, '\1')); // table 0: all ones
  // SOF2: 8 bits, height, width, one component (id 1, sampling 1x1, table 0).
  out += segment(0xC2, std::string(1, '\x08') + bigEndian16(unsigned(height)) + bigEndian16(unsigned(width)) +
                           std::string("\x01\x01\x11\x00", 4));
  // A DC table of one code: "0", for a difference of category 0.
  std::string counts(16, '\0');
  counts[0] = 1;
  out += segment(0xC4, std::string(1, '\0') + counts + std::string(1, '\0'));
  // The DC scan of the component (spectral 0..0, no approximation).
  out += segment(0xDA, std::string("\x01\x01\x00\x00\x00\x00", 6));
  // Each 8x8 block costs a single zero bit, meaning no change in DC, so the data stays tiny for a
  // large picture: 100x50 has 13 * 7 = 91 blocks and takes 12 bytes.
  const uint64_t blocks = uint64_t((width + 7) / 8) * uint64_t((height + 7) / 8);
  out.append(size_t((blocks + 7) / 8), '\0');
  out += std::string("\xFF\xD9", 2);
  return out;
}

namespace {

// Row y of the quarters picture in RGB.
void quartersRow(int width, int height, int y, uint8_t* row) {
  for (int x = 0; x < width; ++x) {
    // The lower half adds 2 and the right half adds 1, so the bottom right is quarter 3. With an
    // odd size the extra row or column goes to the lower or right half.
    const uint8_t* colour = kQuarterColours[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
    std::copy(colour, colour + 3, row + size_t(x) * 3);
  }
}

} // namespace

std::string quartersJpeg(int width, int height) {
  std::vector<uint8_t> row(size_t(width) * 3);
  return rawJpeg(width, height, 95, [&](int y) {
    quartersRow(width, height, y, row.data());
    return row.data();
  });
}

std::string quartersInkJpeg(int width, int height, bool ycck, bool adobeMarker) {
  std::vector<uint8_t> rgb(size_t(width) * 3), inks(size_t(width) * 4);
  return rawInkJpeg(width, height, ycck, adobeMarker, [&](int y) {
    quartersRow(width, height, y, rgb.data());
    for (int x = 0; x < width; ++x) {
      uint8_t* ink = inks.data() + size_t(x) * 4;
      for (int c = 0; c < 3; ++c) ink[c] = uint8_t(255 - rgb[size_t(x) * 3 + size_t(c)]);
      ink[3] = 0;
      // With the Adobe marker, inks are stored inverted: a red of 200 is an ink of 55 and is
      // written as 200, and the empty black channel becomes 255.
      if (adobeMarker)
        for (int c = 0; c < 4; ++c) ink[c] = uint8_t(255 - ink[c]);
    }
    return inks.data();
  });
}

std::array<int, 4> cornerQuarters(const Image& image) {
  std::array<int, 4> shown{-1, -1, -1, -1};
  const int w = image.width(), h = image.height(), channels = image.channels();
  // Samples lie two pixels in from the edges, so 100x80 is read at columns 2 and 97 and rows 2 and
  // 77. A smaller picture than this reports -1 for all corners.
  if (w < 5 || h < 5) return shown;
  const std::pair<int, int> corners[] = {{2, 2}, {w - 3, 2}, {2, h - 3}, {w - 3, h - 3}};
  for (size_t corner = 0; corner < 4; ++corner) {
    const uint8_t* pixel =
        image.pixels().data() +
        (size_t(corners[corner].second) * size_t(w) + size_t(corners[corner].first)) * size_t(channels);
    int nearest = 121; // the channels' distances added up: a JPEG of the lowest quality stays within it
    for (int quarter = 0; quarter < 4; ++quarter) {
      int distance = 0;
      for (int c = 0; c < 3; ++c) distance += std::abs(int(pixel[c]) - int(kQuarterColours[quarter][c]));
      // Only a strictly smaller distance wins, so a sum of 120 still counts, 121 leaves -1, and a
      // tie keeps the lower quarter.
      if (distance < nearest) nearest = distance, shown[corner] = quarter;
    }
  }
  return shown;
}

std::string pngHeaderClaiming(uint32_t width, uint32_t height) {
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string typed = type + data;
    // The length counts the data alone, while the checksum covers type and data: for IHDR that is
    // 13 and 17 bytes.
    return bigEndian32(uint32_t(data.size())) + typed + bigEndian32(crc32Of(typed));
  };
  std::string ihdr = bigEndian32(width) + bigEndian32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  // Pixel data follows the header: an empty zlib stream, far short of the picture.
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

std::string gradientJpeg(int width, int height, int quality) {
  // Refused here because an error inside libjpeg would end the process.
  if (width < 1 || height < 1 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return {};
  std::vector<uint8_t> row(size_t(width) * 3);
  return rawJpeg(width, height, quality, [&](int y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* pixel = row.data() + size_t(x) * 3;
      // Dividing by width - 1 lets the last column reach 255: width 3 gives 0, 127 and 255. A
      // single column divides by 1 instead of zero.
      pixel[0] = uint8_t(int64_t(x) * 255 / (width > 1 ? width - 1 : 1));
      pixel[1] = uint8_t(int64_t(y) * 255 / (height > 1 ? height - 1 : 1));
      pixel[2] = 128;
    }
    return row.data();
  });
}

} // namespace vod::uikit::testing
