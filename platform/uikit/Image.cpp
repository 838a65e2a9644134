#include "platform/uikit/Image.h"

#include "platform/uikit/ExifOrientation.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
// back to the decoder or encoder, which then gives up. A premature end of the data, of the file or
// of its picture data (a marker met where pixels were due), is only a warning to libjpeg (it pads
// the picture with grey); for us a cut-short file is not a picture, so those warnings are fatal
// too. Nothing is printed.
struct JpegErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

void jpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level < 0) {
    if (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)
      jpegErrorExit(cinfo);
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
  std::vector<uint8_t> row; // one decoded row on its way to its place
  int width = 0;
  int height = 0;
};

// Why libjpeg gave up on bytes that start as a JPEG: memory it may not take (the budget, below) is a
// picture too large; anything else (cut short, corrupt), one that is damaged.
Image::Refusal refusalFor(const jpeg_error_mgr& errors) {
  if (errors.msg_code == JERR_OUT_OF_MEMORY || errors.msg_code == JERR_NO_BACKING_STORE)
    return Image::Refusal::TooLarge;
  return Image::Refusal::Damaged;
}

// The size a width x height picture takes to fit within `fit` (each side at most its own, one
// pixel at least), in the same proportions; the picture's own size when it fits already or when
// `fit` asks for no bound (a side below 1).
std::pair<int, int> fittedSize(int width, int height, Image::Fit fit) {
  if (fit.width < 1 || fit.height < 1 || (width <= fit.width && height <= fit.height)) return {width, height};
  const double scale = std::min(double(fit.width) / width, double(fit.height) / height);
  return {std::clamp(int(std::lround(width * scale)), 1, width),
          std::clamp(int(std::lround(height * scale)), 1, height)};
}

// The bytes libjpeg keeps of a picture read in several scans (progressive, or a first scan that
// holds only some components): every coefficient of every component, 2 bytes each, in the block
// arrays of its sampling, whatever the output scale. 0 for a picture of one scan, which is decoded
// a few rows at a time. REQUIRES: the header read (jpeg_read_header).
uint64_t coefficientBytes(j_decompress_ptr cinfo) {
  if (!jpeg_has_multiple_scans(cinfo) && !cinfo->buffered_image) return 0;
  auto roundUp = [](uint64_t n, uint64_t to) { return to ? (n + to - 1) / to * to : n; };
  uint64_t total = 0;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const jpeg_component_info& component = cinfo->comp_info[c];
    uint64_t blocks = roundUp(component.width_in_blocks, uint64_t(component.h_samp_factor)) *
                      roundUp(component.height_in_blocks, uint64_t(component.v_samp_factor));
    total += blocks * DCTSIZE2 * sizeof(JCOEF);
  }
  return total;
}

// Chooses how a JPEG whose header `cinfo` read is decoded: RGB out (CMYK for a CMYK or YCCK
// picture, made RGB by the caller), at the largest of 1, 1/2, 1/4 and 1/8 of its size within
// kMaxPixels, and then, for a picture to fit within `fit` (upright, as `orientation` turns it), at
// the smallest of those still at least as large as the fitted picture; and whether that takes more
// than the budget, with `sourceBytes` held beside it. libjpeg itself is held to what is left of
// the budget, should it need more than was counted.
Image::Refusal planJpeg(j_decompress_ptr cinfo, uint64_t sourceBytes, int orientation, Image::Fit fit) {
  const bool inks = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = inks ? JCS_CMYK : JCS_RGB;
  cinfo->scale_num = 1;
  for (cinfo->scale_denom = 1;; cinfo->scale_denom *= 2) {
    jpeg_calc_output_dimensions(cinfo);
    uint64_t pixels = uint64_t(cinfo->output_width) * cinfo->output_height;
    if (pixels == 0) return Image::Refusal::NotAPicture;
    if (pixels <= Image::kMaxPixels) break;
    if (cinfo->scale_denom == 8) return Image::Refusal::TooLarge;
  }
  if (fit.width >= 1 && fit.height >= 1) {
    const UprightPlacement whole{orientation, int(cinfo->image_width), int(cinfo->image_height)};
    const auto [needWidth, needHeight] = fittedSize(whole.uprightWidth(), whole.uprightHeight(), fit);
    while (cinfo->scale_denom < 8) {
      cinfo->scale_denom *= 2;
      jpeg_calc_output_dimensions(cinfo);
      const UprightPlacement smaller{orientation, int(cinfo->output_width), int(cinfo->output_height)};
      if (smaller.uprightWidth() < needWidth || smaller.uprightHeight() < needHeight) {
        cinfo->scale_denom /= 2; // one step too small: the last that covers it
        jpeg_calc_output_dimensions(cinfo);
        break;
      }
    }
  }
  const uint64_t outputBytes = uint64_t(cinfo->output_width) * cinfo->output_height * 3 +
                               uint64_t(cinfo->output_width) * 4; // the pixels, and a row of inks
  const uint64_t needed = sourceBytes + outputBytes + coefficientBytes(cinfo);
  if (needed > Image::kDecodeBudgetBytes) return Image::Refusal::TooLarge;
  cinfo->mem->max_memory_to_use = long(Image::kDecodeBudgetBytes - sourceBytes - outputBytes);
  return Image::Refusal::None;
}

