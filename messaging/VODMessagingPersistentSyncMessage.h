// VODMessagingPersistentSyncMessage: the in-memory form of one record of "incomingSyncMessages": a
// sync message that may reach the device twice, through the platform's notifications (APNs) and
// through the direct channel (MCS), and which path has delivered it so far.
//
// A plain value; not safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <string>

namespace vod {

class VODMessagingPersistentSyncMessage {
 public:
  // initWithRMQID:expirationTime: both flags clear.
  VODMessagingPersistentSyncMessage(std::string rmqID, int64_t expirationTime)
      : rmqID_(std::move(rmqID)), expirationTime_(expirationTime) {}

  const std::string& rmqID() const { return rmqID_; }
  bool apnsReceived() const { return apnsReceived_; }
  void setApnsReceived(bool received) { apnsReceived_ = received; }
  bool mcsReceived() const { return mcsReceived_; }
  void setMcsReceived(bool received) { mcsReceived_ = received; }
  // Whole seconds since 1970.
  int64_t expirationTime() const { return expirationTime_; }
  void setExpirationTime(int64_t expirationTime) { expirationTime_ = expirationTime; }

  // "VODMessagingPersistentSyncMessage: (rmqID: <id>, apns: 0|1, mcs: 0|1, expiry: <UTC date>".
  std::string description() const;

 private:
  std::string rmqID_;
  bool apnsReceived_ = false;
  bool mcsReceived_ = false;
  int64_t expirationTime_ = 0;
};

} // namespace vod
