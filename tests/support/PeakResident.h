// How much a piece of work raises a process's peak resident size, measured in a child process of
// its own (fork), so that what the test process held before, and what its allocator keeps after,
// count for nothing. For tests and benchmarks of memory budgets.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vod::testing {

// Whether a resident size measures the work itself: under a sanitizer every allocation also takes
// shadow memory (and ASan holds freed blocks back), several times the work's own, so it does not.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentSizeMeasuresTheWork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentSizeMeasuresTheWork = false;
#else
inline constexpr bool kResidentSizeMeasuresTheWork = true;
#endif
#else
inline constexpr bool kResidentSizeMeasuresTheWork = true;
#endif

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline uint64_t ownStatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// Runs `work` in a forked child and gives its peak resident size (VmHWM) after the work less its
// resident size (VmRSS) just before; nullopt when the child could not be made or did not report.
// `work` runs on the child's one thread: it must not wait for other threads of the test.
inline std::optional<uint64_t> peakResidentGrowth(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
    uint64_t before = ownStatusBytes("VmRSS");
    work();
    uint64_t peak = ownStatusBytes("VmHWM");
    uint64_t growth = peak > before ? peak - before : 0;
    ssize_t written = ::write(fds[1], &growth, sizeof growth);
    ::_exit(written == sizeof growth ? 0 : 1);
  }
  ::close(fds[1]);
  uint64_t growth = 0;
  ssize_t got = ::read(fds[0], &growth, sizeof growth);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != sizeof growth || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return growth;
}

} // namespace vod::testing
