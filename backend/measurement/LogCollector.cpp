/*
 * Takes log uploads over HTTP, keeps the newest in memory and lets other threads read or wait for
 * them. handle() counts the attempt, may answer with an injected fault, then checks the size,
 * decodes and stores. One mutex guards the logs, counters, fault and decoder; it is released while
 * the decoder runs, so a slow decode does not hold up the other methods.
 */
#include "backend/measurement/LogCollector.h"

#include "backend/http/Router.h"

#include <cstdio>

namespace vod::backend {

void LogCollector::registerRoutes(Router& router) {
  router.addRoute(
      "POST", "/log", [this](const HttpRequest& request) { return handle(request); }, limits_.maxBodyBytes);
}

void LogCollector::setFault(Fault fault, int count) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
  // A negative count is never used up, so that fault stays until the next setFault(); a count of 2
  // fails two requests and then clears itself.
  faultCount_ = fault == Fault::kNone ? 0 : count;
}

void LogCollector::setDecoder(Decoder decoder) {
  std::lock_guard lock(mutex_);
  decoder_ = std::move(decoder);
}

std::vector<LogCollector::ReceivedLog> LogCollector::received() const {
  std::lock_guard lock(mutex_);
  return std::vector<ReceivedLog>(received_.begin(), received_.end());
}

size_t LogCollector::receivedCount() const {
  std::lock_guard lock(mutex_);
  // Counts the logs stored since the last clear(), including those dropped for space, so it can
  // exceed received().size().
  return storedCount_;
}

size_t LogCollector::attemptCount() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

bool LogCollector::waitForReceived(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return storedCount_ >= count; });
}

bool LogCollector::waitForAttempts(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return attempts_ >= count; });
}

void LogCollector::clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
  receivedBytes_ = 0;
  storedCount_ = 0;
  attempts_ = 0;
}

HttpResponse LogCollector::handle(const HttpRequest& request) {
  Decoder decoder;
  {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (fault_ != Fault::kNone && faultCount_ != 0) {
      Fault fault = fault_;
      if (faultCount_ > 0 && --faultCount_ == 0) fault_ = Fault::kNone;
      changed_.notify_all();
      if (fault == Fault::kDropConnection) return HttpResponse::drop();
      return HttpResponse::text(500, "Injected failure.\n");
    }
    // Copied so that a setDecoder() during this request cannot replace the function while it runs
    // unlocked.
    decoder = decoder_;
  }
  if (request.body.size() > limits_.maxBodyBytes) {
    HttpResponse response = HttpResponse::text(413, "The log request is too large.\n");
    response.closeConnection = true;
    return response;
  }

  ReceivedLog log;
  log.body = request.body;
  log.contentType = request.header("Content-Type").value_or("");
  log.contentEncoding = request.header("Content-Encoding").value_or("");
  if (decoder) {
    log.decoded = decoder(log.body);
    log.decodeFailed = !log.decoded.has_value();
  }
  // Read before `log` is moved from; a body that fails to decode is still stored and counted, then
  // answered with 400.
  bool failed = log.decodeFailed;
  bool firstDrop = false;
  {
    std::lock_guard lock(mutex_);
    receivedBytes_ += log.body.size();
    received_.push_back(std::move(log));
    ++storedCount_;
    // Drops from the oldest end. With a byte limit of 100 and bodies of 60, 30 and 50, the total
    // of 140 drops the 60 and stops at 80, if the count limit allows two logs.
    while (received_.size() > 1 &&
           (received_.size() > limits_.maxLogs || receivedBytes_ > limits_.maxBytes)) {
      receivedBytes_ -= received_.front().body.size();
      received_.pop_front();
      firstDrop = firstDrop || !droppedLogged_;
      droppedLogged_ = true;
    }
    // A single body above the byte limit is kept alone until the next one arrives.
  }
  if (firstDrop) {
    std::fprintf(stderr,
                 "local-backend: log collector: keeping only the newest %zu logs within %zu bytes; older "
                 "logs are dropped\n",
                 limits_.maxLogs, limits_.maxBytes);
  }
  changed_.notify_all();
  if (failed) return HttpResponse::text(400, "The log request cannot be decoded.\n");
  return HttpResponse::text(200, "");
}

} // namespace vod::backend
