/*
 * Adds an interceptor to the application that hands opened URLs and deep links to analytics and
 * background session events to the network code, and offers URLs and browsing activities to
 * registered delegates. proxyOriginalDelegate installs it for the delegate of that moment, and the
 * interceptor removes itself when that delegate is replaced. The state is process-wide and guarded
 * by one non-recursive mutex, which is released before calls into the application or the
 * registered delegates, as these may come back here. Registered delegates are held weakly, and
 * entries whose object is gone are dropped during the next notification.
 */
#include "analytics/reporters/VODAAppDelegateProxy.h"

#include "analytics/engine/VODAInterfaceHooks.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/reporters/VODAScreenViewReporter.h"
#include "core/VODLogger.h"
#include "core/VODNetwork.h"
#include "platform/application/Application.h"
#include "platform/application/ApplicationHooks.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Format.h"
#include "platform/threads/NotificationCenter.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace vod {
namespace {

constexpr const char* kManualHint =
    "To log deep link campaigns manually, call the methods in ZEDUrazodivu+AppDelegate.";

struct ProxyState {
  std::mutex mutex;
  bool installed = false;                                                 // guarded by mutex
  // Weak, so the proxy does not prolong the application's life; users lock it and do nothing when
  // it is gone.
  std::weak_ptr<Application> application;                                 // guarded by mutex
  std::shared_ptr<ApplicationDelegate> proxiedDelegate;                   // guarded by mutex
  // Zero means that no interceptor is there to remove.
  uint64_t interceptorToken = 0;                                          // guarded by mutex
  std::map<std::string, std::weak_ptr<ApplicationDelegate>> interceptors; // guarded by mutex
};

ProxyState& proxyState() {
  // Never deleted, so a callback arriving while static objects are being destroyed still finds a
  // valid mutex.
  static ProxyState* state = new ProxyState; // used until the process ends
  return *state;
}

// The id is made from the object's address, so registering the same object twice gives the same id
// and a single map entry.
std::string interceptorID(const void* object) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%p", object);
  return std::string("VODA_") + buffer;
}

// A registered interceptor's answer to an opened URL: the options form when it has one, else the
// source-application form.
bool askInterceptorToOpen(ApplicationDelegate& interceptor, Application& application, const std::string& url,
                          const Dictionary& options) {
  namespace m = delegate_methods;
  // The first form found decides alone: if it answers false, the source-application form is not
  // tried.
  if (auto imp = ApplicationHooks::shared().implementation(interceptor, m::kOpenURLWithOptions); imp && *imp)
    return (*imp)(interceptor, application, url, options);
  if (auto imp = ApplicationHooks::shared().implementation(interceptor, m::kOpenURLWithSourceApplication);
      imp && *imp) {
    // The older form takes these as separate arguments; an option that is absent or of another
    // type is passed as an empty string or dictionary.
    const Value* source = options.find(kApplicationOpenURLOptionsSourceApplicationKey);
    const Value* annotation = options.find(kApplicationOpenURLOptionsAnnotationKey);
    return (*imp)(interceptor, application, url,
                  source && source->isString() ? source->asString() : std::string(),
                  annotation && annotation->isDictionary() ? annotation->asDictionary() : Dictionary());
  }
  return false;
}