// What the APP1 reader (readApp1) keeps while libjpeg reads a header: the orientation of the first
// Exif segment, and the one segment it reads into (reused), so that a header of any number of APP1
// segments takes one segment's memory, whatever libjpeg would have kept of them.
struct Markers {
  int orientation = 1;
  bool exifSeen = false;
  std::vector<uint8_t> segment;
};

// The next byte of libjpeg's source. Our sources never suspend (a file or bytes held whole), so a
// source with nothing more ends the read.
uint8_t nextByte(j_decompress_ptr cinfo) {
  jpeg_source_mgr* source = cinfo->src;
  if (source->bytes_in_buffer == 0 && !source->fill_input_buffer(cinfo)) ERREXIT(cinfo, JERR_CANT_SUSPEND);
  --source->bytes_in_buffer;
  return *source->next_input_byte++;
}

// libjpeg's reader of an APP1 segment: the first Exif one gives the orientation; every other one,
// and what follows in it, is skipped. A length field of 0 or 1 (a segment's length counts its own
// two bytes, so no segment is that short) is taken as libjpeg's own readers take it, those that
// skip a segment (as checkFile does) and those that keep one: a segment of no data, what follows
// the length field read as what comes after the segment. Its Exif, if any, cannot be read: the
// picture is decoded as a file without one, upright.
boolean readApp1(j_decompress_ptr cinfo) {
  auto* markers = static_cast<Markers*>(cinfo->client_data);
  long length = long(nextByte(cinfo)) << 8;
  length |= nextByte(cinfo);
  length -= 2;
  if (length <= 0) return TRUE;
  if (markers->exifSeen) {
    cinfo->src->skip_input_data(cinfo, length);
    return TRUE;
  }
  markers->segment.resize(size_t(length));
  for (uint8_t& byte : markers->segment) byte = nextByte(cinfo);
  std::string_view data(reinterpret_cast<const char*>(markers->segment.data()), markers->segment.size());
  if (data.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
    markers->exifSeen = true;
    markers->orientation = exifOrientation(data);
    markers->segment = {}; // no more segments are read
  }
  return TRUE;
}

// libjpeg's source over an open file that skips by seeking, so that a header of many large segments
// (APP1, say) is told from its markers alone, not read through. A file that ends early warns as
// libjpeg's own source does (JWRN_JPEG_EOF, a refusal here).
struct SeekingSource {
  jpeg_source_mgr manager;
  std::FILE* file;
  JOCTET buffer[4096];

  static void init(j_decompress_ptr) {}
  static void term(j_decompress_ptr) {}
  static boolean fill(j_decompress_ptr cinfo) {
    auto* self = reinterpret_cast<SeekingSource*>(cinfo->src);
    size_t got = std::fread(self->buffer, 1, sizeof self->buffer, self->file);
    if (got == 0) {
      WARNMS(cinfo, JWRN_JPEG_EOF);
      self->buffer[0] = 0xFF; // libjpeg's own answer, should a warning go on: an end of picture
      self->buffer[1] = JPEG_EOI;
      got = 2;
    }
    self->manager.next_input_byte = self->buffer;
    self->manager.bytes_in_buffer = got;
    return TRUE;
  }
  static void skip(j_decompress_ptr cinfo, long count) {
    auto* self = reinterpret_cast<SeekingSource*>(cinfo->src);
    if (count <= 0) return;
    if (size_t(count) <= self->manager.bytes_in_buffer) {
      self->manager.next_input_byte += count;
      self->manager.bytes_in_buffer -= size_t(count);
      return;
    }
    count -= long(self->manager.bytes_in_buffer);
    self->manager.bytes_in_buffer = 0;
    if (fseeko(self->file, off_t(count), SEEK_CUR) != 0) ERREXIT(cinfo, JERR_FILE_READ);
  }
  // REQUIRES: cinfo created (jpeg_create_decompress); `self` outlives its use.
  void install(j_decompress_ptr cinfo, std::FILE* from) {
    file = from;
    manager.next_input_byte = nullptr;
    manager.bytes_in_buffer = 0;
    manager.init_source = init;
    manager.fill_input_buffer = fill;
    manager.skip_input_data = skip;
    manager.resync_to_restart = jpeg_resync_to_restart;
    manager.term_source = term;
    cinfo->src = &manager;
  }
};

