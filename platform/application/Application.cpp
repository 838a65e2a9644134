/*
 * Moves the app through its life-cycle states, keeps the time limit on background tasks, and
 * passes platform events first to interceptors, then to the delegate. One mutex guards the members
 * that change; methods update or copy them under it and release it before running observers,
 * interceptors, delegate methods or expiration handlers, which may therefore call back in. The
 * time limit is a delayed call on the callback queue that is never cancelled: a generation counter
 * makes an outdated call do nothing. Work queued for later holds only a weak pointer, so the
 * object must be owned by a shared_ptr for timers, forced expiry and push registration to reach
 * it.
 */
#include "platform/application/Application.h"

#include "platform/application/ApplicationHooks.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/NotificationCenter.h"

#include <algorithm>

namespace vod {
namespace {

constexpr int kApplicationWarningLevel = 4;

std::mutex& applicationMutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the slot itself, so callers read or replace it only while holding applicationMutex().
std::shared_ptr<Application>& sharedApplication() {
  // Never destroyed: logging and queue threads may still ask while the process exits.
  static auto* application = new std::shared_ptr<Application>();
  return *application;
}

// Gives, for example, "upload" (3) for a task named upload with identifier 3.
std::string describe(const Application::BackgroundTask& task) {
  return "\"" + task.name + "\" (" + std::to_string(task.identifier) + ")";
}

} // namespace

std::shared_ptr<Application> Application::shared() {
  std::lock_guard lock(applicationMutex());
  std::shared_ptr<Application>& application = sharedApplication();
  // Made while the lock is held, so two threads asking first at the same time get the same object.
  // It runs again after setSharedForTesting(nullptr) has emptied the slot.
  if (!application) application = std::make_shared<Application>(NotificationCenter::defaultCenter());
  return application;
}

void Application::setSharedForTesting(std::shared_ptr<Application> application) {
  std::lock_guard lock(applicationMutex());
  sharedApplication() = std::move(application);
}

// The parameter is tested before it is moved from, and a null queue becomes the main one. The new
// object starts active without posting a notification.
Application::Application(NotificationCenter& center, std::shared_ptr<DispatchQueue> callbackQueue)
    : center_(center), callbackQueue_(callbackQueue ? std::move(callbackQueue) : DispatchQueue::main()) {}

Application::~Application() = default;

Application::State Application::applicationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Each pass takes one step from the state found at that moment, posts it and looks again. From
// active to background, the first pass goes to inactive, the second to background, and the third
// finds the target reached and returns. As the state is read afresh, a change made by an observer
// or another thread is taken as the new starting point.
void Application::setApplicationState(State state) {
  for (;;) {
    const char* notification = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (state_ == state) return;
      switch (state_) {
      case State::kActive:
        state_ = State::kInactive;
        notification = kApplicationWillResignActiveNotification;
        break;
      case State::kInactive:
        // The target cannot be inactive here, because the equality test above has already
        // returned, so whatever is not active means background.
        if (state == State::kActive) {
          state_ = State::kActive;
          notification = kApplicationDidBecomeActiveNotification;
        } else {
          state_ = State::kBackground;
          notification = kApplicationDidEnterBackgroundNotification;
          // Tasks opened while the app was in front get their clock now. With none open, the first
          // beginBackgroundTask in the background starts it instead.
          if (!tasks_.empty()) startGrantClockLocked();
        }
        break;
      case State::kBackground:
        state_ = State::kInactive;
        notification = kApplicationWillEnterForegroundNotification;
        // Back in front: the grant no longer runs out.
        ++grantGeneration_;
        // If this stayed set, a later stay in the background that began with no open task would
        // never get a clock, since beginBackgroundTask starts one only when none is running.
        grantRunning_ = false;
        break;
      }
    }
    // Posted after the lock is released: observers run synchronously on this thread, and one that
    // calls back into this object would otherwise block on the mutex, which is not recursive.
    center_.post(notification, this);
  }
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::string name,
                                                          std::function<void()> expiration) {
  std::lock_guard lock(mutex_);
  // Counting starts at 1, so 0 (kBackgroundTaskInvalid) is not handed out.
  BackgroundTaskIdentifier identifier = nextIdentifier_++;
  tasks_.push_back(Task{BackgroundTask{identifier, std::move(name)}, std::move(expiration), false});
  // Only the first task begun in the background starts the clock; later ones share what is left of
  // it. With a 30 s timeout, a task begun 20 s after the start has 10 s. Once the clock has run
  // out, the next task begun starts a full new one.
  if (state_ == State::kBackground && !grantRunning_) startGrantClockLocked();
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(tasks_.begin(), tasks_.end(),
                         [identifier](const Task& task) { return task.task.identifier == identifier; });
  if (it == tasks_.end()) {
    LogSink::write(kApplicationWarningLevel, "Cannot end background task " + std::to_string(identifier) +
                                                 ": no such task is open (it may have ended already).");
    return;
  }
  tasks_.erase(it);
  // The last task to end stops the clock. The new generation makes the pending timer outdated, and
  // the cleared flag lets the next task begun in the background start a clock of its own.
  if (tasks_.empty() && grantRunning_) {
    ++grantGeneration_;
    grantRunning_ = false;
  }
}

