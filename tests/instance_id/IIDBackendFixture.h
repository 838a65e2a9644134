// Instance-identity tests against the local backend in-process: a fresh sandbox and keychain, a
// fixture bundle ("org.vod.tareas", version 1.0), the backend's CA trusted and the registration
// and check-in URLs pointed at it, and helpers that run work on the main queue while pumping it.
#pragma once

#include "backend/Backend.h"
#include "backend/devices/CheckinService.h"
#include "backend/devices/RegistrationService.h"
#include "instance_id/VODInstanceID.h"
#include "platform/network/Http.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Plist.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/support/MainLoop.h"
#include "tests/support/WaitUntil.h"

#include <fstream>
#include <map>
#include <set>

namespace vod::testing {

inline constexpr const char* kIIDTestBundleID = "org.vod.tareas";
inline constexpr const char* kIIDTestSender = "123456789012";

// One-shot timers a test fires by hand, recording each interval asked for.
class ManualTimerSource : public VODInstanceIDTimerSource {
 public:
  uint64_t schedule(double seconds, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    intervals_.push_back(seconds);
    // next_ is raised before use, so the first id is 1 and 0 is never handed out. Ids grow, so the
    // map's first entry is the timer scheduled earliest.
    pending_[++next_] = std::move(fire);
    return next_;
  }
  void cancel(uint64_t id) override {
    std::lock_guard lock(mutex_);
    // A cancelled timer leaves its interval in intervals_; an id that has already fired is
    // ignored.
    pending_.erase(id);
  }
  // Runs the earliest scheduled timer on the calling thread, whatever interval it asked for, and
  // tells whether there was one.
  bool fireOne() {
    std::function<void()> fire;
    {
      // The callback is moved out and erased under the lock but run after its release, so it may
      // call schedule or cancel here without locking the mutex twice.
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return false;
      fire = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
    fire();
    return true;
  }
  size_t pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  std::vector<double> intervals() const {
    std::lock_guard lock(mutex_);
    return intervals_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<double> intervals_;
  std::map<uint64_t, std::function<void()>> pending_;
  uint64_t next_ = 0;
};

// Records notifications of the given names (with the "object" of their user info).
class NotificationRecorder {
 public:
  explicit NotificationRecorder(std::vector<std::string> names) {
    for (const std::string& name : names) {
      // The observer captures this, so the recorder must stay where it is until its destructor has
      // removed the tokens; the mutex member already rules out copying and moving.
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, nullptr, nullptr, [this](const Notification& n) {
            std::lock_guard lock(mutex_);
            const Value* object = n.userInfo.find(kVODInstanceIDNotificationObjectKey);
            // A notification without the object is kept with a default Value, so the number of
            // entries still equals the number of posts seen.
            seen_.emplace_back(n.name, object ? *object : Value());
          }));
    }
  }
  ~NotificationRecorder() {
    for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
  }
  std::vector<Value> objectsNamed(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Value> out;
    for (const auto& [n, object] : seen_) {
      if (n == name) out.push_back(object);
    }
    return out;
  }

 private:
  std::vector<NotificationCenter::Token> tokens_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Value>> seen_;
};

class IIDBackendTest : public SandboxTest {
 protected:
  // Order matters: root_ must exist before the bundle and the backend's data folder are placed in
  // it, and the CA file and URL are taken from the backend once it has started.
  void SetUp() override {
    SandboxTest::SetUp();
    UserDefaults::resetStandardForTesting();
    writeBundle("1.0");
    VODInstanceIDBackupExcludedPlist::createApplicationSupportSubDirectory(
        kVODInstanceIDApplicationSupportSubDirectory);
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    // A fatal failure here returns from SetUp; gtest then skips the test body but still runs
    // TearDown.
    ASSERT_FALSE(error) << error->description();
    Http::setExtraTrustedCAFile(backend_->caFile());
    VODInstanceIDSetServerURL(backend_->clientConfig().backendURL());
    VODInstanceIDTokenOperation::resetCountersForTesting();
  }
  void TearDown() override {
    // The shared instance and the test hooks are let go first, then the main queue is drained, so
    // that blocks left over from the test run before the backend and the sandbox go.
    VODInstanceID::resetSharedInstanceForTesting();
    VODInstanceID::setDependenciesForTesting({});
    VODInstanceIDTokenOperation::setRetryTimerSourceForTesting(nullptr);
    EXPECT_TRUE(drainMain(kMainWait));
    backend_.reset();
    Http::setExtraTrustedCAFile({});
    Bundle::setMainBundlePath({});
    UserDefaults::resetStandardForTesting();
    SandboxTest::TearDown();
  }

  // A test may call this again with another version: the same folder is reused and the plist is
  // truncated and written anew.
  void writeBundle(const std::string& version) {
    bundle_ = root_ / "Tareas.app";
    std::filesystem::create_directories(bundle_);
    Dictionary info{{"CFBundleIdentifier", Value(kIIDTestBundleID)},
                    {"CFBundleShortVersionString", Value(version)}};
    // The stream is a temporary, closed at the end of this statement, so the plist is written out
    // before the bundle path is set.
    std::ofstream(bundle_ / "Info.plist", std::ios::trunc) << writePlistXml(Value(info)).value();
    Bundle::setMainBundlePath(bundle_);
  }

  // What the main queue is waited for within.
  static constexpr std::chrono::seconds kMainWait{30};

  // A check-in of this install with the backend, through a new scheduler on the default stores.
  std::shared_ptr<VODInstanceIDCheckinPreferences> checkIn() {
    auto service = VODInstanceIDAuthService::create(
        nullptr, std::make_shared<VODInstanceIDCheckinStore>(kVODInstanceIDCheckinPlistFileName,
                                                             kVODInstanceIDApplicationSupportSubDirectory));
    std::atomic<bool> done = false;
    std::shared_ptr<VODInstanceIDCheckinPreferences> record;
    // record is set before the atomic done, so once waitUntil sees done the record can be read
    // without a lock. The error is dropped: a failed check-in shows as a null return.
    service->fetchCheckinInfoWithHandler([&](auto preferences, OptionalError) {
      record = preferences;
      done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, std::chrono::seconds(30)));
    return record;
  }

  std::vector<backend::RegistrationRequest> registrations() { return backend_->registration().requests(); }

  std::unique_ptr<backend::Backend> backend_;
  std::filesystem::path bundle_;
};

} // namespace vod::testing
