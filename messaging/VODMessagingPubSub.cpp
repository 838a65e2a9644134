/*
 * Connects the pending list of topic changes with the subscription client and the stored defaults.
 * subscribeToTopic and unsubscribeFromTopic only queue a change; the list then calls back through
 * the delegate methods, which check for a token, send the change through updateWithToken and
 * archive the list after it changes. The calls that take a token skip the queue and go straight to
 * updateWithToken. The pending list must be restored before the queueing methods are used, which
 * initWithClient takes care of.
 */
#include "messaging/VODMessagingPubSub.h"

#include "messaging/VODMessagingRegistrar.h"
#include "messaging/base/VODMessagingLogger.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Strings.h"

#include <mutex>
#include <unicode/uregex.h>

namespace vod {
namespace {

// The topic pattern, compiled once; a compiled ICU pattern is used by one thread at a time.
struct TopicRegex {
  std::mutex mutex;
  URegularExpression* regex = nullptr;
};

// Built on first use, which C++ makes safe across threads, and never freed, so it stays usable
// while the program shuts down.
TopicRegex& topicRegex() {
  static auto* state = [] {
    auto* made = new TopicRegex;
    UErrorCode status = U_ZERO_ERROR;
    made->regex = uregex_openC("/topics/([a-zA-Z0-9-_.~%]+)", UREGEX_MULTILINE, nullptr, &status);
    // Without a pattern, isValidTopicWithPrefix rejects every topic.
    if (U_FAILURE(status)) made->regex = nullptr;
    return made;
  }();
  return *state;
}

} // namespace

std::shared_ptr<VODMessagingPubSub>
VODMessagingPubSub::initWithClient(std::weak_ptr<VODMessagingSubscriptionClient> client,
                                   TokenSource defaultRcmToken) {
  auto pubsub =
      std::make_shared<VODMessagingPubSub>(Private{}, std::move(client), std::move(defaultRcmToken));
  // Restoring cannot move into the constructor: weak_from_this() is still empty there, and the
  // list would be left without a delegate.
  pubsub->restorePendingTopicsList();
  return pubsub;
}

VODMessagingPubSub::VODMessagingPubSub(Private, std::weak_ptr<VODMessagingSubscriptionClient> client,
                                       TokenSource defaultRcmToken)
    : client_(std::move(client)), defaultRcmToken_(std::move(defaultRcmToken)) {}

// The topic is not checked here and no handler is attached. An invalid topic is queued, fails with
// error 3003 when it is sent, and then leaves the list.
void VODMessagingPubSub::subscribeToTopic(const std::string& topic) {
  pendingTopicUpdates_->addOperationForTopic(topic, kVODMessagingTopicActionSubscribe, nullptr);
}

void VODMessagingPubSub::unsubscribeFromTopic(const std::string& topic) {
  pendingTopicUpdates_->addOperationForTopic(topic, kVODMessagingTopicActionUnsubscribe, nullptr);
}

void VODMessagingPubSub::scheduleSync(bool) {
  // Without a token nothing is lost: the changes stay in the list until a later call.
  if (hasToken()) pendingTopicUpdates_->resumeOperationsIfNeeded();
}

bool VODMessagingPubSub::hasToken() const {
  // The source is asked on each call and nothing is cached. An empty std::function throws when
  // called, hence the test first.
  std::optional<std::string> token = defaultRcmToken_ ? defaultRcmToken_() : std::nullopt;
  return token && !token->empty();
}

void VODMessagingPubSub::subscribeWithToken(const std::string& token, const std::string& topic,
                                            const Dictionary& options,
                                            VODMessagingTopicOperationCompletion handler) {
  updateWithToken(token, topic, options, false, std::move(handler));
}

void VODMessagingPubSub::unsubscribeWithToken(const std::string& token, const std::string& topic,
                                              const Dictionary& options,
                                              VODMessagingTopicOperationCompletion handler) {
  updateWithToken(token, topic, options, true, std::move(handler));
}

// Shared path of both actions. A missing client or an invalid topic calls the handler directly, on
// the caller's thread and before this method returns; otherwise the handler passes to the client.
void VODMessagingPubSub::updateWithToken(const std::string& token, const std::string& topic,
                                         const Dictionary& options, bool shouldDelete,
                                         VODMessagingTopicOperationCompletion handler) {
  // The strong pointer keeps the client alive until the call below returns.
  std::shared_ptr<VODMessagingSubscriptionClient> client = client_.lock();
  if (!client) {
    if (handler)
      handler(kVODMessagingTopicOperationResultError,
              VODMessagingError(kVODMessagingErrorCodePubSubClientNotSetup));
    return;
  }
  if (!isValidTopicWithPrefix(topic)) {
    if (shouldDelete) {
      VOD_RCM_LOG_ERROR(9002, "Invalid VODMessaging Pubsub topic %@", topic);
    } else {
      VOD_RCM_LOG_ERROR(9000, "Invalid VODMessaging Pubsub topic %@", topic);
    }
    if (handler)
      handler(kVODMessagingTopicOperationResultError,
              VODMessagingError(kVODMessagingErrorCodePubSubInvalidTopic));
    return;
  }
  Dictionary sent = options;
  if (!verifyPubSubOptions(options)) {
    if (shouldDelete) {
      VOD_RCM_LOG_ERROR(9003, "Invalid options passed to VODMessagingPubSub with non-string keys or values.");
    } else {
      VOD_RCM_LOG_ERROR(9001, "Invalid options passed to VODMessagingPubSub with non-string keys or values.");
    }
    // Unlike an invalid topic, options that fail the check do not end the request; a trimmed copy
    // goes out in their place.
    sent = VODMessagingTrimNonStringValues(options);
  }
  client->updateSubscriptionWithToken(token, topic, sent, shouldDelete, std::move(handler));
}

void VODMessagingPubSub::pendingTopicsListRequestedUpdateForTopic(
    VODMessagingPendingTopicsList&, const std::string& topic, VODMessagingTopicAction action,
    VODMessagingTopicOperationCompletion completion) {
  // The token is read when the change is sent, so a change queued under an earlier token goes out
  // with the current one.
  std::string token = defaultRcmToken_ ? defaultRcmToken_().value_or("") : std::string();
  if (action == kVODMessagingTopicActionUnsubscribe) {
    unsubscribeWithToken(token, topic, Dictionary(), std::move(completion));
  } else {
    subscribeWithToken(token, topic, Dictionary(), std::move(completion));
  }
}

void VODMessagingPubSub::pendingTopicsListDidUpdate(VODMessagingPendingTopicsList& list) {
  archivePendingTopicsList(list);
}

bool VODMessagingPubSub::pendingTopicsListCanRequestTopicUpdates(VODMessagingPendingTopicsList&) {
  return hasToken();
}

void VODMessagingPubSub::archivePendingTopicsList(const VODMessagingPendingTopicsList& list) {
  // Taking the list's state and writing it under one lock keeps a later state from being overwritten
  // by an earlier one archived on another thread.
  std::lock_guard lock(archiveMutex_);
  std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  // A failed write is only logged. The list in memory keeps the change, and the next update
  // archives the complete list again.
  if (OptionalError error = defaults->setObject(kVODMessagingPendingSubscriptionsKey, list.archive())) {
    VOD_RCM_LOG_ERROR(9004, "Could not store the pending topic changes: %@", error->description());
    return;
  }
  defaults->synchronize();
}

void VODMessagingPubSub::restorePendingTopicsList() {
  Value stored = UserDefaults::standard()->objectForKey(kVODMessagingPendingSubscriptionsKey);
  std::shared_ptr<VODMessagingPendingTopicsList> list;
  if (!stored.isNull()) list = VODMessagingPendingTopicsList::initWithArchive(stored);
  // Stored data that cannot be read as a list is treated like none at all, and the service starts
  // with an empty list.
  if (!list) list = VODMessagingPendingTopicsList::create();
  // The list holds this object weakly while this object owns the list, so the two do not keep each
  // other alive. Restored changes wait for scheduleSync or another resume.
  list->setDelegate(weak_from_this());
  pendingTopicUpdates_ = std::move(list);
}

bool VODMessagingPubSub::verifyPubSubOptions(const Dictionary& options) const {
  return !VODMessagingHasNonStringKeysOrValues(options);
}

// Can be applied twice without harm: "news" becomes "/topics/news", and "/topics/news" is returned
// unchanged. The characters of the topic are not checked.
std::string VODMessagingPubSub::addPrefixToTopic(std::string_view topic) {
  if (hasTopicsPrefix(topic)) return std::string(topic);
  return std::string(kVODMessagingTopicsPrefix) + std::string(topic);
}

bool VODMessagingPubSub::hasTopicsPrefix(std::string_view topic) {
  return topic.starts_with(kVODMessagingTopicsPrefix);
}

bool VODMessagingPubSub::isValidTopicWithPrefix(std::string_view topic) {
  if (!isValidUtf8(topic)) return false;
  // ICU reports match positions in UTF-16 units, so the length they are compared with has to be in
  // the same units.
  std::u16string text = toUtf16(topic);
  TopicRegex& state = topicRegex();
  std::lock_guard lock(state.mutex);
  if (!state.regex) return false;
  UErrorCode status = U_ZERO_ERROR;
  uregex_setText(state.regex, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) || !uregex_find(state.regex, 0, &status) || U_FAILURE(status)) return false;
  int32_t start = uregex_start(state.regex, 0, &status);
  int32_t end = uregex_end(state.regex, 0, &status);
  // The search accepts a match anywhere, so its bounds decide. "/topics/a b" matches from 0 to 9
  // but is 11 units long, and "x/topics/a" matches from 1; both are refused.
  bool valid = U_SUCCESS(status) && start == 0 && end == static_cast<int32_t>(text.size());
  static const UChar kEmpty[1] = {0};
  // ICU calls do nothing when handed a failed status, so it is reset to make sure the text is
  // replaced.
  status = U_ZERO_ERROR;
  uregex_setText(state.regex, kEmpty, 0, &status); // the pattern keeps no pointer to `text`
  return valid;
}

} // namespace vod
