// The notification check: one probe shared by the callers that wait, a probe back too late, the
// JSON-text payload, app-verification pushes, and a delegate without remote notifications.
#include "auth/VODAuthNotificationManager.h"

#include "auth/VODAuthAppCredentialManager.h"
#include "core/VODLogger.h"
#include "platform/threads/LogSink.h"
#include "tests/auth/AuthTestSupport.h"

namespace vod::testing {
namespace {

class VODAuthNotificationManagerTest : public AuthTest {
 protected:
  // A manager whose app delegate forwards (or not) what it receives back to it.
  void make(bool delegateHandles, bool forwards) {
    // The manager is made, used and released on the global work queue, so the helpers below enter
    // it with sync.
    VODAuthGlobalWorkQueue()->sync([&] {
      credentials_ = std::make_shared<VODAuthAppCredentialManager>(nullptr);
      manager_ = std::make_shared<VODAuthNotificationManager>(
          [this, delegateHandles, forwards](const Dictionary& userInfo) {
            ++probes_;
            if (!delegateHandles) return false;
            if (forwards) {
              // The probe is handed back in a later block, not from inside this callback, so the
              // manager is done with sending it before it gets it back.
              VODAuthGlobalWorkQueue()->async(
                  [this, userInfo] { claimed_.push_back(manager_->canHandleNotification(userInfo)); });
            } else {
              // Kept so that a test can return the probe itself, after the time-out.
              held_ = userInfo;
            }
            return true;
          },
          credentials_);
    });
  }
  void TearDown() override {
    VODAuthGlobalWorkQueue()->sync([&] {
      manager_.reset();
      credentials_.reset();
    });
    AuthTest::TearDown();
  }
  void check(const std::string& name) {
    VODAuthGlobalWorkQueue()->sync([&] {
      manager_->checkNotificationForwardingWithCallback(
          [this, name](bool forwarded) { results_.push_back(name + (forwarded ? ":yes" : ":no")); });
    });
  }
  bool canHandle(const Dictionary& userInfo) {
    bool claimed = false;
    VODAuthGlobalWorkQueue()->sync([&] { claimed = manager_->canHandleNotification(userInfo); });
    return claimed;
  }

  std::shared_ptr<VODAuthAppCredentialManager> credentials_;
  std::shared_ptr<VODAuthNotificationManager> manager_;
  std::atomic<int> probes_{0};
  std::vector<bool> claimed_;
  Dictionary held_;
  std::vector<std::string> results_;
};

// Three checks wait on one probe, and its answer reaches them in the order they asked. The result
// is then remembered: "later" is answered at once, with no second probe.
TEST_F(VODAuthNotificationManagerTest, CallersShareOneProbeAndOneResultInOrder) {
  make(true, true);
  check("a");
  check("b");
  check("c");
  settle();
  EXPECT_EQ(probes_, 1);
  EXPECT_EQ(claimed_, std::vector<bool>{true});
  EXPECT_EQ(results_, (std::vector<std::string>{"a:yes", "b:yes", "c:yes"}));
  fire(scheduled().at(0)); // the time-out after the answer finds nobody waiting
  check("later");
  EXPECT_EQ(results_.back(), "later:yes");
  EXPECT_EQ(results_.size(), 4u);
  EXPECT_EQ(probes_, 1);
}

// The time-out settles the answer as "no". The late probe is refused and doesn't turn it round, so
// "b" gets "no" as well.
TEST_F(VODAuthNotificationManagerTest, AProbeBackAfterTheTimeOutIsNotClaimed) {
  make(true, false);
  check("a");
  settle();
  fire(scheduled().at(0));
  EXPECT_EQ(results_, std::vector<std::string>{"a:no"});
  EXPECT_FALSE(canHandle(held_));
  check("b");
  EXPECT_EQ(results_.back(), "b:no");
}

TEST_F(VODAuthNotificationManagerTest, PayloadsAsJSONTextCountAndPushesGoToTheCredentialManager) {
  make(true, false);
  check("a");
  settle();
  // A payload given as JSON text is parsed, and the "warning" entry marks it as the returned
  // probe, which ends the wait of "a".
  EXPECT_TRUE(canHandle(Dictionary{{kVODAuthNotificationKey, Value(R"({"warning":"w"})")}}));
  EXPECT_EQ(results_, std::vector<std::string>{"a:yes"});
  // The receipt must be known before a push can be claimed.
  VODAuthGlobalWorkQueue()->sync([&] { credentials_->didStartVerificationWithReceipt("r1", 5, nullptr); });
  EXPECT_TRUE(canHandle(Dictionary{{kVODAuthNotificationKey, Value(R"({"receipt":"r1","secret":"s1"})")}}));
  // The same receipt and secret again, now as a dictionary: refused, because the first push has
  // used the receipt up.
  EXPECT_FALSE(canHandle(Dictionary{
      {kVODAuthNotificationKey, Value(Dictionary{{"receipt", Value("r1")}, {"secret", Value("s1")}})}}));
  // Text that isn't JSON, a number, and a receipt without its secret are each left unclaimed.
  for (const Value& bad : {Value("not json"), Value(int64_t{3}), Value(Dictionary{{"receipt", Value("r1")}})})
    EXPECT_FALSE(canHandle(Dictionary{{kVODAuthNotificationKey, bad}}));
  EXPECT_FALSE(canHandle(Dictionary{{"aps", Value(Dictionary{})}}));
}

// The delegate handles nothing, so no probe can come back and the answer is "no", with a log line
// to say why.
TEST_F(VODAuthNotificationManagerTest, ADelegateWithoutRemoteNotificationsIsLoggedAndAnswersNo) {
  VODLoggerSetLevel(7);
  VODLoggerFlushForTesting(); // the level change is queued
  LogSink::startCapture();
  make(false, false);
  check("a");
  settle();
  fire(scheduled().at(0));
  EXPECT_EQ(results_, std::vector<std::string>{"a:no"});
  VODLoggerFlushForTesting();
  bool logged = false;
  for (const auto& line : LogSink::captured()) logged |= line.text.find("I-AUT000015") != std::string::npos;
  // Capture and log level are put back before the final check, so a failure can't leave them
  // changed for other tests.
  LogSink::stopCapture();
  VODLoggerSetLevel(5);
  EXPECT_TRUE(logged);
}

} // namespace
} // namespace vod::testing
