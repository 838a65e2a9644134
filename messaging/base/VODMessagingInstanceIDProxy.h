// The two bridges from messaging to instance identity, which messaging does not link: it finds
// instance identity once per process in the component table ("VODInstanceID", its instanceID
// hook; core/VODInstanceIDInterop.h). When instance identity is absent every call does nothing:
// token() answers nullopt, no handler is ever called, and the check-in service stays empty.
//
// Thread safety: the instance-identity reference is resolved once under a once-only guard; the
// proxy may be used from any thread. VODMessagingCheckinService keeps no check-in of its own (only
// a test's stand-in, set before use) and may be used from any thread.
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

// The device's check-in as messaging uses it: read from instance identity each time it is needed,
// so that a check-in that has aged past its validity, or a newer one, counts at once.
class VODMessagingCheckinService {
 public:
  // Whether instance identity's cached check-in is valid now. Never fetches a check-in itself.
  bool tryToLoadPrefetchedCheckinPreferences();

  // The values of instance identity's cached check-in while it is valid; nullopt otherwise.
  std::optional<std::string> deviceAuthID() const;
  std::optional<std::string> secretToken() const;
  std::optional<std::string> versionInfo() const;
  std::optional<std::string> digest() const;
  bool hasValidCheckinInfo() const;

  // Instance identity's cached check-in as it is now, valid or not; nullopt when none is cached.
  std::optional<VODInstanceIDCheckinValues> checkinPreferences() const;
  // Test support: answers `preferences` from now on instead of asking instance identity.
  void setCheckinPreferences(std::optional<VODInstanceIDCheckinValues> preferences) {
    override_ = std::move(preferences);
    overridden_ = true;
  }

 private:
  std::optional<VODInstanceIDCheckinValues> validCheckin() const;

  bool overridden_ = false;
  std::optional<VODInstanceIDCheckinValues> override_;
};

} // namespace vod
