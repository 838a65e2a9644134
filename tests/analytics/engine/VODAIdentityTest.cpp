/*
 * Tests the identifiers and device facts that analytics reports: app instance ID, advertising and
 * vendor IDs, app version, language, time zone and uptime. Most tests build a VODAIdentity with
 * make(), which joins persisted state, a fake bundle and a scripted advertising provider, then
 * move the clock past the cache time so that the next read refreshes. Calling persisted() again
 * shows what was stored, as opposed to what an identity holds in memory. The identity, the
 * providers and the clock are registered globally, so tests that replace them put them back at the
 * end.
 */
#include "analytics/engine/VODAIdentity.h"

#include "analytics/engine/VODADeviceUptime.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAIdentifiers.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/model/VODAUtilities.h"
#include "core/VODOptions.h"
#include "platform/application/Device.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Plist.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/MonitorTestSupport.h"
#include "tests/analytics/engine/InstallationChild.h"
#include "tests/support/ScopedEnvironment.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace vod {
namespace {

constexpr const char* kAdvertisingA = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr const char* kAdvertisingB = "1E2DFA89-496A-47FD-9941-DF1FC4E6484A";
constexpr const char* kZeros = "00000000-0000-0000-0000-000000000000";

// The platform's advertising identifier as a test scripts it.
class ScriptedAdvertisingProvider : public VODAAdvertisingIdentifierProvider {
 public:
  // Counts its calls, which is how tests tell a refresh from a cached answer. The tracking flag
  // below has no count of its own.
  std::optional<std::string> advertisingIdentifier() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return identifier_;
  }
  bool isAdvertisingTrackingEnabled() const override {
    std::lock_guard lock(mutex_);
    return trackingEnabled_;
  }
  void set(std::optional<std::string> identifier, bool trackingEnabled = true) {
    std::lock_guard lock(mutex_);
    identifier_ = std::move(identifier);
    trackingEnabled_ = trackingEnabled;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  // The lock is needed because a test may change the identifier while reader threads are
  // refreshing from it.
  mutable std::mutex mutex_;
  std::optional<std::string> identifier_;
  bool trackingEnabled_ = true;
  mutable int reads_ = 0;
};

// Accepts upper-case digits only: a lower-case hash of the right length fails.
bool isHex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

class VODAIdentityTest : public analyticstest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    setArguments({"-VODDebugEnabled"});
    bundle_ = makeBundle("1.4.2", "7.3.11");
    // Drops what set-up itself logged, so that codes() returns just the lines of the test.
    clearLines();
  }
  void TearDown() override {
    // The engine identity is global, and one left here would be seen by later tests.
    VODAMeasurement::setEngineIdentity(nullptr);
    MonitorTest::TearDown();
  }
  void clearLines() {
    // Reading the lines first lets pending ones arrive. Otherwise a late line from earlier work
    // could fall into the new capture.
    lines(*VODAMeasurement::monitor());
    LogSink::startCapture();
  }
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const std::string& line : lines(*VODAMeasurement::monitor())) {
      size_t at = line.find("[I-ACS");
      // Skips the bracket and takes 11 characters: "I-ACS" and six digits. Lines without a code
      // are left out.
      if (at != std::string::npos) out.push_back(line.substr(at + 1, 11));
    }
    return out;
  }
  std::shared_ptr<const Bundle> makeBundle(const std::string& shortVersion, const std::string& version) {
    // The version is part of the folder name, so a second bundle made by a test does not overwrite
    // the first.
    std::filesystem::path folder = Sandbox::tmp() / ("bundle-" + version);
    std::filesystem::create_directories(folder);
    Dictionary info{{"CFBundleIdentifier", Value("com.example.tasks")},
                    {"CFBundleShortVersionString", Value(shortVersion)},
                    {"CFBundleVersion", Value(version)}};
    auto bytes = writePlistBinary(Value(info));
    // The call returns an error, so false means that the file was written.
    EXPECT_FALSE(writeFileAtomically(
        folder / "Info.plist",
        std::string_view(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size())));
    return std::make_shared<Bundle>(folder);
  }
  std::shared_ptr<VODAPersistedConfig> persisted() {
    return VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
  }
  std::shared_ptr<VODAIdentity> make(std::shared_ptr<VODAAdvertisingIdentifierProvider> provider,
                                     std::shared_ptr<VODAPersistedConfig> config = nullptr) {
    VODAIdentity::Environment environment;
    environment.bundle = bundle_;
    environment.identifierManager = std::make_shared<VODAASIdentifierManager>(std::move(provider));
    environment.vendorIdentifier = [] {
      return std::optional<std::string>("0D5F37A2-6D1C-4E4B-9F00-3C9B5E0F1A22");
    };
    // Looked up through the fixture at each use, so a test can change the cache time of an
    // identity that already exists. The identity must not outlive the fixture.
    environment.adIDCacheTime = [this] { return cacheTime_.load(); };
    return VODAIdentity::initWithPersistedConfig(config ? config : persisted(),
                                                 VODOptions::initWithDuziveAppID("1:1234:ios:abcd", "1234"),
                                                 environment);
  }

  ScopedFakeClock clock_{1'700'000'000.0};
  std::atomic<double> cacheTime_{1.0};
  std::shared_ptr<const Bundle> bundle_;
  std::shared_ptr<ScriptedAdvertisingProvider> provider_ = std::make_shared<ScriptedAdvertisingProvider>();
};