std::vector<Application::BackgroundTask> Application::openBackgroundTasks() const {
  std::lock_guard lock(mutex_);
  std::vector<BackgroundTask> open;
  for (const Task& task : tasks_) open.push_back(task.task);
  return open;
}

std::chrono::milliseconds Application::backgroundTaskTimeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

void Application::setBackgroundTaskTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}

void Application::expireBackgroundTasks() {
  std::weak_ptr<Application> weak = weak_from_this();
  // Generation 0 cannot be mistaken for a real clock, because startGrantClockLocked increments
  // before use and so hands out 1 first.
  callbackQueue_->async([weak] {
    if (auto self = weak.lock()) self->expire(0);
  });
}

// The caller must hold mutex_. Every start takes a new generation, which disarms earlier timers:
// if the app enters the background (1), returns to the front (2) and leaves again (3), the first
// timer still fires but carries 1, not 3, and expire returns at once.
void Application::startGrantClockLocked() {
  grantRunning_ = true;
  uint64_t generation = ++grantGeneration_;
  std::weak_ptr<Application> weak = weak_from_this();
  callbackQueue_->after(timeout_, [weak, generation] {
    if (auto self = weak.lock()) self->expire(generation);
  });
}

// generation 0: expire whatever the clock says.
void Application::expire(uint64_t generation) {
  // Handlers are gathered under the lock and run after it is released, because a handler is
  // expected to call endBackgroundTask, which takes the same lock.
  std::vector<std::pair<BackgroundTask, std::function<void()>>> expiring;
  {
    std::lock_guard lock(mutex_);
    // A timer counts only if its own clock is still the current one and still running.
    if (generation != 0 && (generation != grantGeneration_ || !grantRunning_)) return;
    // Cleared before the handlers run, so a task begun by a handler in the background starts a new
    // clock.
    grantRunning_ = false;
    for (Task& task : tasks_) {
      // The task stays in the list while its handler runs, so that the handler can end it. This
      // mark keeps a second expiry in the meantime from taking the handler, already moved out,
      // again.
      if (task.expiring) continue;
      task.expiring = true;
      expiring.emplace_back(task.task, std::move(task.expiration));
    }
  }
  // Not a structured binding: clang 14 (the fuzz build's compiler) cannot capture one in a lambda.
  for (auto& entry : expiring) {
    const BackgroundTask& task = entry.first;
    std::function<void()>& handler = entry.second;
    if (handler) handler();
    // The handler may have ended its task, so the list is searched again by identifier; positions
    // may have shifted while the lock was free. A task with an empty handler is always handled
    // here unless something else ended it.
    bool stillOpen = false;
    {
      std::lock_guard lock(mutex_);
      stillOpen = std::any_of(tasks_.begin(), tasks_.end(),
                              [&](const Task& open) { return open.task.identifier == task.identifier; });
    }
    if (stillOpen) {
      LogSink::write(kApplicationWarningLevel, "Background task " + describe(task) +
                                                   " was not ended by its expiration handler; ending it.");
      endBackgroundTask(task.identifier);
    }
  }
}

// ---- Delegate, interceptors and remote notifications

