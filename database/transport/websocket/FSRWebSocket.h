// FSRWebSocket: the RFC 6455 websocket client under the database transport.
//
// One instance serves one connection attempt: it opens a TCP connection (TLS for "wss" and
// "https" URLs, always verified), sends the HTTP/1.1 upgrade request, checks the answer, exchanges
// frames and runs the closing handshake. It is never reopened.
//
// Threads: stream events arrive on the process-wide network thread (RunLoop::network()), where the
// socket reads and parses frames; each whole message goes from there to the delegate queue, and
// every change of protocol state (writing, closing, failing) to the socket's own serial work queue.
// Delegate calls run on the delegate dispatch queue (the main queue unless one is given), in order.
// When a serial queue of its own is given as the delegate queue at creation, the work queue runs
// on it. open, close, closeWithCode and send may be called from any thread; they hop to the work
// queue, except from that delegate queue, where they run at once (after the work queue's earlier
// tasks).
//
// Safety limits: a frame announcing a 64-bit length with the top bit set is a protocol error; a
// message (the sum of its frames) above maxMessageSize() is closed with 1009; the server's answer
// head is capped at kMaxResponseHeadBytes; reading stops at once after a protocol error; header
// fields with control characters are never written; close reasons are cut to fit a control frame.
#pragma once

#include "database/transport/websocket/FSRIOConsumer.h"
#include "database/transport/websocket/FSRURL.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vod {

class RunLoop;
class SocketStream;
class HttpResponseHead;
enum class StreamEvent;

inline constexpr const char* kFSRWebSocketErrorDomain = "FSRWebSocketErrorDomain";
// The second error domain of the client: bad answer status, write failures, certificate pinning,
// bad answer head.
inline constexpr const char* kFSRTransportErrorDomain = "com.rivudiza.websocket.transport";
inline constexpr int64_t kFSRBadResponseCode = 2132;         // transport domain
inline constexpr int64_t kFSRInvalidHandshakeCode = 2133;    // FSRWebSocketErrorDomain
inline constexpr int64_t kFSRWriteErrorCode = 2145;          // transport domain
inline constexpr int64_t kFSRInvalidServerCertCode = 23556;  // transport domain
inline constexpr int64_t kFSRInvalidResponseHeadCode = 2131; // transport domain

enum FSRReadyState : int32_t { FSR_CONNECTING = 0, FSR_OPEN = 1, FSR_CLOSING = 2, FSR_CLOSED = 3 };

// The request a socket is made from.
struct FSRURLRequest {
  std::string url;
  // Extra header fields of the upgrade request; each replaces a handshake field of the same name
  // (ASCII case-insensitive). Fields whose name or value holds control characters are not sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // Pinned certificates (DER). When not empty, the server's chain must contain one of them; this
  // is checked after the normal verification, before any byte of the upgrade request is written.
  std::vector<Bytes> pinnedCertificates;
  // Extra trusted CA file for this request; empty: the process-wide one (platform/network/SocketStream.h).
  std::string trustedCAFile;

  FSRURLRequest() = default;
  explicit FSRURLRequest(std::string url) : url(std::move(url)) {}
};

class FSRWebSocket;

// Receiver of a socket's events; each call runs on the socket's delegate queue. Only
// webSocketDidReceiveMessage is required.
class FSRWebSocketDelegate {
 public:
  virtual ~FSRWebSocketDelegate() = default;
  // `message` is a string Value for a text message, a data Value for a binary one.
  virtual void webSocketDidReceiveMessage(FSRWebSocket& webSocket, const Value& message) = 0;
  virtual void webSocketDidOpen(FSRWebSocket& webSocket) {}
  // The connection failed; no close report follows.
  virtual void webSocketDidFailWithError(FSRWebSocket& webSocket, const Error& error) {}
  // The connection ended. `code` is the peer's close code (0 when none arrived).
  virtual void webSocketDidCloseWithCode(FSRWebSocket& webSocket, int64_t code,
                                         const std::optional<std::string>& reason, bool wasClean) {}
};

class FSRWebSocket : public std::enable_shared_from_this<FSRWebSocket> {
 public:
  static constexpr uint64_t kDefaultMaxMessageSize = 64ull << 20;
  static constexpr size_t kMaxResponseHeadBytes = 16 * 1024;
  static constexpr size_t kReadChunkSize = 16384; // one full TLS record

