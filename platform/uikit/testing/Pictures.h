// Pictures for tests of the kit and of the screens that take them.
#pragma once

#include <string>

namespace vod::uikit::testing {

// The JPEG bytes of a width x height picture of smooth gradients (red across, green down) at
// libjpeg quality `quality`, made a row at a time, so that it may be larger than a decoded Image
// may be (Image::kMaxPixels): as a camera of many megapixels gives it. Empty when libjpeg fails.
std::string gradientJpeg(int width, int height, int quality);

} // namespace vod::uikit::testing
