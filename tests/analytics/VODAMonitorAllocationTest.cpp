// A report that is neither loggable nor monitorable must not allocate. This binary counts every
// heap allocation of the thread that reports.
#include "tests/analytics/MonitorTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local size_t tAllocations = 0;

void* countedAllocation(size_t size) {
  if (tCounting) ++tAllocations;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

} // namespace

void* operator new(size_t size) {
  return countedAllocation(size);
}
void* operator new[](size_t size) {
  return countedAllocation(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace vod {
namespace {

using analyticstest::MonitorTest;

size_t allocationsOf(const std::function<void()>& work) {
  tAllocations = 0;
  tCounting = true;
  work();
  tCounting = false;
  return tAllocations;
}

TEST_F(MonitorTest, DroppedReportMakesNoHeapAllocation) {
  VODAMonitor monitor(40003);
  VODLoggerSetLevel(3); // errors only
  VODLoggerFlushForTesting();
  for (int64_t level : {3, 6, 7}) ASSERT_FALSE(monitor.isLoggableLevel(level));
  Error error("com.example", 1);
  // Warm up whatever is made once per process.
  monitor.logWithLevel(7, 1, "Debug detail", VODAMonitorContext("name"), VODAMonitorContext(12345), error);
  size_t dropped = allocationsOf([&] {
    for (int i = 0; i < 100; ++i) {
      monitor.logWithLevel(7, 23001, "Debug detail with a fairly long text so it cannot fit in place",
                           VODAMonitorContext("a context string that is longer than fifteen bytes"),
                           VODAMonitorContext(12345), error);
      monitor.logWithLevel(6, 23002, "Notice", VODAMonitorContext(1.5));
      monitor.logWithLevel(3, 23003, "Warning", VODAMonitorContext::redactedIdentifier("identifier"));
    }
  });
  // The counter is live: a monitorable report does allocate.
  size_t sampled =
      allocationsOf([&] { monitor.logWithLevel(5, 23004, "Silent warning with some longer text"); });
  monitor.flushForTesting();
  EXPECT_EQ(dropped, 0u);
  EXPECT_GT(sampled, 0u);
}

} // namespace
} // namespace vod
