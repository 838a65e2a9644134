#include "app/Fotos.h"

#include "platform/stores/Bundle.h"

#include <cstdint>
#include <vector>

namespace vod::app {

namespace {

// The bundle's "ImageName" when it has one; else a plain light grey picture.
std::shared_ptr<const uikit::Image> placeholder() {
  if (auto bundle = Bundle::main()) {
    for (const char* type : {"png", "jpg"}) {
      auto path = bundle->pathForResource("ImageName", type);
      if (path.empty()) continue;
      if (auto image = uikit::Image::imageWithContentsOfFile(path)) return image;
    }
  }
  static const std::shared_ptr<const uikit::Image> grey = [] {
    std::vector<uint8_t> pixels(size_t(Fotos::kPlaceholderWidth) * Fotos::kPlaceholderHeight * 3, 0xDD);
    return uikit::Image::imageWithPixels(Fotos::kPlaceholderWidth, Fotos::kPlaceholderHeight, 3, pixels);
  }();
  return grey;
}

} // namespace

Fotos::Fotos() : image(placeholder()) {}

} // namespace vod::app
