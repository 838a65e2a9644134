/*
 * Runs a non-blocking TCP connection, with TLS if asked, and reports its progress as events on the
 * network run loop. Opening resolves the host, tries its addresses in turn, performs the handshake
 * and then announces the open stream. From there read() and write() note what they are waiting
 * for, the watcher is set to match, and socket readiness comes back as events. One mutex per
 * stream guards this state and is released while the handler runs, so the handler can call back
 * into the stream. Closing drops events not yet delivered.
 */
#include "platform/network/SocketStream.h"

#include "platform/crypto/Crypto.h"
#include "platform/network/Resolver.h"
#include "platform/network/TlsSocket.h"
#include "platform/threads/RunLoop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vod {
namespace {

std::mutex gTrustMutex;
std::string gExtraTrustedCAFile;

Error posixError(int code, const std::string& what) {
  return Error(kPosixErrorDomain, code, Dictionary{{kLocalizedDescriptionKey, what + ": " + strerror(code)}});
}

// Reports the oldest entry of OpenSSL's per-thread error queue, then empties the queue so that
// leftovers do not colour the next SSL_get_error().
Error tlsError(int64_t code, const std::string& what) {
  std::string detail;
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    detail = std::string(": ") + buffer;
  }
  ERR_clear_error();
  return Error(kTlsErrorDomain, code, Dictionary{{kLocalizedDescriptionKey, what + detail}});
}

// One client context per trusted CA file, shared by every stream that uses it. The table lives for
// the process (never destroyed, so streams still closing at exit can use it).
SSL_CTX* clientContext(const std::string& caFile, OptionalError& error) {
  initializeCryptoLibrary();
  static auto* mutex = new std::mutex;
  static auto* contexts = new std::map<std::string, SSL_CTX*>;
  // Held through creation, so two streams starting together cannot build two contexts for one
  // file.
  std::lock_guard<std::mutex> lock(*mutex);
  // The key is the path: a file whose content changes after its first successful load is not read
  // again in this process. Failures are not stored, so a later stream tries anew.
  auto found = contexts->find(caFile);
  if (found != contexts->end()) return found->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    error = tlsError(kTlsSetupFailed, "Cannot create a TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);
  // Adds the file's certificates to the default ones set above instead of replacing them.
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    error = tlsError(kTlsSetupFailed, "Cannot load the trusted CA file " + caFile);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write() return after some records have gone out. The moving buffer mode
  // lets a retry pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Each socket read takes what has arrived, not one record header and body at a time.
  SSL_CTX_set_read_ahead(ctx, 1);
  // A peer that closes the connection without a close alert is then reported as an end of stream,
  // not as a protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  contexts->emplace(caFile, ctx);
  return ctx;
}

} // namespace

// Affects streams that start TLS afterwards and name no CA file of their own; established ones
// keep their context.
void setExtraTrustedCAFile(std::string path) {
  std::lock_guard<std::mutex> lock(gTrustMutex);
  gExtraTrustedCAFile = std::move(path);
}

std::string extraTrustedCAFile() {
  std::lock_guard<std::mutex> lock(gTrustMutex);
  return gExtraTrustedCAFile;
}

// The state behind a stream, kept in a shared_ptr so that loop callbacks can hold weak pointers to
// it. `status` is what callers see, while `phase` tells which setup step the next socket readiness
// belongs to.
struct SocketStream::Impl : std::enable_shared_from_this<Impl> {
  enum class Phase { kIdle, kResolving, kConnecting, kHandshaking, kOpen, kDone };

  Impl(std::string host, uint16_t port, SocketStreamOptions options)
      : host(std::move(host)), port(port), options(std::move(options)) {}
  // No lock is needed: the last owner is gone, and weak pointers can no longer be turned into
  // owners.
  ~Impl() { closeLocked(); }

  // ---- called with `mutex` held ----

