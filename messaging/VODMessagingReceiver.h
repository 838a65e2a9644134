// VODMessagingReceiver: hands data messages from the direct channel to its delegate (the facade)
// at once, on the calling thread, as VODMessagingRemoteMessage; a message without an id gets
// "dcm-<n>" from a process-wide counter. It also announces the outcome of upstream messages, posted
// on the main queue: "com.rivudiza.messaging.notif.send-error" ("messageID", "error": the error's
// value form), "...send-success" ("messageID") and "...messages-deleted".
//
// Thread safety: nextMessageID may be called from any thread; the rest runs on the caller's.
#pragma once

#include "messaging/VODMessagingDataMessageManagerDelegate.h"
#include "platform/text/Value.h"

#include <memory>
#include <string>

namespace vod {

struct VODMessagingRemoteMessage;

class VODMessagingReceiverDelegate {
 public:
  virtual ~VODMessagingReceiverDelegate() = default;
  virtual void receiverReceivedRemoteMessage(const VODMessagingRemoteMessage& message) = 0;
};

inline constexpr const char* kVODMessagingSendErrorNotification = "com.rivudiza.messaging.notif.send-error";
inline constexpr const char* kVODMessagingSendSuccessNotification =
    "com.rivudiza.messaging.notif.send-success";
inline constexpr const char* kVODMessagingMessagesDeletedNotification =
    "com.rivudiza.messaging.notif.messages-deleted";

class VODMessagingReceiver : public VODMessagingDataMessageManagerDelegate {
 public:
  void setDelegate(std::weak_ptr<VODMessagingReceiverDelegate> delegate) { delegate_ = std::move(delegate); }
  void didReceiveMessage(const Dictionary& message, const std::string& identifier) override;
  void willSendDataMessageWithID(const std::string& messageID, OptionalError error) override;
  void didSendDataMessageWithID(const std::string& messageID) override;
  void didDeleteMessagesOnServer() override;
  // "dcm-1", "dcm-2", ... (the counter starts at 0 in each process).
  static std::string nextMessageID();

 private:
  std::weak_ptr<VODMessagingReceiverDelegate> delegate_;
};

} // namespace vod