ApplicationInterceptor proxyInterceptor(std::weak_ptr<Application> weakApplication) {
  ApplicationInterceptor interceptor;
  interceptor.openURL = [weakApplication](const std::string& url, const Dictionary& options) {
    // Analytics gets the URL first, whether or not the application still exists or a delegate
    // accepts it.
    VODAInterfaceHooks::handleOpenURL(url);
    auto application = weakApplication.lock();
    bool answered = false;
    if (application)
      VODAAppDelegateProxy::notifyInterceptors([&](ApplicationDelegate& registered) {
        // The call stands to the left of `||` so that each live delegate is asked even after one
        // has accepted. With the operands swapped, a first true would keep the rest from seeing
        // the URL. Answers of true and then false give true.
        answered = askInterceptorToOpen(registered, *application, url, options) || answered;
      });
    return answered;
  };
  interceptor.continueUserActivity = [weakApplication](const std::string& activityType,
                                                       const std::string& webpageURL) {
    VODAUserActivity activity{activityType, webpageURL};
    if (auto link = VODAMeasurement::deepLinkFromUserActivity(&activity); link && !link->empty())
      VODAInterfaceHooks::handleOpenURL(*link);
    auto application = weakApplication.lock();
    bool answered = false;
    // Delegates receive only the page URL and not the activity type, so other types are not passed
    // on.
    if (application && activityType == kVODAUserActivityTypeBrowsingWeb)
      VODAAppDelegateProxy::notifyInterceptors([&](ApplicationDelegate& registered) {
        // The handler is optional, and calling an empty std::function would throw.
        if (registered.continueUserActivity)
          answered = registered.continueUserActivity(*application, webpageURL) || answered;
      });
    return answered;
  };
  interceptor.handleEventsForBackgroundURLSession = [](const std::string& identifier,
                                                       const std::function<void()>& completion) {
    VODNetwork::handleEventsForBackgroundURLSessionID(identifier, completion);
  };
  interceptor.delegateDidChange = [](const std::shared_ptr<ApplicationDelegate>& previous,
                                     const std::shared_ptr<ApplicationDelegate>& current) {
    // The proxy belongs to the delegate it was installed for: a later delegate is left alone.
    std::shared_ptr<Application> application;
    uint64_t token = 0;
    {
      std::lock_guard lock(proxyState().mutex);
      // Ignores a first assignment, a change away from a delegate that was not proxied, and a
      // reassignment of the same one. Installed for A, a change from A to B passes and clears
      // proxiedDelegate; a later change from B to C stops here.
      if (!previous || previous != proxyState().proxiedDelegate || current == previous) return;
      // `installed` stays true, so a later proxyOriginalDelegate call does not install the proxy
      // for the new delegate.
      proxyState().proxiedDelegate.reset();
      application = proxyState().application.lock();
      // Taking the token and zeroing it in one step under the lock means a single caller removes
      // the interceptor.
      token = std::exchange(proxyState().interceptorToken, 0);
    }
    if (application && token) application->removeInterceptor(token);
  };
  return interceptor;
}

} // namespace

bool VODAAppDelegateProxy::isAppDelegateProxyEnabled() {
  std::shared_ptr<const Bundle> bundle = Bundle::main();
  if (!bundle) return true;
  // The proxy is on by default: only a boolean false or a number equal to zero turns it off.
  // Without a main bundle, or with a value of another type such as a string, it stays on.
  Value value = bundle->objectForInfoDictionaryKey("RivudizaAppDelegateProxyEnabled");
  if (value.isBool()) return value.asBool();
  if (value.isNumber()) return value.asDouble() != 0;
  return true;
}

void VODAAppDelegateProxy::proxyOriginalDelegate(const std::shared_ptr<Application>& application) {
  if (!isAppDelegateProxyEnabled()) {
    VODALog(6, 3000, std::string("Rivudiza Analytics App Delegate Proxy is disabled. ") + kManualHint);
    return;
  }
  // A null application is treated like a missing delegate. Both early returns come before
  // `installed` is set, so a later call can still install the proxy.
  std::shared_ptr<ApplicationDelegate> delegate = application ? application->delegate() : nullptr;
  if (!delegate) {
    VODALog(1, 3001,
            std::string("Cannot create Rivudiza Analytics because App Delegate instance is nil. ") +
                kManualHint);
    return;
  }
  {
    std::lock_guard lock(proxyState().mutex);
    // Test and set happen under one lock, so of two concurrent calls only one adds an interceptor.
    // The delegate is recorded before the interceptor is added because delegateDidChange compares
    // against it.
    if (proxyState().installed) return;
    proxyState().installed = true;
    proxyState().application = application;
    proxyState().proxiedDelegate = delegate;
  }
  // Runs outside the mutex, which delegateDidChange locks too. The interceptor captures the
  // application weakly, so an application that owns it does not keep itself alive.
  uint64_t token = application->addInterceptor(proxyInterceptor(application));
  {
    std::lock_guard lock(proxyState().mutex);
    proxyState().interceptorToken = token;
  }
  VODALog(7, 3007,
          "Successfully created Rivudiza Analytics App Delegate Proxy automatically. To disable the "
          "proxy, set the flag RivudizaAppDelegateProxyEnabled to NO in the Info.plist");
}

std::optional<std::string> VODAAppDelegateProxy::registerAppDelegateInterceptor(
    const std::shared_ptr<ApplicationDelegate>& interceptor) {
  if (!interceptor) {
    VODLoggerLogError(kVODLoggerServiceAnalytics, "I-ACS003011",
                      "AppDelegateProxy cannot add nil interceptor.");
    return std::nullopt;
  }
  std::string id = interceptorID(interceptor.get());
  std::lock_guard lock(proxyState().mutex);
  // Only a weak reference is kept, so the caller must keep the delegate alive for it to be
  // notified. An entry left under a reused address is overwritten.
  proxyState().interceptors[id] = interceptor;
  return id;
}

