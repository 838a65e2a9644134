// VODAuthAppDelegateProxy: lets the authentication client see the device's push token, push
// registration failures, remote notifications and opened URLs without the app forwarding them. On
// creation it wraps, in the hook table of the application delegate's class
// (platform/application/ApplicationHooks.h), the push-token, the registration-failure, one
// remote-notification and one open-URL method; each wrapper offers the call to the registered handlers
// (VODAuth instances) and then, unless a handler consumed it, calls what the class ran before (a hook of
// another library, or the delegate's own callback). Hooks installed earlier stay in the chain; later
// ones wrap these. Messaging's interceptors see the same events before the delegate, apart from it.
//
// Handlers are asked only for calls on the delegate captured at creation (by identity); a call on
// another object of the same class goes straight to the previous implementation. Handlers are held
// weakly; a released one is skipped and dropped on the next handlers() call. A remote notification
// that no handler claims, on a delegate that had no such method, is passed to nobody: the proxy does
// not call its completion (the application calls a dropped completion with "no data").
//
// Creation is refused (no proxy, nothing hooked, nothing logged) when the main bundle's
// "RivudizaAppDelegateProxyEnabled" is a boolean or number that reads false (any other value, the
// string "NO" included, enables it), or when the application has no delegate. The shared proxy is
// made once per process; a refusal is final. Destroying a proxy puts the previous entries back.
//
// Thread safety: addHandler and handlers may be called from any thread (they take the proxy's lock);
// the wrappers run on the thread the platform calls the delegate on (the main queue) and call the
// handlers without the lock held.
#pragma once

#include "platform/application/ApplicationHooks.h"
#include "platform/network/Url.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vod {

inline constexpr const char* kVODAuthAppDelegateProxyEnabledKey = "RivudizaAppDelegateProxyEnabled";

// What the proxy hands on. VODAuth is the handler; an app without the proxy calls these itself.
class VODAuthAppDelegateHandler {
 public:
  virtual ~VODAuthAppDelegateHandler() = default;
  virtual void setAPNSToken(Bytes token) = 0;
  virtual void handleAPNSTokenError(const Error& error) = 0;
  // True when the notification was the client's (it is then consumed).
  virtual bool canHandleNotification(const Dictionary& userInfo) = 0;
  // True when the URL was the client's (it is then consumed).
  virtual bool canHandleURL(const Url& url) = 0;
};

class VODAuthAppDelegateProxy : public std::enable_shared_from_this<VODAuthAppDelegateProxy> {
  struct Private {};

 public:
  // The process's proxy over the shared application, made on the first call; nullptr when refused.
  static std::shared_ptr<VODAuthAppDelegateProxy> sharedInstance();
  // Test support: replaces the shared proxy (nullptr: refused) without touching any hook.
  static void setSharedInstanceForTesting(std::shared_ptr<VODAuthAppDelegateProxy> proxy);
  // A proxy over `application`'s current delegate, hooking `hooks` (see above for refusals; a
  // refusal leaves the application as it was). `infoDictionary` is the main bundle's information
  // property list. The application reads the delegate's methods afresh.
  static std::shared_ptr<VODAuthAppDelegateProxy>
  create(const std::shared_ptr<Application>& application, const Dictionary& infoDictionary,
         ApplicationHooks& hooks = ApplicationHooks::shared());
  VODAuthAppDelegateProxy(Private, std::shared_ptr<ApplicationDelegate> delegate, ApplicationHooks& hooks);
  ~VODAuthAppDelegateProxy();
  VODAuthAppDelegateProxy(const VODAuthAppDelegateProxy&) = delete;
  VODAuthAppDelegateProxy& operator=(const VODAuthAppDelegateProxy&) = delete;

  // Appends a weak reference (no duplicate check).
  void addHandler(std::weak_ptr<VODAuthAppDelegateHandler> handler);
  // The live handlers in registration order; drops released entries.
  std::vector<std::shared_ptr<VODAuthAppDelegateHandler>> handlers();
  // Registered entries, released ones included (tests).
  size_t handlerEntryCountForTesting() const;
  // Yes at the first live handler that claims the URL (a text that is no URL is claimed by none).
  bool delegateCanHandleURL(const std::string& url);
  // The selectors hooked, in hooking order.
  std::vector<const char*> hookedSelectors() const;

 private:
  // Makes `imp` the entry of the delegate's class, remembering the entry it replaces.
  template <typename S>
  void install(const DelegateMethod<S>& method, typename DelegateMethod<S>::Implementation imp);
  void installHooks();
  bool isCapturedDelegate(const ApplicationDelegate& object) const { return &object == appDelegate_.get(); }

  const std::shared_ptr<ApplicationDelegate> appDelegate_;
  ApplicationHooks& hooks_;
  // What was hooked, in order, and how to put each entry back.
  std::vector<std::pair<const char*, std::function<void()>>> restorers_;

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<VODAuthAppDelegateHandler>> handlers_; // guarded by mutex_
};

} // namespace vod
