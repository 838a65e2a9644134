#include "messaging/VODMessagingRmqManager.h"

#include "messaging/base/VODMessagingLogger.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingUtilities.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"

#include <algorithm>

namespace vod {

namespace {

// While it lives, the store's commits do not wait for the disk.
class RelaxedCommits {
 public:
  explicit RelaxedCommits(VODMessagingRmq2PersistentStore& store) : store_(store) {
    store_.setCommitsWaitForDisk(false);
  }
  ~RelaxedCommits() { store_.setCommitsWaitForDisk(true); }
  RelaxedCommits(const RelaxedCommits&) = delete;
  RelaxedCommits& operator=(const RelaxedCommits&) = delete;

 private:
  VODMessagingRmq2PersistentStore& store_;
};

} // namespace

VODMessagingRmqManager::VODMessagingRmqManager(std::string databaseName, std::shared_ptr<DispatchQueue> queue)
    : rmq2Store_(
          std::make_unique<VODMessagingRmq2PersistentStore>(std::move(databaseName), std::move(queue))) {}

VODMessagingRmqManager::VODMessagingRmqManager(std::unique_ptr<VODMessagingRmq2PersistentStore> store)
    : rmq2Store_(std::move(store)) {}

VODMessagingRmqManager::~VODMessagingRmqManager() = default;

void VODMessagingRmqManager::removeDatabaseWithName(std::string_view name) {
  VODMessagingRmq2PersistentStore::removeDatabase(name);
}

void VODMessagingRmqManager::loadRmqId() {
  if (rmqId_ >= 0) return;
  // Both, not the floor only when the table is empty: an acknowledgement may have raised the floor
  // above ids that are still queued, and an id at or below the floor may be one the server has seen.
  int64_t highest = std::max(rmq2Store_->queryHighestRmqId(), rmq2Store_->queryLastRmqId());
  // A file may hold the very last id (an earlier version raised the floor for any id acknowledged):
  // then no id is left to hand out, rather than one past the end.
  rmqId_ = highest < INT64_MAX ? highest + 1 : INT64_MAX;
}

int64_t VODMessagingRmqManager::nextRmqId() {
  if (rmqId_ == INT64_MAX) return 0;
  return ++rmqId_;
}

bool VODMessagingRmqManager::saveRmqMessage(DtalkMessage& message, Error* error) {
  std::string persistentId = VODMessagingPersistentIdOfProto(message).value_or("");
  if (persistentId.empty()) {
    int64_t next = nextRmqId();
    if (next <= 0) {
      // Saved under 0 it would never be scanned, so never resent: refused instead.
      if (error)
        *error = VODMessagingError(0, Dictionary{{"error", Value("No message id is left to give.")}});
      return false;
    }
    persistentId = format("%lld", next);
    VODMessagingSetPersistentIdOfProto(message, persistentId);
  }
  std::optional<int64_t> rmqId = parseWholeNumber(persistentId);
  if (!rmqId) {
    // Saved under 0 it would never be scanned, so never resent: refused instead.
    if (error)
      *error = VODMessagingError(0, Dictionary{{"error", Value("The persistent id is not a number.")}});
    return false;
  }
  return saveMessage(message, *rmqId, VODMessagingTagForProto(message), error);
}

bool VODMessagingRmqManager::saveMessage(const DtalkMessage& message, int64_t rmqId, int32_t tag,
                                         Error* error) {
  if (!rmq2Store_->saveMessageWithRmqId(rmqId, tag, message.SerializeAsString(), error)) return false;
  highestSavedRmqId_ = std::max(highestSavedRmqId_, rmqId);
  return true;
}

bool VODMessagingRmqManager::saveLastOutgoingRmqId(int64_t rmqId) {
  bool saved = rmq2Store_->updateLastOutgoingRmqId(rmqId);
  storedFloor_ = saved ? std::optional<int64_t>(rmqId) : std::nullopt;
  return saved;
}

bool VODMessagingRmqManager::saveS2dMessageWithRmqId(std::string_view rmqId) {
  return rmq2Store_->saveUnackedS2dMessageWithRmqId(rmqId);
}

int64_t VODMessagingRmqManager::queryHighestRmqId() {
  return rmq2Store_->queryHighestRmqId();
}

int64_t VODMessagingRmqManager::querylastRmqId() {
  return rmq2Store_->queryLastRmqId();
}

std::vector<std::string> VODMessagingRmqManager::unackedS2dRmqIds() {
  return rmq2Store_->unackedS2dRmqIds();
}

void VODMessagingRmqManager::scanWithRmqMessageHandler(const RmqMessageHandler& rmqMessageHandler,
                                                       const DataMessageHandler& dataMessageHandler) {
  if (!rmqMessageHandler && !dataMessageHandler) return;
  rmq2Store_->scanOutgoingRmqMessagesWithHandler([&](int64_t rmqId, int32_t tag, const std::string& data) {
    if (rmqMessageHandler) rmqMessageHandler(rmqId, tag, data);
    if (tag == kVODMessagingProtoTagDataMessageStanza && dataMessageHandler) {
      DtalkDataMessageStanza stanza;
      dataMessageHandler(rmqId, stanza.ParseFromString(data) ? &stanza : nullptr);
    }
  });
}

int64_t VODMessagingRmqManager::removeRmqMessagesWithRmqId(std::string_view rmqId) {
  return removeRmqMessagesWithRmqIds({std::string(rmqId)});
}

int64_t VODMessagingRmqManager::removeRmqMessagesWithRmqIds(const std::vector<std::string>& rmqIds) {
  if (rmqIds.empty()) return 0;
  // Only ids this client issued count for the floor: the acknowledgement comes from the server, and
  // an id the client never issued (one far above every id handed out, up to the last of the id
  // space) would move every later id past it, or past the end.
  const int64_t lastIssued = std::max(rmqId_, highestSavedRmqId_);
  std::optional<int64_t> largest;
  for (const std::string& rmqId : rmqIds) {
    ackReceivedForRmqId(rmqId);
    auto number = parseWholeNumber(rmqId);
    if (number && *number > 0 && *number <= lastIssued)
      largest = std::max(largest.value_or(*number), *number);
  }
  // The floor and the deletions do not wait for the disk: they survive a kill at once, and a power
  // cut can only take back the latest of them (a deletion never outlives the floor written before
  // it). That leaves the messages queued above their floor, as a kill between the did-send report
  // and this removal does: they are sent again at the next login. Every save still waits, and
  // carries these commits to the disk with it.
  RelaxedCommits relaxed(*rmq2Store_);
  if (largest) {
    // Above the largest; the last id of the range is its own floor (no id is left after it).
    int64_t floor = *largest < INT64_MAX ? *largest + 1 : INT64_MAX;
    if (floor >= rmqId_ && storedFloor_ != floor) saveLastOutgoingRmqId(floor);
  }
  return rmq2Store_->deleteMessagesFromTable(kVODMessagingTableOutgoingRmqMessages, rmqIds);
}

bool VODMessagingRmqManager::mayHoldOutgoingRmqIds(const std::vector<std::string>& rmqIds) {
  return rmq2Store_->mayHoldRows(kVODMessagingTableOutgoingRmqMessages, rmqIds);
}

int64_t VODMessagingRmqManager::removeS2dIds(const std::vector<std::string>& rmqIds) {
  return rmq2Store_->deleteMessagesFromTable(kVODMessagingTableS2dRmqIds, rmqIds);
}

std::unique_ptr<VODMessagingPersistentSyncMessage>
VODMessagingRmqManager::querySyncMessageWithRmqID(std::string_view rmqId) {
  return rmq2Store_->querySyncMessageWithRmqID(rmqId);
}

bool VODMessagingRmqManager::deleteSyncMessageWithRmqID(std::string_view rmqId) {
  return rmq2Store_->deleteSyncMessageWithRmqID(rmqId);
}

int64_t VODMessagingRmqManager::deleteExpiredOrFinishedSyncMessages(Error* error) {
  return rmq2Store_->deleteExpiredOrFinishedSyncMessages(error);
}

bool VODMessagingRmqManager::saveSyncMessageWithRmqID(std::string_view rmqId, int64_t expirationTime,
                                                      bool apnsReceived, bool mcsReceived, Error* error) {
  return rmq2Store_->saveSyncMessageWithRmqID(rmqId, expirationTime, apnsReceived, mcsReceived, error);
}

bool VODMessagingRmqManager::updateSyncMessageViaAPNSWithRmqID(std::string_view rmqId, Error* error) {
  return rmq2Store_->updateSyncMessageViaAPNSWithRmqID(rmqId, error);
}

bool VODMessagingRmqManager::updateSyncMessageViaMCSWithRmqID(std::string_view rmqId, Error* error) {
  return rmq2Store_->updateSyncMessageViaMCSWithRmqID(rmqId, error);
}

} // namespace vod
