// VODMessagingPacket: one outgoing frame of the push socket (tag, serialised body, and the id of the
// message in the reliable message queue, reported back once the frame is written); immutable.
// VODMessagingPacketQueue: the frames waiting to be written, in order.
//
// Thread safety: a packet may be shared freely; a queue is used by one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODMessagingPacket {
 public:
  // packetWithTag:rmqId:data:
  static std::shared_ptr<const VODMessagingPacket> packetWithTag(int8_t tag, std::optional<std::string> rmqId,
                                                                 std::string data);

  const std::string& data() const { return data_; }
  int8_t tag() const { return tag_; }
  const std::optional<std::string>& rmqId() const { return rmqId_; }

  // "<Packet: Tag - 8, Length - 12>, RmqId - 7", without the RmqId part when it is empty.
  std::string description() const;

 private:
  struct Private {};

 public:
  VODMessagingPacket(Private, int8_t tag, std::optional<std::string> rmqId, std::string data)
      : data_(std::move(data)), tag_(tag), rmqId_(std::move(rmqId)) {}

 private:
  const std::string data_;
  const int8_t tag_;
  const std::optional<std::string> rmqId_;
};

class VODMessagingPacketQueue {
 public:
  void push(std::shared_ptr<const VODMessagingPacket> packet) {
    packetsContainer_.push_back(std::move(packet));
  }
  void pushHead(std::shared_ptr<const VODMessagingPacket> packet) {
    packetsContainer_.push_front(std::move(packet));
  }
  // The first packet, removed; nullptr when the queue is empty.
  std::shared_ptr<const VODMessagingPacket> pop();
  bool isEmpty() const { return packetsContainer_.empty(); }
  size_t count() const { return packetsContainer_.size(); }

 private:
  std::deque<std::shared_ptr<const VODMessagingPacket>> packetsContainer_;
};

} // namespace vod
