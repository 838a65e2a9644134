// Pictures from disk (the files a camera or scanner gives): bytes that decode give a picture of
// exactly width x height x channels pixels within the pixel cap, and bytes that do not give a reason;
// the Exif reader takes any bytes as a segment and gives an orientation of 1 to 8.
#include "platform/uikit/ExifOrientation.h"
#include "platform/uikit/Image.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vod::uikit::Image;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int orientation = vod::uikit::exifOrientation(bytes);
  FUZZ_CHECK(orientation >= 1 && orientation <= 8);
  vod::uikit::ImageRead read = Image::readData(bytes);
  FUZZ_CHECK((read.image != nullptr) == (read.refusal == Image::Refusal::None));
  if (!read.image) return 0;
  const Image& image = *read.image;
  FUZZ_CHECK(image.width() > 0 && image.height() > 0);
  FUZZ_CHECK(uint64_t(image.width()) * uint64_t(image.height()) <= Image::kMaxPixels);
  FUZZ_CHECK(image.pixels().size() ==
             size_t(image.width()) * size_t(image.height()) * size_t(image.channels()));
  return 0;
}
