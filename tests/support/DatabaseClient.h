// A raw websocket client of the local realtime database, for the backend's tests and benchmarks: it
// speaks the wire protocol by hand (envelopes, request numbers, counted frames) over Boost.Beast,
// independent of the app's database client, so the two check each other.
//
// Threading: a background thread reads; every member may be called from the test's thread.
#pragma once

#include "platform/text/Value.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod::backend {

constexpr std::chrono::milliseconds kDatabaseWait{20000};

class DatabaseClient {
 public:
  // Connects to ws://<host>:<port>/.ws?v=5&ns=<ns> (no "ns" parameter when `ns` is empty) and waits
  // for the upgrade; the handshake is then the first message. Throws std::runtime_error when the
  // connection fails.
  DatabaseClient(uint16_t port, const std::string& ns, const std::string& host = "localhost");
  ~DatabaseClient();
  DatabaseClient(const DatabaseClient&) = delete;
  DatabaseClient& operator=(const DatabaseClient&) = delete;

  // Reads the handshake control message's "d" ({"ts", "v", "h", "s"}).
  Value handshake();

  // Sends one text frame as it is.
  void sendFrame(std::string text);
  // Sends the request {"t":"d","d":{"r":n,"a":action,"b":body}} (counted frames above 16384
  // characters) and returns n.
  int64_t send(const std::string& action, const Value& body);

  // The next whole message (counted frames reassembled), parsed; nullopt after `timeout` or once
  // the connection has ended and nothing is left.
  std::optional<Value> next(std::chrono::milliseconds timeout = kDatabaseWait);
  // The messages up to and including the reply to request `r`; the reply is last. Empty when it
  // does not come in time.
  std::vector<Value> untilReply(int64_t r, std::chrono::milliseconds timeout = kDatabaseWait);
  // Sends a request and waits for its reply: the reply's body {"s", "d"} (null on time-out);
  // pushes that arrived before it are appended to `pushes` when given.
  Value call(const std::string& action, const Value& body, std::vector<Value>* pushes = nullptr);

  // Whether no message arrives within `quiet`.
  bool nothingWithin(std::chrono::milliseconds quiet);

  // Waits until the server has ended the connection.
  bool waitClosed(std::chrono::milliseconds timeout = kDatabaseWait);
  // The close code the server sent (0 when none).
  uint16_t closeCode() const;
  // Closes with a close handshake / drops the TCP connection.
  void close();
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int64_t nextRequest_ = 1;
};

// Helpers for messages: the push body of {"t":"d","d":{"a":..,"b":..}}, else null.
const Value& pushBody(const Value& message, const std::string& action);
bool isReply(const Value& message);

} // namespace vod::backend
