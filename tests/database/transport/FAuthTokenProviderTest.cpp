// Token providers: fetches go through the app's token callback and answer on the database queue;
// auth state notifications reach only the listeners of their own app.
#include "database/transport/FAuthTokenProvider.h"

#include "PersistentConnectionTestSupport.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace vod::testing {
namespace f_auth_token_provider_test {

// The options are the same for every app, so the name is what tells the apps of these tests apart.
std::shared_ptr<VODApp> makeApp(const std::string& name) {
  auto options = VODOptions::initWithDuziveAppID(
      std::string("1:123456789012:ios:abcdef"), std::string("com.vod.test"), std::string("123456789012"),
      std::string("key"), std::nullopt, std::nullopt, std::nullopt, std::string("https://db.localhost"),
      std::nullopt, std::nullopt);
  return VODApp::initInstanceWithName(name, *options);
}

// What one token callback received, together with where it ran.
struct Answer {
  std::optional<std::string> token;
  OptionalError error;
  // Taken inside the callback itself, since the test thread could not find out afterwards which
  // queue had called.
  bool onQueue = false;
};

class FAuthTokenProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.database.tokens");
  // Guards answers_, which the callbacks fill while the test thread polls it.
  std::mutex lock_;
  std::vector<Answer> answers_;

  // The callback holds a plain pointer to the fixture, so a test must wait for each answer it
  // asked for before it ends.
  FAuthTokenProvider::TokenCallback recordAnswer() {
    return [this](std::optional<std::string> token, OptionalError error) {
      std::lock_guard<std::mutex> guard(lock_);
      answers_.push_back(Answer{token, error, queue_->isCurrent()});
    };
  }
  // Returns a copy made under the lock, so the caller can index into it while further answers
  // arrive.
  std::vector<Answer> answers() {
    std::lock_guard<std::mutex> guard(lock_);
    return answers_;
  }
};

// No token implementation is set on the app. The fetch must still answer, with neither token nor
// error and on the queue, because a caller waiting for the callback would otherwise hang.
TEST_F(FAuthTokenProviderTest, WithoutAuthenticationTheFetchAnswersNothingOnTheQueue) {
  VODRivudizaAuthTokenProvider provider(makeApp("tokens-none"), queue_);
  provider.fetchTokenForcingRefresh(false, recordAnswer());
  ASSERT_TRUE(waitUntil([&] { return answers().size() == 1; }, kConnWait));
  EXPECT_FALSE(answers()[0].token);
  EXPECT_FALSE(answers()[0].error);
  EXPECT_TRUE(answers()[0].onQueue);

  VODNoopAuthTokenProvider noop(queue_);
  // Forcing a refresh makes no difference to this provider: it also answers without a token.
  noop.fetchTokenForcingRefresh(true, recordAnswer());
  ASSERT_TRUE(waitUntil([&] { return answers().size() == 2; }, kConnWait));
  EXPECT_FALSE(answers()[1].token);
  EXPECT_TRUE(answers()[1].onQueue);
}

TEST_F(FAuthTokenProviderTest, FetchForwardsTheForceFlagAndMovesTheAnswerToTheQueue) {
  auto app = makeApp("tokens-forward");
  std::atomic<int> forcedCalls{0};
  // The counter is captured by reference but touched before the thread starts. The detached thread
  // takes copies of the callback and the flag, because this call has returned by the time it may
  // run.
  app->setGetTokenImplementation([&](bool force, VODApp::TokenCallback callback) {
    if (force) forcedCalls++;
    // Answering from a foreign thread is what gives the onQueue checks their meaning: they can
    // hold only if the provider moved the answer to the queue.
    std::thread([callback, force] {
      if (force) {
        callback(std::nullopt, Error("TestAuth", 17));
      } else {
        callback(std::string("tok-1"), std::nullopt);
      }
    }).detach();
  });
  VODRivudizaAuthTokenProvider provider(app, queue_);
  provider.fetchTokenForcingRefresh(false, recordAnswer());
  // Waiting here before the second fetch fixes the order, so index 0 is the plain fetch and index
  // 1 the forced one.
  ASSERT_TRUE(waitUntil([&] { return answers().size() == 1; }, kConnWait));
  provider.fetchTokenForcingRefresh(true, recordAnswer());
  ASSERT_TRUE(waitUntil([&] { return answers().size() == 2; }, kConnWait));
  EXPECT_EQ(answers()[0].token, std::optional<std::string>("tok-1"));
  EXPECT_TRUE(answers()[0].onQueue);
  ASSERT_TRUE(answers()[1].error);
  EXPECT_EQ(answers()[1].error->code, 17);
  EXPECT_TRUE(answers()[1].onQueue);
  // Two fetches were made and one was forced, so the flag must have arrived unchanged both times.
  EXPECT_EQ(forcedCalls.load(), 1);
}

