/*
 * Gives a TLS session two BIOs over one descriptor: OpenSSL's socket reader for input and a custom
 * sink that sends with MSG_NOSIGNAL for output. Neither closes the descriptor, so the caller keeps
 * ownership of it.
 */
#include "platform/network/TlsSocket.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <stdint.h>
#include <sys/socket.h>

namespace vod {
namespace {

// A peer that closed gives EPIPE, never SIGPIPE.
int sendWithoutSignal(BIO* bio, const char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0) {
    // The retry flag makes OpenSSL report "want write" rather than a fatal error, so a full socket
    // buffer on a non-blocking socket only postpones the write.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(n);
}

// The handshake flushes its BIO and fails if that does not succeed; nothing is buffered here, so
// answering 1 is enough.
long writeBioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH || command == BIO_CTRL_DUP ? 1 : 0;
}

int writeBioCreate(BIO* bio) {
  // BIO_write refuses a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* writeBioMethod() {
  // Built once, on first use, and shared by later sessions; initialisation of a local static is
  // thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket writer without SIGPIPE");
    if (m) {
      BIO_meth_set_write(m, sendWithoutSignal);
      BIO_meth_set_ctrl(m, writeBioControl);
      BIO_meth_set_create(m, writeBioCreate);
    }
    return m;
  }();
  return method;
}

} // namespace

bool attachTlsToSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = writeBioMethod();
  if (!method) return false;
  BIO* reader = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* writer = BIO_new(method);
  if (!reader || !writer) {
    // BIO_free accepts null, so whichever half was made is released.
    BIO_free(reader);
    BIO_free(writer);
    return false;
  }
  BIO_set_data(writer, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // The session now owns both BIOs and frees them with itself.
  SSL_set_bio(ssl, reader, writer);
  return true;
}

} // namespace vod
