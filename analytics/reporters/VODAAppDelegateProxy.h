// VODAAppDelegateProxy: sees every URL and web link that opens the app, without the app calling
// anything, so that campaign links become "_cmp". It is an interceptor of the platform
// application (never a change of the delegate's class): for each opened URL and each continued
// web-browsing activity, analytics hears it first, then the interceptors registered here
// ("VODA_" + address, held weakly), then the app's delegate; the answers are OR-ed. A background
// URL session's events go to the network client first, then to the delegate.
//
// Installed at most once per process, for the delegate the application has then; when the app sets
// another delegate later, the proxy steps aside (the new delegate is not intercepted). Switched off
// by "RivudizaAppDelegateProxyEnabled" NO in the Info.plist (3000).
//
// The launch handler (handleAppDidFinishLaunching) keeps the link the app was launched with (a
// web-browsing activity's page first, else the launch URL) for the engine's start-up.
//
// Thread safety: every member may be called from any thread; the registry is locked and notified
// from a snapshot, so interceptors may register or unregister from their callbacks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class Application;
struct ApplicationDelegate;
struct Notification;

class VODAAppDelegateProxy {
 public:
  static bool isAppDelegateProxyEnabled();
  // Installs the interceptor for the application's current delegate (3000 disabled, 3001 no
  // delegate, 3007 done). A second call does nothing.
  static void proxyOriginalDelegate(const std::shared_ptr<Application>& application);
  // The id ("VODA_0x...") of the registered interceptor; nullopt for none (3011). Registering the
  // same object again gives the same id.
  static std::optional<std::string>
  registerAppDelegateInterceptor(const std::shared_ptr<ApplicationDelegate>& interceptor);
  // 3014 for an empty id, 3015 for one not registered (or gone).
  static void unregisterAppDelegateInterceptorWithID(const std::string& interceptorID);
  // Runs `callback` with each registered interceptor still alive; gone ones are removed (3018).
  static void notifyInterceptors(const std::function<void(ApplicationDelegate&)>& callback);

  // Keeps the launch link under "/duzive/measurement/deep_link" (the user info holds the options).
  static void handleAppDidFinishLaunching(const Notification& notification);

  // Test support: removes the interceptor and forgets the installation and the registry.
  static void resetForTesting();
};

} // namespace vod
