// Analytics end to end through the app's own screens: the app configured from the local backend's
// client configuration starts the analytics interface, the reporters follow the screens the UI kit
// shows, and the engine uploads on its own schedule (debug mode: about a second after the data) to
// the backend's measurement service, where the stored bundles are decoded and read.
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/engine/VODAUploader.h"
#include "analytics/interface/ZEDUrazodivu.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/proto/VODAPBMessages.h"
#include "analytics/reporters/VODAScreenViewReporter.h"
#include "analytics/reporters/VODASessionReporter.h"
#include "analytics/storage/VODADatabase.h"
#include "app/ReviewTaskViewController.h"
#include "backend/measurement/MeasurementService.h"
#include "core/ZEDUrazodivuConfiguration.h"
#include "core/nano/NANOAccessors.h"
#include "platform/application/Application.h"
#include "platform/stores/Bundle.h"
#include "platform/threads/Clock.h"
#include "tests/analytics/MonitorTestSupport.h"
#include "tests/app/TaskFixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

namespace vod::app::testing {
namespace {

// One uploaded event, with the screen parameters this suite reads ("" when absent).
struct Uploaded {
  std::string name;
  std::string screenClass;   // "_sc"
  std::string previousClass; // "_pc"
};

class AnalyticsE2ETest : public TaskFixture {
 protected:
  void SetUp() override {
    analyticstest::ProcessMonitorSandbox::ensure();
    VODAMeasurement::monitor()->setDebugModeEnabled(true);
    // Every launch's engine keeps its state in this test's sandbox and reads it anew, as a new
    // process does; never in the process-wide persisted config, which stays bound to the sandbox of
    // whichever test made it first and holds what that test's engine stored (its last upload's
    // failure, its configuration's Last-Modified).
    VODAMeasurement::setSharedInstanceComponentsForTesting([this] { return launchComponents(); });
    // The app launches inactive, as its process does, and becomes active once the first screen is
    // shown.
    onMain([] {
      Application::shared()->setApplicationState(Application::State::kInactive);
      // The screens an earlier test showed are not this launch's.
      VODAScreenViewReporter::sharedInstance()->resetForTesting();
    });
    TaskFixture::SetUp();
  }
  void TearDown() override {
    ZEDUrazodivu::resetForTesting();
    VODAMeasurement::setSharedInstanceComponentsForTesting(nullptr);
    {
      std::lock_guard lock(persistedMutex_);
      persisted_.reset();
    }
    TaskFixture::TearDown();
    VODAMeasurement::monitor()->setDebugModeEnabled(false);
    Bundle::setMainBundlePath({});
    VODOptions::resetDefaultOptions();
    onMain([] { Application::shared()->setApplicationState(Application::State::kActive); });
  }
  // As the app's process starts: its bundle holds its Info.plist (the bundle identifier bundles
  // are sent under) and the backend's client configuration (which names the measurement host the
  // engine reads), and the analytics interface is among the components.
  void prepareLaunch() override {
    std::filesystem::path bundle = root_ / "bundle";
    std::filesystem::create_directories(bundle);
    std::filesystem::copy_file(APP_INFO_PLIST, bundle / "Info.plist",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(backend_->clientConfigFile(), bundle / "DuziveService-Info.plist",
                               std::filesystem::copy_options::overwrite_existing);
    Bundle::setMainBundlePath(bundle);
    ZEDUrazodivu::registerComponent();
  }

  // What the engine of one launch is made with: its persisted state read from the sandbox, and the
  // identity kept there.
  VODAMeasurement::Components launchComponents() {
    VODAMeasurement::Components components;
    std::shared_ptr<VODAPersistedConfig> persisted =
        VODAPersistedConfig::initWithSuiteName(kVODAPersistedConfigSuiteName);
    {
      std::lock_guard lock(persistedMutex_);
      persisted_ = persisted;
    }
    components.persistedConfig = persisted;
    components.identity = [persisted] {
      return VODAIdentity::initWithPersistedConfig(persisted, VODOptions::defaultOptions());
    };
    return components;
  }
  // Ends the analytics of this launch as the process's end would: its persisted state on disk.
  void endAnalytics() {
    std::shared_ptr<VODAPersistedConfig> persisted;
    {
      std::lock_guard lock(persistedMutex_);
      persisted = persisted_;
    }
    ZEDUrazodivu::resetForTesting();
    if (persisted) persisted->synchronizeToDisk();
  }

  static std::shared_ptr<VODASessionReporter> sessionReporter() {
    if (!VODAMeasurement::hasSharedInstance()) return nullptr;
    auto engine = VODAMeasurement::sharedInstance();
    return engine ? engine->sessionReporter() : nullptr;
  }

  // The events of every bundle the measurement service stored, in upload order.
  std::vector<Uploaded> uploaded() {
    std::vector<Uploaded> out;
    for (const auto& stored : backend_->measurement().storedBundles()) {
      auto bundle = VODAPBMeasurementBundle::initWithBuffer(
          std::vector<uint8_t>(stored.bytes.begin(), stored.bytes.end()));
      if (!bundle) {
        ADD_FAILURE() << "bundle " << stored.rowId << " does not decode";
        continue;
      }
      auto events = NANOGetArray<VODAPBEvent>(bundle.get(), VODAPBMeasurementBundle::events);
      for (const auto& proto : events.value_or(std::vector<std::shared_ptr<VODAPBEvent>>{})) {
        auto event = VODAEvent::initWithEventProto(*proto);
        if (!event) continue;
        auto text = [&](const char* key) {
          const VODAValue* value = event->parameters().find(key);
          return value && value->isString() ? value->stringValue().value_or("") : std::string();
        };
        out.push_back({event->name(), text("_sc"), text("_pc")});
      }
    }
    return out;
  }
  static std::vector<std::string> screenViewClasses(const std::vector<Uploaded>& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
      if (event.name == "_vs") out.push_back(event.screenClass);
    return out;
  }
  static bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  std::mutex persistedMutex_;
  std::shared_ptr<VODAPersistedConfig> persisted_; // the current launch's; guarded by persistedMutex_
};

TEST_F(AnalyticsE2ETest, SignInAndTaskScreensUploadSessionAndScreenViewsNamingTheirClasses) {
  std::string olga = addUser("olga@tienda.mx", "Olga", 1, "Gerente");
  std::string ana = addUser("ana@tienda.mx", "Ana", 5, "Supervisor");
  ASSERT_FALSE(olga.empty() || ana.empty());
  seedTask(taskId(1), olga, ana, "Piso", 0, 1);

  showLogin();
  // A session starts as soon as the app is active (the setting the app would make at launch).
  ASSERT_TRUE(driver().runUntil([] { return VODAMeasurement::hasSharedInstance(); }, kWait));
  ZEDUrazodivuConfiguration::sharedInstance()->setMinimumSessionInterval(0);
  ASSERT_TRUE(driver().runUntil(
      [] {
        auto session = sessionReporter();
        return session && session->isReportingEnabled() && session->minimumSessionInterval() == 0;
      },
      kWait));
  onMain([] { Application::shared()->setApplicationState(Application::State::kActive); });

  // Sign in as Ana; the pending list shows the task Olga assigned her.
  ASSERT_TRUE(driver().type("txtCorreo", "ana@tienda.mx"));
  ASSERT_TRUE(driver().type("txtPass", kPassword));
  ASSERT_TRUE(driver().tap("btLogin"));
  std::shared_ptr<PendingViewController> list;
  ASSERT_TRUE(driver().runUntil(
      [&] {
        list = pending();
        return list && titles() == std::vector<std::string>{"Piso"} && !ignoring();
      },
      kWait))
      << driver().dump();
  // Attending it opens its review.
  ASSERT_TRUE(driver().selectRow("table", 0));
  ASSERT_TRUE(driver().tapAlert("Atender"));
  ASSERT_TRUE(driver().runUntil(
      [&] {
        return onMain([&] {
          return std::dynamic_pointer_cast<ReviewTaskViewController>(driver().topController()) != nullptr;
        });
      },
      kWait));

  // The engine uploads on its own schedule: the session start and the screens up to the review arrive.
  std::vector<Uploaded> events;
  ASSERT_TRUE(driver().runUntil(
      [&] {
        events = uploaded();
        auto classes = screenViewClasses(events);
        return contains(classes, "ReviewTaskViewController") &&
               std::any_of(events.begin(), events.end(), [](const Uploaded& e) { return e.name == "_s"; });
      },
      kWait))
      << "events uploaded: " << events.size();
  EXPECT_TRUE(backend_->measurement().violations().empty());

  // The screens in the order shown, each naming the one before. (The pending list sits in a
  // navigation controller inside the tab bar: the top-controller rules resolve the tab bar one level,
  // to that navigation controller, so the list is reported under the container's class.)
  std::vector<const Uploaded*> views;
  for (const auto& event : events)
    if (event.name == "_vs") views.push_back(&event);
  ASSERT_GE(views.size(), 3u);
  EXPECT_EQ(views.front()->screenClass, "ViewController"); // the login screen's class
  EXPECT_EQ(views.front()->previousClass, "");
  EXPECT_EQ(views.back()->screenClass, "ReviewTaskViewController");
  for (size_t i = 1; i < views.size(); ++i) {
    EXPECT_EQ(views[i]->previousClass, views[i - 1]->screenClass) << i;
    EXPECT_NE(views[i]->screenClass, views[i - 1]->screenClass) << i;
  }
  // One session, started while the login screen was on view.
  std::vector<const Uploaded*> starts;
  for (const auto& event : events)
    if (event.name == "_s") starts.push_back(&event);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->screenClass, "ViewController");
}

// The system clock moved on by a fixed time: the app launched again days later.
class LaterClock : public Clock {
 public:
  explicit LaterClock(double laterBySeconds) : laterBy_(laterBySeconds) {}
  double now() const override { return system_.now() + laterBy_; }
  std::chrono::nanoseconds monotonic() const override { return system_.monotonic(); }
  double bootTime() const override { return system_.bootTime(); }

