#include "app/Fotos.h"

#include "app/Layout.h"
#include "platform/stores/Bundle.h"
#include "platform/threads/DispatchQueue.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

namespace vod::app {

namespace {

static_assert(Fotos::kThumbnail.width == int(kCellPictureWidth) &&
              Fotos::kThumbnail.height == int(kCellPictureHeight));

// The bundle's "ImageName" when it has one; else a plain light grey picture.
std::shared_ptr<const uikit::Image> placeholder() {
  if (auto bundle = Bundle::main()) {
    for (const char* type : {"png", "jpg"}) {
      auto path = bundle->pathForResource("ImageName", type);
      if (path.empty()) continue;
      // Read once: every row of a list starts with it.
      static std::mutex mutex;
      static std::filesystem::path readPath;
      static std::shared_ptr<const uikit::Image> read;
      std::lock_guard<std::mutex> lock(mutex);
      if (path != readPath) {
        read = uikit::Image::readFile(path, Fotos::kThumbnail).image;
        readPath = path;
      }
      if (read) return read;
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

const std::shared_ptr<DispatchQueue>& photoDecodeQueue() {
  static const std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("org.vod.app.fotos.pictures");
  return queue;
}

} // namespace vod::app
