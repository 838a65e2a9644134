// A network logger delegate that records every line it receives, for the network suites.
#pragma once

#include "core/VODNetworkConstants.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod::testing {

// Keeps logged lines in memory in the order they arrive, so a suite can check what was reported.
// The two shorter callbacks forward to the full one, which alone appends to the shared list under
// the mutex. The readers filter a copy taken under the same lock, so other threads may go on
// logging while a test looks at its snapshot.
class RecordingNetworkLogger : public VODNetworkLoggerDelegate {
 public:
  struct Line {
    VODNetworkLogLevel level;
    int64_t code;
    std::string message;
    std::vector<Value> contexts;
  };
  void vodNetwork_logWithLevel(VODNetworkLogLevel level, int64_t code,
                               const std::optional<std::string>& message,
                               const std::vector<Value>& contexts) override {
    std::lock_guard lock(mutex_);
    // An absent message becomes "<nil>", which keeps it distinct from an empty one.
    lines_.push_back({level, code, message.value_or("<nil>"), contexts});
  }
  void vodNetwork_logWithLevelContext(VODNetworkLogLevel level, int64_t code,
                                      const std::optional<std::string>& message,
                                      const Value& context) override {
    // No lock is taken here, because the full overload locks mutex_ and std::mutex must not be
    // locked twice by one thread.
    vodNetwork_logWithLevel(level, code, message, {context});
  }
  void vodNetwork_logWithLevelMessage(VODNetworkLogLevel level, int64_t code,
                                      const std::optional<std::string>& message) override {
    vodNetwork_logWithLevel(level, code, message, {});
  }

  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<int64_t> codes() {
    std::vector<int64_t> out;
    for (const auto& line : lines()) out.push_back(line.code);
    return out;
  }
  std::vector<Line> linesWithCode(int64_t code) {
    std::vector<Line> out;
    for (auto& line : lines()) {
      if (line.code == code) out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

} // namespace vod::testing
