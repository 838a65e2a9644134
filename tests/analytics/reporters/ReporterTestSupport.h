// What the reporter suites share: the monitor's lines by message code, the events a reporter logs,
// a fake clock, and running work on the main queue.
#pragma once

#include "analytics/model/VODAEvent.h"
#include "platform/threads/Clock.h"
#include "platform/uikit/testing/Driver.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace vod::analyticstest {

struct LoggedEvent {
  std::string origin;
  std::string name;
  VODAObjectParameters parameters;
  // The parameter's value as a string or an integer, for comparisons; "" / 0 when absent.
  std::string text(const std::string& key) const {
    for (const auto& [name, value] : parameters)
      if (name == key && value.plain() && value.plain()->isString()) return value.plain()->asString();
    return "";
  }
  int64_t number(const std::string& key) const {
    for (const auto& [name, value] : parameters)
      if (name == key && value.plain() && value.plain()->isInteger()) return value.plain()->asInt64();
    return 0;
  }
  bool has(const std::string& key) const {
    for (const auto& entry : parameters)
      if (entry.first == key) return true;
    return false;
  }
};

class ReporterTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    setArguments({"-VODDebugEnabled"});
  }
  // What a reporter hands to the event entry.
  auto eventLogger() {
    return
        [this](const std::string& origin, const std::string& name, const VODAObjectParameters& parameters) {
          std::lock_guard lock(mutex_);
          events_.push_back({origin, name, parameters});
        };
  }
  std::vector<LoggedEvent> takeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // The message codes ("31002", "1004") among the lines logged so far, in order; the capture is emptied.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const std::string& line : lines(*VODAMeasurement::monitor())) {
      auto at = line.find("I-ACS0");
      if (at != std::string::npos) out.push_back(std::to_string(std::stoll(line.substr(at + 5, 6))));
    }
    LogSink::startCapture();
    return out;
  }
  bool logged(const std::string& code) {
    auto all = codes();
    return std::find(all.begin(), all.end(), code) != all.end();
  }

  ScopedFakeClock clock_{1'700'000'000.0};
  std::mutex mutex_;
  std::vector<LoggedEvent> events_; // guarded by mutex_
};

} // namespace vod::analyticstest
