// The push token manager: waiters sharing one registration and one timer, late tokens, timers of
// older waits, the detected type, and the provisioning profile's push environment on fixtures.
#include "auth/VODAuthAPNSTokenManager.h"

#include "core/VODLogger.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/LogSink.h"
#include "tests/auth/AuthTestSupport.h"

#include <fstream>

namespace vod::testing {
namespace {

// Runs the push token manager with a counting lambda in place of the platform's registration, so a
// test can see how many registrations a set of waiters causes. The manager object is created,
// called and dropped on the auth work queue, and its callbacks add short texts to a shared list.
// Timers are collected and fired by hand, so a five-second wait costs no real time. A second
// fixture writes provisioning profiles into a temporary folder and checks the production answer
// together with the message codes that were logged.
class VODAuthAPNSTokenManagerTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // The lambda captures this fixture, so the manager must not outlive it; TearDown drops it for
    // that reason.
    VODAuthGlobalWorkQueue()->sync(
        [&] { manager_ = std::make_shared<VODAuthAPNSTokenManager>([this] { ++registrations_; }); });
  }
  void TearDown() override {
    VODAuthGlobalWorkQueue()->sync([&] { manager_.reset(); });
    AuthTest::TearDown();
  }
  void onWorkQueue(const std::function<void()>& work) { VODAuthGlobalWorkQueue()->sync(work); }
  // The name is copied into the closure, so each waiter can be told apart. Texts look like
  // "first:AB" for a token, "waiting:none" for neither token nor error, and "one:none:error" for
  // an error alone.
  VODAuthAPNSTokenManager::Callback record(const std::string& name) {
    return [this, name](std::shared_ptr<const VODAuthAPNSToken> token, OptionalError error) {
      calls_.push_back(name + ":" + (token ? token->string() : std::string("none")) +
                       (error ? ":error" : ""));
    };
  }
  std::shared_ptr<const VODAuthAPNSToken> token(uint8_t byte,
                                                VODAuthAPNSTokenType type = VODAuthAPNSTokenType::Sandbox) {
    return std::make_shared<const VODAuthAPNSToken>(Bytes{byte}, type);
  }

  std::shared_ptr<VODAuthAPNSTokenManager> manager_;
  // Atomic because the registration lambda need not run on the thread that reads the count.
  std::atomic<int> registrations_{0};
  std::vector<std::string> calls_;
};

