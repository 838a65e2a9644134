/*
 * Builds the parts of the message queue and, for each incoming message, records its id and tells
 * the caller whether to skip it. The sync-message manager works over the queue manager, so the
 * directory comes first, then the queue manager, then the sync manager. Recording a message uses
 * both managers.
 */
#include "messaging/VODMessagingQueueSetup.h"

#include "messaging/VODMessagingDirectory.h"
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/VODMessagingSyncMessageManager.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {

void VODMessagingSetupApplicationSupportSubDirectory() {
  if (!VODMessagingHasApplicationSupportSubDirectory(kVODMessagingApplicationSupportSubDirectory)) {
    VODMessagingCreateApplicationSupportSubDirectory(kVODMessagingApplicationSupportSubDirectory);
  }
}

std::shared_ptr<VODMessagingRmqManager> VODMessagingSetupRmqManager(std::shared_ptr<DispatchQueue> queue) {
  auto manager = std::make_shared<VODMessagingRmqManager>(kVODMessagingRmqDatabaseName, std::move(queue));
  manager->loadRmqId();
  return manager;
}

std::shared_ptr<VODMessagingSyncMessageManager>
VODMessagingSetupSyncMessageManager(std::shared_ptr<VODMessagingRmqManager> rmqManager,
                                    std::chrono::nanoseconds purgeDelay) {
  auto manager = std::make_shared<VODMessagingSyncMessageManager>(std::move(rmqManager));
  std::weak_ptr<VODMessagingSyncMessageManager> weakManager = manager;
  // The caller gets the manager at once; the purge follows on the main queue, after 5 seconds by
  // default.
  DispatchQueue::main()->after(purgeDelay, [weakManager] {
    if (auto strongManager = weakManager.lock()) strongManager->removeExpiredSyncMessages();
  });
  return manager;
}

bool VODMessagingIsAPNSSyncMessage(const Dictionary& message) {
  const Value* aps = message.find("aps");
  if (!aps || !aps->isDictionary()) return false;
  const Value* contentAvailable = aps->find("content-available");
  if (!contentAvailable) return false;
  // A number 1 counts as true and 0 as false; a string "1" is neither a boolean nor a number and
  // gives false.
  if (contentAvailable->isBool()) return contentAvailable->asBool();
  return contentAvailable->isNumber() && contentAvailable->asDouble() != 0;
}

bool VODMessagingRecordReceivedMessage(const Dictionary& message, VODMessagingRmqManager& rmqManager,
                                       VODMessagingSyncMessageManager& syncMessageManager) {
  const Value* messageId = message.find("dcm.message_id");
  // Without a usable id nothing is recorded and no duplicate check is made, even for a sync
  // message, so processing goes on.
  if (!messageId || !messageId->isString() || messageId->asString().empty()) return false;
  rmqManager.saveS2dMessageWithRmqId(messageId->asString());
  // The id is saved before this check, so a duplicate is still recorded for confirmation. The sync
  // manager is asked only about sync messages, because && stops at the first false.
  return VODMessagingIsAPNSSyncMessage(message) && syncMessageManager.didReceiveAPNSSyncMessage(message);
}

} // namespace vod
