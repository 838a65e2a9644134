// ListenerBag: the continuing database listeners a screen registered. removeAll() removes each by
// its handle; a screen calls it before registering again on reload, and the destructor calls it,
// so listeners never outlive their screen nor pile up. observe() wraps the screen's callback so
// that it holds the screen weakly and does nothing once the screen is gone; readOnce() does the
// same for a one-time read.
//
// Thread safety: main queue only, like the screens that own it.
#pragma once

#include "database/sync/VODDatabaseQuery.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vod::app {

class ListenerBag {
 public:
  ListenerBag() = default;
  ~ListenerBag() { removeAll(); }
  ListenerBag(const ListenerBag&) = delete;
  ListenerBag& operator=(const ListenerBag&) = delete;

  // Registers `callback(owner, snapshot)` for `eventType` on `query`, holding `owner` weakly.
  template <class T, class F>
  void observe(const VODDatabaseQuery& query, int64_t eventType, const std::shared_ptr<T>& owner,
               F callback) {
    std::weak_ptr<T> weak = owner;
    auto handle = query.observeEventType(eventType, [weak, callback](const VODDataSnapshot& snapshot) {
      if (auto strong = weak.lock()) callback(*strong, snapshot);
    });
    add(query, handle);
  }

  // The same with the key of the child before the event's in the query's order:
  // `callback(owner, snapshot, previousKey)`.
  template <class T, class F>
  void observeWithPreviousKey(const VODDatabaseQuery& query, int64_t eventType,
                              const std::shared_ptr<T>& owner, F callback) {
    std::weak_ptr<T> weak = owner;
    auto handle = query.observeEventTypeAndPreviousSiblingKey(
        eventType,
        [weak, callback](const VODDataSnapshot& snapshot, const std::optional<std::string>& previous) {
          if (auto strong = weak.lock()) callback(*strong, snapshot, previous);
        });
    add(query, handle);
  }

  void add(const VODDatabaseQuery& query, VODDatabaseHandle handle) { entries_.emplace_back(query, handle); }
  void removeAll() {
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& [query, handle] : entries) query.removeObserverWithHandle(handle);
  }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<VODDatabaseQuery, VODDatabaseHandle>> entries_;
};

// Reads `query`'s value once and calls `loaded(owner, snapshot)` while `owner` lives; a refused or
// failed read is logged and `loaded` is not called.
template <class T, class F>
void readOnce(const VODDatabaseQuery& query, const std::shared_ptr<T>& owner, F loaded) {
  std::weak_ptr<T> weak = owner;
  query.observeSingleEventOfType(
      VODDataEventTypeValue,
      [weak, loaded](const VODDataSnapshot& snapshot) {
        if (auto strong = weak.lock()) loaded(*strong, snapshot);
      },
      [](const Error& error) { std::cout << error.localizedDescription() << std::endl; });
}

} // namespace vod::app
