/*
 * Maps and unmaps private anonymous memory in whole huge pages; both ways round the size alike, so
 * the same byte count must be passed to each.
 */
#include "platform/port/HugePages.h"

#include <new>
#include <sys/mman.h>

namespace vod {
namespace {

size_t mappedSize(size_t bytes) {
  // With 2 MiB pages 2097153 becomes 4194304, while 2097152 stays as it is.
  return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1);
}

} // namespace

void* mapHugePages(size_t bytes) {
  void* p = ::mmap(nullptr, mappedSize(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  ::madvise(p, mappedSize(bytes), MADV_HUGEPAGE); // a hint: without it the buffer still works
#endif
  return p;
}

void unmapHugePages(void* p, size_t bytes) noexcept {
  ::munmap(p, mappedSize(bytes));
}

} // namespace vod
