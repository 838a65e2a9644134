#include "platform/application/Descriptors.h"

#include <algorithm>
#include <sys/resource.h>

namespace vod {

namespace {

// Past this a limit counts as none: descriptors are numbered far below it anyway.
constexpr rlim_t kLargest = rlim_t{1} << 30;

size_t sizeOf(rlim_t limit) {
  return limit == RLIM_INFINITY ? static_cast<size_t>(kLargest)
                                : static_cast<size_t>(std::min(limit, kLargest));
}

} // namespace

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // An unlimited hard limit may still be refused as a soft one (the kernel's own cap on open
  // files): the soft limit then stays where it was.
  setrlimit(RLIMIT_NOFILE, &limit);
}

size_t descriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return sizeOf(limit.rlim_cur);
}

} // namespace vod
