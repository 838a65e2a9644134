// VODMessagingDelayedMessageQueue: upstream data messages that asked to be sent later ("maxDelay").
// A message with a time to live is already in the reliable queue and is only counted; one without is
// held in memory (at most 10: the eleventh is refused, so the caller sends at once). A timer due at
// the earliest "now + maxDelay" releases everything through the handler, and so does any message that
// goes out without delay (removeDelayedMessages). Released persistent messages are read back from the
// reliable queue: the stored data messages with a maxDelay sent since the last such scan.
//
// Thread safety: none. REQUIRES: every call on the main thread (the timer runs on the main run loop,
// or on the delayed calls given).
#pragma once

#include "messaging/socket/VODMessagingDtalkFwd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vod {

class VODMessagingDelayedCalls;
class VODMessagingRmqManager;

class VODMessagingDelayedMessageQueue {
 public:
  static constexpr size_t kMaxQueuedMessages = 10;
  using SendDelayedMessagesHandler = std::function<void(std::vector<DtalkDataMessageStanza> messages)>;

  // initWithRmqScanner:sendDelayedMessagesHandler:. `delayedCalls` defaults to the main run loop's.
  VODMessagingDelayedMessageQueue(std::weak_ptr<VODMessagingRmqManager> rmqScanner,
                                  SendDelayedMessagesHandler sendDelayedMessagesHandler,
                                  std::shared_ptr<VODMessagingDelayedCalls> delayedCalls = nullptr);
  ~VODMessagingDelayedMessageQueue();
  VODMessagingDelayedMessageQueue(const VODMessagingDelayedMessageQueue&) = delete;
  VODMessagingDelayedMessageQueue& operator=(const VODMessagingDelayedMessageQueue&) = delete;

  // True when taken; false when 10 messages are already held in memory.
  bool queueMessage(const DtalkDataMessageStanza& message);
  // Everything held, in order (the in-memory ones, then the stored ones); cancels the timer.
  std::vector<DtalkDataMessageStanza> removeDelayedMessages();
  // The timer: hands removeDelayedMessages() to the handler.
  void sendMessages();

  size_t messageCount() const;
  bool isTimeoutScheduled() const { return scheduledTimeoutMilliseconds_ > 0; }
  int64_t scheduledTimeoutMilliseconds() const { return scheduledTimeoutMilliseconds_; }
  static int64_t calculateTimeoutInMillisWithDelayInSeconds(int32_t delay);

 private:
  void scheduleTimeoutInMillis(int64_t due);
  void cancelTimeout();

  std::weak_ptr<VODMessagingRmqManager> rmqScanner_;
  SendDelayedMessagesHandler sendDelayedMessagesHandler_;
  std::shared_ptr<VODMessagingDelayedCalls> delayedCalls_;
  std::vector<DtalkDataMessageStanza> messages_;
  int32_t persistedMessageCount_ = 0;
  int64_t scheduledTimeoutMilliseconds_ = -1;
  int64_t lastDBScanTimestampSeconds_ = 0;
};

} // namespace vod
