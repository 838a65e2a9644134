// Application: the app object of the process: its life-cycle state and the background tasks that
// let work finish after the app leaves the foreground.
//
// State: active (in front, receiving input), inactive (in front, not receiving input) or background.
// setApplicationState moves through the states one step at a time and posts, on the application's
// notification center, each step's notification, synchronously on the calling thread:
//   active -> inactive      kApplicationWillResignActiveNotification
//   inactive -> background  kApplicationDidEnterBackgroundNotification
//   background -> inactive  kApplicationWillEnterForegroundNotification
//   inactive -> active      kApplicationDidBecomeActiveNotification
// (so active -> background posts the first two, background -> active the last two). The sender of
// every notification is the Application object.
//
// Background tasks: beginBackgroundTask(name, expiration) asks for time to finish work and returns
// an identifier (never kBackgroundTaskInvalid); endBackgroundTask(id) says the work is done. A Linux
// process is never suspended, so the grant is a contract kept here: while the app is in the
// background and tasks are open, the grant runs out after backgroundTaskTimeout() (30 s unless set)
// from the moment the app entered the background (or the first task began there). When it runs out,
// or when expireBackgroundTasks() is called, each open task's expiration handler runs once on the
// callback queue; a task its handler did not end is ended right after it, with a log line. Going back
// to the foreground stops the clock. Every task is ended exactly once: a second end, or an end of an
// unknown or invalid identifier, is logged and ignored.
//
// Delegate and interceptors: the app's delegate (ApplicationDelegate) is a table of callbacks, an
// empty one being a method the app does not implement. Components register interceptors
// (addInterceptor), which see each callback first, once, whatever the delegate is and across
// delegate changes; then the delegate's method runs:
// - remote notification (deliverRemoteNotification): the fetch variant, else the plain one; the
//   completion runs exactly once: by the app's fetch method (a second call is ignored; a method that
//   drops it without calling gets it called with kNoData when its copy is released), else by the
//   application with kNoData;
// - registration for remote notifications (registerForRemoteNotifications): the push client set with
//   setPushClient hands a device token or an error; the interceptors and then the delegate's
//   didRegister / didFailToRegister hear it on the main queue;
// - will-present (presentNotification, the user-notification centre): the centre delegate's
//   willPresentNotification, else the completion with kDefaultPresentationOptions; exactly once as
//   above (a dropped completion runs with the default options);
// - open URL (openURL): the options variant, else the source-application one, else handleOpenURL;
//   messaging hands its links to the delegate's callbacks itself.
// The delegate's methods are called through the hook table of its class
// (platform/application/ApplicationHooks.h), which libraries may wrap; which of them the delegate answers is
// read when it is set (setDelegate), so a callback or hook added later is seen once the delegate is set to
// nothing and back. Local notifications: scheduleLocalNotification keeps each one in the order given
// (scheduledLocalNotifications); nothing fires them on Linux.
// Permission to notify: requestNotificationAuthorization (the notification centre's form) and
// registerUserNotificationSettings (the older form) ask nobody on Linux: each request is kept in the
// order made (notificationPermissionRequests) and granted; the authorization completion runs once on
// the callback queue.
//
// Thread safety: every member function may be called from any thread. Handlers, delegate methods
// and interceptors run without the application's lock held, so they may begin and end tasks.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class DispatchQueue;
class NotificationCenter;
class Application;

inline constexpr const char* kApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";

// Posted on the application's notification center once the delegate has finished launching; the
// user info holds the launch options (a URL under kApplicationLaunchOptionsURLKey; a user activity
// as a dictionary of kUserActivityTypeKey and kUserActivityWebpageURLKey under
// kApplicationLaunchOptionsUserActivityKey inside kApplicationLaunchOptionsUserActivityDictionaryKey).
inline constexpr const char* kApplicationDidFinishLaunchingNotification =
    "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
inline constexpr const char* kApplicationLaunchOptionsUserActivityDictionaryKey =
    "UIApplicationLaunchOptionsUserActivityDictionaryKey";
inline constexpr const char* kApplicationLaunchOptionsUserActivityKey =
    "UIApplicationLaunchOptionsUserActivityKey";
inline constexpr const char* kUserActivityTypeKey = "activityType";
inline constexpr const char* kUserActivityWebpageURLKey = "webpageURL";

// What a fetch completion reports.
enum class BackgroundFetchResult { kNewData, kNoData, kFailed };

// Presentation options of a will-present completion (bit set): badge 1, sound 2, alert 4.
using NotificationPresentationOptions = uint32_t;
inline constexpr NotificationPresentationOptions kDefaultPresentationOptions = 0;