// One decoded row of `width` pixels (RGB, or CMYK with `inverted` inks) put where it goes in the
// upright picture `out`: the upright places of a row's pixels are evenly spaced, so the first two
// give them all.
void placeRow(const uint8_t* row, int components, bool inverted, int y, const UprightPlacement& placement,
              uint8_t* out) {
  const int uprightWidth = placement.uprightWidth();
  auto at = [&](int x) {
    int column = 0, line = 0;
    placement.place(x, y, &column, &line);
    return int64_t(line) * uprightWidth + column;
  };
  const int64_t first = at(0);
  const int64_t step = placement.width > 1 ? at(1) - first : 0;
  uint8_t* pixel = out + first * 3;
  const int64_t stride = step * 3;
  for (int x = 0; x < placement.width; ++x, pixel += stride, row += components) {
    if (components == 3) {
      pixel[0] = row[0], pixel[1] = row[1], pixel[2] = row[2];
      continue;
    }
    // Each ink takes away its share of the light the black leaves.
    unsigned k = inverted ? row[3] : 255u - row[3];
    for (int c = 0; c < 3; ++c) {
      unsigned ink = inverted ? row[c] : 255u - row[c];
      pixel[c] = uint8_t((ink * k + 127) / 255);
    }
  }
}

// Reads a JPEG from `file`, else from `bytes` (`sourceBytes` long in either case), and decodes it
// into `out` (declared by the caller, so that nothing local here changes between the setjmp and a
// jump back), or with no `out` only reads its header (skipping its segments without reading them).
// A picture past the pixel cap (a camera of over 64 megapixels) is decoded at the largest of 1/2,
// 1/4 and 1/8 of its size that is within it, and one to fit within `fit` at the smallest that still
// covers it (planJpeg): libjpeg scales while it decodes, so the picture is never held whole. Of its
// APP1 segments only the one read at a time is held (readApp1). Returns why there is no picture, or
// None.
Image::Refusal readJpeg(std::FILE* file, std::string_view bytes, uint64_t sourceBytes, DecodedPixels* out,
                        Image::Fit fit = {}) {
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegErrorManager errors;
  installErrorManager(errors);
  cinfo.err = &errors.mgr;
  Markers markers;
  markers.segment.reserve(0xFFFF); // no allocation while libjpeg's frames are on the stack
  SeekingSource seeking;
  if (setjmp(errors.jump)) {
    Image::Refusal refusal = refusalFor(errors.mgr);
    jpeg_destroy_decompress(&cinfo);
    return refusal;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.client_data = &markers;
  if (file)
    seeking.install(&cinfo, file);
  else
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (out) jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 1, readApp1);
  jpeg_read_header(&cinfo, TRUE);
  if (Image::Refusal refusal = planJpeg(&cinfo, sourceBytes, markers.orientation, fit);
      refusal != Image::Refusal::None || !out) {
    jpeg_destroy_decompress(&cinfo);
    return refusal;
  }
  const UprightPlacement placement{markers.orientation, int(cinfo.output_width), int(cinfo.output_height)};
  const bool inks = cinfo.out_color_space == JCS_CMYK;
  const int components = inks ? 4 : 3;
  // RGB rows of an upright picture go straight to their place; others through one row.
  const bool inPlace = !inks && placement.orientation == 1;
  std::vector<uint8_t>& row = out->row;
  try {
    out->pixels.resize(size_t(cinfo.output_width) * cinfo.output_height * 3);
    if (!inPlace) row.resize(size_t(cinfo.output_width) * size_t(components));
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&cinfo);
    return Image::Refusal::TooLarge;
  }
  jpeg_start_decompress(&cinfo);
  const size_t stride = size_t(cinfo.output_width) * 3;
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = int(cinfo.output_scanline);
    JSAMPROW into = inPlace ? out->pixels.data() + stride * size_t(y) : row.data();
    jpeg_read_scanlines(&cinfo, &into, 1);
    if (!inPlace) placeRow(row.data(), components, cinfo.saw_Adobe_marker, y, placement, out->pixels.data());
  }
  out->width = placement.uprightWidth();
  out->height = placement.uprightHeight();
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return Image::Refusal::None;
}