namespace {

// Calls the wrapped completion at most once; when no copy called it by the time the last copy is
// released, calls it with `fallback`.
template <typename Arg> class OnceCompletion {
 public:
  OnceCompletion(std::function<void(Arg)> completion, Arg fallback)
      : state_(std::make_shared<State>(std::move(completion), fallback)) {}
  // Const, and acting on state shared by all copies: a std::function may copy this object freely,
  // and the first call through any copy uses up the completion for all of them.
  void operator()(Arg value) const { state_->call(value); }

 private:
  struct State {
    State(std::function<void(Arg)> c, Arg f) : completion(std::move(c)), fallback(f) {}
    // Runs when the last copy goes away. If a call was made earlier, the flag is set and this does
    // nothing; otherwise the fallback is delivered on the thread that released the last copy.
    ~State() { call(fallback); }
    void call(Arg value) {
      // Moved out under the lock but called after it, so a completion that calls again returns at
      // the flag instead of blocking. The move also frees whatever the completion captured once
      // this call ends, even if copies of the wrapper live on.
      std::function<void(Arg)> once;
      {
        std::lock_guard lock(mutex);
        if (called) return;
        called = true;
        once = std::move(completion);
      }
      if (once) once(value);
    }
    std::mutex mutex;
    bool called = false;
    std::function<void(Arg)> completion;
    Arg fallback;
  };
  std::shared_ptr<State> state_;
};

} // namespace

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void Application::setDelegate(std::shared_ptr<ApplicationDelegate> delegate) {
  std::vector<std::string> selectors;
  // Read before taking mutex_, so the hook table is not called with the lock held. A null delegate
  // leaves the list empty.
  if (delegate) selectors = ApplicationHooks::shared().selectorsOf(*delegate);
  std::shared_ptr<ApplicationDelegate> previous;
  {
    std::lock_guard lock(mutex_);
    previous = delegate_;
    delegate_ = delegate;
    delegateSelectors_ = std::move(selectors);
  }
  // Setting the same delegate again refreshes the selector list but tells the interceptors
  // nothing, as no change took place.
  if (previous == delegate) return;
  for (const ApplicationInterceptor& interceptor : interceptors())
    if (interceptor.delegateDidChange) interceptor.delegateDidChange(previous, delegate);
}

bool Application::delegateRespondsToSelector(std::string_view selector) const {
  std::lock_guard lock(mutex_);
  // The binary search gives right answers only while delegateSelectors_ is sorted.
  return delegate_ && std::binary_search(delegateSelectors_.begin(), delegateSelectors_.end(), selector);
}

namespace {

// The delegate and what a call of `method` on it runs, when it answered the method when set.
template <typename S>
std::pair<std::shared_ptr<ApplicationDelegate>, std::optional<typename DelegateMethod<S>::Implementation>>
delegateImplementation(const Application& application, const DelegateMethod<S>& method) {
  // Every failure gives the same empty pair, so callers need to test only the second member. On
  // success the returned shared_ptr keeps the delegate alive during the call, even if setDelegate
  // replaces it meanwhile.
  std::shared_ptr<ApplicationDelegate> delegate = application.delegate();
  if (!delegate || !application.delegateRespondsToSelector(method.selector)) return {nullptr, std::nullopt};
  auto imp = ApplicationHooks::shared().implementation(*delegate, method);
  // Two ways of having nothing to call: no implementation at all, or one that holds an empty
  // function.
  if (!imp || !*imp) return {nullptr, std::nullopt};
  return {std::move(delegate), std::move(imp)};
}

namespace m = delegate_methods;

} // namespace

uint64_t Application::addInterceptor(ApplicationInterceptor interceptor) {
  std::lock_guard lock(mutex_);
  uint64_t token = nextInterceptorToken_++;
  interceptors_.emplace_back(token, std::move(interceptor));
  return token;
}

void Application::removeInterceptor(uint64_t token) {
  std::lock_guard lock(mutex_);
  // An unknown or already removed token matches nothing and is ignored.
  std::erase_if(interceptors_, [token](const auto& entry) { return entry.first == token; });
}

// Returns a copy in the order of registration, so callers can run the callbacks without the lock.
// An interceptor added or removed during an event therefore affects the next event; a removed one
// may still be called from a copy already taken.
std::vector<ApplicationInterceptor> Application::interceptors() const {
  std::lock_guard lock(mutex_);
  std::vector<ApplicationInterceptor> result;
  for (const auto& entry : interceptors_) result.push_back(entry.second);
  return result;
}

void Application::setPushClient(std::shared_ptr<PushClient> client) {
  std::lock_guard lock(mutex_);
  pushClient_ = std::move(client);
}

