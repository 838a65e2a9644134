// VODMessagingSyncMessageManager: recognises the second copy of a sync message. A sync message may
// reach the device twice, as a content-available notification (APNs) and on the direct channel
// (MCS); the first copy is recorded in the queue store with its path and an expiry, the second is
// reported as a duplicate and the record goes. Old records are purged.
//
// Thread safety: none; the same thread rule as the queue store (VODMessagingRmq2PersistentStore.h).
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vod {

class VODMessagingRmqManager;

class VODMessagingSyncMessageManager {
 public:
  // Free space in whole megabytes of the volume that holds Documents; nullopt when unreadable.
  using FreeDiskSpace = std::function<std::optional<uint64_t>()>;

  // initWithRmqManager: REQUIRES: rmqManager is not null. `freeDiskSpace` is the free space of
  // Documents unless given (tests).
  explicit VODMessagingSyncMessageManager(std::shared_ptr<VODMessagingRmqManager> rmqManager,
                                          FreeDiskSpace freeDiskSpace = nullptr);

  // The default free-space reading: freeDiskSpace() of the sandbox's Documents folder.
  static std::optional<uint64_t> freeDiskSpaceOfDocumentsInMegabytes();

  // Now (whole seconds since 1970, shared clock) plus the message's "dcm.ttl" (a number or a numeric
  // string), or plus 2419200 seconds (28 days) without one.
  static int64_t expirationTimeForSyncMessage(const Dictionary& message);

  // Deletes the records past their expiry and those both paths have delivered.
  void removeExpiredSyncMessages();

  // true when the message is a duplicate (its other copy was seen before). A message without a
  // "dcm.message_id" string, or that cannot be recorded (no free space, store failure), is not.
  bool didReceiveAPNSSyncMessage(const Dictionary& message);
  bool didReceiveMCSSyncMessage(const Dictionary& message);
  bool didReceiveSyncMessage(const Dictionary& message, bool viaAPNS, bool viaMCS);

 private:
  std::shared_ptr<VODMessagingRmqManager> rmqManager_;
  FreeDiskSpace freeDiskSpace_;
};

} // namespace vod
