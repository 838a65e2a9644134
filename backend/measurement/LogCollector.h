// The diagnostics log collector: "POST /log" stores each request body it receives (inflated when
// it came gzip-encoded) and answers 200 with an empty body. A body larger than
// LogCollectorLimits::maxBodyBytes, inflated or not, is answered 413; a gzip body stops inflating
// there.
//
// Tests reach it in-process to read what arrived, to wait for uploads, and to make it fail: answer
// 500 or drop the connection, for the next N requests or until told otherwise. A request answered
// with a fault is counted as an attempt but not stored.
//
// It holds a bounded number of logs and bytes (LogCollectorLimits): past either bound the oldest
// stored logs are dropped (logged once), so a client that uploads without end cannot grow it.
//
// A decoder can be installed to turn a stored body into a readable value; until one is, `decoded`
// stays empty. With a decoder, a body it refuses is answered 400 (and still stored, with
// `decodeFailed` set).
//
// Threading: safe for concurrent use.
#pragma once

#include "backend/http/Http.h"
#include "platform/text/Value.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod::backend {

class Router;

struct LogCollectorLimits {
  size_t maxLogs = 100;               // logs kept at most; the oldest go first
  size_t maxBytes = size_t{32} << 20; // bytes of bodies kept at most, likewise
  // The largest body taken (after inflation, which stops there): a larger one is answered 413 and
  // not stored. The client posts one stored file of about 1 MiB at a time.
  size_t maxBodyBytes = size_t{2} << 20;
};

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

  explicit LogCollector(LogCollectorLimits limits = {}) : limits_(limits) {}
  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  // Registers "POST /log" on the router. The collector must outlive the router's use of it.
  void registerRoutes(Router& router);

  // Answers the next `count` requests (or all, with kAlways) with `fault`; kNone clears it.
  void setFault(Fault fault, int count = kAlways);
  void setDecoder(Decoder decoder);

  // The logs still kept (the newest, within the limits), oldest first.
  std::vector<ReceivedLog> received() const;
  // Logs stored since the last clear(), including those since dropped for the limits.
  size_t receivedCount() const;
  // Requests seen, including those answered with a fault.
  size_t attemptCount() const;
  // Waits until at least `count` logs were stored (as receivedCount); false on timeout.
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
  const LogCollectorLimits limits_;
  std::deque<ReceivedLog> received_;
  size_t receivedBytes_ = 0;
  size_t storedCount_ = 0;
  bool droppedLogged_ = false;
  size_t attempts_ = 0;
  Fault fault_ = Fault::kNone;
  int faultCount_ = 0;
  Decoder decoder_;
};

} // namespace vod::backend