// What decoding a PNG of width x height takes, with `sourceBytes` held beside it.
Image::Refusal planPng(const png_image& png, uint64_t sourceBytes) {
  uint64_t pixels = uint64_t(png.width) * png.height;
  if (pixels == 0) return Image::Refusal::NotAPicture;
  const uint64_t channels = (png.format & PNG_FORMAT_FLAG_ALPHA) ? 4 : 3;
  if (pixels > Image::kMaxPixels || sourceBytes + pixels * channels > Image::kDecodeBudgetBytes)
    return Image::Refusal::TooLarge;
  return Image::Refusal::None;
}

struct EncodedBytes {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~EncodedBytes() { std::free(buffer); }
};

// Encodes a picture of width x height with `channels` (3 or 4) whose rows `rowAt(y)` gives, top
// first, each valid until the next is asked for.
bool encodeJpeg(int width, int height, int channels, int quality,
                const std::function<const uint8_t*(int y)>& rowAt, EncodedBytes* out) {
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
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rowAt(int(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

std::optional<std::string> jpegOf(int width, int height, int channels, int quality,
                                  const std::function<const uint8_t*(int y)>& rowAt) {
  EncodedBytes encoded;
  if (!encodeJpeg(width, height, channels, quality, rowAt, &encoded) || !encoded.buffer) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(encoded.buffer), encoded.size);
}

// The rows of a picture scaled down to width x height, made one at a time in order: each new pixel
// is the rounded mean of the source box it covers. The sums of a new row gather its source rows one
// at a time, each read once, into one row of sums that stays in the cache.
class ScaledRows {
 public:
  // REQUIRES: 1 <= width <= image.width(), 1 <= height <= image.height().
  ScaledRows(const Image& image, int width, int height)
      : image_(image), width_(width), height_(height), channels_(size_t(image.channels())),
        first_(size_t(width) + 1), sums_(size_t(width) * channels_), row_(size_t(width) * channels_) {
    // The source columns each new column covers: [first_[x], first_[x + 1]), at least one.
    for (int x = 0; x <= width; ++x) first_[size_t(x)] = int(int64_t(x) * image.width() / width);
    narrow_ = image.width() / width;
  }

  // Row `y`, valid until the next call. REQUIRES: 0 <= y < height.
  const uint8_t* row(int y) {
    const int sourceHeight = image_.height();
    const size_t sourceStride = size_t(image_.width()) * channels_;
    int top = int(int64_t(y) * sourceHeight / height_);
    int bottom = std::max(top + 1, int(int64_t(y + 1) * sourceHeight / height_));
    std::fill(sums_.begin(), sums_.end(), 0);
    for (int line = top; line < bottom; ++line) {
      const uint8_t* source = image_.pixels().data() + sourceStride * size_t(line);
      if (channels_ == 3)
        addLine<3>(source);
      else
        addLine<4>(source);
    }
    // A box is `narrow_` or `narrow_ + 1` columns wide, so a row divides by two counts only; each
    // is done as a multiplication by its exact reciprocal (a division per channel was most of the
    // time), where the sums allow it.
    const uint64_t lines = uint64_t(bottom - top);
    const Divisor by[2] = {Divisor(narrow_ * lines), Divisor((narrow_ + 1) * lines)};
    for (int x = 0; x < width_; ++x) {
      const Divisor& count = by[first_[size_t(x) + 1] - first_[size_t(x)] - narrow_];
      for (size_t c = 0; c < channels_; ++c) {
        size_t at = size_t(x) * channels_ + c;
        row_[at] = uint8_t(count.roundedQuotient(sums_[at]));
      }
    }
    return row_.data();
  }

 private:
  // Rounded division of a box's sum by its pixel count. Below 2^24 pixels (a sum of at most 255 a
  // pixel, plus half the count, fits in 32 bits) it is a multiplication by ceil(2^64 / count),
  // exact for every 32-bit dividend (Lemire, Kaser and Kurz, "Faster remainder by direct
  // computation", 2019); above, a plain division.
  class Divisor {
   public:
    explicit Divisor(uint64_t count)
        : count_(count), reciprocal_(count > 1 && count < (uint64_t{1} << 24) ? UINT64_MAX / count + 1 : 0) {}
    uint64_t roundedQuotient(uint64_t sum) const {
      uint64_t dividend = sum + count_ / 2;
      if (reciprocal_ != 0) return uint64_t((static_cast<unsigned __int128>(reciprocal_) * dividend) >> 64);
      return count_ == 1 ? dividend : dividend / count_;
    }

   private:
    uint64_t count_;
    uint64_t reciprocal_; // 0: divide
  };

  // Adds one source line to the sums, box by box (the channel count known, the loops unroll).
  template <size_t Channels> void addLine(const uint8_t* source) {
    uint64_t* sum = sums_.data();
    for (int x = 0; x < width_; ++x, sum += Channels) {
      const uint8_t* pixel = source + size_t(first_[size_t(x)]) * Channels;
      const uint8_t* end = source + size_t(first_[size_t(x) + 1]) * Channels;
      for (; pixel < end; pixel += Channels)
        for (size_t c = 0; c < Channels; ++c) sum[c] += pixel[c];
    }
  }

  const Image& image_;
  const int width_;
  const int height_;
  const size_t channels_;
  std::vector<int> first_;
  std::vector<uint64_t> sums_;
  std::vector<uint8_t> row_;
  int narrow_ = 1; // the narrowest box's columns
};

// A decoded picture made to fit within `fit` (scaledTo), or as it is when it fits; one that is
// scaled keeps no source bytes.
ImageRead fitted(std::shared_ptr<const Image> image, Image::Fit fit) {
  const auto [width, height] = fittedSize(image->width(), image->height(), fit);
  if (width == image->width() && height == image->height()) return {std::move(image), Image::Refusal::None};
  std::shared_ptr<const Image> scaled = image->scaledTo(width, height);
  image.reset();
  if (!scaled) return {nullptr, Image::Refusal::TooLarge};
  return {std::move(scaled), Image::Refusal::None};
}

// A PNG whose header does not read, or whose pixels do not, is damaged: its signature said PNG.
ImageRead decodePng(std::string bytes, Image::Fit fit) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return {nullptr, Image::Refusal::Damaged};
  if (Image::Refusal refusal = planPng(png, bytes.size()); refusal != Image::Refusal::None) {
    png_image_free(&png);
    return {nullptr, refusal};
  }
  const int channels = (png.format & PNG_FORMAT_FLAG_ALPHA) ? 4 : 3;
  png.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<uint8_t> buffer(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, buffer.data(), 0, nullptr)) {
    png_image_free(&png);
    return {nullptr, Image::Refusal::Damaged};
  }
  if (fit.width >= 1 && fit.height >= 1) bytes = {}; // a fitted picture keeps no source
  return fitted(std::make_shared<const Image>(int(png.width), int(png.height), channels, std::move(buffer),
                                              std::move(bytes), Image::Format::Png),
                fit);
}

