/*
 * Keeps the process-wide component table behind one mutex. Lookups hand out copies, which lets
 * callers run hooks after the lock is released.
 */
#include "core/VODComponentRegistry.h"

#include <map>
#include <mutex>

namespace vod {
namespace {

std::mutex gMutex;
std::map<std::string, VODComponent, std::less<>> gComponents; // guarded by gMutex

} // namespace

void VODComponentRegistry::registerComponent(std::string name, VODComponent component) {
  std::lock_guard lock(gMutex);
  gComponents.insert_or_assign(std::move(name), std::move(component));
}

std::optional<VODComponent> VODComponentRegistry::componentNamed(std::string_view name) {
  std::lock_guard lock(gMutex);
  auto it = gComponents.find(name);
  if (it == gComponents.end()) return std::nullopt;
  // The copy is made before the lock is released, so a later replacement or reset does not change
  // a component already handed out.
  return it->second;
}

bool VODComponentRegistry::hasComponent(std::string_view name) {
  std::lock_guard lock(gMutex);
  return gComponents.find(name) != gComponents.end();
}

void VODComponentRegistry::resetForTesting() {
  std::lock_guard lock(gMutex);
  gComponents.clear();
}

} // namespace vod
