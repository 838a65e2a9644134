// Heartbeat round trips over the direct channel against the local backend's push socket (verified
// TLS on loopback): a ping frame out, the server's ack frame back, one round trip per iteration.
// Through the push socket (VODMessagingSecureSocket on the main run loop) beside raw OpenSSL
// SSL_write/SSL_read of the same frames, in the same run, to the same server.
#include "backend/Backend.h"
#include "backend/devices/CheckinService.h"
#include "backend/push/PushSocketService.h"
#include "messaging/socket/VODMessagingConnection.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "messaging/socket/VODMessagingSecureSocket.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/RunLoop.h"
#include "tests/backend/push/RawPushSocketClient.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>

namespace vod {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDevice = 4000000000;
constexpr int64_t kSecret = 987654321987654321;
constexpr const char* kHost = "pushsocket.localhost";

using testing::pushSocketFrame;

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
  // This thread is the main run loop's: what is called directly here runs as a turn of that loop.
  RunLoop::Scope onMainRunLoop(RunLoop::main());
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

void BM_RawOpenSslPingAck(benchmark::State& state) {
  testing::RawPushSocketClient client;
  if (!client.open(server().port(), server().backend->caFile().string()) ||
      !client.write(std::string(1, '\x28') + pushSocketFrame(2, loginBody())) || client.readVersion() != 40 ||
      !client.readUntilTag(3)) {
    state.SkipWithError("no login");
    return;
  }
  const std::string ping = pushSocketFrame(0, pingBody());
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
