// VODMessagingRmqManager: the reliable message queue as the rest of messaging sees it. It hands out
// outgoing message ids (persistent ids) that are never reused across launches, keeps outgoing
// messages until the server acknowledges them, records downstream ids until they are confirmed to
// the server, and forwards the sync-message records to its store.
//
// Ids: the first id of a launch is one above both the highest stored outgoing id and the stored
// floor ("lastrmqid"), which acknowledgements raise; so an id the server has seen is never handed
// out again, even when lower ids are still queued.
//
// Thread safety: none; the same thread rule as its store (VODMessagingRmq2PersistentStore.h).
#pragma once

#include "messaging/VODMessagingRmq2PersistentStore.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingReliableQueue.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class DispatchQueue;

// The socket reaches it through VODMessagingReliableQueue (the handler types are that interface's).
class VODMessagingRmqManager : public VODMessagingReliableQueue {
 public:
  // initWithDatabaseName: opens the store of that name ("rmq2" for messaging). rmqId is -1.
  explicit VODMessagingRmqManager(std::string databaseName, std::shared_ptr<DispatchQueue> queue = nullptr);
  // Over a store made by the caller (tests wrap the store).
  explicit VODMessagingRmqManager(std::unique_ptr<VODMessagingRmq2PersistentStore> store);
  ~VODMessagingRmqManager() override;
  VODMessagingRmqManager(const VODMessagingRmqManager&) = delete;
  VODMessagingRmqManager& operator=(const VODMessagingRmqManager&) = delete;

  // Deletes the database of that name in both directories.
  static void removeDatabaseWithName(std::string_view name);

  // Loads the last id handed out, once (while rmqId is negative).
  void loadRmqId();
  // The next outgoing id: rmqId + 1, which becomes rmqId. With an empty database the first is 2.
  // 0 (no id) once the last id of the 64-bit range has been handed out.
  int64_t nextRmqId();
  int64_t rmqId() const { return rmqId_; }

  // Gives the message (an IqStanza or DataMessageStanza) a persistent id when it has none or an empty
  // one, then saves it under that id with its tag. false (with `error`) when it cannot be saved; a
  // message whose persistent id is not a whole number is refused without an id being used, and so is
  // a message without an id once no id is left (nextRmqId).
  bool saveRmqMessage(DtalkMessage& message, Error* error);
  bool saveMessage(const DtalkMessage& message, int64_t rmqId, int32_t tag, Error* error);
  bool saveLastOutgoingRmqId(int64_t rmqId);
  bool saveS2dMessageWithRmqId(std::string_view rmqId) override;

  int64_t queryHighestRmqId();
  int64_t querylastRmqId();
  std::vector<std::string> unackedS2dRmqIds() override;

  // Walks the stored outgoing messages in ascending id order; nothing when both handlers are empty.
  void scanWithRmqMessageHandler(const RmqMessageHandler& rmqMessageHandler,
                                 const DataMessageHandler& dataMessageHandler) override;

  // Acknowledged outgoing ids (strings of digits): raises the id floor above the largest of them that
  // this client issued (handed out or saved; other ids never move it), then deletes them; answers
  // the number of messages deleted. A floor equal to the one already stored is not written again
  // (the server acknowledges each upstream message twice: by stream id, then by id).
  // These commits survive a kill at once but do not wait for the disk (see the .cpp): a power cut
  // may take back the latest of them, leaving those messages queued to be sent again.
  int64_t removeRmqMessagesWithRmqId(std::string_view rmqId);
  int64_t removeRmqMessagesWithRmqIds(const std::vector<std::string>& rmqIds) override;
  bool mayHoldOutgoingRmqIds(const std::vector<std::string>& rmqIds) override;
  // Downstream ids confirmed to the server.
  int64_t removeS2dIds(const std::vector<std::string>& rmqIds) override;
  // Does nothing; called once per acknowledged id.
  void ackReceivedForRmqId(std::string_view rmqId) {}

  std::unique_ptr<VODMessagingPersistentSyncMessage> querySyncMessageWithRmqID(std::string_view rmqId);
  bool deleteSyncMessageWithRmqID(std::string_view rmqId);
  int64_t deleteExpiredOrFinishedSyncMessages(Error* error);
  bool saveSyncMessageWithRmqID(std::string_view rmqId, int64_t expirationTime, bool apnsReceived,
                                bool mcsReceived, Error* error);
  bool updateSyncMessageViaAPNSWithRmqID(std::string_view rmqId, Error* error);
  bool updateSyncMessageViaMCSWithRmqID(std::string_view rmqId, Error* error);

  VODMessagingRmq2PersistentStore& rmq2Store() { return *rmq2Store_; }

 private:
  std::unique_ptr<VODMessagingRmq2PersistentStore> rmq2Store_;
  int64_t rmqId_ = -1;
  // The largest id a message was saved under by this manager (ids given by the caller included).
  int64_t highestSavedRmqId_ = 0;
  // The floor this manager last wrote into "lastrmqid"; nullopt before the first write and after a
  // failed one. The manager is the file's only writer.
  std::optional<int64_t> storedFloor_;
};

} // namespace vod
