// ApplicationHooks: the application delegate's optional methods as a table, per delegate class,
// that the application reads when it calls the delegate, so that a library can wrap or add one of
// them without the app forwarding the call by hand.
//
// A delegate class is the dynamic type of the ApplicationDelegate object (a plain ApplicationDelegate,
// or a type an app derives from it). A call on a delegate runs the table's entry for its class and
// method when there is one, else the delegate's own callback (the ApplicationDelegate member); the
// receiving delegate is always the entry's first argument, so one entry serves every object of the
// class and can tell them apart. replaceMethod installs an entry and answers what a call on the given
// delegate ran before (the previous entry, else the delegate's own callback, else none: the method
// is then added), so a wrapper can call on: a hook installed earlier stays in the chain and one
// installed later wraps it.
//
// Which optional methods a delegate answers is read by the application when the delegate is set
// (Application::setDelegate): a method added afterwards is seen once the delegate is set to nothing
// and back. Interceptors (Application::addInterceptor) are separate: they see each event before the
// delegate, whatever the table holds.
//
// Thread safety: every member may be called from any thread; entries run without the table's lock
// held, so they may consult or change the table.
#pragma once

#include "platform/application/Application.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace vod {

// One optional delegate method: its selector, its signature after the application argument, and
// the ApplicationDelegate member that holds a delegate's own implementation.
template <typename Signature> struct DelegateMethod;
template <typename R, typename... Args> struct DelegateMethod<R(Args...)> {
  using Implementation = std::function<R(ApplicationDelegate& self, Application&, Args...)>;
  using Callback = std::function<R(Application&, Args...)>;
  const char* selector;
  Callback ApplicationDelegate::*member;
};

namespace delegate_methods {
inline constexpr DelegateMethod<void(const Bytes& deviceToken)> kDidRegisterForRemoteNotifications{
    "application:didRegisterForRemoteNotificationsWithDeviceToken:",
    &ApplicationDelegate::didRegisterForRemoteNotifications};
inline constexpr DelegateMethod<void(const Error& error)> kDidFailToRegisterForRemoteNotifications{
    "application:didFailToRegisterForRemoteNotificationsWithError:",
    &ApplicationDelegate::didFailToRegisterForRemoteNotifications};
inline constexpr DelegateMethod<void(const Dictionary& userInfo, ApplicationDelegate::FetchCompletion)>
    kDidReceiveRemoteNotificationWithFetch{
        "application:didReceiveRemoteNotification:fetchCompletionHandler:",
        &ApplicationDelegate::didReceiveRemoteNotificationWithFetchCompletion};
inline constexpr DelegateMethod<void(const Dictionary& userInfo)> kDidReceiveRemoteNotification{
    "application:didReceiveRemoteNotification:", &ApplicationDelegate::didReceiveRemoteNotification};
inline constexpr DelegateMethod<bool(const std::string& url, const Dictionary& options)> kOpenURLWithOptions{
    "application:openURL:options:", &ApplicationDelegate::openURLWithOptions};
inline constexpr DelegateMethod<bool(const std::string& url, const std::string& sourceApplication,
                                     const Dictionary& annotation)>
    kOpenURLWithSourceApplication{"application:openURL:sourceApplication:annotation:",
                                  &ApplicationDelegate::openURLWithSourceApplication};
inline constexpr DelegateMethod<bool(const std::string& url)> kHandleOpenURL{
    "application:handleOpenURL:", &ApplicationDelegate::handleOpenURL};
} // namespace delegate_methods

// The options keys of an opened URL. The annotation key's presence says that this platform offers
// the options-based open-URL method (it always does here).
inline constexpr const char* kApplicationOpenURLOptionsSourceApplicationKey =
    "UIApplicationOpenURLOptionsSourceApplicationKey";
inline constexpr const char* kApplicationOpenURLOptionsAnnotationKey =
    "UIApplicationOpenURLOptionsAnnotationKey";

class ApplicationHooks {
 public:
  using ClassKey = std::type_index;

