/*
 * Carries data messages between the socket channel and the app. Downstream, processPacket consumes
 * the channel's own and instance-identity stanzas and turns the rest into dictionaries, which
 * didReceiveParsedMessage filters and hands to the delegate. Upstream, sendDataMessageStanza
 * validates a message, saves a persistent one in the reliable queue, then delays it or tries to
 * send it; after a reconnect, messagesToResend reads the queue back and weeds out expired entries.
 * Collaborators are held weakly and locked at each use. setDeviceAuthID must supply a secret
 * before any send can succeed, and refreshDelayedMessages must run before delays take effect.
 */
#include "messaging/VODMessagingDataMessageManager.h"

#include "messaging/VODMessagingRmqManager.h"
#include "messaging/VODMessagingSyncMessageManager.h"
#include "messaging/base/VODMessagingLogger.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingUtilities.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoopDCheck.h"

#include <cmath>

namespace vod {
namespace {

constexpr std::string_view kNotificationPrefix = "dcm.notification.";
constexpr const char* kDuplexKey = "dcm.duplex";
constexpr const char* kDataMessageIDKey = "dcm.message_id";
constexpr const char* kMessageTypeKey = "message_type";
constexpr const char* kDeletedMessages = "deleted_messages";

// Whole seconds, used both to stamp a stanza's sent time and to measure delay and expiry against
// it, so the two sides stay comparable.
int64_t arrivalNowSeconds() {
  return static_cast<int64_t>(std::trunc(Clock::shared()->now()));
}

std::string stringOf(const Value* value) {
  return value && value->isString() ? value->asString() : std::string();
}

} // namespace

VODMessagingDataMessageManager::VODMessagingDataMessageManager(
    std::weak_ptr<VODMessagingDataMessageManagerDelegate> delegate,
    std::weak_ptr<VODMessagingDataMessageClient> client, std::weak_ptr<VODMessagingRmqManager> rmq2Manager,
    std::weak_ptr<VODMessagingSyncMessageManager> syncMessageManager, Environment environment)
    : delegate_(std::move(delegate)), client_(std::move(client)), rmq2Manager_(std::move(rmq2Manager)),
      syncMessageManager_(std::move(syncMessageManager)), environment_(std::move(environment)) {
  // The category goes out with each upstream stanza; the app's bundle identifier stands in when
  // the environment names none.
  if (environment_.category.empty()) environment_.category = Bundle::main()->bundleIdentifier();
}

void VODMessagingDataMessageManager::setDeviceAuthID(const std::string& deviceAuthID,
                                                     const std::string& secretToken) {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  deviceAuthID_ = deviceAuthID;
  secretToken_ = secretToken;
}

// Makes a fresh delay queue in place of any earlier one. The manager owns the queue and the queue
// owns the callback, so the callback holds the manager weakly; a strong reference would form a
// cycle and neither would be freed. The manager must already be owned by a shared_ptr, or the weak
// reference is empty and the callback does nothing.
void VODMessagingDataMessageManager::refreshDelayedMessages() {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  std::weak_ptr<VODMessagingDataMessageManager> weak = weak_from_this();
  delayedMessagesQueue_ = std::make_unique<VODMessagingDelayedMessageQueue>(
      rmq2Manager_,
      [weak](std::vector<DtalkDataMessageStanza> messages) {
        if (auto self = weak.lock()) self->sendDelayedMessages(std::move(messages));
      },
      environment_.delayedCalls);
}

// ---- Down

Dictionary VODMessagingDataMessageManager::processPacket(const DtalkDataMessageStanza& stanza) {
  // An empty dictionary tells the caller that nothing is left to deliver: the stanza was channel
  // traffic, an instance-identity command or a dropped message.
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  const std::string& category = stanza.category();
  // The test for an empty socketHost matters: without it, a stanza with no sender would equal an
  // unset host and be swallowed here.
  if (category == "com.duzive.dcm" || category == "com.duzive.dsf.dtalkservice" ||
      (!environment_.socketHost.empty() && stanza.from() == environment_.socketHost)) {
    VOD_RCM_LOG_DEBUG(7000, "Received message for VODMessaging from downstream %@", category);
    return Dictionary();
  }
  if (!environment_.iidSender.empty() && stanza.from() == environment_.iidSender) {
    // Instance-identity commands drop tokens and fetch new ones: only the server itself may send them.
    if (!stanza.from_trusted_server()) {
      VOD_RCM_LOG_WARNING(7013,
                          "Dropped a message naming the instance-identity sender without the server's mark");
      return Dictionary();
    }
    Dictionary command;
    for (const DtalkAppData& entry : stanza.app_data()) {
      if (entry.has_key() && entry.has_value()) command.set(entry.key(), Value(entry.value()));
    }
    // The command dictionary travels under the "object" key of the notification's user info, and
    // observers act on it; it is not delivered to the app as a message.
    NotificationCenter::defaultCenter().post(kVODMessagingIIDCommandNotification, nullptr,
                                             Dictionary{{"object", Value(std::move(command))}});
    return Dictionary();
  }
  return parseDataMessage(stanza);
}

Dictionary VODMessagingDataMessageManager::parseDataMessage(const DtalkDataMessageStanza& stanza) {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  Dictionary message;
  // Empty stanza fields are left out, so a reader can tell by a key's absence that the server sent
  // no such value.
  if (!stanza.from().empty()) message.set("from", Value(stanza.from()));
  if (!stanza.raw_data().empty())
    message.set("rawData", Value(Bytes(stanza.raw_data().begin(), stanza.raw_data().end())));
  if (!stanza.token().empty()) message.set("collapse_key", Value(stanza.token()));
  if (!stanza.persistent_id().empty()) message.set(kDataMessageIDKey, Value(stanza.persistent_id()));
  std::optional<Dictionary> notification;
  for (const DtalkAppData& entry : stanza.app_data()) {
    const std::string& key = entry.key();
    // The sender was already taken from the stanza itself; an app-data entry of the same name must
    // not replace it.
    if (key == "from") continue;
    // Prefixed keys are gathered into one nested dictionary: "dcm.notification.title" = "Hi" ends
    // up as "notification" holding "title" = "Hi". A key that is only the prefix has no name left
    // and is skipped.
    if (key.starts_with(kNotificationPrefix)) {
      std::string rest = key.substr(kNotificationPrefix.size());
      if (rest.empty()) {
        VOD_RCM_LOG_ERROR(7001, "Invalid key in MCS message: %@", key);
        continue;
      }
      if (!notification) notification = Dictionary();
      notification->set(rest, Value(entry.value()));
      continue;
    }
    if (key == kDuplexKey) {
      // The text becomes a bool: "1", "true" and "yes" in any letter case give true, everything
      // else false. The key is present either way, and didReceiveParsedMessage tests only for its
      // presence.
      message.set(key, Value(entry.value() == "1" || equalsIgnoringAsciiCase(entry.value(), "true") ||
                             equalsIgnoringAsciiCase(entry.value(), "yes")));
      continue;
    }
    // Keys in the "duzive." namespace are reserved and kept from the app, whatever their letter
    // case.
    if (toLower(key).starts_with("duzive.")) continue;
    message.set(key, Value(entry.value()));
  }
  if (notification) message.set("notification", Value(std::move(*notification)));
  return message;
}

void VODMessagingDataMessageManager::didReceiveParsedMessage(const Dictionary& message) {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  std::shared_ptr<VODMessagingDataMessageManagerDelegate> delegate = delegate_.lock();
  std::string type = stringOf(message.find(kMessageTypeKey));
  if (!type.empty()) {
    // This type is a bare signal that the server deleted messages, so it ends here with its own
    // delegate call and no message is delivered.
    if (type == kDeletedMessages) {
      if (delegate) delegate->didDeleteMessagesOnServer();
      return;
    }
    VOD_RCM_LOG_ERROR(7002, "Invalid message type received: %@", type);
  } else if (message.find(kDuplexKey)) {
    auto sync = syncMessageManager_.lock();
    // True means that the copy of this message sent by the notification road has already arrived,
    // so this one is skipped.
    if (sync && sync->didReceiveMCSSyncMessage(message)) return;
  }
  // The id is read before the "dcm." keys are filtered out, because the delegate receives it as a
  // separate argument. The nested "notification" entry has no such prefix and survives the filter.
  std::string messageID = stringOf(message.find(kDataMessageIDKey));
  Dictionary filtered;
  for (const auto& [key, value] : message) {
    if (!key.starts_with("dcm.")) filtered.set(key, value);
  }
  if (delegate) delegate->didReceiveMessage(filtered, messageID);
}

// ---- Up

void VODMessagingDataMessageManager::sendDataMessageStanza(Dictionary message) {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  const Value* ttlValue = message.find("duzive.ttl");
  std::string to = stringOf(message.find("duzive.to"));
  const Value* idValue = message.find("duzive.msg_id");
  std::optional<std::string> messageID =
      idValue && idValue->isString() ? std::optional<std::string>(idValue->asString()) : std::nullopt;
  // Reports to the delegate need a string, so a message without an id is reported under an empty
  // one.
  std::string reportedID = messageID.value_or("");

  DtalkDataMessageStanza stanza;
  int64_t ttl = 0;
  if (ttlValue && ttlValue->isNumber()) {
    ttl = ttlValue->asInt64();
    // The range check runs on the 64-bit value, before the narrowing to int32 below. Both a
    // negative and an excessive lifetime become the maximum; a missing one stays 0, which means
    // send now or not at all.
    if (ttl < 0 || ttl > kVODMessagingMaxTimeToLive) ttl = kVODMessagingMaxTimeToLive;
  }
  stanza.set_ttl(static_cast<int32_t>(ttl));
  stanza.set_sent(arrivalNowSeconds());

  // delayForMessage:
  int32_t delay = 0;
  if (const Value* delayValue = message.find("duzive.delay"); delayValue && delayValue->isNumber()) {
    int64_t asked = delayValue->asInt64();
    // Anything below 1 means no delay, and larger requests are capped before the cast to 32 bits.
    delay = asked >= 1 ? static_cast<int32_t>(std::min<int64_t>(asked, kVODMessagingMaxDelay)) : 0;
  }
  message.erase("duzive.delay");
  if (delay >= 1) stanza.set_max_delay(delay);

  if (messageID) stanza.set_id(*messageID);
  Dictionary data;
  if (const Value* dataValue = message.find("duzive.data"); dataValue && dataValue->isDictionary())
    data = dataValue->asDictionary();
  if (std::string collapseKey = stringOf(data.find("collapse_key")); !collapseKey.empty()) {
    // The collapse key is copied to the stanza's token but also stays in the data, so it is sent
    // as an app-data entry and counts toward the size limit too.
    stanza.set_token(collapseKey);
    VOD_RCM_LOG_DEBUG(7003, "VODMessaging using %@ as collapse key", collapseKey);
  }
  // Checked before the recipient, so a message lacking both is reported as missing the secret.
  if (secretToken_.empty()) {
    VOD_RCM_LOG_DEBUG(7004, "Trying to send data message without a secret token. Authentication failed.");
    willSendDataMessageFail(reportedID, kVODMessagingErrorCodeMissingSecret);
    return;
  }
  if (to.empty()) {
    willSendDataMessageFail(reportedID, kVODMessagingErrorCodeMissingTo);
    return;
  }
  stanza.set_to(to);
  stanza.set_category(environment_.category);
  stanza.set_from("");

  // addData:toStanza: sizes in UTF-16 code units of keys and values, bytes of "rawData".
  size_t size = 0;
  for (const auto& [key, value] : data) {
    if (value.isString() || value.isNumber() || value.isBool()) {
      std::string text = value.isString() ? value.asString()
                         : value.isBool() ? std::string(value.asBool() ? "1" : "0")
                                          : value.description();
      DtalkAppData* entry = stanza.add_app_data();
      entry->set_key(key);
      entry->set_value(text);
      // For the key "name" and the value "Zoë" this adds 4 + 3 = 7, although the text takes 8
      // bytes in UTF-8.
      size += utf16Length(key) + utf16Length(text);
    } else if (key == "rawData" && value.isData()) {
      const Bytes& raw = value.asData();
      stanza.set_raw_data(std::string(raw.begin(), raw.end()));
      size += raw.size();
    } else {
      // Values that cannot be written as text are left out and do not count toward the size; the
      // rest of the message still goes out.
      VOD_RCM_LOG_ERROR(7009, "Ignoring key: %@", key);
    }
  }
  // A message of exactly the maximum size is accepted.
  if (size > static_cast<size_t>(kVODMessagingMaxAppDataSize)) {
    willSendDataMessageFail(reportedID, kVODMessagingErrorCodeSizeExceeded);
    return;
  }

  // Without an id the message could not be matched to later reports, and with a lifetime of 0
  // there is no time to retry, so neither kind is stored.
  bool persistent = messageID.has_value() && stanza.ttl() != 0;
  if (persistent) {
    auto rmq = rmq2Manager_.lock();
    Error error;
    // Saving comes before any attempt to send, so a message survives a lost connection or a
    // restart. If it cannot be saved, it is not sent at all.
    if (!rmq || !rmq->saveRmqMessage(stanza, &error)) {
      VOD_RCM_LOG_DEBUG(7005, "%@", error.description());
      willSendDataMessageFail(reportedID, kVODMessagingErrorCodeSave);
      return;
    }
    // Success here means accepted into the queue, not sent. That is why a failed attempt further
    // down is only logged for a persistent message: it would otherwise be reported as both a
    // success and a failure.
    willSendDataMessageSuccess(reportedID);
  }
  // If there is no delay queue, or it refuses the stanza, the message falls through and is sent at
  // once.
  if (delay >= 1 && delayedMessagesQueue_ && delayedMessagesQueue_->queueMessage(stanza)) {
    VOD_RCM_LOG_DEBUG(7006, "Delaying Message %@", reportedID);
    return;
  }
  // A message that goes out now takes the waiting ones with it, and they are sent first.
  if (delayedMessagesQueue_) sendDelayedMessages(delayedMessagesQueue_->removeDelayedMessages());
  if (!tryToSendDataMessageStanza(stanza)) {
    if (persistent) {
      VOD_RCM_LOG_DEBUG(7007, "Queued message: %@", stanza.id());
    } else {
      willSendDataMessageFail(reportedID, kVODMessagingErrorCodeNetwork);
    }
  }
}

bool VODMessagingDataMessageManager::tryToSendDataMessageStanza(DtalkDataMessageStanza& stanza) {
  std::shared_ptr<VODMessagingDataMessageClient> client = client_.lock();
  if (!client) return false;
  if (client->isConnectionActive()) {
    client->sendMessage(stanza);
    return true;
  }
  if (environment_.isNetworkAvailable && environment_.isNetworkAvailable()) {
    // A message with lifetime 0 is not in the store, so the client gets its own copy to send at
    // connect or drop. A stored message needs no copy, because messagesToResend reads it back.
    // True therefore does not mean that the message has already gone out.
    if (stanza.ttl() == 0) client->sendOnConnectOrDrop(std::make_unique<DtalkDataMessageStanza>(stanza));
    client->retryConnectionImmediately(true);
    return true;
  }
  return false;
}

void VODMessagingDataMessageManager::sendDelayedMessages(std::vector<DtalkDataMessageStanza> messages) {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  for (DtalkDataMessageStanza& stanza : messages) {
    VOD_RCM_LOG_DEBUG(7008, "%@ Sending delayed message %@", "DMM", stanza.id());
    // Tells the server how long the message was held: sent at 1000 and released at 1030 gives 30.
    stanza.set_actual_delay(static_cast<int32_t>(arrivalNowSeconds() - stanza.sent()));
    tryToSendDataMessageStanza(stanza);
  }
}

void VODMessagingDataMessageManager::didSendDataMessageStanza(const DtalkDataMessageStanza& stanza) {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  if (auto delegate = delegate_.lock()) delegate->didSendDataMessageWithID(stanza.id());
}

// Returns whether a stored stanza may still be sent; on false the caller deletes its row. With
// sent 1000 and ttl 60 it is still sent at 1060, and at 1061 it is reported as a failure. That
// report can follow the success reported for the same id when it was saved.
bool VODMessagingDataMessageManager::handleExpirationForDataMessage(const DtalkDataMessageStanza& stanza) {
  if (stanza.ttl() == 0) return false;
  if (stanza.sent() + stanza.ttl() < arrivalNowSeconds()) {
    willSendDataMessageFail(stanza.id(), kVODMessagingErrorCodeServiceNotAvailable);
    return false;
  }
  return true;
}

std::vector<std::unique_ptr<DtalkMessage>> VODMessagingDataMessageManager::messagesToResend() {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  std::vector<std::unique_ptr<DtalkMessage>> out;
  auto rmq = rmq2Manager_.lock();
  if (!rmq) return out;
  std::vector<std::string> expired;
  std::string resent;
  rmq->scanWithRmqMessageHandler(
      [&](int64_t rmqId, int32_t tag, const std::string& data) {
        // The stored tag selects the message class, whose prototype creates an empty object to
        // parse the row into; an unknown tag gives no object and the row is skipped.
        const DtalkMessage* prototype = VODMessagingClassForTag(static_cast<int8_t>(tag));
        std::unique_ptr<DtalkMessage> message(prototype ? prototype->New() : nullptr);
        if (!message || !message->ParseFromString(data)) {
          // A row that no longer parses is never sent empty.
          VOD_RCM_LOG_WARNING(7014, "Skipped stored message %@: it does not parse", std::to_string(rmqId));
          return;
        }
        // Only data messages carry a lifetime; other stored types are resent without an expiry
        // check.
        if (auto* stanza = dynamic_cast<DtalkDataMessageStanza*>(message.get())) {
          if (!handleExpirationForDataMessage(*stanza)) {
            // Rows are removed by persistent id when the stanza has one, otherwise by the row's
            // own number written as text.
            expired.push_back(stanza->persistent_id().empty() ? std::to_string(rmqId)
                                                              : stanza->persistent_id());
            return;
          }
          resent += stanza->id() + ",";
        }
        out.push_back(std::move(message));
      },
      nullptr);
  if (!resent.empty()) VOD_RCM_LOG_DEBUG(7012, "Resent: %@", resent);
  // Expired rows are collected during the scan and deleted only after it, so the store is not
  // changed while it is being read. Messages returned for resending keep their rows.
  if (!expired.empty()) rmq->removeRmqMessagesWithRmqIds(expired);
  return out;
}

// Writes straight to the given connection in the order the store scan produced, bypassing the
// connection and network checks of tryToSendDataMessageStanza.
void VODMessagingDataMessageManager::resendMessagesWithConnection(VODMessagingConnection& connection) {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  for (auto& message : messagesToResend()) connection.sendProto(*message);
}

// The delegate's one callback serves both outcomes: nullopt as the error stands for success, and
// willSendDataMessageFail passes an error built from the code.
void VODMessagingDataMessageManager::willSendDataMessageSuccess(const std::string& messageID) {
  VOD_RCM_LOG_DEBUG(7010, "send message success: %@", messageID);
  if (auto delegate = delegate_.lock()) delegate->willSendDataMessageWithID(messageID, std::nullopt);
}

void VODMessagingDataMessageManager::willSendDataMessageFail(const std::string& messageID, int64_t code) {
  VOD_RCM_LOG_DEBUG(7011, "Send message fail: %@ error: %lu", messageID, static_cast<unsigned long>(code));
  if (auto delegate = delegate_.lock())
    delegate->willSendDataMessageWithID(messageID, VODMessagingError(code));
}

} // namespace vod