bool startsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// Decodes bytes it then keeps as the picture's source (moved, not copied: they count in the budget),
// or, for a picture to fit within `fit`, decodes it to fit and keeps no source.
ImageRead decode(std::string bytes, Image::Fit fit = {}) {
  const bool fitting = fit.width >= 1 && fit.height >= 1;
  try {
    if (startsWith(bytes, std::string_view("\xFF\xD8\xFF", 3))) {
      DecodedPixels decoded;
      if (Image::Refusal refusal = readJpeg(nullptr, bytes, bytes.size(), &decoded, fit);
          refusal != Image::Refusal::None)
        return {nullptr, refusal};
      if (fitting) bytes = {};
      decoded.row = {};
      return fitted(std::make_shared<const Image>(decoded.width, decoded.height, 3, std::move(decoded.pixels),
                                                  std::move(bytes), Image::Format::Jpeg),
                    fit);
    }
    if (startsWith(bytes, std::string_view("\x89PNG\r\n\x1A\n", 8))) return decodePng(std::move(bytes), fit);
  } catch (const std::bad_alloc&) {
    // A picture within the budget that still does not fit in memory now.
    return {nullptr, Image::Refusal::TooLarge};
  }
  return {};
}

// A file for reading that closes itself.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& path) : file(std::fopen(path.c_str(), "rb")) {}
  ~OpenFile() {
    if (file) std::fclose(file);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  std::FILE* file;
};

