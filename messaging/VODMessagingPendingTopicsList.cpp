/*
 * Queues topic changes in batches and drives them through a delegate. addOperationForTopic fills a
 * batch and schedules resumeOperationsIfNeeded, which marks topics as in flight and passes them to
 * the delegate; each completion returns through topicDidComplete, which removes the topic and
 * schedules the next resume. Batches, the current batch, the in-flight set and the delegate share
 * one mutex. That mutex is not recursive and archive() takes it, so it has to be released before
 * the delegate is told of a change.
 */
#include "messaging/VODMessagingPendingTopicsList.h"

#include "messaging/base/VODMessagingLogger.h"
#include "platform/network/Http.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

namespace vod {

std::shared_ptr<VODMessagingPendingTopicsList> VODMessagingPendingTopicsList::create() {
  return std::make_shared<VODMessagingPendingTopicsList>(Private{});
}

// Fills the new list without its lock, since no other thread can see it yet. No current batch is
// chosen and no request starts here; the first resume takes the front batch. Restored topics have
// no handlers.
std::shared_ptr<VODMessagingPendingTopicsList>
VODMessagingPendingTopicsList::initWithArchive(const Value& archive) {
  if (!archive.isDictionary()) return nullptr;
  const Value* batches = archive.asDictionary().find(kArchiveBatchesKey);
  if (!batches || !batches->isArray()) return nullptr;
  auto list = create();
  for (const Value& stored : batches->asArray()) {
    if (!stored.isDictionary()) continue;
    const Dictionary& fields = stored.asDictionary();
    const Value* action = fields.find(kArchiveActionKey);
    bool unsubscribe = action && action->isInteger() && action->asInt64() == 1;
    auto batch = std::make_shared<VODMessagingTopicBatch>(unsubscribe ? kVODMessagingTopicActionUnsubscribe
                                                                      : kVODMessagingTopicActionSubscribe);
    const Value* topics = fields.find(kArchiveTopicsKey);
    if (topics && topics->isArray()) {
      bool allStrings = true;
      for (const Value& topic : topics->asArray()) allStrings = allStrings && topic.isString();
      // One entry that is not a string voids the whole topic list of its batch: ["a", 5] leaves
      // the batch empty, and the pruning below removes it.
      if (allStrings) {
        for (const Value& topic : topics->asArray()) batch->topics.insert(topic.asString());
      }
    }
    list->topicBatches_.push_back(std::move(batch));
  }
  pruneTopicBatches(list->topicBatches_);
  const Value* date = archive.asDictionary().find(kArchiveDateKey);
  if (date && date->isNumber()) list->archiveDate_ = date->asDouble();
  return list;
}

void VODMessagingPendingTopicsList::setDelegate(
    std::weak_ptr<VODMessagingPendingTopicsListDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void VODMessagingPendingTopicsList::addOperationForTopic(const std::string& topic,
                                                         VODMessagingTopicAction action,
                                                         VODMessagingTopicOperationCompletion completion) {
  bool topicIsNew = false;
  bool resume = false;
  std::shared_ptr<VODMessagingPendingTopicsListDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<VODMessagingTopicBatch> batch;
    // Only the last batch is compared, which keeps opposite changes in order. With nothing
    // finished yet, subscribe a, subscribe b, unsubscribe a, subscribe c gives three batches:
    // subscribe {a, b}, unsubscribe {a}, subscribe {c}. Adding c to the first batch would move it
    // ahead of the unsubscribe.
    if (!topicBatches_.empty() && topicBatches_.back()->action == action) {
      batch = topicBatches_.back();
    } else {
      batch = std::make_shared<VODMessagingTopicBatch>(action);
      topicBatches_.push_back(batch);
    }
    // A topic already waiting in this batch is not new, so nothing is stored or started again, but
    // its handler is still added and hears of the same outcome.
    topicIsNew = batch->topics.insert(topic).second;
    if (completion) batch->topicHandlers[topic].push_back(std::move(completion));
    if (!currentBatch_) currentBatch_ = batch;
    // A topic in a later batch needs no resume now; topicDidComplete schedules one as the earlier
    // topics finish.
    resume = topicIsNew && batch == currentBatch_;
    delegate = delegate_.lock();
  }
  if (topicIsNew && delegate) delegate->pendingTopicsListDidUpdate(*this);
  if (resume) resumeLater();
}

void VODMessagingPendingTopicsList::resumeLater() {
  // The weak pointer lets the list go away while the block is still queued; the block then does
  // nothing.
  std::weak_ptr<VODMessagingPendingTopicsList> weak = weak_from_this();
  DispatchQueue::global(DispatchQueue::Priority::Background)->async([weak] {
    if (auto self = weak.lock()) self->resumeOperationsIfNeeded();
  });
}

void VODMessagingPendingTopicsList::resumeOperationsIfNeeded() {
  std::shared_ptr<VODMessagingPendingTopicsListDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    if (!currentBatch_ && !topicBatches_.empty()) currentBatch_ = topicBatches_.front();
    if (!currentBatch_ || currentBatch_->topics.empty()) return;
    delegate = delegate_.lock();
  }
  if (!delegate) {
    VOD_RCM_LOG_ERROR(8000, "Attempted to update pending topics without a delegate");
    return;
  }
  if (!delegate->pendingTopicsListCanRequestTopicUpdates(*this)) return;
  std::shared_ptr<VODMessagingTopicBatch> batch;
  std::vector<std::string> starting;
  {
    std::lock_guard lock(mutex_);
    // The lock was released while the delegate was asked, so another thread may have finished the
    // batch meanwhile; it has to be read again.
    batch = currentBatch_;
    if (!batch) return;
    for (const std::string& topic : batch->topics) {
      // Inserting into the set is the claim on the topic: when two resumes overlap, only the one
      // whose insert succeeds starts the request.
      if (topicsInFlight_.insert(topic).second) starting.push_back(topic);
    }
  }
  std::weak_ptr<VODMessagingPendingTopicsList> weak = weak_from_this();
  for (const std::string& topic : starting) {
    delegate->pendingTopicsListRequestedUpdateForTopic(
        *this, topic, batch->action,
        [weak, batch, topic](VODMessagingTopicOperationResult result, OptionalError error) {
          // The outcome is handled on the queue even when the delegate completes at once, as
          // VODMessagingPubSub does for an invalid topic. The loop above therefore starts its
          // requests without topicDidComplete running inside it.
          DispatchQueue::global(DispatchQueue::Priority::Background)
              ->async([weak, batch, topic, result, error] {
                if (auto self = weak.lock()) self->topicDidComplete(batch, topic, result, error);
              });
        });
  }
}

