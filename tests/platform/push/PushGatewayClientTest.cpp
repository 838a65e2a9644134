// The platform push client against the local backend's push gateway: the device registers once,
// keeps its secret in the keychain alone and proves it on the next start; a gateway that lost the
// device gets a fresh registration; a gateway that cannot be reached fails the registration once.
#include "platform/application/PushGatewayClient.h"

#include "backend/Backend.h"
#include "backend/push/PushGateway.h"
#include "platform/crypto/Crypto.h"
#include "platform/stores/Keychain.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/WaitUntil.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace vod {
namespace {

using namespace std::chrono_literals;

// One registration's answer, shared between the completion and the test that waits for it. The
// mutex guards the fields, because the answer may arrive on another thread; `calls` counts
// answers, so a second one would show as 2.
struct Outcome {
  std::mutex mutex;
  int calls = 0;
  std::optional<Bytes> token;
  OptionalError error;
};

class PushGatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    // The keychain has its own folder beside the backend's and lasts for the whole test, so a
    // second client finds what the first one stored, even after the backend is replaced.
    keychain_ = std::make_shared<FileKeychain>(root_ / "keychain");
    ASSERT_FALSE(startBackend());
  }
  void TearDown() override {
    // The backend goes first because its data folder lies inside `root_`. The error_code overload
    // keeps a failed removal from throwing during teardown.
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // Starts a new backend on the same data folder, so it sees whatever files an earlier one left
  // there. An empty error means success, which is why callers assert false.
  OptionalError startBackend() {
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<backend::Backend>(options);
    return backend_->start();
  }
  std::shared_ptr<PushGatewayClient> client(uint16_t port = 0) {
    PushGatewayClient::Options options;
    options.host = "localhost";
    // Port 0 stands for the running gateway's own port, read at this moment, so the backend must
    // be started first. A caller passes a port only when the gateway has been stopped.
    options.port = port != 0 ? port : backend_->pushGateway().port();
    options.trustedCAFile = backend_->caFile().string();
    options.keychain = keychain_;
    options.application = application_;
    return PushGatewayClient::create(options);
  }
  // Registers and waits for the one answer (and a little longer, to see that no second one comes).
  std::shared_ptr<Outcome> registerWith(PushGatewayClient& pushClient) {
    auto outcome = std::make_shared<Outcome>();
    // The callback holds its own reference to the outcome, so an answer that comes after the wait
    // has timed out still writes to live memory.
    pushClient.registerDevice([outcome](std::optional<Bytes> token, OptionalError error) {
      std::lock_guard lock(outcome->mutex);
      ++outcome->calls;
      outcome->token = std::move(token);
      outcome->error = std::move(error);
    });
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          std::lock_guard lock(outcome->mutex);
          return outcome->calls > 0;
        },
        30s));
    std::this_thread::sleep_for(50ms);
    return outcome;
  }
  std::vector<KeychainItem> keptItems() {
    KeychainAttributes query;
    // The limit of 10 is above the single item expected, so a duplicate shows up in the size
    // instead of being cut off.
    query.itemClass = KeychainItemClass::GenericPassword;
    query.service = kPushGatewayKeychainService;
    return keychain_->copyMatching(query, 10).items;
  }

  std::filesystem::path root_;
  std::shared_ptr<FileKeychain> keychain_;
  std::unique_ptr<backend::Backend> backend_;
  std::shared_ptr<Application> application_ =
      std::make_shared<Application>(NotificationCenter::defaultCenter());
};

TEST_F(PushGatewayClientTest, RegistersOnceKeepsTheSecretInTheKeychainAndProvesItOnTheNextStart) {
  // Capture starts before the first client exists, so the log check at the end covers both the
  // registration and the later proof.
  LogSink::startCapture();
  auto first = client();
  auto registered = registerWith(*first);
  EXPECT_EQ(registered->calls, 1);
  ASSERT_TRUE(registered->token) << (registered->error ? registered->error->description() : "");
  EXPECT_EQ(registered->token->size(), 32u);
  EXPECT_TRUE(first->isConnected());
  std::vector<KeychainItem> items = keptItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes.account, "localhost");
  EXPECT_EQ(items[0].attributes.accessible, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);
  // The kept item is the token followed by the secret: bytes 0 to 31 must equal the token handed
  // to the callback, and bytes 32 to 63 are the secret.
  ASSERT_EQ(items[0].data.size(), 64u);
  EXPECT_EQ(Bytes(items[0].data.begin(), items[0].data.begin() + 32), *registered->token);
  std::string secret = base64Encode(Bytes(items[0].data.begin() + 32, items[0].data.end()));
  // The first client is released before the second is made, so the second has only the keychain to
  // learn the device from.
  first->disconnect();
  first.reset();

  // The next start of the app proves the same device: same token, no new device.
  auto second = client();
  auto proved = registerWith(*second);
  EXPECT_EQ(proved->calls, 1);
  EXPECT_EQ(proved->token, registered->token);
  EXPECT_EQ(backend_->pushGateway().deviceCount(), 1u);
  EXPECT_EQ(keptItems().size(), 1u);
  // Asking again while connected answers at once with the same token.
  EXPECT_EQ(registerWith(*second)->token, registered->token);
  second->disconnect();

  std::vector<LogSink::Line> lines = LogSink::captured();
  LogSink::stopCapture();
  // Neither credential may appear in a log line: the token is searched for as hex, the secret as
  // base64.
  for (const LogSink::Line& line : lines) {
    EXPECT_EQ(line.text.find(hexEncode(*registered->token)), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
  }
}

TEST_F(PushGatewayClientTest, AGatewayThatLostTheDeviceGetsAFreshRegistration) {
  auto first = client();
  auto registered = registerWith(*first);
  ASSERT_TRUE(registered->token);
  first->disconnect();
  first.reset();
  // The backend is destroyed before its gateway folder is deleted, and the new one starts without
  // the device. The keychain is left alone, so the second client still offers the old credentials.
  backend_.reset();
  std::filesystem::remove_all(root_ / "backend" / "push-gateway");
  ASSERT_FALSE(startBackend());

  auto second = client();
  auto again = registerWith(*second);
  EXPECT_EQ(again->calls, 1);
  ASSERT_TRUE(again->token);
  EXPECT_NE(again->token, registered->token);
  EXPECT_EQ(backend_->pushGateway().deviceCount(), 1u);
  std::vector<KeychainItem> items = keptItems();
  // The fresh registration replaces the old item: there is still one, and it begins with the new
  // token.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Bytes(items[0].data.begin(), items[0].data.begin() + 32), *again->token);
  second->disconnect();
}

TEST_F(PushGatewayClientTest, AGatewayThatCannotBeReachedFailsTheRegistrationOnce) {
  // The port is noted while the gateway still runs. The backend is then stopped but not destroyed,
  // because `client` still asks it for the CA file.
  uint16_t port = backend_->pushGateway().port();
  backend_->stop();
  auto unreachable = client(port);
  auto failed = registerWith(*unreachable);
  EXPECT_EQ(failed->calls, 1);
  EXPECT_FALSE(failed->token);
  EXPECT_TRUE(failed->error);
  EXPECT_FALSE(unreachable->isConnected());
  // A failed registration leaves nothing in the keychain that a later start could take for a
  // device.
  EXPECT_TRUE(keptItems().empty());
  unreachable->disconnect();
}

} // namespace
} // namespace vod
