// The persistent queue of topic changes. Each subscribe or unsubscribe goes into a batch of one
// action (a request of the same action as the last batch joins it, so a subscribe then an
// unsubscribe of a topic make two batches that run one after the other). The list works off the
// current (oldest) batch: every topic of it not already in flight is handed to the delegate, which
// starts its request; when a topic's request completes (with anything but a URL-loading error,
// which keeps the topic for the next resume) the topic leaves the batch, an empty batch leaves the
// list and the next one becomes current, the delegate is told (it stores the list), and then the
// topic's handlers are called on the main queue. Each change is reported to the delegate.
//
// Stored form (archive() / initWithArchive()): a property-list dictionary {"ts": seconds since
// 1970 of the archiving, "batches": [{"action": 0 or 1, "topics": [topic, ...]}, ...]}. On reading,
// an "action" of 1 means unsubscribe and anything else subscribe, "topics" that is not a list of
// strings reads as none, and batches without topics are dropped.
//
// Thread safety: every member may be called from any thread. The list's state is guarded by its own
// lock, which is never held while the delegate or a handler runs, so a delegate may call back into
// the list. Its asynchronous steps run on the global queue of background priority.
#pragma once

#include "messaging/VODMessagingPubSubRegistrar.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vod {

class VODMessagingPendingTopicsList;

class VODMessagingTopicBatch {
 public:
  explicit VODMessagingTopicBatch(VODMessagingTopicAction action) : action(action) {}

  VODMessagingTopicAction action;
  std::set<std::string> topics;
  // Never stored.
  std::map<std::string, std::vector<VODMessagingTopicOperationCompletion>> topicHandlers;
};

class VODMessagingPendingTopicsListDelegate {
 public:
  virtual ~VODMessagingPendingTopicsListDelegate() = default;
  // Starts the request of `topic`; `completion` must be called once with its outcome.
  virtual void pendingTopicsListRequestedUpdateForTopic(VODMessagingPendingTopicsList& list,
                                                        const std::string& topic,
                                                        VODMessagingTopicAction action,
                                                        VODMessagingTopicOperationCompletion completion) = 0;
  // The list changed (store it).
  virtual void pendingTopicsListDidUpdate(VODMessagingPendingTopicsList& list) = 0;
  // Whether requests may start now.
  virtual bool pendingTopicsListCanRequestTopicUpdates(VODMessagingPendingTopicsList& list) = 0;
};

class VODMessagingPendingTopicsList : public std::enable_shared_from_this<VODMessagingPendingTopicsList> {
 public:
  inline static constexpr const char* kArchiveDateKey = "ts";
  inline static constexpr const char* kArchiveBatchesKey = "batches";
  inline static constexpr const char* kArchiveActionKey = "action";
  inline static constexpr const char* kArchiveTopicsKey = "topics";

  static std::shared_ptr<VODMessagingPendingTopicsList> create();
  // The list stored as `archive`; nullptr when it is not a dictionary with a "batches" list.
  static std::shared_ptr<VODMessagingPendingTopicsList> initWithArchive(const Value& archive);

  void setDelegate(std::weak_ptr<VODMessagingPendingTopicsListDelegate> delegate);

  // Queues `topic` with `action`; `completion` (may be empty) hears of its outcome on the main queue.
  void addOperationForTopic(const std::string& topic, VODMessagingTopicAction action,
                            VODMessagingTopicOperationCompletion completion);
  // Starts the requests of the current batch that are not in flight, when the delegate allows it.
  void resumeOperationsIfNeeded();

  size_t numberOfBatches() const;
  // The batches as (action, topics), oldest first.
  std::vector<std::pair<VODMessagingTopicAction, std::set<std::string>>> batches() const;
  // When the list was read from an archive, the archive's date (seconds since 1970).
  std::optional<double> archiveDate() const;

  // True for a URL-loading error (the request may work later).
  static bool subscriptionErrorIsRecoverable(const OptionalError& error);
  // Drops the batches without topics.
  static void pruneTopicBatches(std::vector<std::shared_ptr<VODMessagingTopicBatch>>& batches);

  // The stored form (see above), dated now.
  Value archive() const;

 private:
  struct Private {};

 public:
  explicit VODMessagingPendingTopicsList(Private) {}

 private:
  void topicDidComplete(const std::shared_ptr<VODMessagingTopicBatch>& batch, const std::string& topic,
                        VODMessagingTopicOperationResult result, OptionalError error);
  void resumeLater();

  mutable std::mutex mutex_;
  std::weak_ptr<VODMessagingPendingTopicsListDelegate> delegate_;
  std::vector<std::shared_ptr<VODMessagingTopicBatch>> topicBatches_;
  std::shared_ptr<VODMessagingTopicBatch> currentBatch_;
  std::set<std::string> topicsInFlight_;
  std::optional<double> archiveDate_;
};

} // namespace vod
