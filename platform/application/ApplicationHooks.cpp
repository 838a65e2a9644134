/*
 * Stores hook entries in one map keyed by delegate class and selector, and answers which selectors
 * a delegate responds to. The header's typed templates reach the map through put and get, which
 * handle entries as untyped pointers. The queries combine the entries of a delegate's class with
 * the callbacks set on the object itself, holding the mutex for the map but not while reading the
 * callbacks.
 */
#include "platform/application/ApplicationHooks.h"

#include <algorithm>

namespace vod {

namespace {

namespace m = delegate_methods;

// The selectors whose own callback `delegate` has.
std::vector<std::string> ownSelectors(const ApplicationDelegate& delegate) {
  // This list is kept by hand: a method added to delegate_methods must be added here too, or
  // respondsToSelector and selectorsOf miss its callback.
  std::vector<std::string> selectors;
  auto add = [&](const auto& method) {
    if (delegate.*method.member) selectors.emplace_back(method.selector);
  };
  add(m::kDidRegisterForRemoteNotifications);
  add(m::kDidFailToRegisterForRemoteNotifications);
  add(m::kDidReceiveRemoteNotificationWithFetch);
  add(m::kDidReceiveRemoteNotification);
  add(m::kOpenURLWithOptions);
  add(m::kOpenURLWithSourceApplication);
  add(m::kHandleOpenURL);
  return selectors;
}

} // namespace

ApplicationHooks& ApplicationHooks::shared() {
  // Never destroyed: hooks may run while the process exits.
  static auto* table = new ApplicationHooks;
  return *table;
}

std::shared_ptr<const void> ApplicationHooks::put(ClassKey cls, std::string_view selector,
                                                  std::shared_ptr<const void> entry) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(cls, std::string(selector));
  auto it = entries_.find(key);
  std::shared_ptr<const void> previous;
  if (it != entries_.end()) {
    // The old entry is moved out and returned, so a replaced function is not destroyed while the
    // mutex is held.
    previous = std::move(it->second);
    if (entry)
      it->second = std::move(entry);
    else
      entries_.erase(it);
  } else if (entry) {
    entries_.emplace(std::move(key), std::move(entry));
  }
  return previous;
}

std::shared_ptr<const void> ApplicationHooks::get(ClassKey cls, std::string_view selector) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::make_pair(cls, std::string(selector)));
  return it == entries_.end() ? nullptr : it->second;
}

bool ApplicationHooks::respondsToSelector(const ApplicationDelegate& delegate,
                                          std::string_view selector) const {
  if (get(classOf(delegate), selector)) return true;
  std::vector<std::string> own = ownSelectors(delegate);
  return std::find(own.begin(), own.end(), selector) != own.end();
}

std::vector<std::string> ApplicationHooks::selectorsOf(const ApplicationDelegate& delegate) const {
  std::vector<std::string> selectors = ownSelectors(delegate);
  {
    std::lock_guard lock(mutex_);
    const ClassKey cls = classOf(delegate);
    for (const auto& entry : entries_)
      if (entry.first.first == cls) selectors.push_back(entry.first.second);
  }
  // A selector that is both hooked and set on the object is in the list twice; unique drops only
  // neighbouring duplicates, so the sort must come first.
  std::sort(selectors.begin(), selectors.end());
  selectors.erase(std::unique(selectors.begin(), selectors.end()), selectors.end());
  return selectors;
}

} // namespace vod
