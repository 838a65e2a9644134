/*
 * Passes incoming data messages straight to a delegate and turns the fate of upstream messages
 * into notifications. The two roads differ in timing: the delegate is called before
 * didReceiveMessage returns, while notifications are queued on the main queue and reach observers
 * later.
 */
#include "messaging/VODMessagingReceiver.h"

#include "messaging/VODMessaging.h"
#include "messaging/base/VODMessagingLogger.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <atomic>

namespace vod {

std::string VODMessagingReceiver::nextMessageID() {
  static std::atomic<int32_t> counter{0};
  // The atomic increment gives concurrent callers different numbers; the first call returns
  // "dcm-1".
  return "dcm-" + std::to_string(++counter);
}

void VODMessagingReceiver::didReceiveMessage(const Dictionary& message, const std::string& identifier) {
  if (identifier.empty()) nextMessageID();
  // The delegate is held weakly and locked for the length of the call; once it is gone, the
  // message is dropped without a log line.
  if (auto delegate = delegate_.lock())
    delegate->receiverReceivedRemoteMessage(VODMessagingRemoteMessage{message});
}

namespace {
void postLater(std::string name, Dictionary userInfo) {
  // The name and dictionary are moved into the task, since the caller's copies may be gone when it
  // runs.
  DispatchQueue::main()->async([name = std::move(name), userInfo = std::move(userInfo)] {
    NotificationCenter::defaultCenter().post(name, nullptr, userInfo);
  });
}
} // namespace

void VODMessagingReceiver::willSendDataMessageWithID(const std::string& messageID, OptionalError error) {
  // No error means the message is only about to be sent, so nothing is posted; success is
  // announced by didSendDataMessageWithID.
  if (!error) {
    VOD_RCM_LOG_DEBUG(10001, "Will send upstream message: %@", messageID);
    return;
  }
  postLater(kVODMessagingSendErrorNotification,
            Dictionary{{"messageID", Value(messageID)}, {"error", error->asValue()}});
  VOD_RCM_LOG_DEBUG(10000, "Fail to send upstream message: %@ error: %@", messageID, error->description());
}

void VODMessagingReceiver::didSendDataMessageWithID(const std::string& messageID) {
  VOD_RCM_LOG_DEBUG(10002, "Did send upstream message: %@", messageID);
  postLater(kVODMessagingSendSuccessNotification, Dictionary{{"messageID", Value(messageID)}});
}

void VODMessagingReceiver::didDeleteMessagesOnServer() {
  VOD_RCM_LOG_DEBUG(10003, "Will send deleted messages notification");
  postLater(kVODMessagingMessagesDeletedNotification, Dictionary());
}

} // namespace vod
