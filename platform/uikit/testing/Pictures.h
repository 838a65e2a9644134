// Pictures for tests of the kit and of the screens that take them, and for benchmarks.
#pragma once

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

// The JPEG bytes (rawJpeg) of a width x height picture of smooth gradients, red across and green
// down, as a camera of many megapixels gives it. Empty for a size libjpeg cannot hold.
std::string gradientJpeg(int width, int height, int quality);

} // namespace vod::uikit::testing