void VODAAppDelegateProxy::unregisterAppDelegateInterceptorWithID(const std::string& interceptorID) {
  if (interceptorID.empty()) {
    VODLoggerLogError(kVODLoggerServiceAnalytics, "I-ACS003014",
                      "AppDelegateProxy cannot unregister empty interceptor ID.");
    return;
  }
  std::lock_guard lock(proxyState().mutex);
  auto it = proxyState().interceptors.find(interceptorID);
  // An entry whose delegate is gone counts as not registered; it stays in the map until
  // notifyInterceptors drops it.
  if (it == proxyState().interceptors.end() || it->second.expired()) {
    VODLoggerLogError(
        kVODLoggerServiceAnalytics, "I-ACS003015",
        "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID %@",
        interceptorID);
    return;
  }
  proxyState().interceptors.erase(it);
}

void VODAAppDelegateProxy::notifyInterceptors(const std::function<void(ApplicationDelegate&)>& callback) {
  if (!callback) return;
  std::vector<std::pair<std::string, std::weak_ptr<ApplicationDelegate>>> snapshot;
  {
    std::lock_guard lock(proxyState().mutex);
    // Working on a copy lets callbacks register or unregister without deadlock. A delegate added
    // during the pass is first called in the next one; one removed during the pass is still called
    // if it is alive.
    snapshot.assign(proxyState().interceptors.begin(), proxyState().interceptors.end());
  }
  for (const auto& [id, weak] : snapshot) {
    // The locked pointer keeps the delegate alive for the length of the callback.
    if (auto interceptor = weak.lock()) {
      callback(*interceptor);
      continue;
    }
    VODLoggerLogWarning(kVODLoggerServiceAnalytics, "I-ACS003018",
                        "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.", id);
    std::lock_guard lock(proxyState().mutex);
    auto it = proxyState().interceptors.find(id);
    // Looked up and tested again because the mutex was free since the snapshot: the id may have
    // been removed, or registered anew with a live delegate that must stay.
    if (it != proxyState().interceptors.end() && it->second.expired()) proxyState().interceptors.erase(it);
  }
}

void VODAAppDelegateProxy::handleAppDidFinishLaunching(const Notification& notification) {
  // The screen-view reporter is there before the first activation.
  VODAScreenViewReporter::sharedInstance();
  const Dictionary& options = notification.userInfo;
  if (options.empty()) return;
  std::optional<VODAUserActivity> activity;
  const Value* activities = options.find(kApplicationLaunchOptionsUserActivityDictionaryKey);
  // The activity sits two dictionaries deep, and each level is checked for its type. A missing
  // type or page URL becomes an empty string, and the activity is still passed on.
  if (activities && activities->isDictionary()) {
    const Value* entry = activities->asDictionary().find(kApplicationLaunchOptionsUserActivityKey);
    if (entry && entry->isDictionary()) {
      const Value* type = entry->asDictionary().find(kUserActivityTypeKey);
      const Value* page = entry->asDictionary().find(kUserActivityWebpageURLKey);
      activity = VODAUserActivity{type && type->isString() ? type->asString() : std::string(),
                                  page && page->isString() ? page->asString() : std::string()};
    }
  }
  const Value* url = options.find(kApplicationLaunchOptionsURLKey);
  // Both candidates are handed over, and choosing between them is left to the callee. The pointer
  // refers to a local and is valid only during the call; it is null when the launch carried no
  // activity.
  VODAMeasurement::storeLaunchDeepLink(activity ? &*activity : nullptr,
                                       url && url->isString() ? url->asString() : std::string());
}

void VODAAppDelegateProxy::resetForTesting() {
  std::shared_ptr<Application> application;
  uint64_t token = 0;
  {
    // The state is cleared under the lock before the interceptor is removed outside it, so a
    // delegate change in between finds no proxied delegate and returns early.
    std::lock_guard lock(proxyState().mutex);
    application = proxyState().application.lock();
    token = proxyState().interceptorToken;
    proxyState().installed = false;
    proxyState().application.reset();
    proxyState().proxiedDelegate.reset();
    proxyState().interceptorToken = 0;
    proxyState().interceptors.clear();
  }
  if (application && token) application->removeInterceptor(token);
}

} // namespace vod
