/*
 * Gives a new row its starting picture and runs picture decodes on a fixed set of serial queues.
 * async() adds a decode to one shared list and wakes a free lane, if there is one. That lane keeps
 * taking decodes from the front until the list is empty or the pool is suspended, then returns to
 * the free ones. Once the pool is built, list, free lanes and suspension count are touched only
 * under mutex_.
 */
#include "app/Fotos.h"

#include "app/Layout.h"
#include "platform/stores/Bundle.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

namespace vod::app {

namespace {

// Keeps kThumbnail in step with Layout.h: changing the cell's picture size there alone stops the
// build.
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
    // Three bytes a pixel: 40 x 30 x 3 = 3600, all 0xDD.
    std::vector<uint8_t> pixels(size_t(Fotos::kPlaceholderWidth) * Fotos::kPlaceholderHeight * 3, 0xDD);
    return uikit::Image::imageWithPixels(Fotos::kPlaceholderWidth, Fotos::kPlaceholderHeight, 3, pixels);
  }();
  return grey;
}

} // namespace

Fotos::Fotos() : image(placeholder()) {}

PictureDecoders::PictureDecoders(const std::string& label, size_t workers) {
  for (size_t n = 1; n <= std::max<size_t>(workers, 1); ++n)
    lanes_.push_back(DispatchQueue::serial(label + "." + std::to_string(n)));
  free_ = lanes_;
}

void PictureDecoders::async(Decode decode) {
  std::shared_ptr<DispatchQueue> lane;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(decode));
    lane = takeFreeLaneLocked();
  }
  if (lane) start(lane);
}

void PictureDecoders::suspend() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++suspended_;
}

void PictureDecoders::resume() {
  std::vector<std::shared_ptr<DispatchQueue>> lanes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspended_ == 0) return;
    --suspended_;
    // As many workers as there are decodes waiting.
    for (size_t n = 0; n < waiting_.size(); ++n) {
      std::shared_ptr<DispatchQueue> lane = takeFreeLaneLocked();
      if (!lane) break;
      lanes.push_back(std::move(lane));
    }
  }
  for (const auto& lane : lanes) start(lane);
}

// Takes no decode from waiting_: the lane picks its own in work(), so it may find none left.
std::shared_ptr<DispatchQueue> PictureDecoders::takeFreeLaneLocked() {
  if (suspended_ > 0 || free_.empty() || waiting_.empty()) return nullptr;
  std::shared_ptr<DispatchQueue> lane = std::move(free_.back());
  free_.pop_back();
  return lane;
}

void PictureDecoders::start(const std::shared_ptr<DispatchQueue>& lane) {
  // Weak, so a queued start does not keep the pool alive. The pool must be owned by a shared_ptr,
  // or lock() fails and nothing runs.
  std::weak_ptr<PictureDecoders> weak = weak_from_this();
  lane->async([weak, lane] {
    if (auto self = weak.lock()) self->work(lane);
  });
}

void PictureDecoders::work(const std::shared_ptr<DispatchQueue>& lane) {
  for (;;) {
    Decode decode;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked and given back under one lock: a decode added by async() is either seen here or
      // finds this lane free.
      if (suspended_ > 0 || waiting_.empty()) {
        free_.push_back(lane);
        return;
      }
      decode = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Run without the lock, so other lanes and callers of async() need not wait for it.
    decode();
  }
}

const std::shared_ptr<PictureDecoders>& photoDecoders() {
  static const std::shared_ptr<PictureDecoders> decoders =
      std::make_shared<PictureDecoders>("org.vod.app.fotos.pictures", kRowDecoders);
  return decoders;
}

const std::shared_ptr<DispatchQueue>& viewerDecodeQueue() {
  static const std::shared_ptr<DispatchQueue> queue = DispatchQueue::serial("org.vod.app.fotos.viewer");
  return queue;
}

} // namespace vod::app
