// A push socket stream whose incoming bytes and write space a test hands out: each deliver() is one
// bytes-available event, each grantSpace() one space-available event. Shared by the socket and
// connection suites.
#pragma once

#include "messaging/socket/VODMessagingSecureSocket.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/MainLoop.h"
#include "tests/support/PushSocketFrame.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>

namespace vod::testing {

class ScriptedSocketStream : public VODMessagingSocketStream {
 public:
  void setEventHandler(std::function<void(StreamEvent)> handler) override { handler_ = std::move(handler); }
  void open() override {
    fire(StreamEvent::kOpenCompleted);
    fire(StreamEvent::kHasSpaceAvailable);
  }
  void close() override { closed = true; }
  long read(uint8_t* buffer, size_t size) override {
    size_t count = std::min(size, incoming_.size());
    std::copy_n(incoming_.begin(), count, buffer);
    incoming_.erase(0, count);
    return static_cast<long>(count);
  }
  long write(const uint8_t* data, size_t size) override {
    size_t count = std::min(size, space_);
    written.append(reinterpret_cast<const char*>(data), count);
    space_ -= count;
    return static_cast<long>(count);
  }
  bool hasBytesAvailable() const override { return !incoming_.empty(); }
  bool hasSpaceAvailable() const override { return space_ > 0; }

  // Makes `bytes` readable and reports it with one event.
  void deliver(const std::string& bytes) {
    incoming_ += bytes;
    ++events;
    fire(StreamEvent::kHasBytesAvailable);
  }
  void grantSpace(size_t bytes) {
    space_ = bytes;
    fire(StreamEvent::kHasSpaceAvailable);
  }
  void limitSpace(size_t bytes) { space_ = bytes; }
  void fire(StreamEvent event) {
    if (handler_) handler_(event);
  }

  std::string written;
  bool closed = false;
  int events = 0;

 private:
  std::function<void(StreamEvent)> handler_;
  std::string incoming_;
  size_t space_ = SIZE_MAX;
};

// What the main run loop is drained within (the socket's events are posted to it).
inline constexpr std::chrono::seconds kDrainWait{10};

} // namespace vod::testing
