// VODMessagingDataMessageManager: data messages on the direct channel, both ways.
//
// Down: a received stanza becomes the app's message dictionary ("from", "rawData", "collapse_key",
// "dcm.message_id", "notification" from the "dcm.notification." keys, the other app data; keys
// beginning "duzive." in any case are never passed on). Stanzas of the service's own categories or
// from the socket host are dropped (7000). A stanza from the instance-identity sender is a server
// command for instance identity ("com.duzive.dcm/notification/iid") only when the server marked it
// as its own (from_trusted_server); any other stanza naming that sender is dropped with a log line
// and reaches neither instance identity nor the app. "deleted_messages" only tells the delegate
// that messages were deleted; a duplex message already seen through the notification service is
// skipped.
//
// Up: the app's upstream dictionary becomes a stanza (ttl 0..86400, else 86400; none: 0; delay
// capped at 3600 s; at most 4096 UTF-16 code units of keys and string values plus bytes of
// "rawData"). A message with an id and a ttl is kept in the reliable queue first and reported as
// "will send" at once; it goes out now, on connect, or after its delay, and leaves the queue when
// the server acknowledges it (then the delegate hears "did send"). Failures reach the delegate with
// the codes 4, 501, 1001, 1003, 1004, 1005 of "com.duzive.rcm".
//
// Thread safety: none. REQUIRES: every call on the main thread (the client's thread).
#pragma once

#include "messaging/VODMessagingDataMessageManagerDelegate.h"
#include "messaging/VODMessagingDelayedMessageQueue.h"
#include "messaging/socket/VODMessagingClient.h"
#include "messaging/socket/VODMessagingConnection.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class VODMessagingRmqManager;
class VODMessagingSyncMessageManager;

inline constexpr int64_t kVODMessagingErrorCodeNetwork = 4;
inline constexpr int64_t kVODMessagingErrorCodeMissingSecret = 501;
inline constexpr int64_t kVODMessagingErrorCodeServiceNotAvailable = 1001;
inline constexpr int64_t kVODMessagingErrorCodeMissingTo = 1003;
inline constexpr int64_t kVODMessagingErrorCodeSave = 1004;
inline constexpr int64_t kVODMessagingErrorCodeSizeExceeded = 1005;
inline constexpr int32_t kVODMessagingMaxTimeToLive = 86400;
inline constexpr int32_t kVODMessagingMaxDelay = 3600;
inline constexpr int32_t kVODMessagingMaxAppDataSize = 4096;
inline constexpr const char* kVODMessagingIIDCommandNotification = "com.duzive.dcm/notification/iid";

class VODMessagingDataMessageManager : public VODMessagingDataMessageHandler,
                                       public std::enable_shared_from_this<VODMessagingDataMessageManager> {
 public:
  struct Environment {
    // The sender value of instance-identity commands and the socket host (configuration).
    std::string iidSender;
    std::string socketHost;
    // The category of upstream messages (the main bundle's identifier when empty).
    std::string category;
    // Whether the network is available (the facade's isNetworkAvailable).
    std::function<bool()> isNetworkAvailable;
    // The delayed queue's timers (the main run loop's when null).
    std::shared_ptr<VODMessagingDelayedCalls> delayedCalls;
  };

  VODMessagingDataMessageManager(std::weak_ptr<VODMessagingDataMessageManagerDelegate> delegate,
                                 std::weak_ptr<VODMessagingDataMessageClient> client,
                                 std::weak_ptr<VODMessagingRmqManager> rmq2Manager,
                                 std::weak_ptr<VODMessagingSyncMessageManager> syncMessageManager,
                                 Environment environment);

  void setDeviceAuthID(const std::string& deviceAuthID, const std::string& secretToken) override;
  // Makes a new delayed queue (held messages of the old one are dropped from memory).
  void refreshDelayedMessages();

  // ---- Down.
  // The stanza as the app's message; empty when it is not one for the app.
  Dictionary processPacket(const DtalkDataMessageStanza& stanza) override;
  void didReceiveParsedMessage(const Dictionary& message) override;
  Dictionary parseDataMessage(const DtalkDataMessageStanza& stanza);

  // ---- Up.
  void sendDataMessageStanza(Dictionary message);
  void sendDelayedMessages(std::vector<DtalkDataMessageStanza> messages);
  // A stored stanza the server acknowledged.
  void didSendDataMessageStanza(const DtalkDataMessageStanza& stanza) override;
  void resendMessagesWithConnection(VODMessagingConnection& connection) override;
  // The stored messages to send again, in id order (expired ones fail with 1001 and are deleted);
  // resendMessagesWithConnection sends them with the connection.
  std::vector<std::unique_ptr<DtalkMessage>> messagesToResend();

  VODMessagingDelayedMessageQueue* delayedMessagesQueue() { return delayedMessagesQueue_.get(); }

 private:
  bool tryToSendDataMessageStanza(DtalkDataMessageStanza& stanza);
  bool handleExpirationForDataMessage(const DtalkDataMessageStanza& stanza);
  void willSendDataMessageSuccess(const std::string& messageID);
  void willSendDataMessageFail(const std::string& messageID, int64_t code);

  std::weak_ptr<VODMessagingDataMessageManagerDelegate> delegate_;
  std::weak_ptr<VODMessagingDataMessageClient> client_;
  std::weak_ptr<VODMessagingRmqManager> rmq2Manager_;
  std::weak_ptr<VODMessagingSyncMessageManager> syncMessageManager_;
  Environment environment_;
  std::unique_ptr<VODMessagingDelayedMessageQueue> delayedMessagesQueue_;
  std::string deviceAuthID_;
  std::string secretToken_;
};

} // namespace vod
