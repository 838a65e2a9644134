/*
 * Gives the backend tests a blocking client over loopback, plain or TLS, for HTTP and for raw
 * bytes. open() connects and optionally does the handshake; after that, received data passes
 * through readSome() and fill() into pending_, from which readResponse() and readBytes() cut what
 * they need. Whatever they leave there belongs to the next read, so pending_ must be looked at
 * before the socket. request() wraps all this for a single exchange, and gzip() builds compressed
 * bodies.
 */
#include "tests/backend/TestClient.h"

#include "platform/network/TlsSocket.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

namespace vod::backend::testing {
namespace {

constexpr int kTimeoutSeconds = 60; // generous: CI machines can be slow

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a signed char above 0x7f would give, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

} // namespace

// With repeated headers the first one wins.
std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::unique_ptr<TestConnection> TestConnection::open(uint16_t port, const TlsSettings* tls,
                                                     std::string* error) {
  std::unique_ptr<TestConnection> connection(new TestConnection());
  // Returning null also destroys the half-built connection, whose destructor frees whatever had
  // been set up so far. That is why fd_, ctx_ and ssl_ are stored as soon as they exist.
  auto fail = [&](std::string message) -> std::unique_ptr<TestConnection> {
    if (error != nullptr) *error = std::move(message);
    return nullptr;
  };
  connection->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection->fd_ < 0) return fail("socket failed");
  timeval timeout{kTimeoutSeconds, 0};
  ::setsockopt(connection->fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(connection->fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(connection->fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail(std::string("connect failed: ") + std::strerror(errno));
  }
  if (tls == nullptr) return connection;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  connection->ctx_ = ctx;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, tls->caFile.c_str(), nullptr) != 1)
    return fail("cannot load the CA");
  // Lets a test offer only TLS 1.0 and 1.1. The security level has to drop to 0 as well, as
  // OpenSSL's stricter levels rule these versions out and the handshake would fail on the client's
  // side.
  if (tls->allowOnlyOldTls) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  }
  SSL* ssl = SSL_new(ctx);
  connection->ssl_ = ssl;
  if (!attachTlsToSocket(ssl, connection->fd_)) return fail("cannot set up TLS");
  SSL_set_tlsext_host_name(ssl, tls->host.c_str());
  // SSL_VERIFY_PEER alone checks the chain up to the CA; this adds the check that the certificate
  // is for this host. The line before merely tells the server which name is wanted.
  SSL_set1_host(ssl, tls->host.c_str());
  // The error queue is per thread, so an older entry left there could be reported as the reason
  // for this handshake's failure.
  ERR_clear_error();
  if (SSL_connect(ssl) != 1) {
    long verify = SSL_get_verify_result(ssl);
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return fail(std::string("handshake failed: ") + reason +
                " (verify: " + X509_verify_cert_error_string(verify) + ")");
  }
  return connection;
}

TestConnection::~TestConnection() {
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

// A write may take only part of the bytes, so the loop goes on from sent. False can therefore also
// mean that some of the data went out.
bool TestConnection::send(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    long n;
    if (ssl_ != nullptr) {
      n = SSL_write(static_cast<SSL*>(ssl_), bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    } else {
      n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// End of stream, error and timeout all become -1; callers that need to tell them apart use
// closedByPeer().
long TestConnection::readSome(char* buffer, size_t size) {
  if (ssl_ != nullptr) {
    int n = SSL_read(static_cast<SSL*>(ssl_), buffer, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  while (true) {
    long n = ::recv(fd_, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? n : -1;
  }
}

bool TestConnection::fill() {
  char buffer[16384];
  long n = readSome(buffer, sizeof buffer);
  if (n <= 0) return false;
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<ClientResponse> TestConnection::readResponse(bool forHead) {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  ClientResponse response;
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // The shortest status line accepted is like "HTTP/1.1 200", 12 characters, with the status
  // starting at offset 9.
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) return std::nullopt;
  response.status = std::atoi(statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The head was cut before the blank line, so the last header has no line end after it and runs
    // to the end of the string.
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  // These responses have no body even if they carry a Content-Length, as an answer to HEAD does;
  // waiting for one would block until the timeout.
  if (forHead || response.status / 100 == 1 || response.status == 204 || response.status == 304)
    return response;
  std::optional<std::string> length = response.header("Content-Length");
  // Without a length the body lasts until the connection ends, so everything that still comes is
  // part of it.
  if (!length) {
    while (fill()) {
    }
    response.body = std::move(pending_);
    pending_.clear();
    return response;
  }
  size_t size = std::strtoull(length->c_str(), nullptr, 10);
  while (pending_.size() < size) {
    if (!fill()) return std::nullopt;
  }
  response.body = pending_.substr(0, size);
  pending_.erase(0, size);
  return response;
}

// If the stream ends early, the bytes that did arrive stay in pending_. A count of 0 returns an
// empty string without touching the socket.
std::optional<std::string> TestConnection::readBytes(size_t count) {
  while (pending_.size() < count) {
    if (!fill()) return std::nullopt;
  }
  std::string bytes = pending_.substr(0, count);
  pending_.erase(0, count);
  return bytes;
}

// Blocks until data, the end or the timeout comes. It finds out by reading a byte, which is not
// put back, so it belongs at the end of a connection's use.
bool TestConnection::closedByPeer() {
  if (!pending_.empty()) return false;
  char byte;
  if (ssl_ != nullptr) {
    int n = SSL_read(static_cast<SSL*>(ssl_), &byte, 1);
    if (n > 0) return false;
    int reason = SSL_get_error(static_cast<SSL*>(ssl_), n);
    // A clean close_notify or an abrupt end of the TCP stream both count; a timeout does not.
    return reason == SSL_ERROR_ZERO_RETURN || (reason == SSL_ERROR_SYSCALL && errno != EAGAIN) ||
           reason == SSL_ERROR_SSL;
  }
  while (true) {
    long n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    return n < 0 && errno == ECONNRESET;
  }
}

// Data can wait in three places: in pending_, decrypted inside OpenSSL, or in the kernel. poll
// sees just the last, and with a timeout of 0 it does not wait. A closed connection also counts as
// readable.
bool TestConnection::readable() {
  if (!pending_.empty()) return true;
  if (ssl_ != nullptr && SSL_pending(static_cast<SSL*>(ssl_)) > 0) return true;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

uint16_t TestConnection::localPort() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

std::optional<ClientResponse> request(uint16_t port, const TlsSettings* tls, std::string_view method,
                                      std::string_view target, std::string_view body,
                                      const std::vector<std::string>& extraHeaders) {
  std::unique_ptr<TestConnection> connection = TestConnection::open(port, tls);
  if (!connection) return std::nullopt;
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: " + (tls != nullptr ? tls->host : std::string("localhost")) + ":" + std::to_string(port) +
          "\r\n";
  for (const std::string& line : extraHeaders) text += line + "\r\n";
  // Sent for an empty body too, as 0, so the server knows where the request ends while the
  // connection stays open.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  if (!connection->send(text)) return std::nullopt;
  return connection->readResponse(method == "HEAD");
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room for
  // everything; the string is then cut to the bytes really written.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

} // namespace vod::backend::testing
