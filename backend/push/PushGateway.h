// The local push gateway: the stand-in of the platform's push service. A device connects over TLS
// (its own loopback listener, TLS 1.2 or later, the backend's server certificate), gets a 32-byte
// device token and a secret once, and proves that secret on every later connection. Senders queue
// notifications with "POST /notify" on the backend's HTTPS port; each waits in SQLite (see
// PushGatewayStore.h) until the device it is for confirms it, so a notification queued while the
// device is away, or not confirmed before the backend stopped, reaches it on its next connection.
// The queue keeps each device's 100 most recent notifications and all devices' 20,000 most recent;
// past either bound the oldest are dropped.
// The wire protocol and the "/notify" request are described in PushGateway.md beside this file.
//
// "POST /notify" must arrive over HTTPS (plain HTTP is answered 403 {"error":"HttpsRequired"}: the
// key must not travel in the clear) and carry "Authorization: key=<server key>", the server key
// being the content of <data dir>/push-gateway/server-key (made on first start, 0600). Its body names a
// registration token ("to"); the gateway asks the registration service for the push token recorded with it
// and queues the payload for the device of that push token.
//
// Neither device tokens nor secrets are logged; the secret is kept only as its SHA-256.
//
// Threading: start() and stop() from one controlling thread; everything else is safe from any
// thread. "/notify" runs on the HTTP server's threads, the device connections on the gateway's own.
#pragma once

#include "backend/http/Http.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod::backend {

class Router;

struct PushGatewayOptions {
  std::filesystem::path dataDir;         // the backend's data folder; the gateway uses push-gateway/
  std::filesystem::path certificateFile; // PEM chain of the listener
  std::filesystem::path keyFile;         // PEM private key of the listener
  std::string bindAddress = "127.0.0.1";
  // 0: the port of the last start (push-gateway/port) when `keepPort`, else a free one.
  uint16_t port = 0;
  bool keepPort = true;
  // The largest payload, as compact JSON, that "/notify" queues (larger ones are answered 413).
  size_t maxPayloadBytes = 4096;
  // A connection that has not registered or proved its device by then is closed.
  std::chrono::milliseconds helloTimeout{30000};
};

class PushGateway {
 public:
  // The push token recorded with a registration token ("p_<hex>" or "s_<hex>"), or nullopt.
  using PushTokenLookup = std::function<std::optional<std::string>(const std::string& registrationToken)>;

  explicit PushGateway(PushTokenLookup lookup);
  ~PushGateway(); // stops
  PushGateway(const PushGateway&) = delete;
  PushGateway& operator=(const PushGateway&) = delete;

  // Opens the store and the server key and starts listening. On failure nothing is served.
  // REQUIRES: not running.
  OptionalError start(const PushGatewayOptions& options);
  // Closes the listener and every device connection. Idempotent. Queued notifications stay.
  void stop();

  // Registers "POST /notify". The gateway must outlive the router's use of it.
  void registerRoutes(Router& router);
  HttpResponse handleNotify(const HttpRequest& request);
  // Whether `request` came over HTTPS and carries "Authorization: key=<server key>" (compared in
  // constant time); false when not running. Other senders of the backend ("/send") take the same key.
  bool authorizesSender(const HttpRequest& request) const;
  // Queues `payload` (a dictionary) for the device of the registration token `to`, as "/notify"
  // does after its checks; answers as "/notify" does.
  HttpResponse queueNotification(const std::string& to, const Value& payload);

  // The bound port; 0 when not running.
  uint16_t port() const;
  // The key "/notify" asks for; empty when not running.
  std::string serverKey() const;

  // Test controls.
  // Bounds the queue: each device's `perDevice` most recent notifications and all devices' `total`
  // most recent (each at least 1; the defaults are in the header comment). Applies to later
  // notifications, and to the queue a later start() opens.
  void setQueueLimits(size_t perDevice, size_t total);
  size_t pendingCount(const std::optional<std::string>& deviceTokenHex = std::nullopt) const;
  size_t deviceCount() const;
  size_t connectedDeviceCount() const;

  struct Impl;

 private:
  struct Running;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<Running> running_;
  std::atomic<uint16_t> port_{0};
};

} // namespace vod::backend
