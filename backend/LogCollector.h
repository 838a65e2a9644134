// The diagnostics log collector: "POST /log" stores each request body it receives (inflated when
// it came gzip-encoded) and answers 200 with an empty body.
//
// Tests reach it in-process to read what arrived, to wait for uploads, and to make it fail: answer
// 500 or drop the connection, for the next N requests or until told otherwise. A request answered
// with a fault is counted as an attempt but not stored.
//
// A decoder can be installed to turn a stored body into a readable value; until one is, `decoded`
// stays empty. With a decoder, a body it refuses is answered 400 (and still stored, with
// `decodeFailed` set).
//
// Threading: safe for concurrent use.
#pragma once

#include "backend/Http.h"
#include "platform/Value.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod::backend {

class Router;

class LogCollector {
 public:
  enum class Fault {
    kNone,           // answer normally
    kServerError,    // answer 500
    kDropConnection, // close the connection without answering
  };

  // A fault count that never runs out.
  static constexpr int kAlways = -1;

  struct ReceivedLog {
    std::string body;            // as received, inflated
    std::string contentType;     // "" when absent
    std::string contentEncoding; // as received, e.g. "gzip"; "" when absent
    std::optional<Value> decoded;
    bool decodeFailed = false;
  };

  // Turns a body into a value; nullopt means the body is malformed.
  using Decoder = std::function<std::optional<Value>(std::string_view body)>;

  LogCollector() = default;
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  // Registers "POST /log" on the router. The collector must outlive the router's use of it.
  void registerRoutes(Router& router);

  // Answers the next `count` requests (or all, with kAlways) with `fault`; kNone clears it.
  void setFault(Fault fault, int count = kAlways);
  void setDecoder(Decoder decoder);

  std::vector<ReceivedLog> received() const;
  size_t receivedCount() const;
  // Requests seen, including those answered with a fault.
  size_t attemptCount() const;
  // Waits until at least `count` logs are stored; false on timeout.
  bool waitForReceived(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until at least `count` requests were seen; false on timeout.
  bool waitForAttempts(size_t count, std::chrono::milliseconds timeout) const;
  // Forgets the stored logs and the attempt count (not the fault or the decoder).
  void clear();

  // The handler itself (exposed for tests of the collector without a network).
  HttpResponse handle(const HttpRequest& request);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedLog> received_;
  size_t attempts_ = 0;
  Fault fault_ = Fault::kNone;
  int faultCount_ = 0;
  Decoder decoder_;
};

} // namespace vod::backend
