#include "platform/uikit/ExifOrientation.h"

#include <cstddef>
#include <cstdint>

namespace vod::uikit {
namespace {

// Reads the TIFF structure of an Exif segment: 16- and 32-bit numbers in the header's byte order,
// each only where the whole number lies inside the data.
class TiffReader {
 public:
  explicit TiffReader(std::string_view tiff) : tiff_(tiff) {}
  bool setOrder() {
    if (tiff_.size() < 8) return false;
    if (tiff_.substr(0, 2) == "II")
      little_ = true;
    else if (tiff_.substr(0, 2) == "MM")
      little_ = false;
    else
      return false;
    uint16_t magic = 0;
    return u16(2, &magic) && magic == 42;
  }
  bool u16(size_t at, uint16_t* out) const {
    if (at > tiff_.size() || tiff_.size() - at < 2) return false;
    auto b = [&](size_t i) { return uint16_t(uint8_t(tiff_[at + i])); };
    *out = little_ ? uint16_t(b(0) | b(1) << 8) : uint16_t(b(0) << 8 | b(1));
    return true;
  }
  bool u32(size_t at, uint32_t* out) const {
    if (at > tiff_.size() || tiff_.size() - at < 4) return false;
    auto b = [&](size_t i) { return uint32_t(uint8_t(tiff_[at + i])); };
    *out =
        little_ ? (b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24) : (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
    return true;
  }

 private:
  std::string_view tiff_;
  bool little_ = true;
};

} // namespace

int exifOrientation(std::string_view app1) {
  constexpr std::string_view kExif("Exif\0\0", 6);
  if (app1.substr(0, kExif.size()) != kExif) return 1;
  TiffReader tiff(app1.substr(kExif.size()));
  uint32_t ifd0 = 0;
  uint16_t entries = 0;
  if (!tiff.setOrder() || !tiff.u32(4, &ifd0) || !tiff.u16(ifd0, &entries)) return 1;
  // Each entry: tag, type, count (32 bits), then the value itself when it fits in 4 bytes.
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t entry = size_t(ifd0) + 2 + size_t(i) * 12;
    uint16_t tag = 0, type = 0, value = 0;
    uint32_t count = 0;
    if (!tiff.u16(entry, &tag) || !tiff.u16(entry + 2, &type) || !tiff.u32(entry + 4, &count)) return 1;
    if (tag != 0x0112) continue;
    constexpr uint16_t kShort = 3;
    if (type != kShort || count != 1 || !tiff.u16(entry + 8, &value)) return 1;
    return value >= 1 && value <= 8 ? int(value) : 1;
  }
  return 1;
}

} // namespace vod::uikit
