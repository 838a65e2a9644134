// PushGatewayClient: the device's side of the local push gateway (backend/push/PushGateway.md), the
// platform push client the application registers with (Application::setPushClient).
//
// The first connection registers the device: the gateway hands out a 32-byte device token and a
// secret, which are kept in the keychain (one generic-password item, service
// kPushGatewayKeychainService, account "<host>", readable after first unlock, this device only)
// and nowhere else; every later connection proves them. A gateway that no longer knows the device
// (its data folder was wiped) gets a fresh registration, and the new token is what the next
// registerDevice() hands out.
//
// While connected, each notification the gateway sends is handed to the application on the main
// queue (Application::deliverRemoteNotification) and confirmed to the gateway once the app's
// completion has run, so a notification the app never finished with comes again on the next
// connection. After a failure the client reconnects by itself (1 s, doubling up to 30 s) until
// disconnect().
//
// Neither the device token nor the secret is ever logged.
//
// Thread safety: every member may be called from any thread. The connection lives on the network
// run loop; registration handlers run there too.
#pragma once

#include "platform/application/Application.h"
#include "platform/network/SocketStream.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class KeychainStore;

inline constexpr const char* kPushGatewayKeychainService = "vod.push-gateway";
// Errors of the registration: the gateway's refusal or a broken reply (connection failures keep
// the stream's own domain).
inline constexpr const char* kPushGatewayErrorDomain = "vod.push-gateway";

class PushGatewayClient : public PushClient, public std::enable_shared_from_this<PushGatewayClient> {
 public:
  struct Options {
    std::string host; // e.g. "localhost"
    uint16_t port = 0;
    std::string trustedCAFile;               // empty: the process-wide extra trusted CA file
    std::shared_ptr<KeychainStore> keychain; // nullptr: Keychain::shared()
    std::weak_ptr<Application> application;  // empty or gone: Application::shared() at each delivery
    std::chrono::milliseconds firstRetryDelay{1000};
    std::chrono::milliseconds maxRetryDelay{30000};
  };

  static std::shared_ptr<PushGatewayClient> create(Options options);
  ~PushGatewayClient() override;
  PushGatewayClient(const PushGatewayClient&) = delete;
  PushGatewayClient& operator=(const PushGatewayClient&) = delete;

  // Connects (when not connected) and calls `handler` once with the device token once the device
  // is registered or proved, or with the error of the attempt that failed.
  void registerDevice(RegistrationHandler handler) override;
  // Opens the connection when it is closed and keeps it open.
  void connect();
  // Closes the connection and stops reconnecting until connect() or registerDevice(). Pending
  // registration handlers get an error.
  void disconnect();
  // True while the device is proved on an open connection.
  bool isConnected() const { return ready_; }

 private:
  explicit PushGatewayClient(Options options);
  // All of these run on the network run loop.
  void open();
  void onEvent(uint64_t generation, StreamEvent event);
  void readAvailable();
  void onFrame(const std::string& json);
  void send(const Dictionary& message);
  void flush();
  void closeStream();
  void failAttempt(const Error& error);
  void scheduleRetry();
  void completeHandlers(const std::optional<Bytes>& token, const OptionalError& error);
  void deliver(int64_t id, Dictionary payload);
  std::optional<std::pair<Bytes, Bytes>> loadCredentials();
  bool saveCredentials(const Bytes& token, const Bytes& secret);
  void forgetCredentials();

  const Options options_;
  std::shared_ptr<KeychainStore> keychain_;
  // Network run loop only.
  std::shared_ptr<SocketStream> stream_;
  uint64_t generation_ = 0; // counts connections: events and confirmations of an older one are dropped
  bool wanted_ = false;
  bool proving_ = false; // a hello was sent on this connection
  std::string inbox_;
  std::string outbox_;
  std::vector<RegistrationHandler> handlers_;
  std::optional<Bytes> token_;
  uint64_t retryTimer_ = 0;
  std::chrono::milliseconds retryDelay_;
  std::atomic<bool> ready_{false};
};

} // namespace vod