  void postEvent(StreamEvent event) {
    // Counts events still queued on the loop, so that onReady() can tell whether a direct call
    // would overtake one of them.
    ++postedEvents;
    std::weak_ptr<Impl> weak = shared_from_this();
    RunLoop::network().post([weak, event] {
      if (auto self = weak.lock()) self->deliver(event, true);
    });
  }

  // On the network thread, without `mutex` held: hands `event` to the handler unless closed.
  void deliver(StreamEvent event, bool posted) {
    EventHandler target;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted down before the closed check, since a dropped event is no longer waiting either.
      if (posted) --postedEvents;
      if (status == StreamStatus::kClosed) return;
      // The handler is copied so that it can run without the mutex and survive being replaced
      // meanwhile.
      target = handler;
    }
    if (target) target(event);
  }

  void fail(Error e) {
    // The first failure stands; later ones do not overwrite `error` or raise a second event.
    if (status == StreamStatus::kClosed || status == StreamStatus::kError) return;
    status = StreamStatus::kError;
    phase = Phase::kDone;
    error = std::move(e);
    // Stops further readiness callbacks. The descriptor and TLS object stay until the stream is
    // closed.
    removeWatcher();
    postEvent(StreamEvent::kErrorOccurred);
  }

  void removeWatcher() {
    if (watcher != 0) {
      RunLoop::network().removeWatcher(watcher);
      watcher = 0;
      interest = 0;
    }
  }

  void closeSocket() {
    // The watcher goes before the descriptor is closed, because the system may give the same
    // number to another socket at once.
    removeWatcher();
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  void closeLocked() {
    if (status == StreamStatus::kClosed) return;
    // After a failure `phase` is kDone, so no alert is tried: OpenSSL does not allow
    // SSL_shutdown() after a fatal error. A stream at its end is still in kOpen and does send one.
    if (ssl && phase == Phase::kOpen) {
      ERR_clear_error();
      SSL_shutdown(ssl); // best effort close alert; never waits
      ERR_clear_error();
    }
    closeSocket();
    status = StreamStatus::kClosed;
    phase = Phase::kDone;
  }

  void setInterest(uint32_t wanted) {
    if (watcher == 0 || wanted == interest) return;
    interest = wanted;
    RunLoop::network().updateWatcher(watcher, wanted);
  }

  // Derives the watched events from the four wait flags. A TLS read can need the socket writable
  // and a TLS write can need it readable, so either direction may ask for either event. With no
  // flag set nothing is requested, and a socket with unread data does not keep waking the loop.
  void updateOpenInterest() {
    uint32_t wanted = 0;
    if (readArmed || writeWantsRead) wanted |= RunLoop::kReadable;
    if (writeArmed || readWantsWrite) wanted |= RunLoop::kWritable;
    setInterest(wanted);
  }

  void watch(uint32_t events) {
    std::weak_ptr<Impl> weak = shared_from_this();
    interest = events;
    watcher = RunLoop::network().addWatcher(fd, events, [weak](uint32_t ready) {
      if (auto self = weak.lock()) self->onReady(ready);
    });
    if (watcher == 0)
      fail(
          Error(kPosixErrorDomain, EBADF, Dictionary{{kLocalizedDescriptionKey, "Cannot watch the socket"}}));
  }

  void tryNextAddress() {
    while (addressIndex < addresses.size()) {
      const std::string& address = addresses[addressIndex++];
      sockaddr_storage storage{};
      socklen_t length = 0;
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
      } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
      } else {
        continue;
      }
      fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        lastError = posixError(errno, "Cannot create a socket");
        continue;
      }
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      // Small writes go out without waiting for earlier data to be acknowledged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int rc;
      do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length);
      } while (rc < 0 && errno == EINTR);
      // Even an immediate connection waits for the writable event, so onSetupReady() is the one
      // place that completes it.
      if (rc == 0 || errno == EINPROGRESS) {
        phase = Phase::kConnecting;
        watch(RunLoop::kWritable);
        return;
      }
      lastError = posixError(errno, "Cannot connect to " + host + " port " + std::to_string(port));
      ::close(fd);
      fd = -1;
    }
    fail(lastError ? *lastError
                   : Error(kPosixErrorDomain, ECONNREFUSED,
                           Dictionary{{kLocalizedDescriptionKey, "No address to connect to for " + host}}));
  }

  void startTls() {
    OptionalError setupError;
    // The stream's own CA file takes precedence over the process-wide one.
    std::string caFile = options.trustedCAFile.empty() ? extraTrustedCAFile() : options.trustedCAFile;
    SSL_CTX* ctx = clientContext(caFile, setupError);
    if (!ctx) return fail(*setupError);
    ssl = SSL_new(ctx);
    if (!ssl || !attachTlsToSocket(ssl, fd)) return fail(tlsError(kTlsSetupFailed, "Cannot set up TLS"));
    // A name is sent as the server name and matched against the certificate's names. A numeric
    // address is not sent, as that extension carries host names, and must match an IP address in
    // the certificate.
    bool numeric = isNumericHost(host);
    if (!numeric) {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      if (SSL_set1_host(ssl, host.c_str()) != 1)
        return fail(tlsError(kTlsSetupFailed, "Cannot set the peer name"));
    } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return fail(tlsError(kTlsSetupFailed, "Cannot set the peer address"));
    }
    SSL_set_connect_state(ssl);
    phase = Phase::kHandshaking;
    // The client speaks first, so the first step runs now without waiting for another socket
    // event.
    handshake();
  }

  // Takes the handshake as far as it can go without blocking. When OpenSSL needs the socket, the
  // matching interest is set, and onSetupReady() calls this again once it is ready.
  void handshake() {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) {
      // SSL_VERIFY_PEER already ended the handshake on a bad chain or name; check once more.
      X509* peer = SSL_get1_peer_certificate(ssl);
      long verify = SSL_get_verify_result(ssl);
      if (peer) X509_free(peer);
      if (!peer || verify != X509_V_OK) {
        return fail(Error(
            kTlsErrorDomain, kTlsCertificateUntrusted,
            Dictionary{{kLocalizedDescriptionKey, std::string("The server certificate is not trusted: ") +
                                                      X509_verify_cert_error_string(verify)}}));
      }
      return becomeOpen();
    }
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ) return setInterest(RunLoop::kReadable);
    if (e == SSL_ERROR_WANT_WRITE) return setInterest(RunLoop::kWritable);
    // Checked before the general failures, so that a refused certificate gets its own error code
    // instead of a plain handshake failure.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return fail(
          Error(kTlsErrorDomain, kTlsCertificateUntrusted,
                Dictionary{{kLocalizedDescriptionKey, std::string("The server certificate is not trusted: ") +
                                                          X509_verify_cert_error_string(verify)}}));
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0) {
      return fail(posixError(errno, "TLS handshake with " + host + " failed"));
    }
    fail(tlsError(kTlsHandshakeFailed, "TLS handshake with " + host + " failed"));
  }

  void becomeOpen() {
    phase = Phase::kOpen;
    status = StreamStatus::kOpen;
    // A new stream is assumed writable but not yet readable: space is announced by the posted
    // event below, bytes by the socket itself.
    readArmed = true;
    writeArmed = false;
    updateOpenInterest();
    // Posted before kHasSpaceAvailable, so the handler hears of the opening first.
    postEvent(StreamEvent::kOpenCompleted);
    postEvent(StreamEvent::kHasSpaceAvailable);
  }

  // The watcher's callback. Readiness of an open stream is handed to the handler at once, on this
  // turn of the loop, unless posted events are still waiting (they go first, so this one is posted
  // behind them); the handler usually reads or writes what the event announced, and the watched
  // events are narrowed only for what it left.
  void onReady(uint32_t ready) {
    // Four slots suffice, as each of the four flags below raises at most one event.
    StreamEvent now[4];
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The stream may have been closed after the loop had picked up this readiness.
      if (fd < 0) return;
      if (phase != Phase::kOpen) return onSetupReady();
      auto raise = [&](StreamEvent event) {
        if (postedEvents > 0) {
          postEvent(event);
        } else {
          now[count++] = event;
        }
      };
      if (ready & RunLoop::kReadable) {
        if (readArmed) {
          // Flags work once: each is cleared as its event is raised and set again when a read or
          // write finds itself waiting.
          readArmed = false;
          raise(StreamEvent::kHasBytesAvailable);
        }
        if (writeWantsRead) {
          writeWantsRead = false;
          raise(StreamEvent::kHasSpaceAvailable);
        }
      }
      if (ready & RunLoop::kWritable) {
        if (writeArmed) {
          writeArmed = false;
          raise(StreamEvent::kHasSpaceAvailable);
        }
        if (readWantsWrite) {
          readWantsWrite = false;
          raise(StreamEvent::kHasBytesAvailable);
        }
      }
      // Nothing to call directly, so the watched events are brought in line here.
      if (count == 0) return updateOpenInterest();
    }
    for (size_t i = 0; i < count; ++i) deliver(now[i], false);
    std::lock_guard<std::mutex> lock(mutex);
    // The handler ran without the mutex and may have closed the stream or met an error, hence the
    // second look at the status.
    if (status == StreamStatus::kOpen) updateOpenInterest();
  }

  // Readiness while connecting or in the TLS handshake. REQUIRES: `mutex` held.
  void onSetupReady() {
    switch (phase) {
    case Phase::kConnecting: {
      int socketError = 0;
      socklen_t length = sizeof socketError;
      // SO_ERROR holds the outcome of the non-blocking connect; being writable alone does not mean
      // that it succeeded.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) socketError = errno;
      if (socketError == EINPROGRESS || socketError == EALREADY) return;
      if (socketError != 0) {
        lastError = posixError(socketError, "Cannot connect to " + host + " port " + std::to_string(port));
        // tryNextAddress() overwrites `fd` and `watcher`, so the old ones must be let go first.
        closeSocket();
        return tryNextAddress();
      }
      if (options.tls) return startTls();
      return becomeOpen();
    }
    case Phase::kHandshaking:
      return handshake();
    default:
      return;
    }
  }

  void reachedEnd() {
    // From here read() returns 0 and write() returns -1; the socket itself stays until close().
    status = StreamStatus::kAtEnd;
    readArmed = false;
    updateOpenInterest();
    postEvent(StreamEvent::kEndEncountered);
  }

  // These three do not change after construction and may be read without the mutex.
  const std::string host;
  const uint16_t port;
  const SocketStreamOptions options;

  mutable std::mutex mutex;
  EventHandler handler;
  StreamStatus status = StreamStatus::kNotOpen;
  Phase phase = Phase::kIdle;
  OptionalError error;
  // Why the latest connection attempt failed. It becomes `error` only if no address is left.
  OptionalError lastError;
  std::vector<std::string> addresses;
  size_t addressIndex = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  RunLoop::WatcherId watcher = 0;
  uint32_t interest = 0;
  int postedEvents = 0;        // posted to the network loop, not yet delivered
  bool readArmed = false;      // waiting for the socket to become readable
  bool writeArmed = false;     // waiting for the socket to become writable
  bool readWantsWrite = false; // a TLS read needs the socket writable first
  bool writeWantsRead = false; // a TLS write needs the socket readable first
};

