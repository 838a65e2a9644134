// A process that exits while a queue keeps reporting through the process monitor: run by
// VODAMonitorTest to show that exit does not destroy the monitor under a reporter's feet.
//   analytics_monitor_exit_child
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/monitor/VODAMonitor.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace {
std::atomic<bool> reporting{false};
} // namespace

int main() {
  std::filesystem::path root = vod::Sandbox::makeTemporaryRoot();
  vod::Sandbox::setRoot(root);
  vod::VODAMeasurement::monitor();
  // Level 7 is neither printed nor sampled: each report only takes the monitor and checks levels.
  vod::DispatchQueue::serial("exit.reporter")->async([] {
    for (;;) {
      vod::VODAMeasurement::monitor()->logWithLevel(7, 23013, "Rivudiza Analytics disabled");
      reporting.store(true);
    }
  });
  while (!reporting.load()) std::this_thread::yield();
  std::filesystem::remove_all(root);
  return 0; // exit runs the static destructors while the queue still reports
}
