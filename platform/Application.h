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
// Thread safety: every member function may be called from any thread. Handlers run without the
// application's lock held, so they may begin and end tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vod {

class DispatchQueue;
class NotificationCenter;

inline constexpr const char* kApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";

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

 private:
  struct Task {
    BackgroundTask task;
    std::function<void()> expiration;
    bool expiring = false;
  };
  void startGrantClockLocked();
  void expire(uint64_t generation);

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
};

} // namespace vod
