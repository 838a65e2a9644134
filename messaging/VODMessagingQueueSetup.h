// The reliable message queue's part in the messaging facade: the steps of its start that make the
// queue's directory, store and sync-message manager, and the step of its notification road that
// records a received message.
//
// What the facade calls, in order:
//   start, step 3  VODMessagingSetupApplicationSupportSubDirectory();
//   start, step 4  rmq2Manager_ = VODMessagingSetupRmqManager(DispatchQueue::main());
//   start, step 6  syncMessageManager_ = VODMessagingSetupSyncMessageManager(rmq2Manager_);
//   appDidReceiveMessage:, step 2
//                  bool skip = VODMessagingRecordReceivedMessage(message, *rmq2Manager_,
//                                                                *syncMessageManager_);
//                  (skip: the processing of step 3 does not run for this message)
// and +isAPNSSyncMessage: is VODMessagingIsAPNSSyncMessage.
//
// Thread safety: as the queue store: every call on the queue the manager was made with.
#pragma once

#include "platform/text/Value.h"

#include <chrono>
#include <memory>

namespace vod {

class DispatchQueue;
class VODMessagingRmqManager;
class VODMessagingSyncMessageManager;

// The database name of messaging's queue.
inline constexpr const char* kVODMessagingRmqDatabaseName = "rmq2";
// How long after start the expired sync messages are purged.
inline constexpr std::chrono::seconds kVODMessagingSyncMessagePurgeDelay{5};

// setupApplicationSupportSubDirectory: creates "Duzive/RivudizaMessaging" under Application Support
// when missing. Start goes on whatever the answer (a failure is logged, 2017 or 2018; the queue then
// lives in Documents).
void VODMessagingSetupApplicationSupportSubDirectory();

// setupRmqManager: the queue manager of the database "rmq2", its ids loaded. `queue`: the queue every
// call will be made on (the main queue in the app), checked at each call; nullptr leaves it unchecked.
std::shared_ptr<VODMessagingRmqManager> VODMessagingSetupRmqManager(std::shared_ptr<DispatchQueue> queue);

// setupSyncMessageManager: the sync-message manager over `rmqManager`, and `purgeDelay` later, on the
// main queue, its removeExpiredSyncMessages. The scheduled task holds the manager weakly: when the
// facade has let it go (teardown), nothing runs.
std::shared_ptr<VODMessagingSyncMessageManager>
VODMessagingSetupSyncMessageManager(std::shared_ptr<VODMessagingRmqManager> rmqManager,
                                    std::chrono::nanoseconds purgeDelay = kVODMessagingSyncMessagePurgeDelay);

// +isAPNSSyncMessage: true when "aps" is a dictionary whose "content-available" is true (a true
// boolean, or a nonzero number).
bool VODMessagingIsAPNSSyncMessage(const Dictionary& message);

// appDidReceiveMessage: step 2. When the message has a non-empty "dcm.message_id": records it as a
// downstream id to confirm to the server, and for a sync message asks the sync-message manager
// whether the direct channel delivered it already. Answers true when it did (a duplicate: the
// facade skips the rest of the processing); false otherwise.
bool VODMessagingRecordReceivedMessage(const Dictionary& message, VODMessagingRmqManager& rmqManager,
                                       VODMessagingSyncMessageManager& syncMessageManager);

} // namespace vod
