// Image: a decoded picture (8-bit RGB or RGBA pixels, rows top to bottom) and, when it was made from
// a file or bytes, the bytes it came from.
//
// Decoding takes JPEG (libjpeg-turbo) and PNG (libpng). A JPEG of more than kMaxPixels pixels is
// decoded at the largest of 1/2, 1/4 and 1/8 of its width and height that is within kMaxPixels
// (every JPEG is, at 1/8). Bytes that are not a picture of either kind, are cut short or corrupt, or
// a PNG whose header announces more than kMaxPixels pixels give no image (nullptr): decoding never
// exits the process, never reads outside the bytes given, and refuses an oversized PNG header
// before allocating its pixels.
//
// Images are immutable values shared as std::shared_ptr<const Image>. Thread safety: any thread;
// nothing here touches the UI model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod::uikit {

class Image {
 public:
  enum class Format { None, Jpeg, Png };

  // The most pixels (width × height) a decoded picture may have: 64 Mi, about 8000 × 8000 (a larger
  // JPEG is decoded smaller, see above).
  static constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

  // Decodes JPEG or PNG bytes (initWithData); nullptr when they are not a picture (see above).
  static std::shared_ptr<const Image> imageWithData(std::string_view bytes);
  // Reads and decodes a file; nullptr when it cannot be read or is not a picture.
  static std::shared_ptr<const Image> imageWithContentsOfFile(const std::filesystem::path& path);
  // A picture from pixels: `channels` 3 (RGB) or 4 (RGBA), `pixels` width × height × channels bytes.
  // nullptr when the sizes disagree or the picture exceeds kMaxPixels.
  static std::shared_ptr<const Image> imageWithPixels(int width, int height, int channels,
                                                      std::vector<uint8_t> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  const std::vector<uint8_t>& pixels() const { return pixels_; }
  // The bytes the picture was decoded from (empty for one made from pixels) and their format.
  const std::string& sourceBytes() const { return source_; }
  Format sourceFormat() const { return format_; }

  // JPEG bytes of the picture at compression quality `quality` in [0, 1]; libjpeg's quality is
  // round(100 × quality), at least 1 (0.02 gives 2). An alpha channel is dropped. nullopt only when
  // the encoder fails.
  std::optional<std::string> jpegRepresentation(double quality) const;

  // The picture at `width` x `height` pixels, no larger than it is: each new pixel is the average of
  // the pixels it covers (a box filter); the channels stay. nullptr when a size is below 1 or above
  // the picture's own.
  std::shared_ptr<const Image> scaledTo(int width, int height) const;

  Image(int width, int height, int channels, std::vector<uint8_t> pixels, std::string source, Format format);

 private:
  int width_;
  int height_;
  int channels_;
  std::vector<uint8_t> pixels_;
  std::string source_;
  Format format_;
};

// UIImageJPEGRepresentation: the JPEG bytes of `image` at `quality`, nullopt without an image.
std::optional<std::string> ImageJPEGRepresentation(const std::shared_ptr<const Image>& image, double quality);

// The JPEG bytes of `image` at `quality`, at most `maxBytes` long: those of the picture as it is
// when they fit; else those of the picture scaled down (scaledTo), keeping its aspect ratio and the
// same quality, step by step until they fit. nullopt without an image, when the encoder fails, or
// when not even a picture of one pixel fits.
std::optional<std::string> ImageJPEGRepresentationWithin(const std::shared_ptr<const Image>& image,
                                                         double quality, size_t maxBytes);

// The libjpeg quality for a compression quality in [0, 1]: round(100 × q) clamped to [1, 100].
int jpegQualityFor(double quality);

} // namespace vod::uikit
