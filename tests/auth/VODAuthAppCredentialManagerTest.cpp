// App credentials of phone verification: pending receipts (at most 32, a restarted one moves to the
// end), one callback per receipt by push or time-out, the saved state, and the push token's text.
#include "auth/VODAuthAppCredentialManager.h"

#include "auth/VODAuthKeychain.h"
#include "tests/auth/AuthTestSupport.h"

namespace vod::testing {
namespace {

// Follows phone verification receipts from their start to a secret delivered by push or to a
// time-out. The managers are made and used on the auth work queue, while the test fires their
// timers by hand. State goes through a keychain store, so a second manager on the same store shows
// what was saved and what lived only in memory.
class VODAuthAppCredentialManagerTest : public AuthTest {
 protected:
  std::shared_ptr<VODAuthKeychain> store_ =
      std::make_shared<VODAuthKeychain>("rivudiza_auth_test", keychain_);

  // Runs `work` on the work queue, where the manager lives.
  void onWorkQueue(const std::function<void()>& work) { VODAuthGlobalWorkQueue()->sync(work); }
};

TEST(VODAuthAPNSTokenTest, TheTextIsUpperCaseHexInOrder) {
  // Each byte gives two digits, so the leading zeros of 0x00 survive and three bytes make six
  // characters.
  EXPECT_EQ(VODAuthAPNSToken(Bytes{0x00, 0xAB, 0x10}, VODAuthAPNSTokenType::Sandbox).string(), "00AB10");
  EXPECT_EQ(VODAuthAPNSToken(Bytes{}, VODAuthAPNSTokenType::Unknown).string(), "");
}

TEST_F(VODAuthAppCredentialManagerTest, The33rdReceiptPushesOutTheOldestAndARestartMovesToTheEnd) {
  onWorkQueue([&] {
    VODAuthAppCredentialManager manager(store_);
    // With a limit of 32, starting r1 to r33 drops r1 and leaves r2 in front. The null callbacks
    // show that a receipt can be started with nobody to tell.
    for (int i = 1; i <= 33; ++i)
      manager.didStartVerificationWithReceipt("r" + std::to_string(i), 10, nullptr);
    ASSERT_EQ(manager.pendingReceipts().size(), 32u);
    EXPECT_EQ(manager.pendingReceipts().front(), "r2");
    // r5 is still pending, so this start moves it instead of adding a second entry. The size stays
    // at 32 and no other receipt is pushed out.
    manager.didStartVerificationWithReceipt("r5", 10, nullptr);
    EXPECT_EQ(manager.pendingReceipts().size(), 32u);
    EXPECT_EQ(manager.pendingReceipts().back(), "r5");
    EXPECT_EQ(std::count(manager.pendingReceipts().begin(), manager.pendingReceipts().end(), "r5"), 1);
  });
}

TEST_F(VODAuthAppCredentialManagerTest, EachCallbackIsCalledOnceByPushOrTimeOut) {
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  // Keeps the receipt as well as the secret, because a callback may be handed a credential for a
  // receipt other than its own.
  auto record = [&](std::shared_ptr<const VODAuthAppCredential> credential) {
    calls.emplace_back(credential->receipt(), credential->secret());
  };
  auto manager = std::make_shared<std::shared_ptr<VODAuthAppCredentialManager>>();
  onWorkQueue([&] {
    *manager = std::make_shared<VODAuthAppCredentialManager>(store_);
    (*manager)->didStartVerificationWithReceipt("pushed", 5, record);
    (*manager)->didStartVerificationWithReceipt("late", 5, record);
    EXPECT_TRUE((*manager)->canFinishVerificationWithReceipt("pushed", "s1"));
    // This receipt was never started, so the push is refused and its secret is not taken.
    EXPECT_FALSE((*manager)->canFinishVerificationWithReceipt("unknown", "s2"));
  });
  // Unlike waits for a push token, every receipt has its own timer. They come in start order, so
  // the first belongs to "pushed" and the second to "late".
  auto timers = scheduled();
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[0].delay, 5);
  fire(timers[0]); // the pushed receipt's time-out: its callback already ran
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::optional<std::string>>{"pushed", "s1"}));
  fire(timers[1]); // the other one times out with the last complete credential
  ASSERT_EQ(calls.size(), 2u);
  // The callback of "late" receives the receipt "pushed" with its secret, so a caller must not
  // take the credential's receipt for the one it started.
  EXPECT_EQ(calls[1].first, "pushed");
  onWorkQueue([&] {
    // A push after the time-out still completes the credential but calls nobody.
    EXPECT_TRUE((*manager)->canFinishVerificationWithReceipt("late", "s3"));
    EXPECT_EQ((*manager)->credential()->secret(), "s3");
  });
  EXPECT_EQ(calls.size(), 2u);
  // The manager is let go on its own queue, while the list its callbacks write to still exists.
  onWorkQueue([&] { manager->reset(); });
}

