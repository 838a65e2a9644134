// Memory in huge pages, for large scratch buffers that a thread keeps and reuses: reading such a
// buffer out of order (a large object's members in key order, far from their document order) then
// misses the address cache far less often.
//
// Thread safety: the functions and allocators may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace vod {

// The size of a huge page, and the size from which HugePageAllocator maps a buffer on its own.
inline constexpr size_t kHugePageSize = size_t{2} << 20;

// Maps `bytes` of zeroed memory (rounded up to whole huge pages) on their own, asking the system
// to back them with huge pages (a hint: where it is not granted, the memory still works). Throws
// std::bad_alloc when nothing can be mapped.
void* mapHugePages(size_t bytes);
// Unmaps what mapHugePages(bytes) returned.
void unmapHugePages(void* p, size_t bytes) noexcept;

// A standard allocator for large scratch buffers: from kHugePageSize on, a buffer is mapped in huge
// pages on its own; smaller ones come from the heap. Stateless: every instance equals every other.
template <typename T> struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U> HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageSize) return std::allocator<T>().allocate(n);
    return static_cast<T*>(mapHugePages(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePageSize) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    unmapHugePages(p, bytes);
  }
  template <typename U> bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

} // namespace vod
