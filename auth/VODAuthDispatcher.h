// VODAuthDispatcher: runs a task on a queue after a delay (the automatic token refresh uses it).
//
// A replacement implementation, when set, receives every call instead of the platform timer (a
// seam for tests; nothing in the app sets it).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vod {

class DispatchQueue;

class VODAuthDispatcher {
 public:
  using Task = std::function<void()>;
  using Implementation =
      std::function<void(double delaySeconds, std::shared_ptr<DispatchQueue> queue, Task task)>;

  // The shared dispatcher, created once.
  static VODAuthDispatcher& sharedInstance();

  // Hands `task` to the replacement when one is set; otherwise queues it on `queue` after
  // delayInNanoseconds(delaySeconds) (a delay of 0 or less runs it as soon as the queue can).
  void dispatchAfterDelay(double delaySeconds, std::shared_ptr<DispatchQueue> queue, Task task);

  Implementation dispatchAfterImplementation() const;
  void setDispatchAfterImplementation(Implementation implementation);

  // The delay in nanoseconds: seconds times 1000000000, truncated. NaN gives 0; delays beyond about
  // 146 years are clamped so that the deadline cannot overflow.
  static int64_t delayInNanoseconds(double delaySeconds);

 private:
  VODAuthDispatcher() = default;

  mutable std::mutex mutex_;
  Implementation implementation_;
};

} // namespace vod
