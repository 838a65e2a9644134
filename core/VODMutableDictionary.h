// A string-keyed map that any thread may use.
//
// Every access takes the map's own lock, so a read issued after a write on any thread sees that
// write, and a call from inside a callback of the map's user can never wait on itself.
#pragma once

#include "platform/text/Format.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

template <typename V> class VODMutableDictionary {
 public:
  VODMutableDictionary() = default;
  VODMutableDictionary(const VODMutableDictionary&) = delete;
  VODMutableDictionary& operator=(const VODMutableDictionary&) = delete;

  // The object for `key`, or nothing.
  std::optional<V> objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<V> operator[](const std::string& key) const { return objectForKey(key); }

  // Stores `object` under `key`; an empty optional removes the key.
  void setObject(std::optional<V> object, const std::string& key) {
    std::lock_guard lock(mutex_);
    if (object) {
      objects_.insert_or_assign(key, std::move(*object));
    } else {
      objects_.erase(key);
    }
  }

  void removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    objects_.erase(key);
  }

  void removeAllObjects() {
    std::lock_guard lock(mutex_);
    objects_.clear();
  }

  size_t count() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
  }

  // A copy of the contents that later writes do not change.
  std::map<std::string, V> dictionary() const {
    std::lock_guard lock(mutex_);
    return objects_;
  }

  // "{key = value, ...}" when V can be formatted with %@, else the keys only.
  std::string description() const {
    std::lock_guard lock(mutex_);
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : objects_) {
      if (!first) out += ", ";
      first = false;
      out += k;
      if constexpr (std::is_constructible_v<FormatArg, const V&>) {
        out += " = ";
        out += format("%@", v);
      }
    }
    return out + "}";
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, V> objects_;
};

} // namespace vod
