#include "messaging/socket/VODMessagingDelayedCalls.h"

#include "platform/threads/RunLoop.h"

#include <map>

namespace vod {

namespace {

class RunLoopDelayedCalls final : public VODMessagingDelayedCalls {
 public:
  explicit RunLoopDelayedCalls(RunLoop& runLoop) : runLoop_(runLoop), alive_(std::make_shared<bool>(true)) {}
  ~RunLoopDelayedCalls() override {
    *alive_ = false;
    for (const auto& entry : timers_) runLoop_.cancelTimer(entry.first);
  }

  void perform(const std::string& operation, std::chrono::nanoseconds delay,
               std::function<void()> task) override {
    auto id = std::make_shared<RunLoop::TimerId>(0);
    std::weak_ptr<bool> alive = alive_;
    *id = runLoop_.addTimer(delay, [this, alive, id, task = std::move(task)] {
      if (!alive.lock()) return;
      timers_.erase(*id);
      task();
    });
    timers_.emplace(*id, operation);
  }

  void cancel(const std::string& operation) override {
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second == operation) {
        runLoop_.cancelTimer(it->first);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  RunLoop& runLoop_;
  std::shared_ptr<bool> alive_;
  std::map<RunLoop::TimerId, std::string> timers_;
};

} // namespace

std::unique_ptr<VODMessagingDelayedCalls> VODMessagingDelayedCalls::onRunLoop(RunLoop& runLoop) {
  return std::make_unique<RunLoopDelayedCalls>(runLoop);
}

} // namespace vod