std::shared_ptr<SocketStream> SocketStream::create(std::string host, uint16_t port,
                                                   SocketStreamOptions options) {
  // Impl must be owned by a shared_ptr from the start, because postEvent() and watch() use
  // shared_from_this().
  return std::shared_ptr<SocketStream>(
      new SocketStream(std::make_shared<Impl>(std::move(host), port, std::move(options))));
}

SocketStream::~SocketStream() {
  close();
}

void SocketStream::setEventHandler(EventHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // An event for which deliver() has already copied the earlier handler still goes to that one.
  impl_->handler = std::move(handler);
}

void SocketStream::open() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A stream opens once; a call on one that is opening, failed or closed does nothing.
  if (impl_->phase != Impl::Phase::kIdle || impl_->status != StreamStatus::kNotOpen) return;
  impl_->status = StreamStatus::kOpening;
  impl_->phase = Impl::Phase::kResolving;
  std::weak_ptr<Impl> weak = impl_;
  // May run on a global queue thread, so it passes the result on to the network loop, where the
  // connection is set up.
  auto start = [weak](Result<std::vector<std::string>> result) {
    RunLoop::network().post([weak, result = std::move(result)] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lock(self->mutex);
      // Closing during resolution moves the phase to kDone, and the late result is dropped.
      if (self->phase != Impl::Phase::kResolving) return;
      if (!result.ok()) return self->fail(result.error());
      self->addresses = result.value();
      self->tryNextAddress();
    });
  };
  if (isNumericHost(impl_->host) || isLoopbackHostName(impl_->host)) {
    start(resolveHost(impl_->host)); // answered without the system resolver
  } else {
    resolveHostAsync(impl_->host, start);
  }
}

