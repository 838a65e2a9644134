// VODMessagingRemoteNotificationsProxy: how messaging sees the application's callbacks without the
// app writing glue code. The application (platform/application/Application.h) lets components register
// interceptors that run before the app's delegate, once per callback, across delegate changes; the
// app's own method (or, without one, the application's fallback) runs after them. swizzleMethods
// registers messaging's interceptor once:
// - a remote notification goes to appDidReceiveMessage;
// - a device token goes to setAPNSToken (type 0), also when the app has no method for it;
// - a failed registration logs error I-RCM012002;
// - a will-present notification with a non-empty user info goes to appDidReceiveMessage.
// The main bundle's "RivudizaAppDelegateProxyEnabled" set to a false number (or boolean) switches
// the mechanism off; a string, or no value, leaves it on.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>

namespace vod {

class VODMessagingRemoteNotificationsProxy {
 public:
  // The Info.plist switch (see above).
  static bool canSwizzleMethods();
  // Registers the interceptor on the shared application, once per process.
  static void swizzleMethods();
  static bool didSwizzleMethods();

  // Test support: removes the interceptor and allows a new installation.
  static void resetForTesting();
};

} // namespace vod
