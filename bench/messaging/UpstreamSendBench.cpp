// Persistent upstream messages against the local backend's push socket (verified TLS on loopback),
// one message per iteration from the app's send to the server's acknowledgement: through the data
// message manager and the socket client on the main run loop (the message kept in the reliable
// queue, sent, acknowledged by the server's selective ack, "did send" to the delegate, its row
// deleted), beside raw OpenSSL writing the same stanza and reading the server's IQ acknowledgement,
// in the same run, to the same server.
#include "backend/Backend.h"
#include "backend/devices/CheckinService.h"
#include "backend/push/PushSocketService.h"
#include "messaging/VODMessagingDataMessageManager.h"
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/socket/VODMessagingClient.h"
#include "messaging/socket/VODMessagingConnection.h"
#include "messaging/socket/VODMessagingDtalk.h"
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

// One local backend with one checked-in device, and the app's sandbox, for the whole run.
struct Server {
  Server() {
    root = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root / "app");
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
    Sandbox::setRoot({});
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

class CountingDelegate : public VODMessagingDataMessageManagerDelegate {
 public:
  void didReceiveMessage(const Dictionary&, const std::string&) override {}
  void willSendDataMessageWithID(const std::string&, OptionalError error) override {
    if (error) ++failed;
  }
  void didSendDataMessageWithID(const std::string&) override { ++sent; }
  void didDeleteMessagesOnServer() override {}
  int64_t sent = 0;
  int64_t failed = 0;
};

void BM_PersistentUpstreamToSendSuccess(benchmark::State& state) {
  // This thread is the main run loop's: what is called directly here runs as a turn of that loop.
  RunLoop::Scope onMainRunLoop(RunLoop::main());
  // The server first: it sets the sandbox the queue's file goes into (not the user's own folders).
  uint16_t port = server().port();
  auto rmq = std::make_shared<VODMessagingRmqManager>("rmq2-bench");
  rmq->loadRmqId();
  VODMessagingClient::Environment environment;
  environment.host = kHost;
  environment.port = port;
  environment.domain = kHost;
  environment.reachabilityStatus = [] { return 2; };
  environment.networkType = [] { return 1; };
  auto client = VODMessagingClient::create(RunLoop::main(), rmq, std::move(environment));
  client->registrar().setCheckinPreferences(
      VODInstanceIDCheckinValues{std::to_string(kDevice), std::to_string(kSecret), "", "", true});
  auto delegate = std::make_shared<CountingDelegate>();
  VODMessagingDataMessageManager::Environment managerEnvironment;
  managerEnvironment.category = "org.vod.bench";
  managerEnvironment.isNetworkAvailable = [] { return true; };
  auto manager = std::make_shared<VODMessagingDataMessageManager>(
      delegate, client, rmq, std::weak_ptr<VODMessagingSyncMessageManager>(), std::move(managerEnvironment));
  manager->refreshDelayedMessages();
  client->setDataMessageManager(manager);
  bool connected = false;
  client->connectWithHandler([&](OptionalError error) { connected = !error; });
  if (!RunLoop::main().runUntil([&] { return connected; }, 20s)) {
    state.SkipWithError("no login");
    return;
  }
  const Dictionary data{{"task", Value("t-1")}, {"status", Value("done")}};
  int64_t expected = delegate->sent;
  int64_t counter = 0;
  for (auto _ : state) {
    Dictionary message{{"duzive.to", Value("server")},
                       {"duzive.msg_id", Value("m-" + std::to_string(++counter))},
                       {"duzive.ttl", Value(3600)},
                       {"duzive.data", Value(data)}};
    manager->sendDataMessageStanza(std::move(message));
    ++expected;
    if (!RunLoop::main().runUntil([&] { return delegate->sent >= expected || delegate->failed > 0; }, 20s) ||
        delegate->failed > 0) {
      state.SkipWithError("no send-success");
      break;
    }
  }
  client->teardown();
  RunLoop::main().runUntil([] { return false; }, 20ms);
  state.SetItemsProcessed(state.iterations());
}

// Reads up to the server's next selective acknowledgement (stream acknowledgements come between).
bool readSelectiveAck(testing::RawPushSocketClient& client) {
  while (std::optional<std::string> body = client.readUntilTag(7)) {
    DtalkIqStanza iq;
    if (iq.ParseFromString(*body) && iq.extension().id() == kVODMessagingExtensionSelectiveAck) return true;
  }
  return false;
}

void BM_RawOpenSslStanzaAndAck(benchmark::State& state) {
  testing::RawPushSocketClient client;
  std::string login = VODMessagingConnection::loginRequestWithToken(std::to_string(kSecret),
                                                                    std::to_string(kDevice), kHost, 1)
                          .SerializeAsString();
  if (!client.open(server().port(), server().backend->caFile().string()) ||
      !client.write(std::string(1, '\x28') + pushSocketFrame(2, login)) || client.readVersion() != 40 ||
      !client.readUntilTag(3) || !readSelectiveAck(client)) {
    state.SkipWithError("no login");
    return;
  }
  // Fresh ids in every repetition, as the queue hands out: the server keeps each new upstream id
  // (one commit) and only acknowledges one it has seen.
  static int64_t counter = 0;
  for (auto _ : state) {
    DtalkDataMessageStanza stanza;
    stanza.set_from("");
    stanza.set_to("server");
    stanza.set_category("org.vod.bench");
    stanza.set_id("raw-" + std::to_string(++counter));
    stanza.set_persistent_id("raw-" + std::to_string(counter));
    stanza.set_ttl(3600);
    DtalkAppData* task = stanza.add_app_data();
    task->set_key("task");
    task->set_value("t-1");
    DtalkAppData* status = stanza.add_app_data();
    status->set_key("status");
    status->set_value("done");
    if (!client.write(pushSocketFrame(8, stanza.SerializeAsString())) || !readSelectiveAck(client)) {
      state.SkipWithError("no ack");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PersistentUpstreamToSendSuccess)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_RawOpenSslStanzaAndAck)->Iterations(1000)->UseRealTime();

} // namespace
} // namespace vod
