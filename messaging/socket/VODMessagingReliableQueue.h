// What the push socket needs from the reliable message queue, which lives above it (the queue
// manager, messaging/VODMessagingRmqManager.h, implements it): the downstream ids still to confirm
// to the server, the stored outgoing data messages, and the removal of what the server acknowledged.
// The connection and the client hold it weakly: a queue that has gone is simply not consulted.
//
// Thread safety: none; called on the thread of the connection that holds it.
#pragma once

#include "messaging/socket/VODMessagingDtalkFwd.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class VODMessagingReliableQueue {
 public:
  // Called with (rmq_id, tag, serialised message) for each stored outgoing message.
  using RmqMessageHandler = std::function<void(int64_t rmqId, int32_t tag, const std::string& data)>;
  // Called with (rmq_id, stanza) for each stored data message stanza; the stanza is nullptr when its
  // bytes do not parse.
  using DataMessageHandler = std::function<void(int64_t rmqId, const DtalkDataMessageStanza* stanza)>;

  virtual ~VODMessagingReliableQueue() = default;

  // Downstream ids received and not yet confirmed to the server.
  virtual std::vector<std::string> unackedS2dRmqIds() = 0;
  // Records a downstream id until it is confirmed.
  virtual bool saveS2dMessageWithRmqId(std::string_view rmqId) = 0;
  // Downstream ids confirmed to the server; answers how many were removed.
  virtual int64_t removeS2dIds(const std::vector<std::string>& rmqIds) = 0;
  // Walks the stored outgoing messages in ascending id order; nothing when both handlers are empty.
  virtual void scanWithRmqMessageHandler(const RmqMessageHandler& rmqMessageHandler,
                                         const DataMessageHandler& dataMessageHandler) = 0;
  // Outgoing ids the server acknowledged; answers the number of messages deleted.
  virtual int64_t removeRmqMessagesWithRmqIds(const std::vector<std::string>& rmqIds) = 0;
  // False only when none of these outgoing ids can be stored (they are known to be gone): a scan for
  // them would find nothing. True when unsure.
  virtual bool mayHoldOutgoingRmqIds(const std::vector<std::string>& rmqIds) { return true; }
};

} // namespace vod
