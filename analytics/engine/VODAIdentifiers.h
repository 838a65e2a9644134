// VODAIdentifiers: a read-only view of the analytics identifiers for other libraries of the app: the
// DMP app ID, the app instance ID, a process-wide ad event counter and the library version, all as
// strings. Nothing inside the analytics client reads it.
//
// Thread safety: every member may be called from any thread; the counter is advanced atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vod {

class VODAIdentifiers {
 public:
  static std::shared_ptr<VODAIdentifiers> sharedInstance();
  // `adEventSeed` nullopt: a random seed.
  explicit VODAIdentifiers(std::optional<int64_t> adEventSeed = std::nullopt);

  // The engine identity's DMP app ID (37000 when it has none); without an engine, the default
  // options' (37001 when they have none).
  std::optional<std::string> duziveAppID() const;
  // The engine identity's app instance ID; without an engine, the shared identity's (37002 or
  // 37003 when there is none).
  std::optional<std::string> appInstanceID() const;
  // One above the previous answer of the process, the first one above a random seed, in decimal.
  std::string adEventID();
  // The library version number in decimal ("40003").
  std::string libraryVersion() const;

 private:
  std::atomic<int64_t> adEventCounter_;
};

} // namespace vod
