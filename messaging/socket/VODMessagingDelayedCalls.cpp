#include "messaging/socket/VODMessagingDelayedCalls.h"

#include "platform/threads/RunLoop.h"

#include <map>
#include <set>

namespace vod {

namespace {

class RunLoopDelayedCalls final : public VODMessagingDelayedCalls {
 public:
  explicit RunLoopDelayedCalls(RunLoop& runLoop) : runLoop_(runLoop), alive_(std::make_shared<bool>(true)) {}
  ~RunLoopDelayedCalls() override {
    *alive_ = false;
    for (const auto& [operation, ids] : timers_) {
      for (RunLoop::TimerId id : ids) runLoop_.cancelTimer(id);
    }
  }

  void perform(const std::string& operation, std::chrono::nanoseconds delay,
               std::function<void()> task) override {
    auto pending = timers_.try_emplace(operation).first;
    auto id = std::make_shared<RunLoop::TimerId>(0);
    std::weak_ptr<bool> alive = alive_;
    // The operation's entry stays while this lives (entries are never erased), so the iterator holds.
    *id = runLoop_.addTimer(delay, [this, alive, id, pending, task = std::move(task)] {
      if (!alive.lock()) return;
      pending->second.erase(*id);
      task();
    });
    pending->second.insert(*id);
  }

  // Only the operation's own calls are visited: a connection keeps one heartbeat call per message
  // received in the last 30 seconds, and cancels its time-out on each.
  void cancel(const std::string& operation) override {
    auto pending = timers_.find(operation);
    if (pending == timers_.end()) return;
    for (RunLoop::TimerId id : pending->second) runLoop_.cancelTimer(id);
    pending->second.clear();
  }

 private:
  RunLoop& runLoop_;
  std::shared_ptr<bool> alive_;
  // The pending calls of each operation that was ever performed (a handful of names per owner).
  std::map<std::string, std::set<RunLoop::TimerId>, std::less<>> timers_;
};

} // namespace

std::unique_ptr<VODMessagingDelayedCalls> VODMessagingDelayedCalls::onRunLoop(RunLoop& runLoop) {
  return std::make_unique<RunLoopDelayedCalls>(runLoop);
}

} // namespace vod
