/*
 * Puts wrappers into the hook table of the captured delegate's class and passes push and URL
 * events to the registered handlers. create checks the refusals and builds the proxy. installHooks
 * then reads what a call runs today, picks the variants to wrap and hands each wrapper to install,
 * which notes how to undo it for the destructor. At call time a wrapper locks its weak proxy
 * reference, checks the object's identity, asks handlers() and otherwise calls the previous
 * implementation it captured. The handler list is shared state under mutex_, while restorers_ is
 * filled only during creation.
 */
#include "auth/VODAuthAppDelegateProxy.h"

#include "platform/application/Application.h"
#include "platform/stores/Bundle.h"

#include <utility>

namespace vod {

namespace m = delegate_methods;

namespace {

std::mutex gSharedMutex;
bool gSharedMade = false;                                    // guarded by gSharedMutex
std::shared_ptr<VODAuthAppDelegateProxy>* gShared = nullptr; // guarded by gSharedMutex; never destroyed

} // namespace

// The lock is held through create, so two first callers cannot both install hooks. gSharedMutex is
// not recursive: nothing that create runs on this thread may call back into sharedInstance.
std::shared_ptr<VODAuthAppDelegateProxy> VODAuthAppDelegateProxy::sharedInstance() {
  std::lock_guard lock(gSharedMutex);
  // Made once; a refusal (nullptr) is final for the process.
  if (!gSharedMade) {
    gSharedMade = true;
    gShared = new std::shared_ptr<VODAuthAppDelegateProxy>(
        create(Application::shared(), Bundle::main()->infoDictionary(), ApplicationHooks::shared()));
  }
  return *gShared;
}

// Marking the proxy as made keeps a later sharedInstance from running create over the replacement,
// even when the replacement is null.
void VODAuthAppDelegateProxy::setSharedInstanceForTesting(std::shared_ptr<VODAuthAppDelegateProxy> proxy) {
  std::lock_guard lock(gSharedMutex);
  gSharedMade = true;
  if (!gShared) gShared = new std::shared_ptr<VODAuthAppDelegateProxy>;
  *gShared = std::move(proxy);
}

std::shared_ptr<VODAuthAppDelegateProxy>
VODAuthAppDelegateProxy::create(const std::shared_ptr<Application>& application,
                                const Dictionary& infoDictionary, ApplicationHooks& hooks) {
  // Only a boolean or number that reads false turns the proxy off; a string "NO" does not.
  if (const Value* enabled = infoDictionary.find(kVODAuthAppDelegateProxyEnabledKey)) {
    if ((enabled->isBool() || enabled->isNumber()) && !enabled->asBool()) return nullptr;
  }
  // The refusals come before the first change to the hook table or the application, so returning
  // here needs no undoing.
  if (!application) return nullptr;
  std::shared_ptr<ApplicationDelegate> delegate = application->delegate();
  if (!delegate) return nullptr;
  auto proxy = std::make_shared<VODAuthAppDelegateProxy>(Private{}, delegate, hooks);
  // This cannot move into the constructor: weak_from_this yields an empty reference until a
  // shared_ptr owns the object, and each wrapper would then find no proxy.
  proxy->installHooks();
  // Set the delegate again so that the application reads afresh which methods it answers.
  application->setDelegate(nullptr);
  // This has to follow installHooks, so that the methods read afresh include those the hooks have
  // just added.
  application->setDelegate(delegate);
  return proxy;
}

VODAuthAppDelegateProxy::VODAuthAppDelegateProxy(Private, std::shared_ptr<ApplicationDelegate> delegate,
                                                 ApplicationHooks& hooks)
    : appDelegate_(std::move(delegate)), hooks_(hooks) {}

// Entries go back last hooked first, the reverse of installation. The weak references held by the
// wrappers have already expired here, so a wrapper that is still called returns without reaching a
// handler or the previous implementation.
VODAuthAppDelegateProxy::~VODAuthAppDelegateProxy() {
  for (auto it = restorers_.rbegin(); it != restorers_.rend(); ++it) it->second();
}

std::vector<const char*> VODAuthAppDelegateProxy::hookedSelectors() const {
  std::vector<const char*> selectors;
  for (const auto& entry : restorers_) selectors.push_back(entry.first);
  return selectors;
}

template <typename S>
void VODAuthAppDelegateProxy::install(const DelegateMethod<S>& method,
                                      typename DelegateMethod<S>::Implementation imp) {
  // The key is the class of the delegate, not the object, so the wrapper also runs for other
  // instances of that class. This is why wrappers test isCapturedDelegate.
  const ApplicationHooks::ClassKey cls = ApplicationHooks::classOf(*appDelegate_);
  // The replaced entry is kept for the restorer and is separate from the previous implementation a
  // wrapper calls. The entry is what the table held for this class; the implementation is what a
  // call on the delegate ran, wherever that came from.
  auto entryBefore = hooks_.setEntry(cls, method, std::move(imp));
  ApplicationHooks* hooks = &hooks_;
  // The restorer keeps a plain pointer to the hook table, so the table must outlive the proxy.
  restorers_.emplace_back(method.selector,
                          [hooks, cls, method, entryBefore] { hooks->setEntry(cls, method, entryBefore); });
}

void VODAuthAppDelegateProxy::installHooks() {
  // Wrappers hold the proxy weakly because the hook table holds the wrappers. A strong reference
  // there would keep the proxy alive and its destructor from restoring the entries.
  std::weak_ptr<VODAuthAppDelegateProxy> weak = weak_from_this();
  const ApplicationDelegate& delegate = *appDelegate_;

  // Each wrapper holds what a call on the delegate ran before it (another library's hook, the
  // delegate's own callback, or nothing when the method is added).
  {
    // The previous implementation must be read before install. Read afterwards, it would be the
    // wrapper itself, and the call would recurse without end.
    auto previous = std::make_shared<const std::optional<DelegateMethod<void(const Bytes&)>::Implementation>>(
        hooks_.implementation(delegate, m::kDidRegisterForRemoteNotifications));
    install(m::kDidRegisterForRemoteNotifications,
            [weak, previous](ApplicationDelegate& object, Application& app, const Bytes& token) {
              // The locked reference also keeps the proxy alive until the handlers and the
              // previous implementation have returned.
              auto self = weak.lock();
              if (!self) return;
              // A token is not consumed: each live handler gets it, and the previous
              // implementation runs as well, whether or not there are handlers.
              if (self->isCapturedDelegate(object))
                for (const auto& handler : self->handlers()) handler->setAPNSToken(token);
              if (*previous) (**previous)(object, app, token);
            });
  }
  {
    auto previous = std::make_shared<const std::optional<DelegateMethod<void(const Error&)>::Implementation>>(
        hooks_.implementation(delegate, m::kDidFailToRegisterForRemoteNotifications));
    install(m::kDidFailToRegisterForRemoteNotifications,
            [weak, previous](ApplicationDelegate& object, Application& app, const Error& error) {
              auto self = weak.lock();
              if (!self) return;
              // As with the token, handlers hear of the failure first and nothing they do stops
              // the call to the previous implementation.
              if (self->isCapturedDelegate(object))
                for (const auto& handler : self->handlers()) handler->handleAPNSTokenError(error);
              if (*previous) (**previous)(object, app, error);
            });
  }

  // True when a handler claims the notification (only for the captured delegate).
  auto claimed = [](VODAuthAppDelegateProxy& self, ApplicationDelegate& object, const Dictionary& userInfo) {
    if (!self.isCapturedDelegate(object)) return false;
    // Asking stops at the first handler that claims, so handlers registered after it do not see
    // the notification. Registration order decides between two that would both accept.
    for (const auto& handler : self.handlers())
      if (handler->canHandleNotification(userInfo)) return true;
    return false;
  };
  const bool answersFetch =
      hooks_.respondsToSelector(delegate, m::kDidReceiveRemoteNotificationWithFetch.selector);
  const bool answersPlain = hooks_.respondsToSelector(delegate, m::kDidReceiveRemoteNotification.selector);
  // One variant is hooked. A delegate with the fetch method, or with neither, gets the fetch
  // wrapper; one with only the plain method gets the plain wrapper. Adding the fetch method to a
  // plain-only delegate would leave its own method out of the chain, since the fetch wrapper
  // passes on only to a previous fetch implementation.
  if (answersFetch || !answersPlain) {
    using Fetch =
        DelegateMethod<void(const Dictionary&, ApplicationDelegate::FetchCompletion)>::Implementation;
    auto previous = std::make_shared<const std::optional<Fetch>>(
        hooks_.implementation(delegate, m::kDidReceiveRemoteNotificationWithFetch));
    install(m::kDidReceiveRemoteNotificationWithFetch,
            [weak, previous, claimed](ApplicationDelegate& object, Application& app,
                                      const Dictionary& userInfo,
                                      ApplicationDelegate::FetchCompletion completion) {
              auto self = weak.lock();
              if (!self) return;
              if (claimed(*self, object, userInfo)) {
                // A claimed notification does not reach the delegate, so the completion must be
                // answered here. It may be empty, hence the test.
                if (completion) completion(BackgroundFetchResult::kNoData);
                return;
              }
              // Without a previous implementation the proxy leaves the completion
              // alone, as the app's delegate would have.
              if (*previous) (**previous)(object, app, userInfo, std::move(completion));
            });
  } else {
    auto previous =
        std::make_shared<const std::optional<DelegateMethod<void(const Dictionary&)>::Implementation>>(
            hooks_.implementation(delegate, m::kDidReceiveRemoteNotification));
    install(
        m::kDidReceiveRemoteNotification,
        [weak, previous, claimed](ApplicationDelegate& object, Application& app, const Dictionary& userInfo) {
          auto self = weak.lock();
          // This variant has no completion to answer, so a claim simply ends the call.
          if (!self || claimed(*self, object, userInfo)) return;
          if (*previous) (**previous)(object, app, userInfo);
        });
  }

  auto urlClaimed = [](VODAuthAppDelegateProxy& self, ApplicationDelegate& object, const std::string& url) {
    // Identity is tested first, so a URL opened on another object is neither parsed nor shown to a
    // handler.
    return self.isCapturedDelegate(object) && self.delegateCanHandleURL(url);
  };
  const bool answersOptions = hooks_.respondsToSelector(delegate, m::kOpenURLWithOptions.selector);
  const bool answersSource = hooks_.respondsToSelector(delegate, m::kOpenURLWithSourceApplication.selector);
  const bool answersHandle = hooks_.respondsToSelector(delegate, m::kHandleOpenURL.selector);
  // This platform offers the options-based call (kApplicationOpenURLOptionsAnnotationKey).
  if (answersOptions || (!answersSource && !answersHandle)) {
    using Options = DelegateMethod<bool(const std::string&, const Dictionary&)>::Implementation;
    auto previous = std::make_shared<const std::optional<Options>>(
        hooks_.implementation(delegate, m::kOpenURLWithOptions));
    install(m::kOpenURLWithOptions,
            [weak, previous, urlClaimed](ApplicationDelegate& object, Application& app,
                                         const std::string& url, const Dictionary& options) {
              auto self = weak.lock();
              if (!self) return false;
              if (urlClaimed(*self, object, url)) return true;
              // When the method was added by the proxy there is no previous implementation, and an
              // unclaimed URL is reported as not opened.
              return *previous ? (**previous)(object, app, url, options) : false;
            });
  } else if (answersSource) {
    using Source =
        DelegateMethod<bool(const std::string&, const std::string&, const Dictionary&)>::Implementation;
    auto previous = std::make_shared<const std::optional<Source>>(
        hooks_.implementation(delegate, m::kOpenURLWithSourceApplication));
    install(m::kOpenURLWithSourceApplication,
            [weak, previous, urlClaimed](ApplicationDelegate& object, Application& app,
                                         const std::string& url, const std::string& source,
                                         const Dictionary& annotation) {
              auto self = weak.lock();
              if (!self) return false;
              if (urlClaimed(*self, object, url)) return true;
              return *previous ? (**previous)(object, app, url, source, annotation) : false;
            });
  } else {
    auto previous =
        std::make_shared<const std::optional<DelegateMethod<bool(const std::string&)>::Implementation>>(
            hooks_.implementation(delegate, m::kHandleOpenURL));
    install(m::kHandleOpenURL, [weak, previous, urlClaimed](ApplicationDelegate& object, Application& app,
                                                            const std::string& url) {
      auto self = weak.lock();
      if (!self) return false;
      if (urlClaimed(*self, object, url)) return true;
      return *previous ? (**previous)(object, app, url) : false;
    });
  }
}

void VODAuthAppDelegateProxy::addHandler(std::weak_ptr<VODAuthAppDelegateHandler> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

// Returns strong references, so the handlers stay alive while the caller loops, and the caller
// does so after the lock is released. A handler may therefore call addHandler from inside its
// callback without deadlock.
std::vector<std::shared_ptr<VODAuthAppDelegateHandler>> VODAuthAppDelegateProxy::handlers() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<VODAuthAppDelegateHandler>> live;
  live.reserve(handlers_.size());
  for (const auto& entry : handlers_)
    if (auto handler = entry.lock()) live.push_back(std::move(handler));
  // The list is rewritten only when something was released. With three entries and the second
  // gone, live holds two and the list becomes the first and third, in the same order.
  if (live.size() < handlers_.size()) {
    handlers_.clear();
    for (const auto& handler : live) handlers_.push_back(handler);
  }
  return live;
}

size_t VODAuthAppDelegateProxy::handlerEntryCountForTesting() const {
  std::lock_guard lock(mutex_);
  return handlers_.size();
}

bool VODAuthAppDelegateProxy::delegateCanHandleURL(const std::string& url) {
  std::optional<Url> parsed = Url::parse(url);
  if (!parsed) return false;
  for (const auto& handler : handlers())
    if (handler->canHandleURL(*parsed)) return true;
  return false;
}

} // namespace vod