  // The designated maker: `protocols` are the subprotocols offered (none when nullopt), `queue`
  // the delegate queue (the main queue when nullptr), `userAgent` the User-Agent field.
  // A URL that cannot be parsed gives a socket that fails on open().
  static std::shared_ptr<FSRWebSocket>
  initWithURLRequest(FSRURLRequest request, std::optional<std::vector<std::string>> protocols = {},
                     std::shared_ptr<DispatchQueue> queue = nullptr,
                     std::optional<std::string> userAgent = {});
  static std::shared_ptr<FSRWebSocket> initWithURL(const std::string& url,
                                                   std::optional<std::vector<std::string>> protocols = {});
  ~FSRWebSocket();
  FSRWebSocket(const FSRWebSocket&) = delete;
  FSRWebSocket& operator=(const FSRWebSocket&) = delete;

  // Connects. The socket keeps itself alive from here until it has closed.
  void open();
  // Starts the closing handshake with status 1000.
  void close();
  // Starts the closing handshake with `code` and `reason` (cut at a character boundary to fit a
  // control frame). While connecting, closes without a close frame. Nothing when already closing.
  void closeWithCode(int64_t code, std::optional<std::string> reason);
  // Sends a string as one text frame, data as one binary frame, null as an empty text frame;
  // other values send nothing.
  void send(const Value& message);

  FSRReadyState readyState() const { return static_cast<FSRReadyState>(readyState_.load()); }
  const std::string& url() const { return urlText_; }
  std::optional<std::string> protocol() const;

  void setDelegate(std::weak_ptr<FSRWebSocketDelegate> delegate);
  std::shared_ptr<FSRWebSocketDelegate> delegate() const;
  // Only stores the queue: later delegate calls use it.
  void setDelegateDispatchQueue(std::shared_ptr<DispatchQueue> queue);
  std::shared_ptr<DispatchQueue> delegateDispatchQueue() const;
  // When set, delegate calls run on this queue instead of the delegate dispatch queue.
  void setDelegateOperationQueue(std::shared_ptr<DispatchQueue> queue);
  std::shared_ptr<DispatchQueue> delegateOperationQueue() const;

  // The mode open() schedules the socket in when it is scheduled nowhere.
  static constexpr const char* kDefaultRunLoopMode = "kCFRunLoopDefaultMode";
  // Schedules the socket's stream events on `loop` in `mode`. Only the network run loop
  // (RunLoop::network()) can carry a socket: any other loop is refused with a log line (false).
  bool scheduleInRunLoop(RunLoop& loop, const std::string& mode);
  // Removes that scheduling. While the socket is scheduled nowhere, its stream events wait; they
  // are handled, in order, once it is scheduled again.
  void unscheduleFromRunLoop(RunLoop& loop, const std::string& mode);

  // The largest message accepted (sum of its frames). Set before open().
  void setMaxMessageSize(uint64_t bytes) { maxMessageSize_.store(bytes); }
  uint64_t maxMessageSize() const { return maxMessageSize_.load(); }

  struct Private {};
  FSRWebSocket(Private, FSRURLRequest request, std::optional<std::vector<std::string>> protocols,
               std::shared_ptr<DispatchQueue> queue, std::optional<std::string> userAgent);

 private:
  struct FrameHeader {
    bool fin = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t payloadLength = 0;
  };

