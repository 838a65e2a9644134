// VODARawEventData: a logged event as stored in raw_events, with its row ID (0 before it is stored)
// and the fingerprint of its bundle metadata. Immutable.
//
// Thread safety: immutable after creation.
#pragma once

#include "analytics/model/VODAEvent.h"

#include <cstdint>
#include <memory>

namespace vod {

class VODARawEventData {
 public:
  // nullptr after a warning when the event is missing (28000) or the row ID negative (28001).
  static std::shared_ptr<VODARawEventData> initWithRawEvent(std::shared_ptr<VODAEvent> rawEvent,
                                                            int64_t rowID, int64_t metadataFingerprint);

  const std::shared_ptr<VODAEvent>& rawEvent() const { return rawEvent_; }
  int64_t rowID() const { return rowID_; }
  int64_t metadataFingerprint() const { return metadataFingerprint_; }

 private:
  VODARawEventData(std::shared_ptr<VODAEvent> event, int64_t rowID, int64_t fingerprint)
      : rawEvent_(std::move(event)), rowID_(rowID), metadataFingerprint_(fingerprint) {}

  std::shared_ptr<VODAEvent> rawEvent_;
  int64_t rowID_;
  int64_t metadataFingerprint_;
};

} // namespace vod