void SocketStream::close() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->closeLocked();
}

// Returns the number of bytes read, 0 when nothing is there now or the stream is not open, and -1
// when this read fails. The caller tells the cases of 0 apart by the status.
long SocketStream::read(uint8_t* buffer, size_t size) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.status != StreamStatus::kOpen || size == 0) return 0;
  if (!s.ssl) {
    while (true) {
      ssize_t n = ::recv(s.fd, buffer, size, 0);
      if (n > 0) {
        // With a 4096-byte buffer, 1000 bytes mean the socket was drained, so the next arrival is
        // awaited. A full 4096 arms nothing: more may be waiting, and the caller should read on
        // without expecting an event.
        if (static_cast<size_t>(n) < size) {
          s.readArmed = true;
          s.updateOpenInterest();
        }
        return static_cast<long>(n);
      }
      if (n == 0) {
        s.reachedEnd();
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        s.readArmed = true;
        s.updateOpenInterest();
        return 0;
      }
      s.fail(posixError(errno, "Cannot read from the socket"));
      return -1;
    }
  }
  // Record after record while the library holds received bytes, so that a short read means the
  // same as without TLS: nothing more has arrived.
  size_t total = 0;
  int n;
  for (;;) {
    ERR_clear_error();
    // SSL_read() takes an int, so one call is limited to 1 << 30 bytes.
    n = SSL_read(s.ssl, buffer + total, static_cast<int>(std::min<size_t>(size - total, 1 << 30)));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (total == size) return static_cast<long>(total);
    // Bytes held inside OpenSSL do not make the socket readable. Waiting for the socket is right
    // only once none are left there.
    if (!SSL_has_pending(s.ssl)) {
      s.readArmed = true;
      s.updateOpenInterest();
      return static_cast<long>(total);
    }
  }
  int e = SSL_get_error(s.ssl, n);
  if (total > 0) {
    // The bytes go back now; what stopped the reading is met again by the next read.
    if (e == SSL_ERROR_WANT_READ) {
      s.readArmed = true;
      s.updateOpenInterest();
    } else if (e == SSL_ERROR_WANT_WRITE) {
      s.readWantsWrite = true;
      s.updateOpenInterest();
    } else {
      ERR_clear_error();
      // The socket may give no further sign of an end or failure already taken in, so a posted
      // event brings the handler back to read again.
      s.postEvent(StreamEvent::kHasBytesAvailable);
    }
    return static_cast<long>(total);
  }
  switch (e) {
  case SSL_ERROR_WANT_READ:
    s.readArmed = true;
    s.updateOpenInterest();
    return 0;
  case SSL_ERROR_WANT_WRITE:
    s.readWantsWrite = true;
    s.updateOpenInterest();
    return 0;
  case SSL_ERROR_ZERO_RETURN:
    s.reachedEnd();
    return 0;
  case SSL_ERROR_SYSCALL:
    // No error in either place means that the connection ended without a close alert; this counts
    // as the end.
    if (errno == 0 && ERR_peek_error() == 0) {
      s.reachedEnd();
      return 0;
    }
    if (ERR_peek_error() == 0) {
      s.fail(posixError(errno, "Cannot read from the socket"));
      return -1;
    }
    [[fallthrough]];
  default:
    s.fail(tlsError(kTlsIoFailed, "TLS read failed"));
    return -1;
  }
}

