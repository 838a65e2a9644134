/*
 * Builds the immutable, shared packets of the push socket, prints them for logs, and takes them
 * from the front of the queue.
 */
#include "messaging/socket/VODMessagingPacket.h"

#include "platform/text/Format.h"

namespace vod {

std::shared_ptr<const VODMessagingPacket>
VODMessagingPacket::packetWithTag(int8_t tag, std::optional<std::string> rmqId, std::string data) {
  return std::make_shared<const VODMessagingPacket>(Private{}, tag, std::move(rmqId), std::move(data));
}

std::string VODMessagingPacket::description() const {
  if (rmqId_ && !rmqId_->empty()) {
    return format("<Packet: Tag - %d, Length - %lu>, RmqId - %@", tag_, data_.size(), *rmqId_);
  }
  return format("<Packet: Tag - %d, Length - %lu>", tag_, data_.size());
}

std::shared_ptr<const VODMessagingPacket> VODMessagingPacketQueue::pop() {
  if (packetsContainer_.empty()) return nullptr;
  // Moved out before pop_front destroys the slot; the test above is needed because front() on an
  // empty deque is undefined.
  std::shared_ptr<const VODMessagingPacket> first = std::move(packetsContainer_.front());
  packetsContainer_.pop_front();
  return first;
}

} // namespace vod
