// Heartbeat round trips over the direct channel against the local backend's push socket (verified
// TLS on loopback): a ping frame out, the server's ack frame back, one round trip per iteration.
// Through the push socket (VODMessagingSecureSocket on the main run loop) beside raw OpenSSL
// SSL_write/SSL_read of the same frames, in the same run, to the same server.
#include "backend/Backend.h"
#include "backend/CheckinService.h"
#include "backend/PushSocketService.h"
#include "messaging/socket/VODMessagingConnection.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingSecureSocket.h"
#include "platform/RunLoop.h"
#include "platform/Sandbox.h"
#include "platform/SocketStream.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace vod {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDevice = 4000000000;
constexpr int64_t kSecret = 987654321987654321;
constexpr const char* kHost = "pushsocket.localhost";

std::string frame(int tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  uint32_t length = static_cast<uint32_t>(body.size());
  do {
    uint8_t byte = length & 0x7f;
    length >>= 7;
    out.push_back(static_cast<char>(length ? byte | 0x80 : byte));
  } while (length);
  return out + body;
}

std::string loginBody() {
  return VODMessagingConnection::loginRequestWithToken(std::to_string(kSecret), std::to_string(kDevice),
                                                       kHost, 1)
      .SerializeAsString();
}

std::string pingBody() {
  return DtalkHeartbeatPing().SerializeAsString();
}

// One local backend with one checked-in device for the whole run.
struct Server {
  Server() {
    root = Sandbox::makeTemporaryRoot();
    backend::BackendOptions options;
    options.dataDir = root / "backend";
    backend = std::make_unique<backend::Backend>(options);
    if (backend->start()) std::abort();
    setExtraTrustedCAFile(backend->caFile().string());
    backend->checkin().fixNextIds({{kDevice, kSecret}});
    backend::HttpRequest checkin;
    checkin.method = "POST";
    checkin.path = checkin.target = "/checkin";
    checkin.body = R"({"id":0,"security_token":0})";
    if (backend->checkin().handle(checkin).status != 200) std::abort();
  }
  ~Server() {
    backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  uint16_t port() const { return backend->pushSocket().port(); }

  std::filesystem::path root;
  std::unique_ptr<backend::Backend> backend;
};

Server& server() {
  static Server* instance = new Server;
  return *instance;
}

class CountingDelegate : public VODMessagingSecureSocketDelegate {
 public:
  void secureSocketDidReceiveData(VODMessagingSecureSocket&, const std::string&, int8_t tag) override {
    if (tag == 1) ++acks;
    if (tag == 3) loggedIn = true;
  }
  void secureSocketDidSendProtoWithTag(VODMessagingSecureSocket&, int8_t,
                                       const std::optional<std::string>&) override {}
  void secureSocketDidConnect(VODMessagingSecureSocket&) override {}
  void didDisconnectWithSecureSocket(VODMessagingSecureSocket&) override { disconnected = true; }
  int64_t acks = 0;
  bool loggedIn = false;
  bool disconnected = false;
};

void BM_SecureSocketPingAck(benchmark::State& state) {
  uint16_t port = server().port();
  auto delegate = std::make_shared<CountingDelegate>();
  auto socket = VODMessagingSecureSocket::create();
  socket->setDelegate(delegate);
  socket->connectToHost(kHost, port, RunLoop::main());
  socket->sendData(loginBody(), 2, std::nullopt);
  if (!RunLoop::main().runUntil([&] { return delegate->loggedIn || delegate->disconnected; }, 20s) ||
      !delegate->loggedIn) {
    state.SkipWithError("no login");
    return;
  }
  const std::string ping = pingBody();
  int64_t expected = delegate->acks;
  for (auto _ : state) {
    socket->sendData(ping, 0, std::nullopt);
    ++expected;
    if (!RunLoop::main().runUntil([&] { return delegate->acks >= expected || delegate->disconnected; },
                                  20s) ||
        delegate->disconnected) {
      state.SkipWithError("no ack");
      break;
    }
  }
  socket->disconnect();
  state.SetItemsProcessed(state.iterations());
}

// A blocking TLS client on raw OpenSSL, verifying the server like the push socket does.
class RawTlsClient {
 public:
  bool open(uint16_t port, const std::string& caFile) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, kHost);
    SSL_set1_host(ssl_, kHost);
    return SSL_connect(ssl_) == 1;
  }
  ~RawTlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads frames until one with `tag`; false when the connection ends first.
  bool readUntilTag(int tag) {
    while (true) {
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
        if (buffer_.empty() || !complete || buffer_.size() - at < length) break;
        int found = static_cast<uint8_t>(buffer_[0]);
        buffer_.erase(0, at + length);
        if (found == tag) return true;
      }
      char chunk[16384];
      int count = SSL_read(ssl_, chunk, sizeof chunk);
      if (count <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(count));
      if (!versionRead_) {
        versionRead_ = true;
        buffer_.erase(0, 1);
      }
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  bool versionRead_ = false;
};

void BM_RawOpenSslPingAck(benchmark::State& state) {
  RawTlsClient client;
  if (!client.open(server().port(), server().backend->caFile().string()) ||
      !client.write(std::string(1, '\x28') + frame(2, loginBody())) || !client.readUntilTag(3)) {
    state.SkipWithError("no login");
    return;
  }
  const std::string ping = frame(0, pingBody());
  for (auto _ : state) {
    if (!client.write(ping) || !client.readUntilTag(1)) {
      state.SkipWithError("no ack");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SecureSocketPingAck)->Iterations(10000)->UseRealTime();
BENCHMARK(BM_RawOpenSslPingAck)->Iterations(10000)->UseRealTime();

} // namespace
} // namespace vod
