// Topic subscriptions, "POST /iid/register": the stand-in of the service that subscribes a
// registration token to a topic and unsubscribes it again.
//
// The body is a form like the token registration's (RegistrationService.h). A request must carry
// "Authorization: DeviceLogin <device id>:<secret>" of a device that checked in and a "device" item
// naming it (else 401 "Error=AUTHENTICATION_FAILED"), an "app" header equal to the "app" item (else
// 400 "Error=INVALID_PARAMETERS"), a "sender" item that is a registration token given to that device
// and app (else 403 "Error=INVALID_SENDER") and an "X-dcm.topic" of the form "/topics/" followed by
// at least one of A-Z a-z 0-9 "-_.~%" (else 400 "Error=INVALID_TOPIC"). It subscribes the token, or
// with "delete=true" unsubscribes it, and answers 200 "token=<sender>".
//
// Subscriptions are kept in SQLite (<data dir>/registration/topics.sqlite, bound parameters only),
// so they survive a restart. The "Authorization" header is never recorded or logged.
//
// Test controls: the most recent requests (RecentRecords.h; headers without "Authorization", items in order)
// and resetting the connection of the next N requests (closed without an answer).
//
// Threading: safe for concurrent use.
#pragma once

#include "backend/devices/RegistrationService.h"
#include "backend/http/Http.h"
#include "backend/http/RecentRecords.h"
#include "platform/text/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vod::backend {

class Router;

class TopicService {
 public:
  // True when the device id and secret belong to a device that checked in.
  using DeviceCheck = std::function<bool(int64_t deviceId, int64_t secret)>;
  // The device and app a registration token was given to, or nullopt.
  using TokenOwner = std::function<std::optional<std::pair<int64_t, std::string>>(const std::string& token)>;

  TopicService(DeviceCheck deviceCheck, TokenOwner tokenOwner);
  ~TopicService();
  TopicService(const TopicService&) = delete;
  TopicService& operator=(const TopicService&) = delete;

  OptionalError open(const std::filesystem::path& dataDir);
  void close();
  void registerRoutes(Router& router);
  HttpResponse handle(const HttpRequest& request);

  // The registration tokens subscribed to `topic` ("/topics/<name>"), in no set order.
  std::vector<std::string> subscribers(const std::string& topic) const;

  // Test controls.
  std::vector<RegistrationRequest> requests() const;
  void resetNextRequests(int count);

  // Whether `topic` has the topic form above.
  static bool isValidTopic(std::string_view topic);

 private:
  struct Store;
  HttpResponse handleLocked(const HttpRequest& request, RegistrationRequest& recorded);

  const DeviceCheck deviceCheck_;
  const TokenOwner tokenOwner_;
  mutable std::mutex mutex_;
  std::unique_ptr<Store> store_;
  RecentRecords<RegistrationRequest> requests_;
  int resetCount_ = 0;
};

} // namespace vod::backend