// The app's delegate; an empty member is a method the app does not implement. Its dynamic type is its
// class in the hook table (platform/application/ApplicationHooks.h): an app may derive its own.
struct ApplicationDelegate {
  virtual ~ApplicationDelegate() = default;
  using FetchCompletion = std::function<void(BackgroundFetchResult)>;
  std::function<void(Application&, const Dictionary& userInfo, FetchCompletion completion)>
      didReceiveRemoteNotificationWithFetchCompletion;
  std::function<void(Application&, const Dictionary& userInfo)> didReceiveRemoteNotification;
  std::function<void(Application&, const Bytes& deviceToken)> didRegisterForRemoteNotifications;
  std::function<void(Application&, const Error& error)> didFailToRegisterForRemoteNotifications;
  // application:continueUserActivity:restorationHandler: with a web-browsing activity's URL.
  std::function<bool(Application&, const std::string& webpageURL)> continueUserActivity;
  // application:openURL:options:
  std::function<bool(Application&, const std::string& url, const Dictionary& options)> openURLWithOptions;
  // application:openURL:sourceApplication:annotation:
  std::function<bool(Application&, const std::string& url, const std::string& sourceApplication,
                     const Dictionary& annotation)>
      openURLWithSourceApplication;
  // application:handleOpenURL:
  std::function<bool(Application&, const std::string& url)> handleOpenURL;
  // application:handleEventsForBackgroundURLSession:completionHandler:
  std::function<void(Application&, const std::string& identifier, std::function<void()> completion)>
      handleEventsForBackgroundURLSession;
};

// The user-notification centre's delegate.
struct UserNotificationCenterDelegate {
  using PresentCompletion = std::function<void(NotificationPresentationOptions)>;
  std::function<void(const Dictionary& userInfo, PresentCompletion completion)> willPresentNotification;
};

// What a component sees before the delegate; empty members see nothing.
struct ApplicationInterceptor {
  std::function<void(const Dictionary& userInfo)> didReceiveRemoteNotification;
  std::function<void(const Bytes& deviceToken)> didRegisterForRemoteNotifications;
  std::function<void(const Error& error)> didFailToRegisterForRemoteNotifications;
  std::function<void(const Dictionary& userInfo)> willPresentNotification;
  // An opened URL (any of the open-URL forms) and a continued user activity: the answers of every
  // interceptor and of the delegate are OR-ed.
  std::function<bool(const std::string& url, const Dictionary& options)> openURL;
  std::function<bool(const std::string& activityType, const std::string& webpageURL)> continueUserActivity;
  // Events of a background URL session; the completion runs at most once, whoever calls it.
  std::function<void(const std::string& identifier, const std::function<void()>& completion)>
      handleEventsForBackgroundURLSession;
  // The delegate was replaced (either may be null).
  std::function<void(const std::shared_ptr<ApplicationDelegate>& previous,
                     const std::shared_ptr<ApplicationDelegate>& current)>
      delegateDidChange;
};

// The platform's push client: gets the device a device token from the push service.
class PushClient {
 public:
  using RegistrationHandler = std::function<void(std::optional<Bytes> deviceToken, OptionalError error)>;
  virtual ~PushClient() = default;
  // Calls `handler` once, on any thread.
  virtual void registerDevice(RegistrationHandler handler) = 0;
};

// A local notification as scheduled.
struct LocalNotification {
  std::chrono::system_clock::time_point fireDate;
  std::string timeZone;
  std::optional<std::string> alertBody;
  std::optional<std::string> alertTitle;
  std::optional<std::string> soundName;
  std::optional<int64_t> applicationIconBadgeNumber;
  std::optional<std::string> category;
  Dictionary userInfo;
};

using BackgroundTaskIdentifier = uint64_t;
inline constexpr BackgroundTaskIdentifier kBackgroundTaskInvalid = 0;

class Application : public std::enable_shared_from_this<Application> {
 public:
  enum class State { kActive, kInactive, kBackground };

  struct BackgroundTask {
    BackgroundTaskIdentifier identifier = kBackgroundTaskInvalid;
    std::string name;
  };

  static constexpr std::chrono::milliseconds kDefaultBackgroundTaskTimeout{30000};

  // The process's application, made on first use (active, the default center, the main queue).
  static std::shared_ptr<Application> shared();
  // Test support: replaces the shared application (nullptr makes the next shared() new).
  static void setSharedForTesting(std::shared_ptr<Application> application);