TEST_F(VODAIdentityTest, TheFirstAdvertisingIDKeepsTheAppInstanceIDAndAnotherOneReplacesIt) {
  auto identity = make(provider_);
  // The provider has no identifier yet, so this ID was made without one and was stored while the
  // identity was created.
  std::string installed = *persisted()->appInstanceID();
  EXPECT_TRUE(isHex32(installed));

  provider_->set(kAdvertisingA);
  EXPECT_EQ(identity->appInstanceID(), installed);
  EXPECT_EQ(identity->resettableDeviceID(), kAdvertisingA);
  EXPECT_EQ(identity->hashedIDFA(), voda_MD5String(kAdvertisingA));
  EXPECT_EQ(persisted()->hashedIDFA(), voda_MD5String(kAdvertisingA));
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt); // an advertising ID is known

  // A later run with the same advertising ID keeps everything.
  auto later = make(provider_);
  EXPECT_EQ(later->appInstanceID(), installed);

  // A reset advertising ID gives a new app instance ID, stored at once.
  provider_->set(kAdvertisingB);
  clock_->advance(std::chrono::seconds(2)); // past the cache time of the last refresh
  std::string replaced = later->appInstanceID();
  EXPECT_TRUE(isHex32(replaced));
  EXPECT_NE(replaced, installed);
  EXPECT_EQ(persisted()->appInstanceID(), replaced);
  // Forces one more refresh with the same advertising ID, to show that the replacement happens
  // once per change and not at each refresh.
  clock_->advance(std::chrono::seconds(2));
  EXPECT_EQ(later->appInstanceID(), replaced);
}

TEST_F(VODAIdentityTest, AnAllZeroAdvertisingIDChangesNothing) {
  provider_->set(kAdvertisingA);
  auto identity = make(provider_);
  std::string appInstanceID = identity->appInstanceID();
  // Without this step the reads below would be answered from the cache and would never meet the
  // new identifier.
  clock_->advance(std::chrono::seconds(2));
  provider_->set(kZeros, false);
  EXPECT_EQ(identity->appInstanceID(), appInstanceID);
  EXPECT_EQ(identity->resettableDeviceID(), kAdvertisingA);
  EXPECT_EQ(identity->hashedIDFA(), voda_MD5String(kAdvertisingA));
  // The limit on tracking follows the provider at once, although the identifiers above are kept
  // from before.
  EXPECT_TRUE(identity->limitedAdTracking());
  EXPECT_TRUE(identity->hasLimitedAdTracking());
}

