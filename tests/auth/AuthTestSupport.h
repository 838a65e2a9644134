// The fixture of the authentication suites: an in-memory keychain, the fake account service behind
// the real RPC pipeline, a fake clock, and the refresh timer seam (VODAuthDispatcher) recording
// what is scheduled instead of waiting. Tests pump the main run loop to receive completions.
#pragma once

#include "auth/VODAuth.h"
#include "auth/VODAuthDispatcher.h"
#include "auth/VODAuthKeychain.h"
#include "auth/VODUser.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/stores/Keychain.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/auth/FakeAccountService.h"
#include "tests/support/MainLoop.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vod::testing {

inline constexpr std::chrono::seconds kAuthWait{30};

class AuthTest : public ::testing::Test {
 protected:
  struct Scheduled {
    double delay = 0;
    VODAuthDispatcher::Task task;
  };

  void SetUp() override {
    Keychain::setShared(keychain_);
    fake_ = FakeAccountService::install();
    VODIdentityServiceRequest::setHost("accounts.fake.localhost");
    VODSecureTokenRequest::setHost("securetoken.fake.localhost");
    Clock::setForTesting(clock_);
    VODAuthDispatcher::sharedInstance().setDispatchAfterImplementation(
        [this](double delay, std::shared_ptr<DispatchQueue>, VODAuthDispatcher::Task task) {
          std::lock_guard lock(scheduledMutex_);
          scheduled_.push_back(Scheduled{delay, std::move(task)});
        });
  }

  void TearDown() override {
    settle();
    auths_.clear();
    apps_.clear();
    settle();
    VODAuthDispatcher::sharedInstance().setDispatchAfterImplementation(nullptr);
    Clock::setForTesting(nullptr);
    VODAuthBackend::setDefaultBackendImplementationWithRPCIssuer(nullptr);
    Keychain::setShared(nullptr);
  }

  static std::shared_ptr<VODOptions> options() {
    return VODOptions::initWithDuziveAppID(std::string("1:123456789012:ios:abcdef"),
                                           std::string("com.vod.test"), std::string("123456789012"),
                                           std::string("test-api-key"), std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }

  // A new app (not registered) with a name of its own and its auth instance, started.
  std::shared_ptr<VODAuth> makeAuth(const std::string& name = "") {
    std::string appName = name.empty() ? "auth-test-" + std::to_string(++appCounter()) : name;
    auto app = VODApp::initInstanceWithName(appName, *options());
    apps_.push_back(app);
    auto auth = VODAuth::authWithApp(app);
    auths_.push_back(auth);
    settle();
    return auth;
  }

  // Lets queued work-queue and main-queue work run, a few rounds deep (a chain of work hops between
  // the work queue, the task queues that target it and the main queue).
  void settle() {
    for (int round = 0; round < 8; ++round) {
      VODAuthGlobalWorkQueue()->sync([] {});
      drainMain(kAuthWait);
    }
  }

  struct UserOutcome {
    bool called = false;
    std::shared_ptr<VODUser> user;
    OptionalError error;
  };
  VODAuth::UserCallback record(UserOutcome& outcome) {
    return [&outcome](std::shared_ptr<VODUser> user, OptionalError error) {
      outcome.user = std::move(user);
      outcome.error = std::move(error);
      outcome.called = true;
    };
  }

  // Signs up `email` through the auth instance and waits; the user it made.
  std::shared_ptr<VODUser> signUp(VODAuth& auth, const std::string& email,
                                  const std::string& password = "secret1") {
    UserOutcome outcome;
    auth.createUserWithEmail(email, password, record(outcome));
    EXPECT_TRUE(pumpUntil([&] { return outcome.called; }, kAuthWait));
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    settle();
    return outcome.user;
  }

  std::vector<Scheduled> scheduled() {
    std::lock_guard lock(scheduledMutex_);
    return scheduled_;
  }
  void clearScheduled() {
    std::lock_guard lock(scheduledMutex_);
    scheduled_.clear();
  }
  // Runs a recorded task as the timer would (on the work queue) and lets its work finish.
  void fire(const Scheduled& entry) {
    VODAuthGlobalWorkQueue()->async(entry.task);
    settle();
  }
  // Runs a recorded task and waits until `done` holds.
  bool fireUntil(const Scheduled& entry, const std::function<bool()>& done) {
    VODAuthGlobalWorkQueue()->async(entry.task);
    return pumpUntil(done, kAuthWait);
  }

  static int& appCounter() {
    static int counter = 0;
    return counter;
  }

  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<FakeAccountService> fake_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'700'000'000.0);
  std::vector<std::shared_ptr<VODApp>> apps_;
  std::vector<std::shared_ptr<VODAuth>> auths_;
  std::mutex scheduledMutex_;
  std::vector<Scheduled> scheduled_;
};

// Records the two auth-state notifications of one sender, on the thread that posts them.
class NotificationRecorder {
 public:
  struct Entry {
    std::string name;
    Dictionary userInfo;
  };
  explicit NotificationRecorder(const void* sender) {
    for (const char* name :
         {kVODAuthStateDidChangeInternalNotification, kVODAuthStateDidChangeNotification}) {
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, sender, nullptr, [this](const Notification& notification) {
            std::lock_guard lock(mutex_);
            entries_.push_back(Entry{notification.name, notification.userInfo});
          }));
    }
  }
  ~NotificationRecorder() {
    for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<NotificationCenter::Token> tokens_;
};

} // namespace vod::testing
