// VODAuthAPNSTokenManager: obtains the device's push token for phone verification: asks the platform
// to register for remote notifications when someone waits and no token is held, queues the callers,
// gives up after a time-out (callers then get no token and no error), and works out whether the app
// runs against the production or the sandbox push environment (isProductionApp).
//
// Threading: lives on the authentication work queue, where every member is called and where its
// time-outs fire (through VODAuthDispatcher); the registration request runs on the main queue.
#pragma once

#include "auth/VODAuthAppCredentialManager.h"
#include "platform/text/Error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace vod {

class VODAuthAPNSTokenManager : public std::enable_shared_from_this<VODAuthAPNSTokenManager> {
 public:
  using Callback = std::function<void(std::shared_ptr<const VODAuthAPNSToken> token, OptionalError error)>;
  // Asks the platform to register for remote notifications; the token comes back through setToken.
  using Registration = std::function<void()>;

  // `registration` empty: the platform offers only the older registration; the wait is then 30 s
  // instead of 5 s.
  explicit VODAuthAPNSTokenManager(Registration registration);
  VODAuthAPNSTokenManager(const VODAuthAPNSTokenManager&) = delete;
  VODAuthAPNSTokenManager& operator=(const VODAuthAPNSTokenManager&) = delete;
  ~VODAuthAPNSTokenManager();

  // At once with the held token; otherwise after the token, an error or the time-out. Callers that
  // wait together share one registration request and one timer and are answered in order.
  void getTokenWithCallback(Callback callback);
  // A token of undetermined type takes the detected type (detected once per process). Nothing
  // clears the token without telling waiting callers.
  void setToken(std::shared_ptr<const VODAuthAPNSToken> token);
  void cancelWithError(const Error& error);

  std::shared_ptr<const VODAuthAPNSToken> token() const { return token_; }
  double timeout() const { return timeout_; }
  void setTimeout(double seconds) { timeout_ = seconds; }

  // Production unless the app's provisioning profile ("embedded.mobileprovision" in the main
  // bundle's folder) names the "development" push environment; logs I-AUT000006..13 as it decides.
  static bool isProductionApp();
  // The same decision for the profile at `profile` (the simulator and store checks skipped).
  static bool isProductionAppWithProfileAt(const std::filesystem::path& profile);
  // Forgets the type detected for this process (tests).
  static void resetDetectedTypeForTesting();

 private:
  void callBackWithToken(std::shared_ptr<const VODAuthAPNSToken> token, OptionalError error);

  const Registration registration_;
  std::shared_ptr<std::vector<Callback>> pendingCallbacks_;
  std::shared_ptr<const VODAuthAPNSToken> token_;
  double timeout_;
};

} // namespace vod
