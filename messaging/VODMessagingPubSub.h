// VODMessagingPubSub: the topic service of the messaging facade. It checks topics ("/topics/"
// followed by at least one of the letters, digits and "-_.~%", matched with ICU) and options, keeps
// the pending list of topic changes in the standard user defaults under
// "com.rivudiza.messaging.pending-subscriptions" (see VODMessagingPendingTopicsList.h for its form;
// written after every change, restored when the service is made), and hands each change to its
// client (the socket client, through the registrar) once an RCM token is known.
//
// Errors: an invalid topic completes with result 1 and error 3003, a missing client with 3004
// (domain "com.duzive.rcm").
//
// Thread safety: every member may be called from any thread.
#pragma once

#include "messaging/VODMessagingPendingTopicsList.h"
#include "messaging/VODMessagingPubSubRegistrar.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

inline constexpr const char* kVODMessagingPendingSubscriptionsKey =
    "com.rivudiza.messaging.pending-subscriptions";
inline constexpr const char* kVODMessagingTopicsPrefix = "/topics/";
inline constexpr int64_t kVODMessagingErrorCodePubSubInvalidTopic = 3003;
inline constexpr int64_t kVODMessagingErrorCodePubSubClientNotSetup = 3004;

class VODMessagingPubSub : public VODMessagingPendingTopicsListDelegate,
                           public std::enable_shared_from_this<VODMessagingPubSub> {
 public:
  using TokenSource = std::function<std::optional<std::string>()>;

  // initWithClient: keeps the client (weakly) and restores the pending list. `defaultRcmToken`
  // answers the facade's default RCM token.
  static std::shared_ptr<VODMessagingPubSub>
  initWithClient(std::weak_ptr<VODMessagingSubscriptionClient> client, TokenSource defaultRcmToken);

  // Queue a change of a topic that has the prefix.
  void subscribeToTopic(const std::string& topic);
  void unsubscribeFromTopic(const std::string& topic);
  // Resumes the pending list when an RCM token is known (the token or the network changed).
  void scheduleSync(bool immediately);

  void subscribeWithToken(const std::string& token, const std::string& topic, const Dictionary& options,
                          VODMessagingTopicOperationCompletion handler);
  void unsubscribeWithToken(const std::string& token, const std::string& topic, const Dictionary& options,
                            VODMessagingTopicOperationCompletion handler);

  void archivePendingTopicsList(const VODMessagingPendingTopicsList& list);
  void restorePendingTopicsList();
  bool verifyPubSubOptions(const Dictionary& options) const;

  const std::shared_ptr<VODMessagingPendingTopicsList>& pendingTopicUpdates() const {
    return pendingTopicUpdates_;
  }

  // VODMessagingPendingTopicsListDelegate.
  void pendingTopicsListRequestedUpdateForTopic(VODMessagingPendingTopicsList& list, const std::string& topic,
                                                VODMessagingTopicAction action,
                                                VODMessagingTopicOperationCompletion completion) override;
  void pendingTopicsListDidUpdate(VODMessagingPendingTopicsList& list) override;
  bool pendingTopicsListCanRequestTopicUpdates(VODMessagingPendingTopicsList& list) override;

  static std::string addPrefixToTopic(std::string_view topic);
  static bool hasTopicsPrefix(std::string_view topic);
  // The whole text matches "/topics/([a-zA-Z0-9-_.~%]+)".
  static bool isValidTopicWithPrefix(std::string_view topic);

 private:
  struct Private {};

 public:
  VODMessagingPubSub(Private, std::weak_ptr<VODMessagingSubscriptionClient> client,
                     TokenSource defaultRcmToken);

 private:
  void updateWithToken(const std::string& token, const std::string& topic, const Dictionary& options,
                       bool shouldDelete, VODMessagingTopicOperationCompletion handler);
  bool hasToken() const;

  const std::weak_ptr<VODMessagingSubscriptionClient> client_;
  const TokenSource defaultRcmToken_;
  std::shared_ptr<VODMessagingPendingTopicsList> pendingTopicUpdates_;
  std::mutex archiveMutex_;
};

} // namespace vod
