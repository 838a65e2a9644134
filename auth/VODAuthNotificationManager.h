// VODAuthNotificationManager: finds out once whether the app delegate passes remote notifications
// on to the authentication client (phone verification needs the silent push), by sending a fake
// probe notification through the delegate and waiting a short time for it to come back, and
// recognises the notifications meant for the client: the probe, and app-verification pushes
// (handed to the app credential manager).
//
// Authentication notifications carry under "com.duzive.rivudiza.auth" a dictionary (or JSON text
// of one) with "warning" (the probe) or the strings "receipt" and "secret".
//
// Threading: lives on the authentication work queue (its time-out fires there, through
// VODAuthDispatcher); the probe is delivered on the main queue.
#pragma once

#include "platform/text/Value.h"

#include <functional>
#include <memory>
#include <vector>

namespace vod {

class VODAuthAppCredentialManager;

inline constexpr const char* kVODAuthNotificationKey = "com.duzive.rivudiza.auth";

class VODAuthNotificationManager : public std::enable_shared_from_this<VODAuthNotificationManager> {
 public:
  using Callback = std::function<void(bool forwarded)>;
  // Hands a remote notification's user info to the app delegate; false when the delegate handles
  // no remote notifications.
  using Delivery = std::function<bool(const Dictionary& userInfo)>;

  VODAuthNotificationManager(Delivery delivery,
                             std::shared_ptr<VODAuthAppCredentialManager> appCredentialManager);
  VODAuthNotificationManager(const VODAuthNotificationManager&) = delete;
  VODAuthNotificationManager& operator=(const VODAuthNotificationManager&) = delete;

  // Calls back with whether the probe came back within the time-out; the check runs once per
  // manager, callers during it share it and are answered in order.
  void checkNotificationForwardingWithCallback(Callback callback);
  // Whether `userInfo` is the client's: the probe while a check waits, or a push whose receipt is
  // pending.
  bool canHandleNotification(const Dictionary& userInfo);

  double timeout() const { return timeout_; }
  void setTimeout(double seconds) { timeout_ = seconds; }

  // The probe's user info.
  static Dictionary probeNotification();

 private:
  void callBack();

  const Delivery delivery_;
  const std::shared_ptr<VODAuthAppCredentialManager> appCredentialManager_;
  bool hasCheckedNotificationForwarding_ = false;
  bool isNotificationBeingForwarded_ = false;
  std::unique_ptr<std::vector<Callback>> pendingCallbacks_;
  double timeout_ = 1.0;
};

} // namespace vod
