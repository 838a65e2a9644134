// Fotos: one row of a comment's photo list. A new row shows the app's placeholder picture, the
// resource "ImageName", when the bundle has one (read once, at the row's thumbnail size), and a
// plain light grey picture of kPlaceholderWidth x kPlaceholderHeight otherwise, until its own
// picture comes. `waiting`: the photo was taken on this device and is not stored yet (PhotoQueue.h).
//
// A row holds its picture only at its thumbnail size (kThumbnail: the size of the row's image
// view, Layout.h), never the whole photo: what a list holds in memory does not grow with the
// photos' pixels. The pictures of the photo list and of the photo viewer are decoded off the main
// queue, on photoDecodeQueue().
//
// Thread safety: a row is the main queue's; photoDecodeQueue() may be asked from any thread.
#pragma once

#include "platform/uikit/Image.h"

#include <memory>
#include <string>

namespace vod {
class DispatchQueue;
}

namespace vod::app {

class Fotos {
 public:
  static constexpr int kPlaceholderWidth = 40;
  static constexpr int kPlaceholderHeight = 30;
  // The most pixels a row's picture has: the row's image view (kCellPictureWidth x
  // kCellPictureHeight, Layout.h).
  static constexpr uikit::Image::Fit kThumbnail{120, 90};

  Fotos();

  std::shared_ptr<const uikit::Image> image;
  std::string imgID;    // the photo id
  std::string imgOwner; // "Owner"
  std::string imgOwnID; // "OwnerID"
  std::string imgDate;  // "Date"
  bool waiting = false;
};

// The serial queue on which the photo list's rows and the photo viewer decode their pictures, one
// at a time, off the main queue.
const std::shared_ptr<DispatchQueue>& photoDecodeQueue();

} // namespace vod::app