  // The table the application reads.
  static ApplicationHooks& shared();
  ApplicationHooks() = default;
  ApplicationHooks(const ApplicationHooks&) = delete;
  ApplicationHooks& operator=(const ApplicationHooks&) = delete;

  static ClassKey classOf(const ApplicationDelegate& delegate) { return typeid(delegate); }

  // The entry of `cls` for `method`, or none.
  template <typename S>
  std::optional<typename DelegateMethod<S>::Implementation> entry(ClassKey cls,
                                                                  const DelegateMethod<S>& method) const {
    return unwrap<S>(get(cls, method.selector));
  }
  // Sets the entry (none: removes it) and answers the entry it replaced, or none.
  template <typename S>
  std::optional<typename DelegateMethod<S>::Implementation>
  setEntry(ClassKey cls, const DelegateMethod<S>& method,
           std::optional<typename DelegateMethod<S>::Implementation> imp) {
    return unwrap<S>(put(cls, method.selector, imp ? wrap<S>(std::move(*imp)) : nullptr));
  }
  // What a call of `method` on `receiver` runs: its class's entry, else its own callback, else none.
  template <typename S>
  std::optional<typename DelegateMethod<S>::Implementation>
  implementation(const ApplicationDelegate& receiver, const DelegateMethod<S>& method) const {
    if (auto imp = entry(classOf(receiver), method)) return imp;
    return ownImplementation(receiver, method);
  }
  // Installs `imp` as the entry of `delegate`'s class and answers what a call on `delegate` ran
  // before (see implementation); none means the method was added.
  template <typename S>
  std::optional<typename DelegateMethod<S>::Implementation>
  replaceMethod(const ApplicationDelegate& delegate, const DelegateMethod<S>& method,
                typename DelegateMethod<S>::Implementation imp) {
    std::shared_ptr<const void> previous = put(classOf(delegate), method.selector, wrap<S>(std::move(imp)));
    if (previous) return unwrap<S>(previous);
    return ownImplementation(delegate, method);
  }
  // Whether a call of `selector` on `delegate` would run something.
  bool respondsToSelector(const ApplicationDelegate& delegate, std::string_view selector) const;
  // Every selector `delegate` answers (entries of its class and its own callbacks), sorted.
  std::vector<std::string> selectorsOf(const ApplicationDelegate& delegate) const;

 private:
  template <typename S>
  static std::optional<typename DelegateMethod<S>::Implementation>
  ownImplementation(const ApplicationDelegate& receiver, const DelegateMethod<S>& method) {
    if (!(receiver.*method.member)) return std::nullopt;
    auto member = method.member;
    return typename DelegateMethod<S>::Implementation(
        [member](ApplicationDelegate& self, Application& application, auto&&... args) {
          // The receiver's own callback at the time of the call (the one given may be another object).
          auto callback = self.*member;
          using Result = decltype(callback(application, std::forward<decltype(args)>(args)...));
          if (!callback) return Result();
          return callback(application, std::forward<decltype(args)>(args)...);
        });
  }
  template <typename S>
  static std::shared_ptr<const void> wrap(typename DelegateMethod<S>::Implementation imp) {
    return std::make_shared<const typename DelegateMethod<S>::Implementation>(std::move(imp));
  }
  template <typename S>
  static std::optional<typename DelegateMethod<S>::Implementation>
  unwrap(const std::shared_ptr<const void>& entry) {
    if (!entry) return std::nullopt;
    return *static_cast<const typename DelegateMethod<S>::Implementation*>(entry.get());
  }
  // Sets (null: removes) the entry and answers the one it replaced.
  std::shared_ptr<const void> put(ClassKey cls, std::string_view selector, std::shared_ptr<const void> entry);
  std::shared_ptr<const void> get(ClassKey cls, std::string_view selector) const;

  mutable std::mutex mutex_;
  std::map<std::pair<ClassKey, std::string>, std::shared_ptr<const void>> entries_; // guarded by mutex_
};

} // namespace vod
