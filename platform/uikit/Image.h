// Image: a decoded picture (8-bit RGB or RGBA pixels, rows top to bottom) and, when it was made from
// a file or bytes, the bytes it came from.
//
// Decoding takes JPEG (libjpeg-turbo) and PNG (libpng). A JPEG of more than kMaxPixels pixels is
// decoded at the largest of 1/2, 1/4 and 1/8 of its width and height that is within kMaxPixels
// (every JPEG is, at 1/8). A JPEG is decoded upright: the orientation its camera recorded (Exif,
// ExifOrientation.h) is applied to the pixels, so a re-encoded picture (jpegRepresentation, which
// writes no Exif) shows upright everywhere. A CMYK or YCCK JPEG (print and scan work) is decoded to
// RGB; one with an Adobe marker (APP14) holds its inks inverted, by that marker's convention.
//
// Decoding one picture takes at most kDecodeBudgetBytes: the bytes it came from, its pixels and,
// for a JPEG of several scans (progressive), the coefficients libjpeg keeps of the whole picture
// whatever the output scale. What the header says would pass the budget is refused as too large
// before the memory is taken. A PNG of more than kMaxPixels pixels is refused as too large too.
//
// Of a JPEG's Exif segments (APP1) only the one being read is held, whatever their number: the first
// Exif one gives the orientation, the others are skipped. checkFile reads no segment at all: it
// seeks past them to the picture's size. A segment whose length field is 0 or 1 (shorter than the
// field itself) is one of no data, as libjpeg takes it, for the decode and checkFile alike: the
// picture decodes, upright unless a later Exif segment says otherwise.
//
// A picture may be decoded to fit a size (Fit: a row's thumbnail, a window): a JPEG is then read at
// the smallest of 1, 1/2, 1/4 and 1/8 of its size that still covers the fitted picture, and what
// is read is scaled down (scaledTo) to fit, so a thumbnail of a camera's picture never holds the
// whole picture. Such a picture keeps no source bytes.
//
// Bytes that are not a picture of either kind give no image (nullptr, and the reason in an
// ImageRead), and so do bytes that start as one but are cut short or corrupt (damaged): decoding
// never exits the process and never reads outside the bytes given.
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

// What reading a picture gave: the picture, or why there is none.
struct ImageRead;

class Image {
 public:
  enum class Format { None, Jpeg, Png };
  // Why bytes or a file gave no picture: the file cannot be read, it is no JPEG or PNG picture at
  // all, it is one too large to decode (see kDecodeBudgetBytes), or it starts as one but cannot be
  // read whole (cut short, corrupt).
  enum class Refusal { None, Unreadable, NotAPicture, TooLarge, Damaged };
  // The size a picture is decoded to fit (upright, in pixels): each side at most its own, in the
  // picture's own proportions, never larger than the picture. A side below 1: no bound.
  struct Fit {
    int width = 0;
    int height = 0;
  };

  // The most pixels (width × height) a decoded picture may have: 64 Mi, about 8000 × 8000 (a larger
  // JPEG is decoded smaller, see above).
  static constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;
  // The most memory decoding one picture takes (see above): 512 MiB.
  static constexpr uint64_t kDecodeBudgetBytes = 512ull * 1024 * 1024;

  // Decodes JPEG or PNG bytes (initWithData); nullptr when they are not a picture (see above).
  static std::shared_ptr<const Image> imageWithData(std::string_view bytes);
  // Reads and decodes a file; nullptr when it cannot be read or is not a picture.
  static std::shared_ptr<const Image> imageWithContentsOfFile(const std::filesystem::path& path);
  // The same, with the reason when there is no picture.
  static ImageRead readData(std::string_view bytes);
  static ImageRead readFile(const std::filesystem::path& path);
  // The same, the picture decoded to fit `fit` (see above): at most fit.width x fit.height pixels.
  static ImageRead readData(std::string_view bytes, Fit fit);
  static ImageRead readFile(const std::filesystem::path& path, Fit fit);
  // Whether readFile would take the file as far as what comes before its pixels tells (its
  // signature, its header, its size: read at once, whatever the picture's size): Refusal::None when
  // it may, else why not. The file may still turn out cut short or corrupt when it is decoded.
  static Refusal checkFile(const std::filesystem::path& path);
  // A picture from pixels: `channels` 3 (RGB) or 4 (RGBA), `pixels` width × height × channels bytes.
  // nullptr when the sizes disagree or the picture exceeds kMaxPixels.
  static std::shared_ptr<const Image> imageWithPixels(int width, int height, int channels,
                                                      std::vector<uint8_t> pixels);

  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  const std::vector<uint8_t>& pixels() const { return pixels_; }
  // The bytes the picture was decoded from (empty for one made from pixels or decoded to fit) and
  // their format.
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

struct ImageRead {
  std::shared_ptr<const Image> image;                   // nullptr when refused
  Image::Refusal refusal = Image::Refusal::NotAPicture; // None exactly when there is an image
};

// `image` scaled down (scaledTo) to fit `fit` in its own proportions (see Image::Fit); `image`
// itself when it fits already, nullptr without an image.
std::shared_ptr<const Image> ImageFittedWithin(const std::shared_ptr<const Image>& image, Image::Fit fit);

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
