/*
 * Models the application's foreground state and the limited time that background tasks get, for a
 * process that drives the state itself. setApplicationState steps through the states and posts a
 * notification for each step, while one grant clock, shared by all open tasks, runs in the
 * background. When the clock fires, expire calls the handlers on the callback queue and ends the
 * tasks they leave open. mutex_ guards the state, the tasks and the clock, and is released before
 * notifications and handlers run.
 */
#include "platform/Application.h"

#include "platform/DispatchQueue.h"
#include "platform/LogSink.h"
#include "platform/NotificationCenter.h"

#include <algorithm>

namespace vod {
namespace {

constexpr int kWarningLevel = 4;

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Application>& sharedApplication() {
  // Never destroyed: logging and queue threads may still ask while the process exits.
  static auto* application = new std::shared_ptr<Application>();
  return *application;
}

std::string describe(const Application::BackgroundTask& task) {
  return "\"" + task.name + "\" (" + std::to_string(task.identifier) + ")";
}

} // namespace

std::shared_ptr<Application> Application::shared() {
  // Held across the test and the creation, so that two first callers get the same instance.
  std::lock_guard lock(sharedMutex());
  std::shared_ptr<Application>& application = sharedApplication();
  if (!application) application = std::make_shared<Application>(NotificationCenter::defaultCenter());
  return application;
}

void Application::setSharedForTesting(std::shared_ptr<Application> application) {
  std::lock_guard lock(sharedMutex());
  sharedApplication() = std::move(application);
}

Application::Application(NotificationCenter& center, std::shared_ptr<DispatchQueue> callbackQueue)
    : center_(center), callbackQueue_(callbackQueue ? std::move(callbackQueue) : DispatchQueue::main()) {}

Application::~Application() = default;

Application::State Application::applicationState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Application::setApplicationState(State state) {
  // Moves one step per turn until the target is reached, re-reading the state under the lock each
  // time. From kActive to kBackground it posts the resign-active notification, then the
  // did-enter-background one, and returns on the third turn.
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
        if (state == State::kActive) {
          state_ = State::kActive;
          notification = kApplicationDidBecomeActiveNotification;
        } else {
          state_ = State::kBackground;
          notification = kApplicationDidEnterBackgroundNotification;
          // Without open tasks no clock is needed; beginBackgroundTask starts it if a task comes
          // later.
          if (!tasks_.empty()) startGrantClockLocked();
        }
        break;
      case State::kBackground:
        state_ = State::kInactive;
        notification = kApplicationWillEnterForegroundNotification;
        // Back in front: the grant no longer runs out.
        ++grantGeneration_;
        grantRunning_ = false;
        break;
      }
    }
    // Posted without the lock, since an observer may call back into this object and std::mutex is
    // not recursive.
    center_.post(notification, this);
  }
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::string name,
                                                          std::function<void()> expiration) {
  std::lock_guard lock(mutex_);
  BackgroundTaskIdentifier identifier = nextIdentifier_++;
  tasks_.push_back(Task{BackgroundTask{identifier, std::move(name)}, std::move(expiration), false});
  // A task begun while the clock runs gets only what is left of the current grant, not a full
  // timeout.
  if (state_ == State::kBackground && !grantRunning_) startGrantClockLocked();
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(tasks_.begin(), tasks_.end(),
                         [identifier](const Task& task) { return task.task.identifier == identifier; });
  if (it == tasks_.end()) {
    LogSink::write(kWarningLevel, "Cannot end background task " + std::to_string(identifier) +
                                      ": no such task is open (it may have ended already).");
    return;
  }
  tasks_.erase(it);
  // The last task to end stops the clock, so a later task in the background starts with a fresh
  // grant.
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
  callbackQueue_->async([weak] {
    if (auto self = weak.lock()) self->expire(0);
  });
}

void Application::startGrantClockLocked() {
  // The caller holds mutex_. If this clock gets generation 5 and the grant is then cancelled, the
  // counter is 6 and the callback carrying 5 does nothing. A changed timeout_ affects only clocks
  // started afterwards.
  grantRunning_ = true;
  uint64_t generation = ++grantGeneration_;
  // The delayed call does not keep the application alive. An application not owned by a shared_ptr
  // gives an empty weak pointer here, and its tasks would not expire.
  std::weak_ptr<Application> weak = weak_from_this();
  callbackQueue_->after(timeout_, [weak, generation] {
    if (auto self = weak.lock()) self->expire(generation);
  });
}

// generation 0: expire whatever the clock says.
void Application::expire(uint64_t generation) {
  std::vector<std::pair<BackgroundTask, std::function<void()>>> expiring;
  {
    std::lock_guard lock(mutex_);
    if (generation != 0 && (generation != grantGeneration_ || !grantRunning_)) return;
    // Cleared before the handlers run, so a task begun by one of them in the background starts a
    // new clock.
    grantRunning_ = false;
    for (Task& task : tasks_) {
      // Tasks stay in tasks_ while their handlers run, so that endBackgroundTask can find them;
      // the flag keeps a second expiry from taking the same task again.
      if (task.expiring) continue;
      task.expiring = true;
      expiring.emplace_back(task.task, std::move(task.expiration));
    }
  }
  for (auto& [expiringTask, handler] : expiring) {
    const BackgroundTask& task = expiringTask; // clang 14 lambdas cannot capture structured bindings
    // Runs without the lock, because a handler normally calls endBackgroundTask, which takes it.
    if (handler) handler();
    bool stillOpen = false;
    {
      // Looked up again by identifier, as the handler may have ended its task; ending it twice
      // would log a misleading warning.
      std::lock_guard lock(mutex_);
      stillOpen = std::any_of(tasks_.begin(), tasks_.end(),
                              [&](const Task& open) { return open.task.identifier == task.identifier; });
    }
    if (stillOpen) {
      LogSink::write(kWarningLevel, "Background task " + describe(task) +
                                        " was not ended by its expiration handler; ending it.");
      endBackgroundTask(task.identifier);
    }
  }
}

} // namespace vod
