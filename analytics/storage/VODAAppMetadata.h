// VODAAppMetadata: the bundle fields of the one app_metadata row: the sequence number of the last
// bundle built and the times it covered.
//
// Thread safety: a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace vod {

class VODAAppMetadata {
 public:
  // nullptr after warning 4000 when the index is negative.
  static std::shared_ptr<VODAAppMetadata> initWithLastBundleIndex(int32_t lastBundleIndex,
                                                                  double lastBundleStartTimestamp,
                                                                  double lastBundleEndTimestamp);

  int32_t lastBundleIndex() const { return lastBundleIndex_; }
  double lastBundleStartTimestamp() const { return lastBundleStartTimestamp_; }
  double lastBundleEndTimestamp() const { return lastBundleEndTimestamp_; }
  void setLastBundleStartTimestamp(double timestamp) { lastBundleStartTimestamp_ = timestamp; }
  void setLastBundleEndTimestamp(double timestamp) { lastBundleEndTimestamp_ = timestamp; }
  // Adds 1; at the largest 32-bit index the index starts again at 0 (warning 4001).
  void incrementLastBundleIndex();

 private:
  VODAAppMetadata(int32_t index, double start, double end)
      : lastBundleIndex_(index), lastBundleStartTimestamp_(start), lastBundleEndTimestamp_(end) {}

  int32_t lastBundleIndex_;
  double lastBundleStartTimestamp_;
  double lastBundleEndTimestamp_;
};

} // namespace vod
