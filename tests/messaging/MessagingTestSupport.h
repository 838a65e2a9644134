// Messaging facade tests: a fresh sandbox, bundle and application for each test, the shared facade
// forgotten after it, and stand-ins for instance identity and analytics in the component table.
#pragma once

#include "core/VODComponentRegistry.h"
#include "core/VODInstanceIDInterop.h"
#include "messaging/VODMessaging.h"
#include "platform/application/Application.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Plist.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/support/MainLoop.h"

#include <atomic>
#include <fstream>
#include <mutex>

namespace vod::testing {

// Instance identity as messaging sees it, recording each call.
class FakeInstanceID : public VODInstanceIDInterop {
 public:
  // One recorded token request; the handler is not kept, as it has been called by the time the
  // fake returns.
  struct TokenRequest {
    std::string entity, scope;
    Dictionary options;
  };
  void setAPNSToken(const Bytes& deviceToken, int64_t type) override {
    std::lock_guard lock(mutex);
    apnsTokens.emplace_back(deviceToken, type);
  }
  std::optional<std::string> token() override {
    std::lock_guard lock(mutex);
    return cachedToken;
  }
  // Always succeeds with a token made from the entity, for example "token-for-42" for entity "42".
  // It leaves cachedToken alone, so a test that wants token() to return something must set that
  // field itself.
  void tokenWithAuthorizedEntity(const std::string& entity, const std::string& scope,
                                 const Dictionary& options, TokenHandler handler) override {
    {
      std::lock_guard lock(mutex);
      tokenRequests.push_back({entity, scope, options});
    }
    // The handler runs on the caller's thread, before this method returns and after the lock is
    // released. It may therefore call the fake again, which would deadlock on the non-recursive
    // mutex if the lock were still held.
    if (handler) handler(std::string("token-for-") + entity, std::nullopt);
  }
  // Only the entity is recorded; the scope is ignored, so tests cannot check it here.
  void deleteTokenWithAuthorizedEntity(const std::string& entity, const std::string&,
                                       DeleteHandler handler) override {
    {
      std::lock_guard lock(mutex);
      deletes.push_back(entity);
    }
    if (handler) handler(std::nullopt);
  }
  std::optional<VODInstanceIDCheckinValues> cachedCheckinPreferences() override {
    std::lock_guard lock(mutex);
    return checkin;
  }

  // Guards the fields below. They are public, so a test that reads or sets them while other
  // threads may call the fake has to take this lock too.
  std::mutex mutex;
  std::vector<std::pair<Bytes, int64_t>> apnsTokens;
  std::optional<std::string> cachedToken;
  std::vector<TokenRequest> tokenRequests;
  std::vector<std::string> deletes;
  std::optional<VODInstanceIDCheckinValues> checkin;
};

// The analytics engine's internal events and user properties, in order ("event:<name>" and
// "property:<name>=<value>").
struct RecordingAnalytics {
  // The callbacks hold a plain pointer to this object, so it must stay alive and in place for as
  // long as the component is registered.
  void install() {
    VODComponent component;
    component.logInternalEvent = [this](const std::string& origin, const std::string& name,
                                        const Dictionary& parameters) {
      std::lock_guard lock(mutex);
      calls.push_back("event:" + name);
      // Only events add an origin. Once a property has been set, an index into `calls` no longer
      // matches one into `origins`.
      origins.push_back(origin);
      lastParameters[name] = parameters;
    };
    // The value is the first argument and the name the second, the reverse of the order in the
    // recorded text.
    component.setInternalUserProperty = [this](const std::string& value, const std::string& name) {
      std::lock_guard lock(mutex);
      calls.push_back("property:" + name + "=" + value);
    };
    VODComponentRegistry::registerComponent(kVODComponentAnalytics, std::move(component));
  }
  // Copies the list under the lock, so the result can be examined while more calls arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> origins;
  // Holds just the latest parameters for each event name; a repeated event replaces the earlier
  // ones.
  std::map<std::string, Dictionary> lastParameters;
};

// The registry, shared facade, shared application and main bundle are process-wide, so this
// fixture sets them up for each test and clears them afterwards.
class MessagingTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    VODComponentRegistry::resetForTesting();
    VODMessaging::resetSharedInstanceForTesting();
    // Needs the sandbox root, so it comes after the base class's SetUp().
    writeBundle(Dictionary{});
    application_ = std::make_shared<Application>(NotificationCenter::defaultCenter());
    Application::setSharedForTesting(application_);
  }
  void TearDown() override {
    VODMessaging::resetSharedInstanceForTesting();
    // Work already on the main queue is run while the registry, application and bundle are still
    // in place. Clearing those first would let such work run against missing pieces.
    EXPECT_TRUE(drainMain(kMainWait));
    VODComponentRegistry::resetForTesting();
    Application::setSharedForTesting(nullptr);
    Bundle::setMainBundlePath({});
    SandboxTest::TearDown();
  }

  // A main bundle whose Info.plist holds `extra` besides its identifier and version.
  void writeBundle(const Dictionary& extra) {
    // The counter gives each call its own directory: SetUp() writes Tareas1.app, and a test that
    // calls this again gets Tareas2.app.
    auto bundle = root_ / ("Tareas" + std::to_string(++bundles_) + ".app");
    std::filesystem::create_directories(bundle);
    Dictionary info{{"CFBundleIdentifier", Value("org.vod.tareas")},
                    {"CFBundleShortVersionString", Value("1.0")}};
    for (const auto& [key, value] : extra) info.set(key, value);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the bundle path is switched to it.
    std::ofstream(bundle / "Info.plist", std::ios::trunc) << writePlistXml(Value(info)).value();
    Bundle::setMainBundlePath(bundle);
  }

  // Registers `fake` as instance identity.
  static void installInstanceID(const std::shared_ptr<FakeInstanceID>& fake) {
    VODComponent component;
    // The callback shares ownership of the fake, so it lives as long as the registration does, and
    // each look-up returns the same object.
    component.instanceID = [fake]() -> std::shared_ptr<VODInstanceIDInterop> { return fake; };
    VODComponentRegistry::registerComponent(kVODComponentInstanceID, std::move(component));
  }

  // What the main queue is waited for within.
  static constexpr std::chrono::seconds kMainWait{30};

  std::shared_ptr<Application> application_;
  int bundles_ = 0;
};

} // namespace vod::testing
