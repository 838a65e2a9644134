// The baseline of the websocket benchmarks: a Boost.Beast client of the local backend's echoing
// websocket endpoint, the least a client built on the raw library does to send a message and get
// it back. Kept out of line so that only BeastEchoClient.cpp includes Beast and Asio.
//
// Threading: every member runs on the calling thread (one io_context of its own); one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vod::bench {

class BeastEchoClient {
 public:
  // Connects to ws://localhost:<port><target> (wss with `tls`, the server's chain verified against
  // `caFile` and its name against "localhost") and runs the upgrade. Throws std::exception when any
  // step fails.
  BeastEchoClient(uint16_t port, bool tls, const std::string& caFile, const std::string& target = "/.ws");
  ~BeastEchoClient();
  BeastEchoClient(const BeastEchoClient&) = delete;
  BeastEchoClient& operator=(const BeastEchoClient&) = delete;

  // Writes `message` as one text message and reads the next message (blocking calls). False when
  // the connection failed.
  bool roundTrip(const std::string& message);

  // Sends `count` copies of `message` as text messages with at most `window` unanswered at a time
  // (an asynchronous read loop and write loop on the client's io_context: each echo read lets the
  // next copy go) and returns once all `count` echoes are read. False when the connection failed.
  bool stream(const std::string& message, uint64_t count, size_t window);

  // The closing handshake; errors are ignored.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vod::bench
