// The local push gateway's state in SQLite (<folder>/gateway.sqlite, WAL, synchronous FULL): the
// devices it gave a token to, and each device's notifications that wait for its confirmation.
//
// A device is its token (64 lowercase hex digits) and the SHA-256 of its secret; the secret itself
// is never stored. A queued notification is a row (id, device, payload as compact JSON), ids
// increasing; it stays until the device confirms that id (only the device it is queued for can
// confirm it) or until newer ones push it past the queue's bounds, per device and in all, which
// drop the oldest first. Values go into SQL only as bound parameters.
//
// Threading: not thread-safe; the gateway calls it under its own lock.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vod::backend {

struct QueuedNotification {
  int64_t id = 0;
  std::string payload; // compact JSON object
};

// How many notifications the queue keeps: of each device's, and of all devices' together.
struct QueueBounds {
  size_t perDevice = 1;
  size_t total = 1;
};

class PushGatewayStore {
 public:
  // Opens (creating when missing) the store in `folder` (made private when missing).
  static std::variant<std::unique_ptr<PushGatewayStore>, Error> open(const std::filesystem::path& folder);
  ~PushGatewayStore();
  PushGatewayStore(const PushGatewayStore&) = delete;
  PushGatewayStore& operator=(const PushGatewayStore&) = delete;

  // Each returns false (or nullopt) when the database fails; nothing half-done is kept.
  bool addDevice(const std::string& token, const Bytes& secretHash);
  // The SHA-256 of the secret of `token`, or nullopt for an unknown device.
  std::optional<Bytes> secretHash(const std::string& token);
  // Queues `payload` for `device` and drops the oldest notifications past `bounds` (the device's
  // first, then anyone's), in one transaction; its id. The new one stays (each bound is at least 1).
  std::optional<int64_t> enqueue(const std::string& device, const std::string& payload,
                                 const QueueBounds& bounds);
  // Drops the oldest notifications past `bounds`, each device's and then anyone's, in one
  // transaction (a queue left by a run with other bounds).
  bool trim(const QueueBounds& bounds);
  // The notifications waiting for `device`, oldest first.
  std::vector<QueuedNotification> pending(const std::string& device);
  // Removes notification `id` when it is queued for `device`; true when it was.
  bool confirm(const std::string& device, int64_t id);
  size_t pendingCount(const std::optional<std::string>& device = std::nullopt);
  size_t deviceCount();

 private:
  struct Impl;
  explicit PushGatewayStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

} // namespace vod::backend