TEST_F(FAuthTokenProviderTest, NotificationsReachOnlyTheirOwnAppsListeners) {
  auto appA = makeApp("tokens-a");
  auto appB = makeApp("tokens-b");
  auto providerA = FAuthTokenProvider::authTokenProviderForApp(appA);
  VODRivudizaAuthTokenProvider providerB(appB, queue_);
  std::mutex lock;
  std::vector<std::string> heard;
  // The name is copied into the listener because the parameter is gone once listenerFor returns. A
  // call made off the queue adds "!offqueue" to its entry, so the comparison at the end checks the
  // queue as well.
  auto listenerFor = [&](const std::string& name) {
    return [&, name](std::optional<std::string> token) {
      std::lock_guard<std::mutex> guard(lock);
      heard.push_back(name + "=" + token.value_or("(none)") + (queue_->isCurrent() ? "" : "!offqueue"));
    };
  };
  VODRivudizaAuthTokenProvider providerA2(appA, queue_);
  providerA2.listenForTokenChanges(listenerFor("A"));
  providerB.listenForTokenChanges(listenerFor("B"));
  auto count = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return heard.size();
  };

  // Without a token the key is left out of the dictionary altogether, which is how a sign-out is
  // posted here.
  auto post = [](const VODApp* app, std::optional<std::string> token) {
    Dictionary info{{kVODAuthStateDidChangeInternalNotificationAppKey, VODAuthStateAppKeyValue(app)}};
    if (token) info.set(kVODAuthStateDidChangeInternalNotificationTokenKey, *token);
    NotificationCenter::defaultCenter().post(kVODAuthStateDidChangeInternalNotification, nullptr, info);
  };
  post(appA.get(), std::string("token-a"));
  // Waiting after each post keeps the order of the entries fixed, since A and B are served by
  // different providers.
  ASSERT_TRUE(waitUntil([&] { return count() == 1; }, kConnWait));
  post(appB.get(), std::nullopt); // sign-out of B
  ASSERT_TRUE(waitUntil([&] { return count() == 2; }, kConnWait));
  post(appA.get(), std::string("")); // an empty token counts as none
  ASSERT_TRUE(waitUntil([&] { return count() == 3; }, kConnWait));
  // A notification without an app, or for an app nobody listens for, reaches nobody.
  NotificationCenter::defaultCenter().post(
      kVODAuthStateDidChangeInternalNotification, nullptr,
      Dictionary{{kVODAuthStateDidChangeInternalNotificationTokenKey, "x"}});
  auto appC = makeApp("tokens-c");
  post(appC.get(), std::string("token-c"));
  // Serves as a marker: it comes after the two posts that should reach nobody, so an entry from
  // either of them would show up beside it in the final list.
  post(appA.get(), std::string("last"));
  ASSERT_TRUE(waitUntil([&] { return count() == 4; }, kConnWait));
  // Runs an empty task to let work already on the serial queue finish, so that a surplus entry is
  // in the list before it is compared.
  queue_->sync([] {});
  // Taken after the last use of count, which locks the same mutex and would block forever if
  // called while this guard is held.
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(heard, (std::vector<std::string>{"A=token-a", "B=(none)", "A=(none)", "A=last"}));
  EXPECT_EQ(providerB.authListenerCount(), 1u);
}

} // namespace f_auth_token_provider_test
} // namespace vod::testing