 private:
  SystemClock system_;
  double laterBy_;
};

// The measurement service serves the app's settings from its fixture, written before each launch.
class AnalyticsSettingsE2ETest : public AnalyticsE2ETest {
 protected:
  void TearDown() override {
    AnalyticsE2ETest::TearDown();
    Clock::setForTesting(nullptr);
  }
  void prepareLaunch() override {
    const std::string& appId = backend_->clientConfig().identity.appId;
    std::string settings =
        R"([{"name": "measurement.session.default_minimum_interval", "value": "0"},)"
        R"( {"name": "measurement.audience.filter_max_count_per_audience", "value": "20"}])";
    std::string config = R"({"version": )" + std::to_string(++version_) + R"(, "dmp_app_id": ")" + appId +
                         R"(", "settings": )" + settings;
    if (withAudience_) {
      // One audience of 15 property filters: more than the default limit of 10 allows.
      std::string filters;
      for (int id = 0; id < 15; ++id)
        filters +=
            std::string(id ? ", " : "") + R"({"filter_id": )" + std::to_string(id) +
            R"(, "property_name": "tienda", "filter": {"string_filter": {"match_type": 5, "expression": "centro"}}})";
      config += R"(, "audiences": [{"audience_id": 7, "property_filters": [)" + filters + "]}]";
    }
    config += "}";
    std::filesystem::path fixture = backend_->measurement().configFixtureFile();
    {
      std::ofstream out(fixture, std::ios::binary | std::ios::trunc);
      out << "{\"" << appId << "\": " << config << "}";
    }
    // A new fixture is newer than what the app last fetched, whatever the file system's resolution.
    std::filesystem::last_write_time(fixture, std::filesystem::file_time_type::clock::now() +
                                                  std::chrono::hours(version_));
    AnalyticsE2ETest::prepareLaunch();
  }

