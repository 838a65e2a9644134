// SocketStream: a non-blocking TCP connection, with TLS when asked, driven by the process-wide
// network run loop (RunLoop::network()).
//
// open() resolves the host off the network thread (see Resolver.h), connects to each address in
// turn until one answers, switches on SO_KEEPALIVE and TCP_NODELAY, and for TLS runs the handshake:
// TLS 1.2 or later, SNI with the host name, the peer's chain verified against the system's trust
// store plus the extra trusted CA file (the stream's own, else the process-wide one), and the host
// name (or IP address) checked against the certificate. There is no way to switch verification off.
// Only then is kOpenCompleted reported.
//
// Events reach the handler on the network thread, in this order for one stream: kOpenCompleted,
// then kHasSpaceAvailable; kHasBytesAvailable when data has arrived and since the last read that
// drained the stream; kHasSpaceAvailable again after a write that the stream could not take whole;
// kEndEncountered once the peer has closed and a read found the end; kErrorOccurred once on a
// failure (connection refused, TLS failure, reset...), after which error() tells why. A stream that
// fails before it opened never reports kOpenCompleted.
//
// Thread safety: every member may be called from any thread (calls are serialised by the stream's
// own lock). The event handler is called without that lock held, so it may call back into the
// stream. After close() returns no new event starts (one already running may finish).
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vod {

enum class StreamEvent {
  kOpenCompleted,
  kHasBytesAvailable,
  kHasSpaceAvailable,
  kErrorOccurred,
  kEndEncountered
};

enum class StreamStatus { kNotOpen, kOpening, kOpen, kAtEnd, kClosed, kError };

// Error domains of the streams: system call failures carry the errno value in the POSIX domain;
// TLS failures are in kTlsErrorDomain with the codes below.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kTlsErrorDomain = "vod.tls";
inline constexpr int64_t kTlsHandshakeFailed = 1;      // the handshake failed (protocol, version)
inline constexpr int64_t kTlsCertificateUntrusted = 2; // chain or host name verification failed
inline constexpr int64_t kTlsSetupFailed = 3;          // the TLS context could not be built
inline constexpr int64_t kTlsIoFailed = 4;             // a TLS error while reading or writing

struct SocketStreamOptions {
  bool tls = false;
  // Extra trusted CA certificates (PEM) for this stream; empty: extraTrustedCAFile().
  std::string trustedCAFile;
};

// The process-wide extra trusted CA file (PEM), trusted by every TLS stream in addition to the
// system's trust store; empty for none. Set from configuration before streams are opened.
void setExtraTrustedCAFile(std::string path);
std::string extraTrustedCAFile();

class SocketStream {
 public:
  using EventHandler = std::function<void(StreamEvent)>;

  // A stream to `host` (a name or a numeric address, without brackets) and `port`; nothing
  // happens until open().
  static std::shared_ptr<SocketStream> create(std::string host, uint16_t port,
                                              SocketStreamOptions options = {});
  ~SocketStream();
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // Sets the receiver of events (called on the network thread). Set it before open().
  void setEventHandler(EventHandler handler);
  // Starts connecting. Only the first call does anything.
  void open();
  // Closes the connection (sending a TLS close alert when open) and stops all events. Idempotent.
  void close();

  // Reads up to `size` bytes: the count read (> 0), 0 when nothing is available now or the stream
  // is at its end or not open, -1 on an error (then error() is set and kErrorOccurred follows).
  long read(uint8_t* buffer, size_t size);
  // Writes up to `size` bytes: the count taken (0 when the stream cannot take any now;
  // kHasSpaceAvailable follows), -1 when the stream is not open or on an error.
  long write(const uint8_t* data, size_t size);

  // True after kHasBytesAvailable until a read returns fewer bytes than asked.
  bool hasBytesAvailable() const;
  // True while open and no write is waiting for space.
  bool hasSpaceAvailable() const;
  StreamStatus status() const;
  OptionalError error() const;
  // The certificates the TLS peer presented (DER), leaf first; empty without TLS or before open.
  std::vector<Bytes> peerCertificateChain() const;

  struct Impl;

 private:
  explicit SocketStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

} // namespace vod
