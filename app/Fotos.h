// Fotos: one row of a comment's photo list. A new row shows the app's placeholder picture, the
// resource "ImageName", when the bundle has one, and no picture otherwise.
#pragma once

#include "platform/uikit/Image.h"

#include <memory>
#include <string>

namespace vod::app {

class Fotos {
 public:
  Fotos();

  std::shared_ptr<const uikit::Image> image;
  std::string imgID;    // the photo id
  std::string imgOwner; // "Owner"
  std::string imgOwnID; // "OwnerID"
  std::string imgDate;  // "Date"
};

} // namespace vod::app