TEST_F(VODAuthAppCredentialManagerTest, WithoutACompleteCredentialATimeOutGivesASecretlessOne) {
  std::shared_ptr<const VODAuthAppCredential> received;
  std::shared_ptr<VODAuthAppCredentialManager> manager;
  onWorkQueue([&] {
    // Without a store the manager still works, and it has no saved credential to fall back on. The
    // time-out then hands over the receipt that was started, with no secret.
    manager = std::make_shared<VODAuthAppCredentialManager>(nullptr);
    manager->didStartVerificationWithReceipt("r1", 5, [&](auto credential) { received = credential; });
  });
  fire(scheduled().at(0));
  onWorkQueue([&] { manager.reset(); });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->receipt(), "r1");
  EXPECT_FALSE(received->secret());
}

TEST_F(VODAuthAppCredentialManagerTest, StateSurvivesANewManagerButCallbacksDoNot) {
  bool called = false;
  onWorkQueue([&] {
    VODAuthAppCredentialManager first(store_);
    first.didStartVerificationWithReceipt("a", 5, [&](auto) { called = true; });
    first.didStartVerificationWithReceipt("b", 5, [&](auto) { called = true; });
    EXPECT_TRUE(first.canFinishVerificationWithReceipt("a", "secret-a"));
    // The push for "a" may set the flag through its own callback. Clearing it here means that a
    // later true could only come from a callback that outlived its manager.
    called = false;
  });
  onWorkQueue([&] {
    // The first manager was destroyed at the end of its block, so all that is found here was read
    // from the store.
    VODAuthAppCredentialManager second(store_);
    ASSERT_TRUE(second.credential());
    EXPECT_EQ(second.credential()->receipt(), "a");
    EXPECT_EQ(second.credential()->secret(), "secret-a");
    EXPECT_EQ(second.pendingReceipts(), std::vector<std::string>{"b"});
    // The pending receipt was saved but its callback was not: the push for "b" is accepted and the
    // flag stays false.
    EXPECT_TRUE(second.canFinishVerificationWithReceipt("b", "secret-b"));
    // Clearing must reach the store too, or the third manager would load a credential again.
    second.clearCredential();
  });
  EXPECT_FALSE(called);
  onWorkQueue([&] {
    VODAuthAppCredentialManager third(store_);
    EXPECT_FALSE(third.credential());
    EXPECT_TRUE(third.pendingReceipts().empty());
  });
  // Data that is not an archive of ours is ignored.
  ASSERT_FALSE(
      store_->setData(Bytes{'j', 'u', 'n', 'k', 'j', 'u', 'n', 'k', '!'}, kVODAuthAppCredentialsKey));
  // The junk has replaced the saved state under the same key. The constructor has to start empty
  // rather than fail, just as with no data at all.
  onWorkQueue([&] {
    VODAuthAppCredentialManager fourth(store_);
    EXPECT_FALSE(fourth.credential());
    EXPECT_TRUE(fourth.pendingReceipts().empty());
  });
}

} // namespace
} // namespace vod::testing