TEST_F(VODAIdentityTest, ReadsWithinTheCacheTimeRefreshOnce) {
  auto identity = make(provider_);
  provider_->set(kAdvertisingA);
  identity->appInstanceID();
  identity->hashedIDFA();
  EXPECT_EQ(provider_->reads(), 1);
  // 999 ms is still inside the cache time of one second. One more millisecond makes it exactly
  // 1000, and that already refreshes.
  clock_->advance(std::chrono::milliseconds(999));
  identity->resettableDeviceID();
  EXPECT_EQ(provider_->reads(), 1);
  clock_->advance(std::chrono::milliseconds(1));
  identity->limitedAdTracking();
  EXPECT_EQ(provider_->reads(), 2);
  clock_->setNow(1'600'000'000.0); // the last refresh now lies in the future: refresh
  identity->appInstanceID();
  EXPECT_EQ(provider_->reads(), 3);
}

TEST_F(VODAIdentityTest, VersionFieldsAreTheNumbersOfTheBundleVersion) {
  struct Case {
    const char* version;
    std::vector<int32_t> fields;
    bool warns;
  };
  // Empty parts between dots give no field, so "1..5" is {1, 5}. Letters are passed over with a
  // warning: "0b4" gives 4, and "abc", with no digit left, gives 0. A number too large for 32 bits
  // stops at INT32_MAX without a warning.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}, false},
      {"2.0b4", {2, 4}, true},
      {"1..5", {1, 5}, false},
      {"10", {10}, false},
      {"", {}, false},
      {"abc", {0}, true},
      {".7.", {7}, false},
      {"99999999999", {INT32_MAX}, false},
  };
  for (const Case& c : cases) {
    // Cleared for each case, or the warning of an earlier version string would be found again.
    VODAMeasurement::monitor()->clearMonitoringData();
    EXPECT_EQ(VODAIdentity::numericFieldsFromAppVersionNumeric(c.version), c.fields) << c.version;
    // 20002 is a silent level: it reaches the health sample, not the console.
    std::optional<Array> sample = VODAMeasurement::monitor()->sampledDataForTesting();
    bool warned = sample && (*sample)[2].asString().find("app version numeric has non-numeric characters") !=
                                std::string::npos;
    EXPECT_EQ(warned, c.warns) << c.version;
  }
  bundle_ = makeBundle("1.0", "10");
  auto identity = make(provider_);
  EXPECT_EQ(identity->appID(), "com.example.tasks");
  EXPECT_EQ(identity->appVersion(), "1.0");
  // The numeric fields come from CFBundleVersion, here "10", and not from the short version "1.0".
  // Missing parts stay unset instead of becoming 0.
  EXPECT_EQ(identity->appVersionMajor(), 10);
  EXPECT_EQ(identity->appVersionMinor(), std::nullopt);
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
  EXPECT_EQ(VODAIdentity::rivudizaAnalyticsLibraryVersion(), 40003);
}

TEST_F(VODAIdentityTest, CreationNeedsPersistedStateAndKeepsTheFirstAppID) {
  // The missing persisted state is what prevents creation. Missing options are no obstacle by
  // themselves, as a later test creates an identity without them.
  EXPECT_EQ(VODAIdentity::initWithPersistedConfig(nullptr, nullptr), nullptr);
  EXPECT_EQ(codes(), (std::vector<std::string>{"I-ACS020006", "I-ACS020004"}));
  auto identity = make(provider_);
  EXPECT_EQ(identity->appIDFromDMP(), "1:1234:ios:abcd");
  identity->setAppIDFromDMP("");
  EXPECT_EQ(identity->appIDFromDMP(), "1:1234:ios:abcd");
  // The ID taken from the options may be replaced once. After that the value is fixed, and a
  // different one is refused and logged.
  identity->setAppIDFromDMP("1:9999:ios:ffff"); // the one analytics starts with
  identity->setAppIDFromDMP("1:7777:ios:eeee");
  EXPECT_EQ(identity->appIDFromDMP(), "1:9999:ios:ffff");
  EXPECT_EQ(codes().back(), "I-ACS020005");
}

TEST_F(VODAIdentityTest, WithoutAProviderTheManagerSaysSoOnceAndTheVendorIDIsReported) {
  // The shared manager may already exist with an earlier provider, so it is discarded to make the
  // next one start with none.
  VODAASIdentifierManager::resetSharedInstanceForTesting();
  VODAASIdentifierManager::registerProvider(nullptr);
  auto manager = VODAASIdentifierManager::sharedInstance();
  EXPECT_EQ(VODAASIdentifierManager::sharedInstance(), manager);
  // No identifier manager and no vendor function are given, so the identity falls back to the
  // shared manager and to the device's own vendor ID.
  VODAIdentity::Environment environment;
  environment.bundle = bundle_;
  auto identity = VODAIdentity::initWithPersistedConfig(persisted(), nullptr, environment);
  ASSERT_NE(identity, nullptr);
  EXPECT_FALSE(identity->hasLimitedAdTracking());
  EXPECT_FALSE(identity->limitedAdTracking());
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->hashedIDFA(), std::nullopt);
  std::vector<std::string> logged = codes();
  // The four reads above all lack a provider, yet the complaint appears once.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "I-ACS005000"), 1);

  std::optional<std::string> vendor = identity->identifierForVendor();
  ASSERT_TRUE(vendor);
  EXPECT_EQ(vendor->size(), 36u);
  EXPECT_EQ(Device::identifierForVendor(), vendor);
  // A second process over the same sandbox finds the same ID, so it is kept on disk and not just
  // in this process's memory.
  auto child = analyticstest::readInstallationStateInNewProcess(Sandbox::root());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->vendorID, *vendor);

  // With a provider registered, the next shared manager uses it.
  VODAASIdentifierManager::registerProvider(provider_);
  VODAASIdentifierManager::resetSharedInstanceForTesting();
  EXPECT_TRUE(VODAASIdentifierManager::sharedInstance()->hasLimitedAdTracking());
  // Both steps are needed: unregistering alone would leave the shared manager built with this
  // fixture's provider.
  VODAASIdentifierManager::registerProvider(nullptr);
  VODAASIdentifierManager::resetSharedInstanceForTesting();
}

