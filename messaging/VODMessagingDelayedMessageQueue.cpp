/*
 * Holds back upstream stanzas that asked for a delay and releases them all together. One timer
 * serves the whole queue: queueMessage moves it only to an earlier due time, and when it fires
 * sendMessages passes the result of removeDelayedMessages to the handler. At release the persisted
 * count only decides whether the reliable queue is scanned; the stanzas themselves come from that
 * scan.
 */
#include "messaging/VODMessagingDelayedMessageQueue.h"

#include "messaging/VODMessagingRmqManager.h"
#include "messaging/socket/VODMessagingDelayedCalls.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "platform/threads/Clock.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/RunLoopDCheck.h"

#include <cmath>

namespace vod {
namespace {

constexpr const char* kTimeoutOperation = "sendMessages";

int64_t delayNowSeconds() {
  return static_cast<int64_t>(std::trunc(Clock::shared()->now()));
}

} // namespace

VODMessagingDelayedMessageQueue::VODMessagingDelayedMessageQueue(
    std::weak_ptr<VODMessagingRmqManager> rmqScanner, SendDelayedMessagesHandler sendDelayedMessagesHandler,
    std::shared_ptr<VODMessagingDelayedCalls> delayedCalls)
    : rmqScanner_(std::move(rmqScanner)), sendDelayedMessagesHandler_(std::move(sendDelayedMessagesHandler)),
      delayedCalls_(delayedCalls ? std::move(delayedCalls)
                                 : std::shared_ptr<VODMessagingDelayedCalls>(
                                       VODMessagingDelayedCalls::onRunLoop(RunLoop::main()))) {}

// The pending timer call captures a bare `this`, and the shared delayed calls may outlive the
// queue, so it must be cancelled here.
VODMessagingDelayedMessageQueue::~VODMessagingDelayedMessageQueue() {
  cancelTimeout();
}

bool VODMessagingDelayedMessageQueue::queueMessage(const DtalkDataMessageStanza& message) {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  if (messages_.size() >= kMaxQueuedMessages) return false;
  if (message.ttl() != 0) {
    ++persistedMessageCount_;
  } else {
    messages_.push_back(message);
  }
  int64_t due = calculateTimeoutInMillisWithDelayInSeconds(message.max_delay());
  // An earlier due time replaces the timer, a later one leaves it: with the timer at 1060000 ms, a
  // message due at 1030000 moves it and one due at 1090000 does not, so the latter goes out before
  // its own delay is over.
  if (!isTimeoutScheduled() || due < scheduledTimeoutMilliseconds_) scheduleTimeoutInMillis(due);
  return true;
}

std::vector<DtalkDataMessageStanza> VODMessagingDelayedMessageQueue::removeDelayedMessages() {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  cancelTimeout();
  if (messages_.empty() && persistedMessageCount_ == 0) return {};
  std::vector<DtalkDataMessageStanza> released = std::move(messages_);
  // A moved-from vector has no specified content; clearing it makes the queue surely empty for the
  // next message.
  messages_.clear();
  if (persistedMessageCount_ >= 1) {
    if (auto scanner = rmqScanner_.lock()) {
      // Starts at 0, so the first scan of this queue object takes stored stanzas with a max_delay
      // whatever their sent time.
      int64_t since = lastDBScanTimestampSeconds_;
      scanner->scanWithRmqMessageHandler(nullptr, [&](int64_t, const DtalkDataMessageStanza* stanza) {
        if (stanza && stanza->has_max_delay() && stanza->sent() >= since) released.push_back(*stanza);
      });
    }
    lastDBScanTimestampSeconds_ = delayNowSeconds();
    persistedMessageCount_ = 0;
  }
  return released;
}

void VODMessagingDelayedMessageQueue::sendMessages() {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  if (sendDelayedMessagesHandler_) sendDelayedMessagesHandler_(removeDelayedMessages());
}

int64_t VODMessagingDelayedMessageQueue::calculateTimeoutInMillisWithDelayInSeconds(int32_t delay) {
  return delayNowSeconds() * 1000 + static_cast<int64_t>(delay) * 1000;
}

// The due time is set after cancelTimeout, which resets it to -1. At second 1000 a delay of 60
// gives a due time of 1060000 ms and a wait of 60000 ms; a due time already past waits 0.
void VODMessagingDelayedMessageQueue::scheduleTimeoutInMillis(int64_t due) {
  cancelTimeout();
  scheduledTimeoutMilliseconds_ = due;
  int64_t wait = std::max<int64_t>(0, due - delayNowSeconds() * 1000);
  delayedCalls_->perform(kTimeoutOperation, std::chrono::milliseconds(wait), [this] { sendMessages(); });
}

void VODMessagingDelayedMessageQueue::cancelTimeout() {
  delayedCalls_->cancel(kTimeoutOperation);
  scheduledTimeoutMilliseconds_ = -1;
}

size_t VODMessagingDelayedMessageQueue::messageCount() const {
  VOD_DCHECK_ON_RUN_LOOP(RunLoop::main());
  return messages_.size() + static_cast<size_t>(persistedMessageCount_);
}

} // namespace vod