TEST_F(VODAuthAPNSTokenManagerTest, TwoWaitersShareOneRegistrationAndOneTimer) {
  // Both requests go in as one block of work, so the second arrives while the first is still
  // waiting and has to join it.
  onWorkQueue([&] {
    manager_->getTokenWithCallback(record("first"));
    manager_->getTokenWithCallback(record("second"));
  });
  settle();
  EXPECT_EQ(registrations_, 1);
  ASSERT_EQ(scheduled().size(), 1u);
  EXPECT_EQ(scheduled()[0].delay, 5);
  onWorkQueue([&] { manager_->setToken(token(0xAB)); });
  EXPECT_EQ(calls_, (std::vector<std::string>{"first:AB", "second:AB"}));
  // Held from now on: answered at once.
  onWorkQueue([&] { manager_->getTokenWithCallback(record("later")); });
  EXPECT_EQ(calls_.back(), "later:AB");
  fire(scheduled()[0]); // the wait already ended
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(VODAuthAPNSTokenManagerTest, ALateTokenIsKeptAndTimedOutCallersAreNotCalledAgain) {
  onWorkQueue([&] { manager_->getTokenWithCallback(record("waiting")); });
  // A time-out is not an error: the waiter gets neither token nor error, hence no ":error" suffix.
  fire(scheduled().at(0));
  EXPECT_EQ(calls_, std::vector<std::string>{"waiting:none"});
  onWorkQueue([&] { manager_->setToken(token(0x10)); });
  EXPECT_EQ(calls_.size(), 1u);
  onWorkQueue([&] { EXPECT_EQ(manager_->token()->string(), "10"); });
}

TEST_F(VODAuthAPNSTokenManagerTest, AnOldTimerNeverEndsANewerWait) {
  onWorkQueue([&] {
    manager_->getTokenWithCallback(record("one"));
    // Cancelling answers "one" at once but leaves its timer scheduled. The next request therefore
    // opens a second wait with a timer of its own.
    manager_->cancelWithError(Error("test", 1));
    manager_->getTokenWithCallback(record("two"));
  });
  auto timers = scheduled();
  ASSERT_EQ(timers.size(), 2u);
  // This timer belongs to the cancelled wait. If it ended whatever wait is current, "two" would be
  // answered here.
  fire(timers[0]);
  EXPECT_EQ(calls_, std::vector<std::string>{"one:none:error"});
  fire(timers[1]);
  EXPECT_EQ(calls_, (std::vector<std::string>{"one:none:error", "two:none"}));
  // Each of the two waits registers once, and the count is read only after the queued work has
  // run.
  settle();
  EXPECT_EQ(registrations_, 2);
}

TEST_F(VODAuthAPNSTokenManagerTest, AnUndeterminedTypeTakesTheDetectedOne) {
  // The detected type is static and outlives a manager, so a result left by an earlier test has to
  // be cleared first.
  VODAuthAPNSTokenManager::resetDetectedTypeForTesting();
  onWorkQueue([&] {
    manager_->setToken(token(1, VODAuthAPNSTokenType::Sandbox));
    EXPECT_EQ(manager_->token()->type(), VODAuthAPNSTokenType::Sandbox);
    manager_->setToken(token(2, VODAuthAPNSTokenType::Unknown));
    // The expected type is worked out at run time, since it depends on where the test runs. Only
    // Unknown is replaced; the explicit Sandbox above stays.
    VODAuthAPNSTokenType detected = VODAuthAPNSTokenManager::isProductionApp()
                                        ? VODAuthAPNSTokenType::Production
                                        : VODAuthAPNSTokenType::Sandbox;
    EXPECT_EQ(manager_->token()->type(), detected);
    EXPECT_EQ(manager_->token()->data(), Bytes{2});
  });
}

class ProvisioningProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = Sandbox::makeTemporaryRoot();
    VODLoggerSetLevel(7);
    VODLoggerFlushForTesting(); // the level change is queued
    LogSink::startCapture();
  }
  void TearDown() override {
    LogSink::stopCapture();
    VODLoggerSetLevel(5);
    // The error_code overload keeps a failed removal from throwing out of the tear-down.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // A profile as the platform signs it: binary bytes around the XML property list.
  std::filesystem::path profile(const std::string& plistBody) {
    // The path is the same on each call, so a later profile overwrites the earlier one.
    std::filesystem::path path = folder_ / "embedded.mobileprovision";
    std::ofstream out(path, std::ios::binary);
    // The explicit lengths keep the zero bytes: as plain C strings the first literal would end
    // after three bytes and the last would be empty.
    out << std::string("\x30\x82\x1f\x00\x06\x09\xa4\x86", 8)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" << plistBody
        << "</dict></plist>" << std::string("\x00\xa0\x82\x0c", 4);
    return path;
  }
  // The capture is not restarted between calls, so a test must check that a code is absent before
  // the step that is expected to log it.
  bool logged(const std::string& code) {
    VODLoggerFlushForTesting();
    for (const auto& line : LogSink::captured())
      if (line.text.find(code) != std::string::npos) return true;
    return false;
  }
  std::filesystem::path folder_;
};

TEST_F(ProvisioningProfileTest, ThePushEnvironmentDecides) {
  // Only the explicit "development" value gives false here. A profile without the entitlement
  // counts as production and logs I-AUT000013.
  EXPECT_FALSE(VODAuthAPNSTokenManager::isProductionAppWithProfileAt(
      profile("<key>Entitlements</key><dict><key>aps-environment</key><string>development</string></dict>"
              "<key>ProvisionedDevices</key><array><string>d1</string></array>")));
  EXPECT_TRUE(logged("I-AUT000011"));
  EXPECT_TRUE(VODAuthAPNSTokenManager::isProductionAppWithProfileAt(
      profile("<key>Entitlements</key><dict><key>aps-environment</key><string>production</string></dict>")));
  EXPECT_FALSE(logged("I-AUT000013"));
  EXPECT_TRUE(
      VODAuthAPNSTokenManager::isProductionAppWithProfileAt(profile("<key>Name</key><string>x</string>")));
  EXPECT_TRUE(logged("I-AUT000013"));
  EXPECT_FALSE(logged("I-AUT000007"));
  // A profile that cannot be read also counts as production, but under a different code from the
  // missing entitlement.
  EXPECT_TRUE(VODAuthAPNSTokenManager::isProductionAppWithProfileAt(folder_ / "missing.mobileprovision"));
  EXPECT_TRUE(logged("I-AUT000007"));
}

} // namespace
} // namespace vod::testing