class ScriptedInstanceIDSource : public VODAInstanceIDSource {
 public:
  // Gives a fixed ID, or an error once fail is set. The error is filled in only if the caller
  // passed a place for it.
  std::optional<std::string> appInstanceID(Error* error) override {
    if (fail) {
      if (error) *error = Error("com.duzive.iid", 3, {});
      return std::nullopt;
    }
    return "fXi3c2m8Q9u";
  }
  bool fail = false;
};

TEST_F(VODAIdentityTest, TheInstanceIdentityIDComesFromTheRegisteredSource) {
  auto identity = make(provider_);
  EXPECT_EQ(identity->rivudizaInstanceID(), std::nullopt); // nothing registered
  auto source = std::make_shared<ScriptedInstanceIDSource>();
  VODAInstanceIDSource::registerSource(source);
  EXPECT_EQ(identity->rivudizaInstanceID(), "fXi3c2m8Q9u");
  source->fail = true;
  // Leaves only the line of the failing read for the check below.
  clearLines();
  EXPECT_EQ(identity->rivudizaInstanceID(), std::nullopt);
  EXPECT_EQ(codes(), std::vector<std::string>{"I-ACS020001"});
  VODAInstanceIDSource::registerSource(nullptr);
}

TEST_F(VODAIdentityTest, IdentifiersViewTheEngineIdentity) {
  // The counter is raised before it is returned, so starting one below the maximum gives INT64_MAX
  // first and puts the wrap at the second call.
  VODAIdentifiers identifiers(INT64_MAX - 1);
  EXPECT_EQ(identifiers.adEventID(), std::to_string(INT64_MAX));
  EXPECT_EQ(identifiers.adEventID(), std::to_string(INT64_MIN)); // wraps, never undefined
  EXPECT_EQ(identifiers.adEventID(), std::to_string(INT64_MIN + 1));
  EXPECT_EQ(identifiers.libraryVersion(), "40003");

  // The identifiers object is older than this identity and still finds it, so it looks up the
  // engine identity when asked.
  auto identity = make(provider_);
  VODAMeasurement::setEngineIdentity(identity);
  EXPECT_EQ(identifiers.duziveAppID(), "1:1234:ios:abcd");
  EXPECT_EQ(identifiers.appInstanceID(), identity->appInstanceID());
}

