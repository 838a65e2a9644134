// An analytics engine over the test's sandbox, with its own persisted suite, identity, device and
// keychain and a fake clock, for the suites that drive the whole engine.
#pragma once

#include "analytics/engine/VODAASIdentifierManager.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODADatabase.h"
#include "core/VODOptions.h"
#include "platform/stores/Keychain.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/MonitorTestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod::analyticstest {

class NoAdvertisingID : public VODAAdvertisingIdentifierProvider {
 public:
  std::optional<std::string> advertisingIdentifier() const override { return std::nullopt; }
  bool isAdvertisingTrackingEnabled() const override { return false; }
};

// The engine's parts on a fixed device: the persisted suite, an identity without an advertising id and
// with a fixed vendor id, a Spanish-language device on GMT, `keychain`, the bundle "com.example.tareas".
inline VODAMeasurement::Components fixedDeviceComponents(const std::shared_ptr<VODOptions>& options,
                                                         std::shared_ptr<KeychainStore> keychain) {
  VODAMeasurement::Components components;
  components.persistedConfig = VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
  components.identity = [persisted = components.persistedConfig, options] {
    VODAIdentity::Environment environment;
    environment.identifierManager =
        std::make_shared<VODAASIdentifierManager>(std::make_shared<NoAdvertisingID>());
    environment.vendorIdentifier = [] {
      return std::optional<std::string>("0D5F37A2-6D1C-4E4B-9F00-3C9B5E0F1A22");
    };
    environment.adIDCacheTime = [] { return 1.0; };
    return VODAIdentity::initWithPersistedConfig(persisted, options, environment);
  };
  VODAEnvironmentInfo::Environment device;
  device.preferredLanguages = [] { return std::vector<std::string>{"es-ES"}; };
  device.timeZoneOffset = VODANamedTimeZoneOffset("GMT");
  device.deviceModel = [] { return std::optional<std::string>("x86_64"); };
  components.environment = std::make_shared<VODAEnvironmentInfo>(device);
  components.keychain = std::move(keychain);
  components.bundleIdentifier = "com.example.tareas";
  return components;
}

// An engine over the test's sandbox: its own persisted suite, identity, device and keychain.
class EngineTest : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    setArguments({"-VODDebugEnabled"}); // the engine's level-7 lines are printed
  }
  void TearDown() override {
    engine_.reset(); // waits for its queued blocks
    MonitorTest::TearDown();
  }
  std::shared_ptr<VODAPersistedConfig> persisted() {
    return VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
  }
  void start(const std::string& appID) {
    engine_.reset();
    auto options = VODOptions::initWithDuziveAppID(appID, "1234");
    VODAMeasurement::Components components = fixedDeviceComponents(options, keychain_);
    engine_ = std::make_shared<VODAMeasurement>(options, std::move(components));
    drain();
  }
  // Waits until the worker queue has run everything scheduled so far.
  void drain() {
    std::promise<void> done;
    engine_->scheduleOnWorkerQueue([&done] { done.set_value(); });
    done.get_future().wait();
  }
  void log(const std::string& name) {
    engine_->logEvent(VODAEvent::initWithOrigin("app", true, name, clock_->now(), 0, {}));
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    engine_->scheduleOnWorkerQueue([&] {
      if (!engine_->database()) return;
      auto rows = engine_->database()->store()->recordsForQuery("SELECT name FROM raw_events ORDER BY rowid",
                                                                {}, nullptr);
      for (const Dictionary& row : rows.value_or(std::vector<Dictionary>{}))
        names.push_back(row.find("name") ? row.find("name")->asString() : "");
    });
    drain();
    return names;
  }
  int loggedCount(const char* code) {
    int count = 0;
    for (const auto& line : lines(*VODAMeasurement::monitor()))
      if (line.find(code) != std::string::npos) ++count;
    return count;
  }

  ScopedFakeClock clock_{1'700'000'000.0};
  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<VODAMeasurement> engine_;
};

} // namespace vod::analyticstest
