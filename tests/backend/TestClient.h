// A deliberately small HTTP/1.1 client for the backend's tests, on raw sockets and OpenSSL, so the
// backend is checked by code that shares nothing with it. Blocking, one connection at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod::backend::testing {

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const; // case-insensitive
};

struct TlsSettings {
  std::string caFile;           // the only trusted CA
  std::string host;             // sent as SNI and verified against the certificate
  bool allowOnlyOldTls = false; // offer TLS 1.0/1.1 only
};

class TestConnection {
 public:
  // Connects to 127.0.0.1:port, with TLS when `tls` is given (the handshake verifies the peer).
  // nullptr with `error` set on failure.
  static std::unique_ptr<TestConnection> open(uint16_t port, const TlsSettings* tls,
                                              std::string* error = nullptr);
  ~TestConnection();

  bool send(std::string_view bytes);
  // Reads one response. nullopt when the connection ends (or times out) before a whole response.
  // `forHead`: the response to a HEAD request has no body.
  std::optional<ClientResponse> readResponse(bool forHead = false);
  // Reads exactly `count` bytes; nullopt when the connection ends (or times out) first.
  std::optional<std::string> readBytes(size_t count);
  // True when the peer closes the connection without sending anything more.
  bool closedByPeer();
  // True when something from the peer (bytes, or the end of the connection) can be read now,
  // without waiting.
  bool readable();
  // The port this end of the connection has on 127.0.0.1 (0 when it cannot be told).
  uint16_t localPort() const;

 private:
  TestConnection() = default;
  long readSome(char* buffer, size_t size);
  bool fill(); // reads more into pending_

  int fd_ = -1;
  void* ssl_ = nullptr; // SSL*
  void* ctx_ = nullptr; // SSL_CTX*
  std::string pending_;
};

// One request on a fresh connection. Adds Host and Content-Length; `extraHeaders` are raw lines
// without the line end.
std::optional<ClientResponse> request(uint16_t port, const TlsSettings* tls, std::string_view method,
                                      std::string_view target, std::string_view body = {},
                                      const std::vector<std::string>& extraHeaders = {});

std::string gzip(std::string_view data);

} // namespace vod::backend::testing
