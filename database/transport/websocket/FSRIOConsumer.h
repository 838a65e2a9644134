// Read consumers of the websocket client: each states how many of the received bytes it takes
// (a fixed count, or what its scanner finds) and what to do with them. Used only on the network
// thread, by the socket that owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vod {

class FSRWebSocket;

class FSRIOConsumer {
 public:
  // Given the unread bytes, how many to take; 0 while what it waits for has not arrived.
  using Scanner = std::function<size_t(const uint8_t* data, size_t size)>;
  // Called with the bytes taken; with no bytes (nullptr, 0) for a consumer that reads into the
  // message being assembled.
  using Handler = std::function<void(FSRWebSocket& socket, const uint8_t* data, size_t size)>;

  void setupWithScanner(Scanner scanner, Handler handler, uint64_t bytesNeeded, bool readToCurrentFrame,
                        bool unmaskBytes) {
    scanner_ = std::move(scanner);
    handler_ = std::move(handler);
    bytesNeeded_ = bytesNeeded;
    readToCurrentFrame_ = readToCurrentFrame;
    unmaskBytes_ = unmaskBytes;
  }

  uint64_t bytesNeeded() const { return bytesNeeded_; }
  void setBytesNeeded(uint64_t bytesNeeded) { bytesNeeded_ = bytesNeeded; }
  const Scanner& consumer() const { return scanner_; }
  const Handler& handler() const { return handler_; }
  bool readToCurrentFrame() const { return readToCurrentFrame_; }
  bool unmaskBytes() const { return unmaskBytes_; }

 private:
  Scanner scanner_;
  Handler handler_;
  uint64_t bytesNeeded_ = 0;
  bool readToCurrentFrame_ = false;
  bool unmaskBytes_ = false;
};

// Keeps up to `capacity` idle consumers for reuse.
class FSRIOConsumerPool {
 public:
  explicit FSRIOConsumerPool(size_t capacity = 8) : poolSize_(capacity) {}

  std::unique_ptr<FSRIOConsumer> consumerWithScanner(FSRIOConsumer::Scanner scanner,
                                                     FSRIOConsumer::Handler handler, uint64_t bytesNeeded,
                                                     bool readToCurrentFrame, bool unmaskBytes) {
    std::unique_ptr<FSRIOConsumer> consumer;
    if (!bufferedConsumers_.empty()) {
      consumer = std::move(bufferedConsumers_.back());
      bufferedConsumers_.pop_back();
    } else {
      consumer = std::make_unique<FSRIOConsumer>();
    }
    consumer->setupWithScanner(std::move(scanner), std::move(handler), bytesNeeded, readToCurrentFrame,
                               unmaskBytes);
    return consumer;
  }

  void returnConsumer(std::unique_ptr<FSRIOConsumer> consumer) {
    if (bufferedConsumers_.size() < poolSize_) {
      consumer->setupWithScanner(nullptr, nullptr, 0, false, false); // drop captured state
      bufferedConsumers_.push_back(std::move(consumer));
    }
  }

 private:
  size_t poolSize_;
  std::vector<std::unique_ptr<FSRIOConsumer>> bufferedConsumers_;
};

} // namespace vod