// Returns the number of bytes accepted, 0 when the caller should wait for kHasSpaceAvailable, and
// -1 on failure or when the stream is not open.
long SocketStream::write(const uint8_t* data, size_t size) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.status != StreamStatus::kOpen) return -1;
  if (size == 0) return 0;
  if (!s.ssl) {
    while (true) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a signal that
      // could end the process.
      ssize_t n = ::send(s.fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        // A short count means the send buffer is full, so the rest waits for the writable event.
        if (static_cast<size_t>(n) < size) {
          s.writeArmed = true;
          s.updateOpenInterest();
        }
        return static_cast<long>(n);
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        s.writeArmed = true;
        s.updateOpenInterest();
        return 0;
      }
      s.fail(posixError(errno, "Cannot write to the socket"));
      return -1;
    }
  }
  ERR_clear_error();
  int n = SSL_write(s.ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
  if (n > 0) {
    // SSL_write() may stop after one record, for example 16384 of 100000 bytes. Arming brings an
    // event for the remainder, at once if the socket still has room.
    if (static_cast<size_t>(n) < size) {
      s.writeArmed = true;
      s.updateOpenInterest();
    }
    return n;
  }
  int e = SSL_get_error(s.ssl, n);
  switch (e) {
  case SSL_ERROR_WANT_WRITE:
    // OpenSSL keeps the unfinished record, so after a return of 0 the next write must begin with
    // the same bytes and offer at least as many.
    s.writeArmed = true;
    s.updateOpenInterest();
    return 0;
  case SSL_ERROR_WANT_READ:
    s.writeWantsRead = true;
    s.updateOpenInterest();
    return 0;
  case SSL_ERROR_SYSCALL:
    if (ERR_peek_error() == 0 && errno != 0) {
      s.fail(posixError(errno, "Cannot write to the socket"));
      return -1;
    }
    [[fallthrough]];
  default:
    s.fail(tlsError(kTlsIoFailed, "TLS write failed"));
    return -1;
  }
}

bool SocketStream::hasBytesAvailable() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // True from the readable event until a read finds nothing more, so it can be true when the next
  // read returns 0.
  return impl_->status == StreamStatus::kOpen && !impl_->readArmed && !impl_->readWantsWrite;
}

bool SocketStream::hasSpaceAvailable() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->status == StreamStatus::kOpen && !impl_->writeArmed && !impl_->writeWantsRead;
}

StreamStatus SocketStream::status() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->status;
}

OptionalError SocketStream::error() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->error;
}

std::vector<Bytes> SocketStream::peerCertificateChain() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<Bytes> chain;
  // Empty without TLS, and also once the stream has ended, failed or closed; read the chain while
  // the stream is open.
  if (!impl_->ssl || impl_->status != StreamStatus::kOpen) return chain;
  STACK_OF(X509)* certificates = SSL_get_peer_cert_chain(impl_->ssl);
  if (!certificates) return chain;
  for (int i = 0; i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    unsigned char* der = nullptr;
    // With a null `der`, i2d_X509() allocates the output, which is freed below once copied. The
    // certificates belong to the TLS object and are not freed here.
    int length = i2d_X509(certificate, &der);
    if (length > 0) chain.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  return chain;
}

} // namespace vod
