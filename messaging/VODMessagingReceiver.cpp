#include "messaging/VODMessagingReceiver.h"

#include "messaging/VODMessaging.h"

#include <atomic>

namespace vod {

std::string VODMessagingReceiver::nextMessageID() {
  static std::atomic<int32_t> counter{0};
  return "dcm-" + std::to_string(++counter);
}

void VODMessagingReceiver::didReceiveMessage(const Dictionary& message, std::string identifier) {
  if (identifier.empty()) identifier = nextMessageID();
  if (auto delegate = delegate_.lock())
    delegate->receiverReceivedRemoteMessage(VODMessagingRemoteMessage{message});
}

} // namespace vod