// The size of a regular file, or nullopt when it is none or cannot be asked.
std::optional<uint64_t> regularFileSize(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

Image::Refusal checkPngFile(std::FILE* file, uint64_t size) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&png, file)) return Image::Refusal::Damaged;
  Image::Refusal refusal = planPng(png, size);
  png_image_free(&png);
  return refusal;
}

} // namespace

Image::Image(int width, int height, int channels, std::vector<uint8_t> pixels, std::string source,
             Format format)
    : width_(width), height_(height), channels_(channels), pixels_(std::move(pixels)),
      source_(std::move(source)), format_(format) {}

std::shared_ptr<const Image> Image::imageWithData(std::string_view bytes) {
  return readData(bytes).image;
}

ImageRead Image::readData(std::string_view bytes) {
  return readData(bytes, Fit{});
}

ImageRead Image::readData(std::string_view bytes, Fit fit) {
  try {
    return decode(std::string(bytes), fit);
  } catch (const std::bad_alloc&) {
    return {nullptr, Refusal::TooLarge};
  }
}

std::shared_ptr<const Image> Image::imageWithContentsOfFile(const std::filesystem::path& path) {
  return readFile(path).image;
}

ImageRead Image::readFile(const std::filesystem::path& path) {
  return readFile(path, Fit{});
}

ImageRead Image::readFile(const std::filesystem::path& path, Fit fit) {
  std::optional<uint64_t> size = regularFileSize(path);
  if (!size) return {nullptr, Refusal::Unreadable};
  // Its bytes alone would take the budget.
  if (*size > kDecodeBudgetBytes) return {nullptr, Refusal::TooLarge};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {nullptr, Refusal::Unreadable};
  std::string bytes;
  try {
    bytes.resize(*size);
    in.read(bytes.data(), std::streamsize(bytes.size()));
    bytes.resize(size_t(in.gcount())); // a file that shrank meanwhile
  } catch (const std::bad_alloc&) {
    return {nullptr, Refusal::TooLarge};
  }
  if (in.bad()) return {nullptr, Refusal::Unreadable};
  return decode(std::move(bytes), fit);
}

Image::Refusal Image::checkFile(const std::filesystem::path& path) {
  std::optional<uint64_t> size = regularFileSize(path);
  if (!size) return Refusal::Unreadable;
  OpenFile open(path);
  if (!open.file) return Refusal::Unreadable;
  unsigned char signature[8] = {};
  size_t got = std::fread(signature, 1, sizeof signature, open.file);
  std::string_view start(reinterpret_cast<const char*>(signature), got);
  const bool jpeg = startsWith(start, std::string_view("\xFF\xD8\xFF", 3));
  const bool png = startsWith(start, std::string_view("\x89PNG\r\n\x1A\n", 8));
  if (!jpeg && !png) return Refusal::NotAPicture;
  if (*size > kDecodeBudgetBytes) return Refusal::TooLarge;
  std::rewind(open.file);
  return jpeg ? readJpeg(open.file, {}, *size, nullptr) : checkPngFile(open.file, *size);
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
  const size_t stride = size_t(width_) * size_t(channels_);
  return jpegOf(width_, height_, channels_, jpegQualityFor(quality),
                [&](int y) { return pixels_.data() + stride * size_t(y); });
}

std::optional<std::string> ImageJPEGRepresentation(const std::shared_ptr<const Image>& image,
                                                   double quality) {
  if (!image) return std::nullopt;
  return image->jpegRepresentation(quality);
}

std::shared_ptr<const Image> Image::scaledTo(int width, int height) const {
  if (width < 1 || height < 1 || width > width_ || height > height_) return nullptr;
  const size_t stride = size_t(width) * size_t(channels_);
  std::vector<uint8_t> out(stride * size_t(height));
  ScaledRows rows(*this, width, height);
  for (int y = 0; y < height; ++y) std::copy_n(rows.row(y), stride, out.data() + stride * size_t(y));
  return std::make_shared<const Image>(width, height, channels_, std::move(out), std::string(), Format::None);
}

std::shared_ptr<const Image> ImageFittedWithin(const std::shared_ptr<const Image>& image, Image::Fit fit) {
  if (!image) return nullptr;
  return fitted(image, fit).image;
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
  // Each try is encoded as its rows are scaled, so no scaled picture is held whole.
  auto encodeAt = [&](std::pair<int, int> size) -> std::optional<std::string> {
    ScaledRows rows(*image, size.first, size.second);
    return jpegOf(size.first, size.second, image->channels(), jpegQualityFor(quality),
                  [&](int y) { return rows.row(y); });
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
