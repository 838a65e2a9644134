// Pictures for tests of the kit and of the screens that take them, and for benchmarks.
#pragma once

#include "platform/uikit/Image.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace vod::uikit::testing {

// libjpeg called directly, with none of the kit's code: the JPEG bytes of a width x height RGB
// picture at libjpeg quality `quality` (its defaults otherwise, memory destination), whose rows
// `rowAt(y)` gives top first, each 3 x width bytes and valid until the next is asked for. A
// benchmark's baseline, and a picture made a row at a time, so that it may be larger than a decoded
// Image may be (Image::kMaxPixels).
std::string rawJpeg(int width, int height, int quality, const std::function<const uint8_t*(int y)>& rowAt);

// The same for a picture in inks: `rowAt(y)` gives 4 x width bytes of C, M, Y, K as they are to be
// stored; the file holds them as CMYK or, with `ycck`, as YCCK, and carries an Adobe marker when
// `adobeMarker` (whose convention is inks stored inverted: the caller inverts them).
std::string rawInkJpeg(int width, int height, bool ycck, bool adobeMarker,
                       const std::function<const uint8_t*(int y)>& rowAt);

// `jpeg` with an Exif segment (APP1) right after its start whose IFD0 holds one orientation tag of
// `orientation`, in big-endian ("MM") or little-endian ("II") order.
std::string withExifOrientation(const std::string& jpeg, int orientation, bool bigEndian);

// A progressive JPEG of width x height grey pixels, made by hand: one scan of the DC coefficients,
// every one 0 (a mid-grey picture), a bit a block, so that a picture of hundreds of megapixels takes
// a few hundred kilobytes and no time to make. libjpeg decoding it keeps every coefficient.
std::string progressiveGreyJpeg(int width, int height);

// A picture of four flat quarters, as a camera stores it: kQuarterColours[0] top left, [1] top
// right, [2] bottom left, [3] bottom right. As an RGB JPEG of libjpeg quality 95, or as one in inks
// (rawInkJpeg: no black, each ink the light it takes away; inverted when it carries an Adobe marker).
inline constexpr uint8_t kQuarterColours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
std::string quartersJpeg(int width, int height);
std::string quartersInkJpeg(int width, int height, bool ycck, bool adobeMarker);
// Which quarter's colour each corner of `image` (two pixels in) shows, the nearest within 120 of
// the channels' differences added up: top left, top right, bottom left, bottom right; -1 for a
// corner of none of them (a grey one).
std::array<int, 4> cornerQuarters(const Image& image);

// A PNG whose (valid) header claims a width x height RGB picture, with (almost) no pixel data after it.
std::string pngHeaderClaiming(uint32_t width, uint32_t height);

// The JPEG bytes (rawJpeg) of a width x height picture of smooth gradients, red across and green
// down, as a camera of many megapixels gives it. Empty for a size libjpeg cannot hold.
std::string gradientJpeg(int width, int height, int quality);

} // namespace vod::uikit::testing
