// VODMessagingSecureSocket: the push socket's transport. It opens one TLS stream to the push
// endpoint, writes the protocol version byte (40) once before its first frame, checks that the
// server's first byte is 40 too, writes queued packets as frames (tag byte, varint body length,
// body) and cuts incoming bytes into frames that it hands to its delegate, tag and body, in order.
// It knows nothing of message contents.
//
// Incoming bytes collect in one buffer of 16384 bytes that grows by 16384 when a read fills it, up
// to 1 MiB; a read that leaves a full 1 MiB buffer disconnects before any of it is delivered, so no
// frame of 1 MiB or more ever is. The frames of one read are walked with a cursor and the buffer is
// compacted once per read. A version mismatch, a corrupt frame header (tag 128 or more, a length of
// 2^31 or more), a stream error and a stream end disconnect; the delegate then hears
// didDisconnectWithSecureSocket once. A socket serves one connection: it connects only once.
//
// Thread safety: none. REQUIRES: every call on the thread of the run loop given to connectToHost
// (the main run loop); stream events are posted there. A delegate callback may disconnect or drop
// the last reference to the socket: the socket stays alive until the callback has returned, and a
// disconnect ends the frame loop at once.
#pragma once

#include "messaging/socket/VODMessagingPacket.h"
#include "platform/network/SocketStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {

class RunLoop;
class VODMessagingSecureSocket;

// The protocol version byte, both ways.
inline constexpr uint8_t kVODMessagingProtocolVersion = 40;

class VODMessagingSecureSocketDelegate {
 public:
  virtual ~VODMessagingSecureSocketDelegate() = default;
  virtual void secureSocketDidReceiveData(VODMessagingSecureSocket& socket, const std::string& data,
                                          int8_t tag) = 0;
  virtual void secureSocketDidSendProtoWithTag(VODMessagingSecureSocket& socket, int8_t tag,
                                               const std::optional<std::string>& rmqId) = 0;
  virtual void secureSocketDidConnect(VODMessagingSecureSocket& socket) = 0;
  virtual void didDisconnectWithSecureSocket(VODMessagingSecureSocket& socket) = 0;
};

// The stream the socket reads and writes: a verified TLS stream (SocketStream) in the app; tests
// put a scripted one in its place. Events may arrive on any thread.
class VODMessagingSocketStream {
 public:
  virtual ~VODMessagingSocketStream() = default;
  virtual void setEventHandler(std::function<void(StreamEvent)> handler) = 0;
  virtual void open() = 0;
  virtual void close() = 0;
  virtual long read(uint8_t* buffer, size_t size) = 0;
  virtual long write(const uint8_t* data, size_t size) = 0;
  virtual bool hasBytesAvailable() const = 0;
  virtual bool hasSpaceAvailable() const = 0;

  // A TLS stream to host and port (verified: chain, host name, TLS 1.2 or later).
  static std::shared_ptr<VODMessagingSocketStream> tls(std::string host, uint16_t port);
};

class VODMessagingSecureSocket : public std::enable_shared_from_this<VODMessagingSecureSocket> {
 public:
  enum State : unsigned { kNotConnected = 0, kOpening = 1, kOpen = 2, kClosing = 3, kClosed = 4 };
  using StreamFactory =
      std::function<std::shared_ptr<VODMessagingSocketStream>(const std::string& host, uint16_t port)>;

  static constexpr size_t kInputBufferStep = 16384;
  static constexpr size_t kInputBufferLimit = 1048576;

  // A socket whose streams are verified TLS streams; `streamFactory` replaces them in tests.
  static std::shared_ptr<VODMessagingSecureSocket> create(StreamFactory streamFactory = nullptr);
  ~VODMessagingSecureSocket();
  VODMessagingSecureSocket(const VODMessagingSecureSocket&) = delete;
  VODMessagingSecureSocket& operator=(const VODMessagingSecureSocket&) = delete;

  void setDelegate(std::weak_ptr<VODMessagingSecureSocketDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  State state() const { return state_; }

  // Opens the stream; does nothing unless `host` is non-empty and the socket was never connected.
  void connectToHost(const std::string& host, uint16_t port, RunLoop& runLoop);
  // Closes the stream and tells the delegate; on a closed socket only logs 15002.
  void disconnect();
  // Queues a frame and writes at once when the stream has space.
  void sendData(std::string data, int8_t tag, std::optional<std::string> rmqId);

  // The input buffer's capacity (tests and diagnostics).
  size_t inputBufferCapacity() const { return inputBuffer_.size(); }

 private:
  enum class FrameOutcome { kProcessed, kIncomplete, kCorrupted };
  struct Private {};

 public:
  VODMessagingSecureSocket(Private, StreamFactory streamFactory);

 private:
  void handleEvent(StreamEvent event);
  bool performRead();
  FrameOutcome processCurrentInputBuffer(std::string_view bytes, size_t* outOffset);
  void performWrite();
  std::shared_ptr<VODMessagingSecureSocketDelegate> delegate() const { return delegate_.lock(); }

  StreamFactory streamFactory_;
  std::weak_ptr<VODMessagingSecureSocketDelegate> delegate_;
  State state_ = kNotConnected;
  std::shared_ptr<VODMessagingSocketStream> stream_;
  std::vector<uint8_t> inputBuffer_;
  size_t inputBufferLength_ = 0;
  std::string outputBuffer_;
  size_t outputBufferLength_ = 0;
  VODMessagingPacketQueue packetQueue_;
  bool isVersionSent_ = false;
  bool isVersionReceived_ = false;
  bool isStreamOpen_ = false;
  RunLoop* runLoop_ = nullptr;
  std::optional<std::string> currentRmqIdBeingSent_;
  int8_t currentProtoTypeBeingSent_ = -1;
};

} // namespace vod
