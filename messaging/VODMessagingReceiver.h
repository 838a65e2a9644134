// VODMessagingReceiver: hands data messages from the direct channel to its delegate (the facade)
// at once, on the calling thread, as VODMessagingRemoteMessage; a message without an id gets
// "dcm-<n>" from a process-wide counter.
//
// Thread safety: nextMessageID may be called from any thread; the rest runs on the caller's.
#pragma once

#include "platform/Value.h"

#include <memory>
#include <string>

namespace vod {

struct VODMessagingRemoteMessage;

class VODMessagingReceiverDelegate {
 public:
  virtual ~VODMessagingReceiverDelegate() = default;
  virtual void receiverReceivedRemoteMessage(const VODMessagingRemoteMessage& message) = 0;
};

class VODMessagingReceiver {
 public:
  void setDelegate(std::weak_ptr<VODMessagingReceiverDelegate> delegate) { delegate_ = std::move(delegate); }
  void didReceiveMessage(const Dictionary& message, std::string identifier);
  // "dcm-1", "dcm-2", ... (the counter starts at 0 in each process).
  static std::string nextMessageID();

 private:
  std::weak_ptr<VODMessagingReceiverDelegate> delegate_;
};

} // namespace vod