void Application::registerForRemoteNotifications() {
  // The client is copied out so that registerDevice runs without the lock, and so that it stays
  // alive for the call if setPushClient replaces it.
  std::shared_ptr<PushClient> client;
  {
    std::lock_guard lock(mutex_);
    client = pushClient_;
  }
  if (!client) {
    LogSink::write(kApplicationWarningLevel, "No push client: cannot register for remote notifications");
    return;
  }
  std::weak_ptr<Application> weak = weak_from_this();
  client->registerDevice([weak](std::optional<Bytes> deviceToken, OptionalError error) {
    // The client may answer on any thread; the hop to the main queue puts interceptors and
    // delegate there. The weak pointer is locked only then, and the answer is dropped if the
    // application is gone.
    DispatchQueue::main()->async([weak, deviceToken = std::move(deviceToken), error = std::move(error)] {
      auto self = weak.lock();
      if (!self) return;
      // An error wins even when a token came with it, and an answer with neither becomes a failure
      // with an error made here.
      if (deviceToken && !error) {
        self->didRegisterForRemoteNotifications(*deviceToken);
      } else {
        self->didFailToRegisterForRemoteNotifications(
            error ? *error
                  : Error(kCocoaErrorDomain, 3000, {{kLocalizedDescriptionKey, Value("no device token")}}));
      }
    });
  });
}

void Application::didRegisterForRemoteNotifications(const Bytes& deviceToken) {
  for (const ApplicationInterceptor& interceptor : interceptors())
    if (interceptor.didRegisterForRemoteNotifications)
      interceptor.didRegisterForRemoteNotifications(deviceToken);
  // An absent method leaves imp empty and the delegate is skipped; the interceptors above have
  // been told either way.
  auto [app, imp] = delegateImplementation(*this, m::kDidRegisterForRemoteNotifications);
  if (imp) (*imp)(*app, *this, deviceToken);
}

void Application::didFailToRegisterForRemoteNotifications(const Error& error) {
  for (const ApplicationInterceptor& interceptor : interceptors())
    if (interceptor.didFailToRegisterForRemoteNotifications)
      interceptor.didFailToRegisterForRemoteNotifications(error);
  auto [app, imp] = delegateImplementation(*this, m::kDidFailToRegisterForRemoteNotifications);
  if (imp) (*imp)(*app, *this, error);
}

bool Application::deliverRemoteNotification(const Dictionary& userInfo,
                                            ApplicationDelegate::FetchCompletion completion) {
  // Interceptors see the notification but are not given the completion; only the fetch method or
  // the code below can use it up.
  OnceCompletion<BackgroundFetchResult> once(std::move(completion), BackgroundFetchResult::kNoData);
  for (const ApplicationInterceptor& interceptor : interceptors())
    if (interceptor.didReceiveRemoteNotification) interceptor.didReceiveRemoteNotification(userInfo);
  if (auto [app, fetch] = delegateImplementation(*this, m::kDidReceiveRemoteNotificationWithFetch); fetch) {
    (*fetch)(*app, *this, userInfo, once);
    // The completion is now up to the delegate's copies. If the method kept none and made no call,
    // releasing the local wrapper on return delivers kNoData; if it stored a copy, the completion
    // waits until that copy is called or released.
    return true;
  }
  auto [app, plain] = delegateImplementation(*this, m::kDidReceiveRemoteNotification);
  if (plain) (*plain)(*app, *this, userInfo);
  // Reached with the plain method or with none; neither can report a result, so the completion is
  // run here.
  once(BackgroundFetchResult::kNoData);
  return plain.has_value();
}

bool Application::openURL(const std::string& url, const Dictionary& options) {
  // In the loop the interceptor is called on the left of the ||, so an earlier true does not
  // short-circuit the later ones.
  bool intercepted = false;
  for (const ApplicationInterceptor& interceptor : interceptors())
    if (interceptor.openURL) intercepted = interceptor.openURL(url, options) || intercepted;
  // The delegate is asked first for the same reason: an interceptor's true must not keep the URL
  // from it.
  return openURLWithDelegate(url, options) || intercepted;
}

bool Application::continueUserActivity(const std::string& activityType, const std::string& webpageURL) {
  bool intercepted = false;
  for (const ApplicationInterceptor& interceptor : interceptors())
    if (interceptor.continueUserActivity)
      intercepted = interceptor.continueUserActivity(activityType, webpageURL) || intercepted;
  std::shared_ptr<ApplicationDelegate> app = delegate();
  bool answered = false;
  // Interceptors get every activity type, while the delegate's callback takes only a web page URL
  // and so is called for browsing activities alone.
  if (app && app->continueUserActivity && activityType == "NSUserActivityTypeBrowsingWeb")
    answered = app->continueUserActivity(*this, webpageURL);
  return answered || intercepted;
}

