// Helpers of the transport tests: a local backend in a fresh folder, a delegate that records what
// a websocket reports, and a raw TCP peer that sees the exact bytes a client writes. Free of the
// test framework: the transport's fuzz targets use them too.
#pragma once

#include "backend/Backend.h"
#include "backend/http/WebSocketEndpoint.h"
#include "database/transport/websocket/FSRWebSocket.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vod::testing {

constexpr std::chrono::milliseconds kWait{20000};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The local backend on ephemeral ports; "/.ws" is scripted by the test unless the realtime
// database is asked for.
class LocalBackend {
 public:
  explicit LocalBackend(bool realtimeDatabase = false);
  ~LocalBackend();
  backend::Backend& backend() { return *backend_; }
  backend::WebSocketEndpoint& endpoint() { return backend_->webSocketEndpoint(); }
  std::string caFile() const { return backend_->caFile().string(); }
  // "ws://localhost:<http port>/.ws?v=5&ns=vod-local" or the "wss" form on the TLS port.
  std::string url(bool secure, const std::string& host = "localhost") const;

 private:
  TempDir dir_;
  std::unique_ptr<backend::Backend> backend_;
};

// Everything a socket reported, in order.
class RecordingDelegate : public FSRWebSocketDelegate {
 public:
  struct Close {
    int64_t code = 0;
    std::optional<std::string> reason;
    bool wasClean = false;
  };

  void webSocketDidReceiveMessage(FSRWebSocket&, const Value& message) override;
  void webSocketDidOpen(FSRWebSocket&) override;
  void webSocketDidFailWithError(FSRWebSocket&, const Error& error) override;
  void webSocketDidCloseWithCode(FSRWebSocket&, int64_t code, const std::optional<std::string>& reason,
                                 bool wasClean) override;

  bool waitForOpen();
  // Waits for a close or a failure.
  bool waitForEnd();
  std::optional<Value> nextMessage();

  bool opened();
  std::optional<Error> failure();
  std::optional<Close> close();
  int endReports();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool opened_ = false;
  std::vector<Value> messages_;
  size_t nextMessage_ = 0;
  std::optional<Error> failure_;
  std::optional<Close> close_;
  int endReports_ = 0;
};

// A socket to `url` whose delegate is `delegate`, delegate calls on a serial queue of its own.
std::shared_ptr<FSRWebSocket> makeSocket(const std::string& url,
                                         const std::shared_ptr<RecordingDelegate>& delegate,
                                         const std::string& caFile = {});

// One TCP connection accepted on 127.0.0.1, read and written with plain blocking calls. Each wait
// lasts up to kWait, whatever signals the process catches meanwhile.
class RawPeer {
 public:
  RawPeer(); // listens
  ~RawPeer();
  uint16_t port() const { return port_; }
  // Accepts one connection and reads the upgrade request (returned, up to the blank line).
  std::string acceptUpgrade();
  // Answers the upgrade with 101 and the right accept value (or `acceptOverride`).
  void answer(const std::string& request, int status = 101, std::optional<std::string> acceptOverride = {});
  void write(const std::string& bytes);
  // Exactly `count` bytes (fewer when the connection ends first or nothing comes for a long while).
  std::string read(size_t count);
  // A whole client frame, unmasked: {opcode, payload}; nullopt when the connection ends.
  std::optional<std::pair<uint8_t, std::string>> readFrame(std::string* rawHeader = nullptr);
  void closeConnection();
  // Ends the connection in order: no more bytes from this side, what the client still sends read
  // and dropped until it closes too (or nothing comes for a long while), then closed.
  void finish();

 private:
  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
};

// A server frame (unmasked) with FIN as given.
std::string serverFrame(uint8_t opcode, const std::string& payload, bool fin = true);

} // namespace vod::testing