  static std::shared_ptr<VODAMeasurement> engine() {
    return VODAMeasurement::hasSharedInstance() ? VODAMeasurement::sharedInstance() : nullptr;
  }
  // The audiences the engine's database holds filters of.
  static std::vector<int32_t> storedAudiences() {
    auto shared = engine();
    if (!shared) return {};
    std::promise<std::vector<int32_t>> ids;
    shared->scheduleOnWorkerQueue([&] {
      Error error;
      std::optional<std::vector<int32_t>> found =
          shared->database() ? shared->database()->allAudienceIDs(&error) : std::nullopt;
      ids.set_value(found.value_or(std::vector<int32_t>{}));
    });
    return ids.get_future().get();
  }

  // The engine has nothing left to send: no raw event, no queued bundle, no request in flight.
  static bool nothingLeftToUpload() {
    auto shared = engine();
    if (!shared) return false;
    std::promise<bool> idle;
    shared->scheduleOnWorkerQueue([&] {
      Error error;
      auto database = shared->database();
      auto uploader = shared->uploader();
      std::optional<Value> raw = database ? database->isRawEventsTableEmpty(&error) : std::nullopt;
      std::optional<Value> queued = database ? database->isQueuedBundleTableEmpty(&error) : std::nullopt;
      auto yes = [](const std::optional<Value>& value) {
        return value && value->isNumber() && value->asInt64() != 0;
      };
      idle.set_value(yes(raw) && yes(queued) && uploader && !uploader->isNetworkRequestPending());
    });
    return idle.get_future().get();
  }
  // The configuration requests the measurement service answered.
  size_t configFetches() const {
    size_t count = 0;
    for (const auto& request : backend_->measurement().received())
      if (request.method == "GET" && request.target.rfind("/config/app/", 0) == 0 && request.status == 200)
        ++count;
    return count;
  }

