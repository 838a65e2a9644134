// A blocking push socket client on raw OpenSSL: the backend's push socket tests drive the server's
// framing with it byte by byte, and the heartbeat benchmark uses it as its baseline. It verifies the
// server (chain and host name, TLS 1.2 or later) like the app does, and knows nothing of message
// contents: it writes bytes and reads whole frames (tag, body).
#pragma once

#include "platform/network/TlsSocket.h"
#include "tests/support/PushSocketFrame.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace vod::testing {

class RawPushSocketClient {
 public:
  RawPushSocketClient() = default;
  RawPushSocketClient(const RawPushSocketClient&) = delete;
  RawPushSocketClient& operator=(const RawPushSocketClient&) = delete;
  ~RawPushSocketClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects to 127.0.0.1:port and completes the handshake for `host`; reads give up after 10 s.
  bool open(uint16_t port, const std::string& caFile, const std::string& host = "pushsocket.localhost") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1) return false;
    ssl_ = SSL_new(ctx_);
    if (!attachTlsToSocket(ssl_, fd_)) return false;
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
    return SSL_connect(ssl_) == 1;
  }

  // How long a read waits before giving up (10 s from open).
  void setReadTimeout(std::chrono::milliseconds timeout) {
    timeval value{static_cast<time_t>(timeout.count() / 1000),
                  static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  }

  bool write(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // The server's version byte, once, before its first frame; nullopt when the connection ends.
  std::optional<uint8_t> readVersion() {
    if (buffer_.empty() && !fill()) return std::nullopt;
    uint8_t version = static_cast<uint8_t>(buffer_[0]);
    buffer_.erase(0, 1);
    return version;
  }

  // The next whole frame; nullopt when the connection ends (or the read times out) first.
  std::optional<std::pair<int, std::string>> readFrame() {
    while (true) {
      size_t at = 1;
      uint32_t length = 0;
      bool complete = false;
      for (int shift = 0; at < buffer_.size() && shift < 35; shift += 7) {
        uint8_t byte = static_cast<uint8_t>(buffer_[at++]);
        length |= static_cast<uint32_t>(byte & 0x7f) << shift;
        if (byte < 0x80) {
          complete = true;
          break;
        }
      }
      if (!buffer_.empty() && complete && buffer_.size() - at >= length) {
        std::pair<int, std::string> frame{static_cast<uint8_t>(buffer_[0]), buffer_.substr(at, length)};
        buffer_.erase(0, at + length);
        return frame;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Reads frames until one with `tag` and answers its body; nullopt when the connection ends first.
  std::optional<std::string> readUntilTag(int tag) {
    while (auto frame = readFrame())
      if (frame->first == tag) return frame->second;
    return std::nullopt;
  }

  // Reads what the server still sends; true when it then ends the connection (not a read time-out).
  bool closedByServer() {
    while (readFrame()) {
    }
    return !timedOut_;
  }

 private:
  bool fill() {
    char chunk[16384];
    int count = SSL_read(ssl_, chunk, sizeof chunk);
    if (count <= 0) {
      timedOut_ =
          SSL_get_error(ssl_, count) == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(count));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  bool timedOut_ = false;
};

} // namespace vod::testing
