/*
 * Guards topic requests with the device's check-in and filters topic options down to string
 * values. Reads of the check-in service go through mutex_, while topic requests pass to the
 * pub/sub registrar outside that lock. A request takes one snapshot of the check-in, is refused if
 * that is missing or invalid, and otherwise carries the snapshot with it into the queue.
 */
#include "messaging/VODMessagingRegistrar.h"

#include "messaging/base/VODMessagingLogger.h"

namespace vod {

bool VODMessagingHasNonStringKeysOrValues(const Dictionary& dictionary) {
  for (const auto& [key, value] : dictionary) {
    if (!value.isString()) return true;
  }
  return false;
}

Dictionary VODMessagingTrimNonStringValues(const Dictionary& dictionary) {
  Dictionary trimmed;
  for (const auto& [key, value] : dictionary) {
    // An entry {"a": "1", "b": 2} is reduced to {"a": "1"}; the input dictionary is left
    // unchanged.
    if (value.isString()) trimmed.set(key, value);
  }
  return trimmed;
}

VODMessagingRegistrar::VODMessagingRegistrar() = default;

bool VODMessagingRegistrar::tryToLoadValidCheckinInfo() {
  std::lock_guard lock(mutex_);
  return checkinService_.tryToLoadPrefetchedCheckinPreferences();
}

bool VODMessagingRegistrar::hasValidCheckinInfo() const {
  std::lock_guard lock(mutex_);
  return checkinService_.hasValidCheckinInfo();
}

std::optional<std::string> VODMessagingRegistrar::deviceAuthID() const {
  std::lock_guard lock(mutex_);
  return checkinService_.deviceAuthID();
}

std::optional<std::string> VODMessagingRegistrar::secretToken() const {
  std::lock_guard lock(mutex_);
  return checkinService_.secretToken();
}

void VODMessagingRegistrar::updateSubscriptionToTopic(const std::string& topic, const std::string& token,
                                                      const Dictionary& options, bool shouldDelete,
                                                      VODMessagingTopicOperationCompletion handler) {
  // The check-in as instance identity holds it now: read once, so the check and the values agree.
  std::optional<VODInstanceIDCheckinValues> checkin;
  {
    // The lock covers only the read. The handler below may call back into this object, for
    // instance deviceAuthID(), which would deadlock if mutex_ were still held.
    std::lock_guard lock(mutex_);
    checkin = checkinService_.checkinPreferences();
  }
  if (!checkin || !checkin->hasValidCheckinInfo) {
    VOD_RCM_LOG_DEBUG(11000, "Device check in error, no auth credentials found");
    // The handler runs on the caller's thread, before this method returns.
    if (handler)
      handler(kVODMessagingTopicOperationResultError, VODMessagingError(kVODMessagingErrorCodeNoCheckin));
    return;
  }
  // The operation keeps its own copy of the check-in, so a later change in the service does not
  // alter a request already queued.
  pubsubRegistrar_.updateSubscriptionToTopic(topic, token, options, shouldDelete, *checkin,
                                             std::move(handler));
}

void VODMessagingRegistrar::cancelAllRequests() {
  pubsubRegistrar_.stopAllSubscriptionRequests();
}

} // namespace vod