void Application::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                      std::function<void()> completion) {
  // The flag and the completion sit behind shared pointers because a std::once_flag cannot be
  // copied, while callOnce is copied to each receiver and all copies must share one flag. Unlike
  // OnceCompletion there is no fallback: if nobody calls it, the completion does not run.
  auto once = std::make_shared<std::once_flag>();
  auto shared = std::make_shared<std::function<void()>>(std::move(completion));
  std::function<void()> callOnce = [once, shared] {
    std::call_once(*once, [&] {
      if (*shared) (*shared)();
    });
  };
  for (const ApplicationInterceptor& interceptor : interceptors())
    if (interceptor.handleEventsForBackgroundURLSession)
      interceptor.handleEventsForBackgroundURLSession(identifier, callOnce);
  std::shared_ptr<ApplicationDelegate> app = delegate();
  if (app && app->handleEventsForBackgroundURLSession)
    app->handleEventsForBackgroundURLSession(*this, identifier, callOnce);
}

bool Application::openURLWithDelegate(const std::string& url, const Dictionary& options) {
  // The first form the delegate implements decides, and its answer is final: if the options form
  // returns false, the older forms below are not tried.
  if (auto [app, imp] = delegateImplementation(*this, m::kOpenURLWithOptions); imp)
    return (*imp)(*app, *this, url, options);
  if (auto [app, imp] = delegateImplementation(*this, m::kOpenURLWithSourceApplication); imp) {
    const Value* source = options.find(kApplicationOpenURLOptionsSourceApplicationKey);
    const Value* annotation = options.find(kApplicationOpenURLOptionsAnnotationKey);
    // A missing source or one that is not a string is passed as an empty string, and a missing or
    // non-dictionary annotation as an empty dictionary, so the method is called in any case.
    return (*imp)(*app, *this, url, source && source->isString() ? source->asString() : std::string(),
                  annotation && annotation->isDictionary() ? annotation->asDictionary() : Dictionary());
  }
  if (auto [app, imp] = delegateImplementation(*this, m::kHandleOpenURL); imp)
    return (*imp)(*app, *this, url);
  return false;
}

std::shared_ptr<UserNotificationCenterDelegate> Application::userNotificationCenterDelegate() const {
  std::lock_guard lock(mutex_);
  return userNotificationCenterDelegate_;
}

void Application::setUserNotificationCenterDelegate(
    std::shared_ptr<UserNotificationCenterDelegate> delegate) {
  std::lock_guard lock(mutex_);
  userNotificationCenterDelegate_ = std::move(delegate);
}

void Application::presentNotification(const Dictionary& userInfo,
                                      UserNotificationCenterDelegate::PresentCompletion completion) {
  // Covers a centre delegate that drops its completion: when the last copy is released, the
  // default options are delivered. Later calls after the first are ignored.
  OnceCompletion<NotificationPresentationOptions> once(std::move(completion), kDefaultPresentationOptions);
  for (const ApplicationInterceptor& interceptor : interceptors())
    if (interceptor.willPresentNotification) interceptor.willPresentNotification(userInfo);
  std::shared_ptr<UserNotificationCenterDelegate> centre = userNotificationCenterDelegate();
  if (centre && centre->willPresentNotification) {
    centre->willPresentNotification(userInfo, once);
    return;
  }
  once(kDefaultPresentationOptions);
}

void Application::scheduleLocalNotification(LocalNotification notification) {
  std::lock_guard lock(mutex_);
  localNotifications_.push_back(std::move(notification));
}

std::vector<LocalNotification> Application::scheduledLocalNotifications() const {
  std::lock_guard lock(mutex_);
  return localNotifications_;
}

void Application::requestNotificationAuthorization(uint32_t options, AuthorizationCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the completion is queued, so the completion already finds its request in
    // notificationPermissionRequests().
    permissionRequests_.push_back({NotificationPermissionRequest::Form::kAuthorization, options});
  }
  // Queued rather than called here, so the caller does not get its answer from inside its own
  // request. An empty completion queues nothing, but the request is still recorded.
  if (completion)
    callbackQueue_->async([completion = std::move(completion)] { completion(true, std::nullopt); });
}

void Application::registerUserNotificationSettings(uint32_t types) {
  std::lock_guard lock(mutex_);
  // Shares one list with the authorization form, so the order across both forms is kept; the form
  // field tells them apart.
  permissionRequests_.push_back({NotificationPermissionRequest::Form::kSettings, types});
}

std::vector<Application::NotificationPermissionRequest> Application::notificationPermissionRequests() const {
  std::lock_guard lock(mutex_);
  return permissionRequests_;
}

} // namespace vod