  int version_ = 0;
  bool withAudience_ = false;
};

// The served settings across a real start-up and a relaunch. The engine fetches its settings only
// while it uploads (when nothing is queued and they are stale), so each fetch is waited for through
// what starts it: at the first launch the first-open event, at the relaunch the session that starts
// when the app becomes active; the first launch ends once it has sent everything, so that nothing it
// left behind starts the second fetch.
TEST_F(AnalyticsSettingsE2ETest, ServedSettingsReachTheSessionReporterAndTheAudienceLimitsAfterStartUp) {
  // First launch: the engine starts, uploads its first open, fetches the served settings on the
  // way and keeps them; every class reads them from then on, and the interface answers the engine's
  // own app instance ID.
  showLogin();
  ASSERT_TRUE(driver().runUntil([] { return engine() && engine()->engineRemoteConfig() != nullptr; }, kWait));
  std::shared_ptr<VODAMeasurement> first = engine();
  ASSERT_TRUE(driver().runUntil(
      [&] { return first->engineRemoteConfig()->sessionDefaultMinimumInterval() == 0; }, kWait));
  EXPECT_EQ(configFetches(), 1u);
  EXPECT_EQ(VODAMeasurement::remoteConfig(), first->engineRemoteConfig());
  EXPECT_EQ(VODAMeasurement::remoteConfig()->sessionDefaultMinimumInterval(), 0);
  EXPECT_EQ(VODAMeasurement::remoteConfig()->maxFiltersPerAudience(), 20);
  ASSERT_TRUE(first->identity());
  EXPECT_FALSE(first->identity()->appInstanceID().empty());
  EXPECT_EQ(ZEDUrazodivu::appInstanceID(), first->identity()->appInstanceID());
  const std::string appInstanceID = ZEDUrazodivu::appInstanceID();
  ASSERT_TRUE(driver().runUntil([] { return nothingLeftToUpload(); }, kWait));
  first.reset();
  endAnalytics();
  EXPECT_EQ(VODAMeasurement::remoteConfig(), VODARemoteConfig::defaultInstance());
  EXPECT_EQ(ZEDUrazodivu::appInstanceID(), "");

  // Two days later the app launches again: the session reporter starts with the stored minimum
  // interval and the audience limit is the stored one, before anything is fetched.
  Clock::setForTesting(std::make_shared<LaterClock>(2 * 86400.0));
  withAudience_ = true;
  relaunch();
  showLogin();
  ASSERT_TRUE(driver().runUntil(
      [] {
        auto session = sessionReporter();
        return session && session->isReportingEnabled();
      },
      kWait));
  EXPECT_EQ(sessionReporter()->minimumSessionInterval(), 0);
  EXPECT_EQ(VODAMeasurement::remoteConfig(), engine()->engineRemoteConfig());
  EXPECT_EQ(VODAMeasurement::remoteConfig()->maxFiltersPerAudience(), 20);
  EXPECT_EQ(ZEDUrazodivu::appInstanceID(), appInstanceID);
  EXPECT_EQ(configFetches(), 1u);
  EXPECT_TRUE(storedAudiences().empty());

  // The app becomes active as its first screen shows: a session starts, its start is what the
  // engine has to upload, and with settings two days old the upload fetches them first. They now
  // hold an audience of 15 filters, which only the stored limit of 20 admits.
  onMain([] { Application::shared()->setApplicationState(Application::State::kActive); });
  ASSERT_TRUE(driver().runUntil([] { return storedAudiences() == std::vector<int32_t>{7}; }, kWait))
      << "audiences stored: " << storedAudiences().size() << ", configuration fetches: " << configFetches();
  EXPECT_EQ(configFetches(), 2u);
  EXPECT_EQ(VODAMeasurement::remoteConfig()->maxFiltersPerAudience(), 20);
  // The session's start goes up once the settings are in.
  ASSERT_TRUE(driver().runUntil(
      [&] {
        auto events = uploaded();
        return std::any_of(events.begin(), events.end(), [](const Uploaded& e) { return e.name == "_s"; });
      },
      kWait));
  EXPECT_EQ(ZEDUrazodivu::appInstanceID(), appInstanceID);
}

} // namespace
} // namespace vod::app::testing
