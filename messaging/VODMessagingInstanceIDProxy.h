// The two bridges from messaging to instance identity, which messaging does not link: it finds
// instance identity once per process in the component table ("VODInstanceID", its instanceID
// hook; core/VODInstanceIDInterop.h). When instance identity is absent every call does nothing:
// token() answers nullopt, no handler is ever called, and the check-in service stays empty.
//
// Thread safety: the instance-identity reference is resolved once under a once-only guard; the
// proxy may be used from any thread. VODMessagingCheckinService takes no lock: its callers (the
// socket client, the topic operations) keep it on one queue.
#pragma once

#include "core/VODInstanceIDInterop.h"

#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODMessagingInstanceIDProxy {
 public:
  // The shared instance-identity object, or nullptr when instance identity is not registered
  // (resolved on the first call and kept for the process).
  static std::shared_ptr<VODInstanceIDInterop> instanceIDProxy();

  void setAPNSToken(const Bytes& deviceToken, int64_t type);
  std::optional<std::string> token();
  void tokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                 const Dictionary& options, VODInstanceIDInterop::TokenHandler handler);
  void deleteTokenWithAuthorizedEntity(const std::string& authorizedEntity, const std::string& scope,
                                       VODInstanceIDInterop::DeleteHandler handler);

  // Test support: the next instanceIDProxy() looks the table up again.
  static void resetForTesting();
};

class VODMessagingCheckinService {
 public:
  // Takes instance identity's cached check-in when it is valid; true when it stored it. Never
  // fetches a check-in itself.
  bool tryToLoadPrefetchedCheckinPreferences();

  std::optional<std::string> deviceAuthID() const;
  std::optional<std::string> secretToken() const;
  std::optional<std::string> versionInfo() const;
  std::optional<std::string> digest() const;
  bool hasValidCheckinInfo() const;

  const std::optional<VODInstanceIDCheckinValues>& checkinPreferences() const { return checkinPreferences_; }
  void setCheckinPreferences(std::optional<VODInstanceIDCheckinValues> preferences) {
    checkinPreferences_ = std::move(preferences);
  }

 private:
  std::optional<VODInstanceIDCheckinValues> checkinPreferences_;
};

} // namespace vod
