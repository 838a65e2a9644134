// VODAEventAggregates: one row of the events table: how often an event name was logged in total and
// in the bundle being built, and when it was last logged.
//
// Thread safety: a plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vod {

class VODAEventAggregates {
 public:
  // nullptr when the name is not a valid internal event name (nothing logged), or after warning
  // 17000 when a count is negative.
  static std::shared_ptr<VODAEventAggregates> initWithName(std::string_view name, int32_t lifetimeCount,
                                                           int32_t currentBundleCount,
                                                           double lastFireTimestamp);

  const std::string& name() const { return name_; }
  int32_t lifetimeCount() const { return lifetimeCount_; }
  int32_t currentBundleCount() const { return currentBundleCount_; }
  double lastFireTimestamp() const { return lastFireTimestamp_; }
  void setLastFireTimestamp(double timestamp) { lastFireTimestamp_ = timestamp; }
  // Add 1; at the largest 32-bit count the count starts again at 0 (warnings 17001, 17002).
  void incrementLifetimeCount();
  void incrementCurrentBundleCount();

 private:
  VODAEventAggregates(std::string name, int32_t lifetime, int32_t current, double last)
      : name_(std::move(name)), lifetimeCount_(lifetime), currentBundleCount_(current),
        lastFireTimestamp_(last) {}

  std::string name_;
  int32_t lifetimeCount_;
  int32_t currentBundleCount_;
  double lastFireTimestamp_;
};

} // namespace vod
