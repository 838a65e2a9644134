// Fotos: one row of a comment's photo list. A new row shows the app's placeholder picture, the
// resource "ImageName", when the bundle has one (read once, at the row's thumbnail size), and a
// plain light grey picture of kPlaceholderWidth x kPlaceholderHeight otherwise, until its own
// picture comes. `waiting`: the photo was taken on this device and is not stored yet (PhotoQueue.h).
//
// A row holds its picture only at its thumbnail size (kThumbnail: the size of the row's image
// view, Layout.h), never the whole photo: what a list holds in memory does not grow with the
// photos' pixels. The pictures of the photo list and of the photo viewer are decoded off the main
// queue: the list's rows on a pool of kRowDecoders workers (photoDecoders()), the viewer's picture
// on a lane of its own (viewerDecodeQueue()). A picture that takes long to decode (a small JPEG may
// declare a picture of many megapixels and take seconds, even to a thumbnail) holds one worker: the
// other rows' pictures, and the viewer's, are decoded meanwhile. At most kRowDecoders + 1 pictures
// are decoded at a time, each within the kit's decode budget (Image.h).
//
// Thread safety: a row is the main queue's; PictureDecoders, photoDecoders() and
// viewerDecodeQueue() may be used from any thread.
#pragma once

#include "platform/uikit/Image.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// A bounded pool of workers (each a serial queue of its own) that run decodes off the main queue:
// the decodes start in the order they were given, each on the first worker free, at most
// `workers` at a time; a decode that takes long holds its worker only.
class PictureDecoders : public std::enable_shared_from_this<PictureDecoders> {
 public:
  using Decode = std::function<void()>;

  // REQUIRES: workers >= 1.
  PictureDecoders(const std::string& label, size_t workers);
  PictureDecoders(const PictureDecoders&) = delete;
  PictureDecoders& operator=(const PictureDecoders&) = delete;

  // Queues `decode` and returns at once. REQUIRES: decode is not empty.
  void async(Decode decode);
  // Counted, as a queue's suspension: no decode starts while suspend() calls outnumber resume()
  // calls; those running finish. An extra resume() is ignored.
  void suspend();
  void resume();

  size_t workers() const { return lanes_.size(); }

 private:
  // Starts a free worker on the decodes waiting, while any are and none is held. REQUIRES: mutex_.
  std::shared_ptr<DispatchQueue> takeFreeLaneLocked();
  void start(const std::shared_ptr<DispatchQueue>& lane);
  // Runs the decodes waiting on `lane` until none is left (or the pool is suspended).
  void work(const std::shared_ptr<DispatchQueue>& lane);

  std::vector<std::shared_ptr<DispatchQueue>> lanes_;
  std::mutex mutex_;
  std::deque<Decode> waiting_;                       // guarded by mutex_
  std::vector<std::shared_ptr<DispatchQueue>> free_; // guarded by mutex_
  int suspended_ = 0;                                // guarded by mutex_
};

// The workers of the photo list's rows.
inline constexpr size_t kRowDecoders = 3;
const std::shared_ptr<PictureDecoders>& photoDecoders();
// The photo viewer's own lane: one picture at a time, never behind a row's.
const std::shared_ptr<DispatchQueue>& viewerDecodeQueue();

} // namespace vod::app
