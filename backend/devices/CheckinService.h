// Device check-in, "POST /checkin": the stand-in of the service that gives each install a device
// id and a secret.
//
// The body is JSON whose "id" and "security_token" are integers. "id" 0, or an id the service does
// not know, makes a new device whose id and secret are random in [1, 2^63-1]; a known id with its
// secret keeps both and gets a new check-in time; a known id with another secret is answered 401.
// Replies are JSON objects with "stats_ok", "time_msec", "device_id" and "security_token" (exact
// JSON integers), "digest", "version_info", "device_data_version_info" and "setting" (an array of
// {"name", "value"}). A body that is not such JSON is answered 400.
//
// Devices are kept in SQLite (<data dir>/checkin/devices.sqlite) through bound parameters only, so
// they survive a restart.
//
// Test controls: the request count and the most recent bodies (RecentRecords.h), failing the next N requests
// with a status, fixing the ids and secrets given to the next new devices, and a fixed (e.g. future)
// "time_msec".
//
// Threading: safe for concurrent use.
#pragma once

#include "backend/http/Http.h"
#include "backend/http/RecentRecords.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vod::backend {

class Router;

class CheckinService {
 public:
  CheckinService();
  ~CheckinService();
  CheckinService(const CheckinService&) = delete;
  CheckinService& operator=(const CheckinService&) = delete;

  // Opens (creating when missing) the device store in `dataDir`.
  OptionalError open(const std::filesystem::path& dataDir);
  void close();
  // Registers "POST /checkin". The service must outlive the router's use of it.
  void registerRoutes(Router& router);
  HttpResponse handle(const HttpRequest& request);

  // True when the device checked in and `secret` is its secret (compared in constant time).
  bool isKnownDevice(int64_t deviceId, int64_t secret) const;

  // Test controls.
  size_t requestCount() const;
  std::vector<std::string> bodies() const;
  // The next `count` requests are answered `status` without being looked at further.
  void failNext(int count, int status = 500);
  // The next new devices get these (id, secret) pairs, in order, instead of random ones.
  void fixNextIds(std::vector<std::pair<int64_t, int64_t>> ids);
  // Replies carry this "time_msec" instead of the current time; nullopt goes back to now.
  void setTimeMillis(std::optional<int64_t> timeMillis);
  // The number of devices stored.
  size_t deviceCount() const;

 private:
  struct Store;
  mutable std::mutex mutex_;
  std::unique_ptr<Store> store_;
  size_t requestCount_ = 0;
  RecentRecords<std::string> bodies_;
  int failCount_ = 0;
  int failStatus_ = 500;
  std::deque<std::pair<int64_t, int64_t>> fixedIds_;
  std::optional<int64_t> timeMillis_;
};

} // namespace vod::backend
