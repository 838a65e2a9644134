/*
 * Forwards each call to a callback in one process-wide table, or to a fallback when that callback
 * is empty. The callback is copied under the table's mutex and run after the mutex is released, so
 * a hook may itself call install or another function here.
 */
#include "analytics/engine/VODAInterfaceHooks.h"

#include "platform/threads/Clock.h"

#include <mutex>
#include <utility>

namespace vod {
namespace {

struct Table {
  std::mutex mutex;
  VODAInterfaceHooks::Entries entries; // guarded by mutex
};

Table& table() {
  static Table* shared = new Table; // asked until the process ends
  return *shared;
}

// The moment this library was loaded: taken when the program starts.
double libraryLoadTime() {
  static const double time = Clock::shared()->now();
  return time;
}
// Runs libraryLoadTime during static initialisation; without it the first loadTimestamp call would
// fix the time instead.
[[maybe_unused]] const double kLoaded = libraryLoadTime();

// A copy of one entry, taken under the lock.
template <typename Member> auto entry(Member member) {
  // The plain auto return type makes a copy, which stays valid when another thread replaces the
  // table.
  std::lock_guard lock(table().mutex);
  return table().entries.*member;
}

} // namespace

void VODAInterfaceHooks::install(Entries entries) {
  std::lock_guard lock(table().mutex);
  table().entries = std::move(entries);
}

double VODAInterfaceHooks::loadTimestamp() {
  auto hook = entry(&Entries::loadTimestamp);
  return hook ? hook() : libraryLoadTime();
}

VODAObjectParameters VODAInterfaceHooks::currentScreenParameters() {
  auto hook = entry(&Entries::currentScreenParameters);
  return hook ? hook() : VODAObjectParameters{};
}

void VODAInterfaceHooks::notifyEventListeners(std::shared_ptr<VODAEvent> event) {
  if (auto hook = entry(&Entries::notifyEventListeners)) hook(std::move(event));
}

void VODAInterfaceHooks::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                                    const VODAObjectParameters& parameters) {
  if (auto hook = entry(&Entries::logInternalEventWithOrigin)) hook(origin, name, parameters);
}

void VODAInterfaceHooks::dispatchAsyncOnSerialQueue(std::function<void()> block) {
  if (auto hook = entry(&Entries::dispatchAsyncOnSerialQueue)) {
    hook(std::move(block));
  } else if (block) {
    // Runs before this function returns, so the caller must not hold a lock the block takes. An
    // empty block is skipped, since calling it would throw.
    block();
  }
}

void VODAInterfaceHooks::handleOpenURL(const std::string& url) {
  if (auto hook = entry(&Entries::handleOpenURL)) hook(url);
}

} // namespace vod
