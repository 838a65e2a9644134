// The baseline of the websocket benchmarks: a Boost.Beast client of the local backend's websocket
// endpoints, the least a client built on the raw library does to send a message and read one.
// Kept out of line so that only BeastWebSocketClient.cpp includes Beast and Asio.
//
// Threading: every member runs on the calling thread (one io_context of its own); one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vod::bench {

class BeastWebSocketClient {
 public:
  // Connects to ws://localhost:<port><target> (wss with `tls`, the server's chain verified against
  // `caFile` and its name against "localhost") and runs the upgrade. Throws std::exception when any
  // step fails.
  BeastWebSocketClient(uint16_t port, bool tls, const std::string& caFile,
                       const std::string& target = "/.ws");
  ~BeastWebSocketClient();
  BeastWebSocketClient(const BeastWebSocketClient&) = delete;
  BeastWebSocketClient& operator=(const BeastWebSocketClient&) = delete;

  // Writes `message` as one text message and reads the next message (blocking calls). False when
  // the connection failed.
  bool roundTrip(const std::string& message);

  // Sends `count` copies of `message` as text messages with at most `window` unanswered at a time
  // (an asynchronous read loop and write loop on the client's io_context: each echo read lets the
  // next copy go) and returns once all `count` echoes are read. False when the connection failed.
  bool stream(const std::string& message, uint64_t count, size_t window);

  // Writes `message` as one text message / reads the next message (blocking calls). False / nullopt
  // when the connection failed.
  bool write(const std::string& message);
  std::optional<std::string> read();

  // The closing handshake; errors are ignored.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vod::bench