TEST_F(VODAIdentityTest, ReadsFromEightThreadsDuringRefreshes) {
  cacheTime_ = 0; // every read refreshes
  auto identity = make(provider_);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        if (!isHex32(identity->appInstanceID())) ++bad;
        std::optional<std::string> hash = identity->hashedIDFA();
        // No hash yet is acceptable. Otherwise it must belong to one of the two real identifiers;
        // a hash of the zeros or a mixture would count as bad.
        if (hash && hash != voda_MD5String(kAdvertisingA) && hash != voda_MD5String(kAdvertisingB)) ++bad;
        identity->limitedAdTracking();
        if (t % 2 == 0) identity->identifierForVendor();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Every third value is all zeros and should be ignored. The others go B, A, A, B and so on, so
    // the app instance ID is replaced many times while it is being read.
    provider_->set(i % 3 == 0 ? kZeros : (i % 2 == 0 ? kAdvertisingA : kAdvertisingB));
    clock_->advance(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Each replacement goes to memory and to the stored state, and the two have to agree at the end.
  EXPECT_EQ(persisted()->appInstanceID(), identity->appInstanceID());
}

TEST_F(VODAIdentityTest, EnvironmentProbes) {
  VODAEnvironmentInfo::Environment environment;
  environment.preferredLanguages = [] { return std::vector<std::string>{"es-ES", "en"}; };
  environment.timeZoneOffset = VODANamedTimeZoneOffset("GMT-03:30");
  environment.deviceModel = [] { return std::optional<std::string>(); };
  VODAEnvironmentInfo info(environment);
  EXPECT_EQ(info.userDefaultLanguage(), "es-es");
  // Three hours and thirty minutes west: -(3 * 60 + 30) = -210.
  EXPECT_EQ(info.timeZoneOffsetMinutes(), -210);
  EXPECT_EQ(info.deviceModel(), "");
  EXPECT_EQ(info.deviceModel(), ""); // read once: one complaint
  EXPECT_FALSE(info.deviceOSVersion().empty());
  environment.preferredLanguages = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(VODAEnvironmentInfo(environment).userDefaultLanguage(), std::nullopt);
  // In the order of the calls: the unknown device model, logged once for two reads, then the empty
  // list of languages.
  EXPECT_EQ(codes(), (std::vector<std::string>{"I-ACS014000", "I-ACS014001"}));
  EXPECT_FALSE(VODAEnvironmentInfo().deviceModel().empty());
}

TEST_F(VODAIdentityTest, ZoneOffsetsFollowTheZoneAndItsDaylightSaving) {
  struct Case {
    const char* zone;
    double time;
    int32_t minutes;
  };
  const Case cases[] = {
      {"GMT-03:30", 1'700'000'000.0, -210},
      {"GMT+05:45", 1'700'000'000.0, 345},
      {"Asia/Kathmandu", 1'700'000'000.0, 345},
      {"America/St_Johns", 1'705'000'000.0, -210}, // January: standard time
      {"America/St_Johns", 1'720'000'000.0, -150}, // July: daylight saving time
      {"Europe/Madrid", 1'711'846'799.0, 60},      // the second before the spring change...
      {"Europe/Madrid", 1'711'846'800.0, 120},     // ...and the change
      {"No/Such_Zone", 1'700'000'000.0, 0},
  };
  for (const Case& c : cases) {
    // The offset belongs to a moment and not just to a zone, so the clock is set before it is
    // read. An unknown zone name gives 0.
    clock_->setNow(c.time);
    VODAEnvironmentInfo::Environment environment;
    environment.timeZoneOffset = VODANamedTimeZoneOffset(c.zone);
    EXPECT_EQ(VODAEnvironmentInfo(environment).timeZoneOffsetMinutes(), c.minutes) << c.zone << " " << c.time;
  }
}

TEST_F(VODAIdentityTest, TheDefaultProbesReadTheProcessEnvironment) {
  // Through ProcessInfo's overrides: the real environment is not changed while other threads run.
  testing::ScopedEnvironment tz("TZ", "Asia/Kathmandu");
  // These three variables come before LANG when a language is chosen, so they are removed to let
  // LANG decide. Its value loses the encoding and becomes lower case with a hyphen.
  testing::ScopedEnvironment language("LANGUAGE", nullptr);
  testing::ScopedEnvironment all("LC_ALL", nullptr);
  testing::ScopedEnvironment messages("LC_MESSAGES", nullptr);
  testing::ScopedEnvironment lang("LANG", "es_ES.UTF-8");
  VODAEnvironmentInfo info;
  EXPECT_EQ(info.userDefaultLanguage(), "es-es");
  EXPECT_EQ(info.timeZoneOffsetMinutes(), 345);
}

// A fake clock whose boot time is whatever the test says, including values that no device would
// report.
class FixedBootClock : public FakeClock {
 public:
  explicit FixedBootClock(double boot) : boot_(boot) {}
  double bootTime() const override { return boot_; }

 private:
  double boot_;
};

TEST(VODADeviceUptimeTest, ComesFromTheBootClockOrIsMinusOne) {
  EXPECT_GT(VODADeviceUptime(), 0.0);
  {
    ScopedFakeClock clock(1'700'000'000.0);
    double before = VODADeviceUptime();
    clock->setNow(1'000'000'000.0); // the wall clock set back does not move it
    EXPECT_EQ(VODADeviceUptime(), before);
    clock->advance(std::chrono::seconds(5));
    // Uptime moves with time that passes, unlike with the change of wall clock above.
    EXPECT_EQ(VODADeviceUptime(), before + 5);
  }
  // Any negative boot time, or one that is not a number, gives exactly -1. The -5 shows that the
  // value is not simply passed on.
  for (double unreadable : {-1.0, -5.0, std::nan("")}) {
    Clock::setForTesting(std::make_shared<FixedBootClock>(unreadable));
    EXPECT_EQ(VODADeviceUptime(), -1.0);
  }
  // Puts the real clock back, as this test has no fixture to do it.
  Clock::setForTesting(nullptr);
}

} // namespace
} // namespace vod
