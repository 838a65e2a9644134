// VODMessagingRegistrar: the device's check-in credentials (through instance identity's cache) and
// the guard in front of topic requests: without valid check-in data a topic request completes at
// once with result 1 and error 501 of "com.duzive.rcm", and nothing is sent.
//
// Also the two dictionary helpers of topic options.
//
// Thread safety: every member may be called from any thread (the check-in service is used under
// the registrar's lock).
#pragma once

#include "messaging/VODMessagingPubSubRegistrar.h"
#include "messaging/base/VODMessagingInstanceIDProxy.h"
#include "platform/text/Value.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

inline constexpr int64_t kVODMessagingErrorCodeNoCheckin = 501;

// rcm_hasNonStringKeysOrValues: true when one value is not a string (keys always are); false for
// an empty dictionary.
bool VODMessagingHasNonStringKeysOrValues(const Dictionary& dictionary);
// rcm_trimNonStringValues: only the entries whose value is a string.
Dictionary VODMessagingTrimNonStringValues(const Dictionary& dictionary);

class VODMessagingRegistrar : public VODMessagingSubscriptionClient {
 public:
  VODMessagingRegistrar();
  VODMessagingRegistrar(const VODMessagingRegistrar&) = delete;
  VODMessagingRegistrar& operator=(const VODMessagingRegistrar&) = delete;

  // Whether instance identity's cached check-in is valid now (read at each call, never kept).
  bool tryToLoadValidCheckinInfo();
  bool hasValidCheckinInfo() const;
  std::optional<std::string> deviceAuthID() const;
  std::optional<std::string> secretToken() const;

  void updateSubscriptionToTopic(const std::string& topic, const std::string& token,
                                 const Dictionary& options, bool shouldDelete,
                                 VODMessagingTopicOperationCompletion handler);
  void cancelAllRequests();
  // The socket client's road to topic requests (the same as updateSubscriptionToTopic).
  void updateSubscriptionWithToken(const std::string& token, const std::string& topic,
                                   const Dictionary& options, bool shouldDelete,
                                   VODMessagingTopicOperationCompletion handler) override {
    updateSubscriptionToTopic(topic, token, options, shouldDelete, std::move(handler));
  }

  VODMessagingPubSubRegistrar& pubsubRegistrar() { return pubsubRegistrar_; }

 private:
  mutable std::mutex mutex_;
  VODMessagingCheckinService checkinService_; // guarded by mutex_
  VODMessagingPubSubRegistrar pubsubRegistrar_;
};

} // namespace vod