  // A new application in the active state that posts on `center` and runs expiration handlers on
  // `callbackQueue` (nullptr: the main queue). Use std::make_shared. REQUIRES: `center` outlives it.
  explicit Application(NotificationCenter& center, std::shared_ptr<DispatchQueue> callbackQueue = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  State applicationState() const;
  // Moves to `state` step by step, posting each step's notification (see above).
  void setApplicationState(State state);

  // Opens a task named `name` (for logs); `expiration` (may be empty) runs once if the grant runs
  // out before the task is ended.
  BackgroundTaskIdentifier beginBackgroundTask(std::string name, std::function<void()> expiration);
  // Ends an open task; anything else is logged and ignored.
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  // The open tasks, oldest first.
  std::vector<BackgroundTask> openBackgroundTasks() const;

  std::chrono::milliseconds backgroundTaskTimeout() const;
  // Takes effect from the next time the clock starts.
  void setBackgroundTaskTimeout(std::chrono::milliseconds timeout);
  // Runs out the grant now: every open task's expiration handler runs (asynchronously, on the
  // callback queue), whatever the state.
  void expireBackgroundTasks();

  NotificationCenter& notificationCenter() const { return center_; }

  // ---- Delegate, interceptors and remote notifications.

  std::shared_ptr<ApplicationDelegate> delegate() const;
  // Sets the delegate (nullptr: none) and reads which optional methods it answers.
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);
  // Whether the delegate answered `selector` when it was last set.
  bool delegateRespondsToSelector(std::string_view selector) const;
  // Returns a token for removeInterceptor (never 0).
  uint64_t addInterceptor(ApplicationInterceptor interceptor);
  void removeInterceptor(uint64_t token);

  void setPushClient(std::shared_ptr<PushClient> client);
  // Asks the push client for a device token (nothing happens without one, apart from a log line).
  void registerForRemoteNotifications();
  // The registration outcome, as the push client hands it (also called by registerForRemote...).
  void didRegisterForRemoteNotifications(const Bytes& deviceToken);
  void didFailToRegisterForRemoteNotifications(const Error& error);

  // The platform hands a remote notification to the app; `completion` (may be empty) runs once.
  // Returns whether the delegate answers either remote-notification method.
  bool deliverRemoteNotification(const Dictionary& userInfo, ApplicationDelegate::FetchCompletion completion);

  // The platform hands the app a URL to open; returns the delegate's answer (false without a method).
  // The options' kApplicationOpenURLOptionsSourceApplicationKey and ...AnnotationKey fill the
  // source-application variant.
  bool openURL(const std::string& url, const Dictionary& options = {});
  // The platform hands the app a user activity to continue; the OR of the interceptors' answers and
  // the delegate's (which hears only web-browsing activities, by their web page).
  bool continueUserActivity(const std::string& activityType, const std::string& webpageURL);
  // The platform wakes the app for a background URL session's events; `completion` runs at most once.
  void handleEventsForBackgroundURLSession(const std::string& identifier, std::function<void()> completion);

  std::shared_ptr<UserNotificationCenterDelegate> userNotificationCenterDelegate() const;
  void setUserNotificationCenterDelegate(std::shared_ptr<UserNotificationCenterDelegate> delegate);
  // A notification is about to be shown while the app is in front; `completion` runs once.
  void presentNotification(const Dictionary& userInfo,
                           UserNotificationCenterDelegate::PresentCompletion completion);

  void scheduleLocalNotification(LocalNotification notification);
  std::vector<LocalNotification> scheduledLocalNotifications() const;

  // ---- Permission to notify (badge 1, sound 2, alert 4).

  struct NotificationPermissionRequest {
    enum class Form { kAuthorization, kSettings };
    Form form = Form::kAuthorization;
    uint32_t options = 0;
    bool operator==(const NotificationPermissionRequest&) const = default;
  };
  using AuthorizationCompletion = std::function<void(bool granted, OptionalError error)>;
  void requestNotificationAuthorization(uint32_t options, AuthorizationCompletion completion);
  void registerUserNotificationSettings(uint32_t types);
  std::vector<NotificationPermissionRequest> notificationPermissionRequests() const;

 private:
  struct Task {
    BackgroundTask task;
    std::function<void()> expiration;
    bool expiring = false;
  };
  void startGrantClockLocked();
  void expire(uint64_t generation);

  std::vector<ApplicationInterceptor> interceptors() const;
  bool openURLWithDelegate(const std::string& url, const Dictionary& options);

  NotificationCenter& center_;
  const std::shared_ptr<DispatchQueue> callbackQueue_;

  mutable std::mutex mutex_;
  State state_ = State::kActive;
  std::vector<Task> tasks_;
  BackgroundTaskIdentifier nextIdentifier_ = 1;
  std::chrono::milliseconds timeout_ = kDefaultBackgroundTaskTimeout;
  // Counts clock starts and stops: a timer of an older generation does nothing.
  uint64_t grantGeneration_ = 0;
  bool grantRunning_ = false;

  std::shared_ptr<ApplicationDelegate> delegate_;
  std::vector<std::string> delegateSelectors_; // sorted
  std::vector<std::pair<uint64_t, ApplicationInterceptor>> interceptors_;
  uint64_t nextInterceptorToken_ = 1;
  std::shared_ptr<PushClient> pushClient_;
  std::shared_ptr<UserNotificationCenterDelegate> userNotificationCenterDelegate_;
  std::vector<LocalNotification> localNotifications_;
  std::vector<NotificationPermissionRequest> permissionRequests_;
};

} // namespace vod