// Settles one finished request. The batch is the one captured at the start of the request, since
// currentBatch_ may have moved on.
void VODMessagingPendingTopicsList::topicDidComplete(const std::shared_ptr<VODMessagingTopicBatch>& batch,
                                                     const std::string& topic,
                                                     VODMessagingTopicOperationResult result,
                                                     OptionalError error) {
  std::vector<VODMessagingTopicOperationCompletion> handlers;
  std::shared_ptr<VODMessagingPendingTopicsListDelegate> delegate;
  bool cancelled = false;
  {
    std::lock_guard lock(mutex_);
    // Cleared for every outcome, and before the early return, because a topic left in the set
    // would be skipped by later resumes.
    topicsInFlight_.erase(topic);
    // Topic and handlers both stay for the next attempt. No resume is scheduled here, which avoids
    // a tight loop of requests while the network is down.
    if (result == kVODMessagingTopicOperationResultError && subscriptionErrorIsRecoverable(error)) return;
    if (auto it = batch->topicHandlers.find(topic); it != batch->topicHandlers.end()) {
      handlers = std::move(it->second);
      batch->topicHandlers.erase(it);
    }
    if (result == kVODMessagingTopicOperationResultCancelled) {
      // Requests are cancelled only when messaging goes away (its registrar stops them all): the
      // server has not confirmed the change, so it stays in the batch, and in the stored list, for
      // the next start to send. Whoever asked hears of the cancellation; nothing resumes here.
      cancelled = true;
    } else {
      // Success and a lasting error both remove the topic, so a change that is refused does not
      // hold up the batches behind it.
      batch->topics.erase(topic);
      if (batch->topics.empty()) {
        // Compares pointers, not contents, so another batch with the same action stays in the
        // list.
        std::erase(topicBatches_, batch);
        if (currentBatch_ == batch) currentBatch_.reset();
      }
      delegate = delegate_.lock();
    }
  }
  // The change is stored before anyone hears of it: a handler that reads the stored list, or
  // that ends the program, finds the topic gone.
  if (delegate) delegate->pendingTopicsListDidUpdate(*this);
  for (auto& handler : handlers) {
    DispatchQueue::main()->async([handler = std::move(handler), result, error] { handler(result, error); });
  }
  // Starts the next batch when this one is done. While other topics of the batch are still
  // running, the resume finds them in flight and starts nothing twice.
  if (!cancelled) resumeLater();
}

size_t VODMessagingPendingTopicsList::numberOfBatches() const {
  std::lock_guard lock(mutex_);
  return topicBatches_.size();
}

std::vector<std::pair<VODMessagingTopicAction, std::set<std::string>>>
VODMessagingPendingTopicsList::batches() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<VODMessagingTopicAction, std::set<std::string>>> out;
  for (const auto& batch : topicBatches_) out.emplace_back(batch->action, batch->topics);
  return out;
}

std::optional<double> VODMessagingPendingTopicsList::archiveDate() const {
  std::lock_guard lock(mutex_);
  return archiveDate_;
}

bool VODMessagingPendingTopicsList::subscriptionErrorIsRecoverable(const OptionalError& error) {
  return error && error->domain == kURLErrorDomain;
}

void VODMessagingPendingTopicsList::pruneTopicBatches(
    std::vector<std::shared_ptr<VODMessagingTopicBatch>>& batches) {
  std::erase_if(batches,
                [](const std::shared_ptr<VODMessagingTopicBatch>& batch) { return batch->topics.empty(); });
}

// Copies the batches under the lock and leaves the handlers out. An empty list still yields an
// empty "batches" array, which initWithArchive reads back as a valid empty list.
Value VODMessagingPendingTopicsList::archive() const {
  Array batches;
  {
    std::lock_guard lock(mutex_);
    for (const auto& batch : topicBatches_) {
      Array topics;
      for (const std::string& topic : batch->topics) topics.emplace_back(topic);
      batches.emplace_back(Dictionary{{kArchiveActionKey, Value(static_cast<int64_t>(batch->action))},
                                      {kArchiveTopicsKey, Value(std::move(topics))}});
    }
  }
  return Value(Dictionary{{kArchiveDateKey, Value(Clock::shared()->now())},
                          {kArchiveBatchesKey, Value(std::move(batches))}});
}

} // namespace vod
