// Fotos: one row of a comment's photo list. A new row shows the app's placeholder picture, the
// resource "ImageName", when the bundle has one, and a plain light grey picture of
// kPlaceholderWidth x kPlaceholderHeight otherwise, until its own picture comes. `waiting`: the photo was
// taken on this device and is not stored yet (PhotoQueue.h).
#pragma once

#include "platform/uikit/Image.h"

#include <memory>
#include <string>

namespace vod::app {

class Fotos {
 public:
  static constexpr int kPlaceholderWidth = 40;
  static constexpr int kPlaceholderHeight = 30;

  Fotos();

  std::shared_ptr<const uikit::Image> image;
  std::string imgID;    // the photo id
  std::string imgOwner; // "Owner"
  std::string imgOwnID; // "OwnerID"
  std::string imgDate;  // "Date"
  bool waiting = false;
};

} // namespace vod::app
