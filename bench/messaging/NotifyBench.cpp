// A notification from "POST /notify" to the app's callback, through the local backend's push
// gateway, the platform push client, the application's interceptors and messaging, beside the raw
// baseline measured in the same run: the same POST to the backend's echo route with libcurl on one
// reused TLS connection (one HTTPS round trip, nothing else). The notification's road also holds
// the gateway's durable commits: the queued row before "/notify" answers, and its removal once the
// device confirms it (SQLite, synchronous FULL), so the ratio is mostly the disk's sync time.
#include "backend/Backend.h"
#include "backend/devices/RegistrationService.h"
#include "backend/push/PushGateway.h"
#include "bench/support/RawCurlPost.h"
#include "messaging/VODMessaging.h"
#include "messaging/VODMessagingRemoteNotificationsProxy.h"
#include "platform/application/Application.h"
#include "platform/application/PushGatewayClient.h"
#include "platform/crypto/Crypto.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"

#include <atomic>
#include <benchmark/benchmark.h>

namespace vod {
namespace {

using namespace std::chrono_literals;

// One backend, one registered device and one app for the whole run.
struct Setup {
  Setup() {
    root = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root);
    Keychain::setShared(std::make_shared<InMemoryKeychain>());
    backend::BackendOptions options;
    options.dataDir = root / "backend";
    backend = std::make_unique<backend::Backend>(options);
    if (backend->start()) return;

    application = std::make_shared<Application>(NotificationCenter::defaultCenter());
    Application::setSharedForTesting(application);
    auto appDelegate = std::make_shared<ApplicationDelegate>();
    appDelegate->didReceiveRemoteNotificationWithFetchCompletion =
        [this](Application&, const Dictionary&, ApplicationDelegate::FetchCompletion completion) {
          ++received;
          completion(BackgroundFetchResult::kNewData);
        };
    application->setDelegate(appDelegate);
    VODMessaging::messaging();
    VODMessagingRemoteNotificationsProxy::swizzleMethods();

    PushGatewayClient::Options clientOptions;
    clientOptions.host = "localhost";
    clientOptions.port = backend->pushGateway().port();
    clientOptions.trustedCAFile = backend->caFile().string();
    clientOptions.application = application;
    client = PushGatewayClient::create(clientOptions);
    std::optional<Bytes> token;
    std::atomic<bool> done = false;
    client->registerDevice([&](std::optional<Bytes> deviceToken, OptionalError) {
      token = deviceToken;
      done = true;
    });
    RunLoop::main().runUntil([&] { return done.load(); }, 30s);
    if (!token) return;
    std::string to = backend->registration().issueTokenForTesting("p_" + hexEncode(*token));
    std::vector<std::string> headers{"Content-Type: application/json",
                                     "Authorization: key=" + backend->pushGateway().serverKey()};
    notify = std::make_unique<bench::RawCurlPost>(backend->clientConfig().backendURL() + "/notify",
                                                  backend->caFile().string(), headers);
    echo = std::make_unique<bench::RawCurlPost>(backend->clientConfig().backendURL() + "/test/echo",
                                                backend->caFile().string(), headers);
    body = writeJson(
               Value(Dictionary{
                   {"to", Value(to)},
                   {"payload", Value(Dictionary{{"aps", Value(Dictionary{{"alert", Value("Nueva tarea")}})},
                                                {"duzive.c.a.c_id", Value("c-1")}})}}))
               .value();
    // Both connections are open before anything is measured.
    ready = echo->post(body) == 200 && notify->post(body) == 200 &&
            RunLoop::main().runUntil([&] { return received.load() == 1; }, 30s);
  }
  ~Setup() {
    if (client) client->disconnect();
    client.reset();
    backend.reset();
    Application::setSharedForTesting(nullptr);
    Keychain::setShared(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  std::filesystem::path root;
  std::unique_ptr<backend::Backend> backend;
  std::shared_ptr<Application> application;
  std::shared_ptr<PushGatewayClient> client;
  std::unique_ptr<bench::RawCurlPost> notify;
  std::unique_ptr<bench::RawCurlPost> echo;
  std::string body;
  std::atomic<int64_t> received = 0;
  bool ready = false;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_Notify_PostToAppCallback(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) return state.SkipWithError("the backend or the device could not be set up");
  for (auto _ : state) {
    int64_t before = s.received.load();
    if (s.notify->post(s.body) != 200) return state.SkipWithError("/notify refused the notification");
    if (!RunLoop::main().runUntil([&] { return s.received.load() > before; }, 30s))
      return state.SkipWithError("the notification did not reach the app");
  }
}

void BM_RawTlsEcho_RoundTrip(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ready) return state.SkipWithError("the backend could not be set up");
  for (auto _ : state) {
    if (s.echo->post(s.body) != 200) return state.SkipWithError("the echo failed");
  }
}

BENCHMARK(BM_Notify_PostToAppCallback)->UseRealTime();
BENCHMARK(BM_RawTlsEcho_RoundTrip)->UseRealTime();

} // namespace
} // namespace vod
