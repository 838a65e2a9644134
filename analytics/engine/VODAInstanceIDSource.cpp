/*
 * Keeps one process-wide source pointer behind a mutex; both live on the heap and are never freed,
 * so lookups during static destruction still work.
 */
#include "analytics/engine/VODAInstanceIDSource.h"

#include <mutex>

namespace vod {
namespace {

std::mutex& sourceMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<VODAInstanceIDSource>& registered() {
  static auto* source = new std::shared_ptr<VODAInstanceIDSource>;
  return *source;
}

} // namespace

std::shared_ptr<VODAInstanceIDSource> VODAInstanceIDSource::registeredSource() {
  std::lock_guard lock(sourceMutex());
  return registered();
}

void VODAInstanceIDSource::registerSource(std::shared_ptr<VODAInstanceIDSource> source) {
  std::lock_guard lock(sourceMutex());
  // The old source ends up in the parameter, destroyed only after the lock is released.
  std::swap(registered(), source);
}

} // namespace vod