  void performDelegateBlock(std::function<void(FSRWebSocketDelegate&, FSRWebSocket&)> block);
  bool checkHandshake(const HttpResponseHead& head) const;
  void HTTPHeadersDidFinish();
  void readHTTPHeader();
  void didConnect();
  void closeWithProtocolError(const std::string& message);
  void failWithError(Error error);
  void writeData(const uint8_t* data, size_t size);
  void writeData(const Bytes& data) { writeData(data.data(), data.size()); }
  void handlePing(Bytes payload);
  void handleMessage(Value message);
  void handleCloseWithData(const uint8_t* data, size_t size);
  void disconnect();
  void handleFrameWithData(const uint8_t* data, size_t size, uint8_t opcode);
  void startReadingHTTPHeader(); // network thread: the key of the upgrade, then the answer's head
  void handleFrameHeader(FrameHeader header);
  void readFrameContinue();
  void readFrameNew();
  void pumpWriting();
  void addConsumerWithScanner(FSRIOConsumer::Scanner scanner, FSRIOConsumer::Handler handler);
  void addConsumerWithDataLength(uint64_t length, FSRIOConsumer::Handler handler, bool readToCurrentFrame,
                                 bool unmaskBytes);
  void scheduleCleanup();
  void cleanupSelfReference();
  void readUntilHeaderComplete(FSRIOConsumer::Handler handler);
  bool innerPumpScanner();
  void pumpScanner();
  void sendFrameWithOpcode(uint8_t opcode, const uint8_t* data, size_t size);
  void streamHandleEvent(StreamEvent event); // network thread
  void deliverEvent(StreamEvent event);      // network thread
  void deliverHeldEvents();                  // network thread
  void readAvailableBytes();                 // network thread
  void safeHandleEvent(StreamEvent event);   // work queue
  // Runs `task` on the work queue: at once when the caller holds the queue it runs on, else later.
  void onWorkQueue(DispatchQueue::Task task);
  void stopReadingAndClose(int64_t code, const std::string& reason);

  // Set at creation; read anywhere.
  const FSRURLRequest request_;
  const std::string urlText_;
  const std::optional<FSRURL> url_;
  const std::optional<std::vector<std::string>> requestedProtocols_;
  const std::optional<std::string> userAgent_;
  const bool secure_;
  const std::shared_ptr<DispatchQueue> workTarget_; // the queue the work queue runs on, or nullptr
  const std::shared_ptr<DispatchQueue> workQueue_;
  std::shared_ptr<SocketStream> stream_;
  std::atomic<int32_t> readyState_{FSR_CONNECTING};
  std::atomic<uint64_t> maxMessageSize_{kDefaultMaxMessageSize};

  // Delegate, delegate queue and accepted protocol: under delegateMutex_.
  mutable std::mutex delegateMutex_;
  std::weak_ptr<FSRWebSocketDelegate> delegate_;
  std::shared_ptr<DispatchQueue> delegateDispatchQueue_;
  std::optional<std::string> protocol_;
  std::shared_ptr<DispatchQueue> delegateOperationQueue_;

  // Where the socket is scheduled (modes of the network loop) and the events held while it is
  // scheduled nowhere: under scheduleMutex_.
  mutable std::mutex scheduleMutex_;
  std::set<std::string> scheduledModes_;
  std::deque<StreamEvent> heldEvents_;
  bool heldEventsPosted_ = false;

  // The socket's own lock: closing the stream, clean-up, the self reference.
  std::recursive_mutex lock_;
  bool sentClose_ = false;
  bool cleanupScheduled_ = false;
  std::shared_ptr<FSRWebSocket> selfRetain_;

  // Network thread only: the reader.
  bool pinnedCertFound_ = false;
  std::deque<std::unique_ptr<FSRIOConsumer>> consumers_;
  FSRIOConsumerPool consumerPool_;
  Bytes readBuffer_;
  size_t readBufferOffset_ = 0;
  uint8_t currentFrameOpcode_ = 0;
  uint64_t currentFrameCount_ = 0;
  size_t currentStringScanPosition_ = 0;
  Bytes currentFrameData_;
  uint8_t currentReadMaskKey_[4] = {0, 0, 0, 0};
  uint64_t currentReadMaskOffset_ = 0;
  bool isPumping_ = false;
  bool readingStopped_ = false;
  std::unique_ptr<HttpResponseHead> receivedHTTPHeaders_;
  // Set on the network thread before the work queue's didConnect is queued, which writes it.
  std::string secKey_;

  // Work queue only: the writer and the close report.
  static constexpr size_t kMaskKeyBatch = 256; // bytes of masking keys fetched at a time
  Bytes outputBuffer_;
  size_t outputBufferOffset_ = 0;
  Bytes maskKeys_;
  size_t maskKeysUsed_ = 0;
  std::optional<std::string> closeReason_;
  bool closeWhenFinishedWriting_ = false;
  bool failed_ = false;
  int32_t closeCode_ = 0;
};

} // namespace vod
