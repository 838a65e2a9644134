// The engine's uploads and configuration fetches against the local backend's measurement service,
// with the upload alarm on a fake clock and the network's reachability set by the test.
#include "analytics/engine/VODAUploader.h"

#include "analytics/engine/VODAASIdentifierManager.h"
#include "analytics/engine/VODAAlarm.h"
#include "analytics/engine/VODABundler.h"
#include "analytics/engine/VODAEnvironmentInfo.h"
#include "analytics/engine/VODAIdentity.h"
#include "analytics/engine/VODAMeasurement.h"
#include "analytics/engine/VODAPersistedConfig.h"
#include "analytics/engine/VODARemoteConfig.h"
#include "analytics/interface/ZEDUrazodivu.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/storage/VODADatabase.h"
#include "backend/Backend.h"
#include "backend/measurement/MeasurementService.h"
#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODNetwork.h"
#include "core/VODOptions.h"
#include "core/nano/NANOAccessors.h"
#include "platform/application/Application.h"
#include "platform/network/Http.h"
#include "platform/stores/Keychain.h"
#include "platform/threads/Clock.h"
#include "platform/threads/NotificationCenter.h"
#include "platform/threads/RunLoop.h"
#include "tests/analytics/MonitorTestSupport.h"
#include "tests/analytics/engine/EngineTestSupport.h"
#include "tests/analytics/engine/ManualTimerSource.h"
#include "tests/support/MainLoop.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

namespace vod {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;
using Reply = backend::MeasurementService::ScriptedReply;

// Fixture that joins a real engine to a measurement backend started for each test. Time and timers
// are fake and reachability is whatever setOnline last reported, so a test decides when an upload
// becomes due; the HTTP exchange itself is real, which is why tests wait with pumpUntil and
// settle. Engine state belongs to the worker queue, so the helpers read and drive the uploader and
// the database through onWorker. A test calls start first, since engine_, network_ and persisted_
// are null until then.
class VODAUploaderTest : public analyticstest::MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    setArguments({"-VODDebugEnabled"}); // the engine's level-7 lines are printed
    backend::BackendOptions options;
    options.dataDir = Sandbox::root() / "backend";
    backend_ = std::make_unique<backend::Backend>(options);
    // The client configuration and the CA file are read only after a successful start; a failed
    // start ends the set-up here with the backend's own description.
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->localizedDescription();
    // This setting is process-wide, so TearDown clears it again; otherwise the next test would
    // keep pointing at the certificate file of a backend that is gone.
    Http::setExtraTrustedCAFile(backend_->caFile());
    appID_ = backend_->clientConfig().identity.appId;
  }
  void TearDown() override {
    // The monitor's lines are printed only for a failed test and only when VOD_DUMP_MONITOR is
    // set, so ordinary runs stay quiet.
    if (HasFailure() && getenv("VOD_DUMP_MONITOR")) {
      for (const auto& line : lines(*VODAMeasurement::monitor())) printf("%s\n", line.c_str());
    }
    // The engine goes first because it talks to the other two: released in this order, it loses
    // neither its network nor its service while it may still have work queued.
    engine_.reset();
    network_.reset();
    backend_.reset();
    Http::setExtraTrustedCAFile({});
    MonitorTest::TearDown();
  }

  backend::MeasurementService& service() { return backend_->measurement(); }

  // Builds the engine as an app launch would and returns once the work its construction queued has
  // run. It may be called again in one test after engine_ is reset: the backend and the keychain
  // carry over, while the network and the components are made anew.
  void start(bool online = true) {
    auto options = VODOptions::initWithDuziveAppID(appID_, "1234");
    // The network has to exist before components() runs, because that copies network_ into what
    // the engine receives. Its reachability is set here too, so the engine sees the wanted state
    // from its first schedule.
    makeNetwork(online);
    engine_ = std::make_shared<VODAMeasurement>(options, components(options));
    drain();
    ASSERT_NE(engine_->uploader(), nullptr);
  }
  void makeNetwork(bool online) {
    network_ = VODNetwork::initWithReachabilityHost("localhost");
    ASSERT_NE(network_, nullptr);
    // The test, not the machine's interfaces, says whether the network is there.
    network_->reachabilityChecker()->stop();
    setOnline(online);
  }
  // Starts from the fixed device description and replaces what an upload test must control: host,
  // network, timers, application and serial queue. persisted_ keeps the same object the engine
  // uses, so tests can read its stamps and also reset them.
  VODAMeasurement::Components components(std::shared_ptr<VODOptions> options) {
    VODAMeasurement::Components components = analyticstest::fixedDeviceComponents(options, keychain_);
    persisted_ = components.persistedConfig;
    components.measurementHost = backend_->clientConfig().measurementHost();
    components.network = network_;
    components.timers = timers_;
    components.application = [app = application_] { return app; };
    // Blocks meant for the serial queue run inside the call that hands them over. Draining the
    // worker queue is then enough to know that such work is done as well.
    components.dispatchAsyncOnSerialQueue = [](std::function<void()> block) { block(); };
    return components;
  }
  // As the reachability checker reports it, on the main queue.
  void setOnline(bool online) {
    auto network = network_;
    std::promise<void> done;
    DispatchQueue::main()->async([&] {
      network->reachability(*network->reachabilityChecker(),
                            online ? kVODReachabilityViaWifi : kVODReachabilityNotReachable);
      done.set_value();
    });
    auto future = done.get_future();
    ASSERT_TRUE(
        RunLoop::main().runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s));
  }
  // Runs `block` on the worker queue and waits for it (and for everything queued before it).
  void onWorker(const std::function<void()>& block = [] {}) {
    std::promise<void> done;
    engine_->scheduleOnWorkerQueue([&] {
      block();
      done.set_value();
    });
    done.get_future().wait();
  }
  void drain() { onWorker(); }
  // Waits until the request in flight has been answered and its completion has run.
  void settle() {
    ASSERT_TRUE(pumpUntil(
        [&] {
          bool pending = true;
          onWorker([&] { pending = engine_->uploader()->isNetworkRequestPending(); });
          return !pending;
        },
        60s));
    drain();
  }
  // Events are stamped with the fake clock. Several logged without an advance in between share one
  // timestamp, so a test that checks their order checks the order of logging.
  void log(const std::string& name, VODAObjectParameters parameters = {}) {
    engine_->logEvent(VODAEvent::initWithOrigin("app", true, name, clock_->now(), 0, parameters));
  }
  // Counts on the worker queue. A failed count gives -1 rather than 0, so that an unreadable table
  // cannot pass for an empty queue.
  int64_t queuedBundles() {
    int64_t count = -1;
    onWorker([&] { count = engine_->database()->store()->rowCount("queue", nullptr).value_or(-1); });
    return count;
  }
  int64_t rawEvents() {
    int64_t count = -1;
    onWorker([&] { count = engine_->database()->store()->rowCount("raw_events", nullptr).value_or(-1); });
    return count;
  }
  // Counts the monitor's lines that contain `code`. The flush comes first because lines still
  // buffered would be missed. The count covers whatever the monitor holds, so tests that expect
  // one more line compare with an earlier count.
  int count(const char* code) {
    VODAMeasurement::monitor()->flushForTesting();
    int n = 0;
    for (const auto& line : lines(*VODAMeasurement::monitor()))
      if (line.find(code) != std::string::npos) ++n;
    return n;
  }
  // Gives the newest line with the code, or an empty string when there is none; a later find on
  // that result then fails the expectation.
  std::string lastLine(const char* code) {
    VODAMeasurement::monitor()->flushForTesting();
    std::string found;
    for (const auto& line : lines(*VODAMeasurement::monitor()))
      if (line.find(code) != std::string::npos) found = line;
    return found;
  }
  // Uploads now, on the worker queue, and waits for the answer.
  void uploadNow() {
    onWorker([&] { engine_->uploader()->uploadData(); });
    settle();
  }
  void fetchNow() {
    onWorker([&] { engine_->uploader()->fetchRemoteConfig(); });
    settle();
  }
  // Tells uploads from configuration fetches by method alone: the engine posts batches and gets
  // configurations. The count starts over at service().clear().
  size_t uploadsReceived() {
    size_t n = 0;
    for (const auto& request : service().received())
      if (request.method == "POST") ++n;
    return n;
  }
  std::vector<backend::MeasurementService::ReceivedRequest> configRequests() {
    std::vector<backend::MeasurementService::ReceivedRequest> out;
    for (const auto& request : service().received())
      if (request.method == "GET") out.push_back(request);
    return out;
  }
  // Returns the first header that matches by the platform's header-name comparison. An absent
  // header gives nullopt, which the conditional-fetch test relies on to tell "not sent" from "sent
  // empty".
  static std::optional<std::string> header(const backend::MeasurementService::ReceivedRequest& request,
                                           const std::string& name) {
    for (const auto& [key, value] : request.headers)
      if (httpHeaderNameEquals(key, name)) return value;
    return std::nullopt;
  }
  void writeFixture(const std::string& json) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and a fetch made next reads the complete JSON.
    std::ofstream(service().configFixtureFile(), std::ios::binary | std::ios::trunc) << json;
  }
  // Puts a bundle straight into the queue without passing the bundler, which lets a test choose
  // its app ID and age. `end` is in seconds and both bundle stamps are in milliseconds, so
  // 1700000000 becomes 1700000000000. Start and end are equal because the bundle holds a single
  // event.
  void queueBundle(const std::string& app, double end) {
    auto bundle = VODAPBMeasurementBundle::initWithMessageInfo();
    NANOSetInt32(bundle.get(), VODAPBMeasurementBundle::protocol_version, 1);
    NANOSetString(bundle.get(), VODAPBMeasurementBundle::app_id, app);
    auto event = VODAEvent::initWithOrigin("app", true, "pedido", end, 0, {});
    NANOSetArray(bundle.get(), VODAPBMeasurementBundle::events,
                 std::vector<std::shared_ptr<VODAPBEvent>>{event->protoEvent()});
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::start_timestamp_millis,
                 static_cast<int64_t>(end * 1000));
    NANOSetInt64(bundle.get(), VODAPBMeasurementBundle::end_timestamp_millis,
                 static_cast<int64_t>(end * 1000));
    onWorker([&] { ASSERT_TRUE(engine_->database()->insertBundle(*bundle, false, nullptr)); });
  }
  // Bundles everything stored and clears the stamps, so that a test starts from a known queue.
  void bundleStoredEvents() {
    onWorker([&] {
      // One call need not take everything, so the bundler is called until it returns false. What
      // is left afterwards is in the queue table, where queuedBundles sees it.
      while (engine_->uploader()->bundler().bundleRawEvents()) {
      }
    });
  }

  // Starts at the real time: first open takes its time from the files of the installation.
  ScopedFakeClock clock_{std::floor(SystemClock().now())};
  // Built from clock_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::shared_ptr<analyticstest::ManualTimerSource> timers_ =
      std::make_shared<analyticstest::ManualTimerSource>(clock_.clock());
  // Also declared before its user: application_ is made with a reference to this center and,
  // members being destroyed in reverse order, is released before it.
  NotificationCenter center_;
  std::shared_ptr<Application> application_ = std::make_shared<Application>(center_);
  std::unique_ptr<backend::Backend> backend_;
  std::string appID_;
  std::shared_ptr<VODNetwork> network_;
  std::shared_ptr<VODAPersistedConfig> persisted_;
  std::shared_ptr<InMemoryKeychain> keychain_ = std::make_shared<InMemoryKeychain>();
  std::shared_ptr<VODAMeasurement> engine_;
};

// Follows ten events from the log through bundling, the alarm and the upload, and reads them back
// from what the service stored. Reachability is the trigger: offline the schedule arms no timer,
// and the change to online arms exactly one.
TEST_F(VODAUploaderTest, EventsLoggedOfflineReachTheServiceInOrderOnceTheNetworkIsBack) {
  start(/*online=*/false);
  for (int i = 0; i < 10; ++i)
    log("compra", {{"item", VODAObject(Value("pan"))}, {"n", VODAObject(Value(int64_t{i}))}});
  drain();
  EXPECT_GT(count("I-ACS023026"), 0); // no network: nothing scheduled
  EXPECT_EQ(timers_->pendingCount(), 0u);

  setOnline(true); // the engine waits for this as the network's reachability delegate
  drain();
  EXPECT_EQ(timers_->pendingCount(), 1u);
  timers_->advance(20); // newest event + 15 s
  // Receiving the request is only half of the exchange. The settle after it waits for the engine's
  // own completion, which deletes the bundles and sets the success stamp checked at the end.
  ASSERT_TRUE(pumpUntil([&] { return uploadsReceived() >= 1; }, 60s));
  settle();

  ASSERT_EQ(uploadsReceived(), 1u);
  // The settings were never fetched: the configuration comes first (there is none: 404), then the
  // batch.
  auto received = service().received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].status, 404);
  auto request = received[1];
  EXPECT_EQ(request.target, "/a");
  EXPECT_EQ(request.status, 204);
  EXPECT_EQ(header(request, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(request, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_TRUE(service().violations().empty());

  // The app's ten events, in order, with their parameters; first open and the engagement events
  // of the start travel in the same batch.
  std::vector<int64_t> numbers;
  for (const auto& stored : service().storedBundles()) {
    EXPECT_EQ(stored.appId, "com.example.tareas");
    // The service keeps the bytes it was sent, so decoding them with the client's own message
    // classes checks the whole way through encoding, compression and transport.
    auto bundle = VODAPBMeasurementBundle::initWithBuffer(
        std::vector<uint8_t>(stored.bytes.begin(), stored.bytes.end()));
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(NANOGetInt64(bundle.get(), VODAPBMeasurementBundle::uploading_dmp_version), 40003);
    auto events = NANOGetArray<VODAPBEvent>(bundle.get(), VODAPBMeasurementBundle::events);
    ASSERT_TRUE(events);
    for (const auto& proto : *events) {
      auto event = VODAEvent::initWithEventProto(*proto);
      ASSERT_NE(event, nullptr);
      if (event->name() != "compra") continue;
      EXPECT_EQ(event->origin(), "app");
      ASSERT_TRUE(event->parameters().find("item"));
      EXPECT_EQ(event->parameters().find("item")->stringValue(), "pan");
      numbers.push_back(event->parameters().find("n")->int64Value());
    }
  }
  EXPECT_EQ(numbers, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Both tables are empty: the raw events were moved into bundles, and the 204 let the uploader
  // delete those. A row left in either would be sent a second time.
  EXPECT_EQ(queuedBundles(), 0);
  EXPECT_EQ(rawEvents(), 0);
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(persisted_->lastSuccessfulUploadTimestamp(), clock_->now());
}

// The same road from the public interface: the calls wait for the engine's start, then travel.
TEST_F(VODAUploaderTest, PublicCallsMadeOfflineReachTheServiceAsOneBatchInOrder) {
  auto options = VODOptions::initWithDuziveAppID(appID_, "1234");
  makeNetwork(/*online=*/false);
  // Has to be set before the app is configured, because the shared engine is built from these
  // components during that start.
  VODAMeasurement::setSharedInstanceComponentsForTesting([this, options] { return components(options); });
  // As the app does at launch: the core starts the registered interface for the default app.
  ZEDUrazodivu::registerComponent();
  VODApp::configureWithOptions(options);
  for (int i = 0; i < 10; ++i)
    ZEDUrazodivu::logEventWithName(
        "compra", {{"item", VODAObject(Value("pan"))}, {"n", VODAObject(Value(int64_t{i}))}});
  // The shared engine does not exist until the interface's start has run on its serial queue. Each
  // round drains that queue and looks again; engine_ may still be null in the first rounds, hence
  // the check before uploader().
  ASSERT_TRUE(pumpUntil(
      [&] {
        ZEDUrazodivu::drainSerialQueueForTesting();
        engine_ = VODAMeasurement::sharedInstance();
        return engine_ && engine_->uploader();
      },
      60s));
  ZEDUrazodivu::drainSerialQueueForTesting();
  drain();
  EXPECT_EQ(uploadsReceived(), 0u);
  setOnline(true);
  drain();
  timers_->advance(20);
  ASSERT_TRUE(pumpUntil([&] { return uploadsReceived() >= 1; }, 60s));
  settle();
  EXPECT_EQ(uploadsReceived(), 1u);
  EXPECT_TRUE(service().violations().empty());
  std::vector<int64_t> numbers;
  for (const auto& stored : service().storedBundles()) {
    auto bundle = VODAPBMeasurementBundle::initWithBuffer(
        std::vector<uint8_t>(stored.bytes.begin(), stored.bytes.end()));
    ASSERT_NE(bundle, nullptr);
    auto events = NANOGetArray<VODAPBEvent>(bundle.get(), VODAPBMeasurementBundle::events);
    ASSERT_TRUE(events);
    for (const auto& proto : *events) {
      auto event = VODAEvent::initWithEventProto(*proto);
      ASSERT_NE(event, nullptr);
      if (event->name() != "compra") continue;
      EXPECT_EQ(event->origin(), "app");
      EXPECT_EQ(event->parameters().find("item")->stringValue(), "pan");
      numbers.push_back(event->parameters().find("n")->int64Value());
    }
  }
  EXPECT_EQ(numbers, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(queuedBundles(), 0);
  // The fixture's reference is dropped first so that the interface's reset can let go of the
  // shared engine. The calls after it clear process-wide state, such as the default app and the
  // registered components, that the next test would otherwise inherit.
  engine_.reset();
  ZEDUrazodivu::resetForTesting();
  VODApp::resetApps();
  VODOptions::resetDefaultOptions();
  VODComponentRegistry::resetForTesting();
  VODAMeasurement::setSharedInstanceComponentsForTesting(nullptr);
}

// A refused batch must stay queued for a later try. All three statuses set the failure stamp, but
// only 503 and 429 also set the back-off stamp; a 500 leaves it at 0.
TEST_F(VODAUploaderTest, RefusedUploadsKeepTheBundlesAndStampFailureAndBackOff) {
  start();
  bundleStoredEvents();
  // The engine's start logs events of its own, so the queue is already filled without a call to
  // log. The number is kept as the yardstick for every refusal below.
  const int64_t queued = queuedBundles();
  ASSERT_GT(queued, 0);
  struct Case {
    int status;
    bool backoff;
  };
  for (const Case& c : std::vector<Case>{{503, true}, {500, false}, {429, true}}) {
    SCOPED_TRACE(c.status);
    // Both stamps are cleared and the clock is moved for each case, so a value found afterwards
    // can only come from this case's reply. Without that, the 500 case would see the back-off
    // stamp left by the 503.
    persisted_->setLastFailedUploadTimestamp(0);
    persisted_->setLastBackoffTimestamp(0);
    clock_->advance(1s);
    service().scriptUploads({Reply{c.status, {}, false, std::nullopt}});
    uploadNow();
    EXPECT_EQ(queuedBundles(), queued);
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), clock_->now());
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), c.backoff ? clock_->now() : 0);
    // The IDs in flight are released after a refusal too; the bundles are then free to be picked
    // for the next batch.
    EXPECT_TRUE(engine_->uploader()->uploadingBundleIDs().empty());
  }
  // The back-off holds the next upload until the stamp + 43200 s.
  onWorker([&] { engine_->uploader()->alarm().cancel(); });
  service().scriptUploads({Reply{503, {}, false, std::nullopt}});
  uploadNow();
  const double backoff = persisted_->lastBackoffTimestamp();
  std::optional<double> due;
  onWorker([&] { due = engine_->uploader()->alarm().scheduledTimestamp(); });
  ASSERT_TRUE(due);
  EXPECT_GE(*due, backoff + 43200);
}

// Two bundles of one app and then one of another give two posts: the first carries both of
// com.example.uno, the second carries com.example.dos. The bundles keep their order in the queue
// across the split.
TEST_F(VODAUploaderTest, ABatchCarriesOnlyTheLeadingAppID) {
  start();
  bundleStoredEvents();
  uploadNow(); // the start's own events
  ASSERT_EQ(queuedBundles(), 0);
  service().clear();
  const double now = clock_->now();
  queueBundle("com.example.uno", now - 30);
  queueBundle("com.example.uno", now - 20);
  queueBundle("com.example.dos", now - 10);
  service().scriptUploads({Reply{204, {}, false, std::nullopt}, Reply{204, {}, false, std::nullopt}});
  // uploadNow is not used here because its settle could end in the gap between the two requests.
  // Both posts are awaited first, then the last completion.
  onWorker([&] { engine_->uploader()->uploadData(); });
  // Success with more data waiting sends the next batch at once.
  ASSERT_TRUE(pumpUntil([&] { return uploadsReceived() >= 2; }, 60s));
  settle();
  EXPECT_EQ(uploadsReceived(), 2u);
  auto stored = service().storedBundles();
  ASSERT_GE(stored.size(), 3u);
  std::vector<std::string> apps;
  // Only the last three stored bundles are compared, so what the service stored for the start's
  // own events does not matter.
  for (size_t i = stored.size() - 3; i < stored.size(); ++i) apps.push_back(stored[i].appId);
  EXPECT_EQ(apps, (std::vector<std::string>{"com.example.uno", "com.example.uno", "com.example.dos"}));
  EXPECT_EQ(queuedBundles(), 0);
}

// When the service accepted a batch but the rows cannot be deleted, sending again at once would
// deliver the same bundles twice. The uploader therefore stops for 3600 s, measured in uptime so
// that a change of the wall clock does not shorten it.
TEST_F(VODAUploaderTest, AFailedDeletionAfterSuccessSuspendsUploadsForAnHourOfUptime) {
  start();
  bundleStoredEvents();
  const int64_t queued = queuedBundles();
  ASSERT_GT(queued, 0);
  onWorker([&] {
    // The trigger makes each DELETE on the queue fail with an abort while inserts and reads keep
    // working, so only the step after the successful upload goes wrong.
    ASSERT_TRUE(engine_->database()->store()->executeSQL(
        "CREATE TRIGGER keep_queue BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END", nullptr));
  });
  uploadNow();
  EXPECT_EQ(count("I-ACS023045"), 1);
  EXPECT_EQ(queuedBundles(), queued); // still there: the service has them, the deletion failed
  double suspended = 0;
  onWorker([&] { suspended = engine_->uploader()->suspendedUploadTimestamp(); });
  EXPECT_EQ(suspended, clock_->bootTime());

  clock_->advance(600s);
  onWorker([&] { engine_->uploader()->updateSchedule(); });
  // 600 s of the 3600 have passed, so the line is expected to give 3000 as what remains.
  std::string line = lastLine("I-ACS023023");
  EXPECT_NE(line.find("3000"), std::string::npos) << line;
  std::optional<double> due;
  onWorker([&] { due = engine_->uploader()->alarm().scheduledTimestamp(); });
  EXPECT_FALSE(due); // suspended: the alarm is off

  // 600 + 3000 reaches exactly 3600 s, and at that point the next updateSchedule already clears
  // the stamp to 0: the limit itself counts as over.
  clock_->advance(3000s);
  onWorker([&] {
    engine_->uploader()->updateSchedule();
    suspended = engine_->uploader()->suspendedUploadTimestamp();
  });
  EXPECT_EQ(suspended, 0);
}

// The setting is served in milliseconds as text and read in seconds: "60000" turns the default of
// 3600 into 60. The second fetch shows that a 304 keeps the settings and still counts as a contact
// with the service.
TEST_F(VODAUploaderTest, TheConfigurationIsFetchedConditionallyAndApplied) {
  writeFixture("{\"" + appID_ + "\": {\"version\": 3, \"dmp_app_id\": \"" + appID_ +
               "\", \"settings\": [{\"name\": \"measurement.upload.interval\", \"value\": \"60000\"}]}}");
  start();
  auto settings = engine_->engineRemoteConfig();
  EXPECT_EQ(settings->uploadingInterval(), 3600);
  fetchNow();
  auto requests = configRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(header(requests[0], "If-Modified-Since")); // the first fetch ever
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_EQ(requests[0].target.find("/config/app/"), 0u) << requests[0].target;
  EXPECT_EQ(settings->uploadingInterval(), 60); // the fetched interval is in force
  EXPECT_EQ(settings->version(), 3);
  EXPECT_EQ(settings->lastRemoteConfigUpdateTimestamp(), clock_->now());

  // The clock has to move, or the exchange stamp of the second fetch could not be told from that
  // of the first.
  clock_->advance(100s);
  fetchNow();
  requests = configRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(header(requests[1], "If-Modified-Since"));
  EXPECT_EQ(requests[1].status, 304);
  EXPECT_EQ(count("I-ACS023131"), 1);
  EXPECT_EQ(settings->lastRemoteConfigUpdateTimestamp(), clock_->now()); // the exchange stamp moved
  EXPECT_EQ(settings->uploadingInterval(), 60);
}

// Each refusal gets its own log code and counts as an exchange without being an upload failure.
// Only the 503 at the end, where the service gave no answer about the configuration, sets the
// failure and back-off stamps.
TEST_F(VODAUploaderTest, RefusedConfigurationsLeaveTheSettingsAsTheyAre) {
  start();
  auto settings = engine_->engineRemoteConfig();
  // A configuration that would set a 60 s interval, padded with `padding` bytes of other settings.
  auto encode = [](const std::string& app, size_t padding) {
    auto config = VODAPBMeasurementConfig::initWithMessageInfo();
    NANOSetString(config.get(), VODAPBMeasurementConfig::dmp_app_id, app);
    auto setting = VODAPBSetting::initWithMessageInfo();
    NANOSetString(setting.get(), VODAPBSetting::name, "measurement.upload.interval");
    NANOSetString(setting.get(), VODAPBSetting::value, "60000");
    std::vector<std::shared_ptr<VODAPBSetting>> list{setting};
    // Fillers of 65536 bytes are added until the padding is reached: 0 gives none, and 2 MiB =
    // 2097152 gives 32. Names and framing come on top, so the body ends slightly above 2 MiB.
    for (size_t i = 0; i * 65536 < padding; ++i) {
      auto filler = VODAPBSetting::initWithMessageInfo();
      NANOSetString(filler.get(), VODAPBSetting::name, "relleno." + std::to_string(i));
      NANOSetString(filler.get(), VODAPBSetting::value, std::string(65536, '1'));
      list.push_back(filler);
    }
    NANOSetArray(config.get(), VODAPBMeasurementConfig::settings, list);
    auto bytes = *config->protoBuffer();
    return std::string(bytes.begin(), bytes.end());
  };
  struct Case {
    const char* name;
    Reply reply;
    const char* code;
  };
  std::vector<Case> cases = {
      {"unknown app", Reply{404, {}, false, std::nullopt}, "I-ACS023130"},
      {"another app ID", Reply{200, 0ms, false, encode("1:9:ios:ffff", 0)}, "I-ACS023136"},
      {"a 2 MiB body", Reply{200, 0ms, false, encode(appID_, 2u << 20)}, "I-ACS023135"},
      {"not a configuration", Reply{200, 0ms, false, std::string("\xff\xff\xff", 3)}, "I-ACS023135"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(10s);
    service().scriptConfigs({c.reply});
    // Two of the cases share a code and the monitor keeps earlier lines, so the check is for one
    // more line than before and not for a total.
    int before = count(c.code);
    fetchNow();
    EXPECT_EQ(count(c.code), before + 1);
    EXPECT_EQ(settings->uploadingInterval(), 3600);
    EXPECT_EQ(settings->lastRemoteConfigUpdateTimestamp(), clock_->now()); // still an exchange
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
  }
  clock_->advance(10s);
  service().scriptConfigs({Reply{503, {}, false, std::nullopt}});
  fetchNow();
  EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), clock_->now());
  EXPECT_EQ(persisted_->lastBackoffTimestamp(), clock_->now());
}

// One background task at a time is held: beginning a new one ends the one before, and the schedule
// returns the last when it has nothing to wait for. A task left open would keep the application's
// list from becoming empty.
TEST_F(VODAUploaderTest, ResigningActiveTwiceEndsTheFirstTaskAndTheSecondWhenTheScheduleDisarms) {
  start(/*online=*/false);
  const auto uploader = engine_->uploader();
  engine_->handleAppWillResignActiveEvent();
  drain();
  // Offline: the upload is not sent and the schedule gives the task back at once.
  EXPECT_EQ(uploader->backgroundUpdateTask(), kBackgroundTaskInvalid);
  EXPECT_TRUE(application_->openBackgroundTasks().empty());

  // Held by the app's main queue meanwhile: the two tasks are begun before either upload runs.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The worker queue stands still from here until release.set_value(). In between, nothing may
  // call onWorker or a helper built on it, such as drain or settle, because that would wait
  // forever. The gate is a shared_future so that the lambda can be copied into a std::function.
  engine_->scheduleOnWorkerQueue([gate] { gate.wait(); });
  engine_->handleAppWillResignActiveEvent();
  BackgroundTaskIdentifier first = uploader->backgroundUpdateTask();
  EXPECT_NE(first, kBackgroundTaskInvalid);
  engine_->handleAppWillResignActiveEvent();
  BackgroundTaskIdentifier second = uploader->backgroundUpdateTask();
  EXPECT_NE(second, first);
  ASSERT_EQ(application_->openBackgroundTasks().size(), 1u); // the first was ended
  EXPECT_EQ(application_->openBackgroundTasks()[0].identifier, second);
  EXPECT_EQ(application_->openBackgroundTasks()[0].name, kVODAMeasurementBackgroundTaskName);
  EXPECT_GE(count("I-ACS023142"), 1);
  release.set_value();
  drain();
  EXPECT_EQ(uploader->backgroundUpdateTask(), kBackgroundTaskInvalid);
  EXPECT_TRUE(application_->openBackgroundTasks().empty());
}

// The same task handling, but started by the notification and not by a direct call. The task is
// read right after post returns, so the engine's observer has to begin it during the post, without
// the worker queue, which is held.
TEST_F(VODAUploaderTest, TheApplicationsLifeCycleNotificationsReachTheUploader) {
  start(/*online=*/false); // offline, the schedule gives the task back as soon as it runs
  const auto uploader = engine_->uploader();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  engine_->scheduleOnWorkerQueue([gate] { gate.wait(); });
  application_->notificationCenter().post(kApplicationWillResignActiveNotification);
  BackgroundTaskIdentifier task = uploader->backgroundUpdateTask();
  EXPECT_NE(task, kBackgroundTaskInvalid);
  ASSERT_EQ(application_->openBackgroundTasks().size(), 1u);
  EXPECT_EQ(application_->openBackgroundTasks()[0].name, kVODAMeasurementBackgroundTaskName);
  release.set_value();
  drain();
  EXPECT_TRUE(application_->openBackgroundTasks().empty());

  // Once the engine is gone, its observers are too: a later notification reaches nothing.
  engine_.reset();
  application_->notificationCenter().post(kApplicationWillResignActiveNotification);
  EXPECT_TRUE(application_->openBackgroundTasks().empty());
}

// The setting comes from a fetched configuration, so the fetch has to finish before the app
// resigns. With the value "0" no task is begun at all, as opposed to one begun and returned.
TEST_F(VODAUploaderTest, NoBackgroundUploadWhenTheSettingIsOff) {
  writeFixture("{\"" + appID_ + "\": {\"dmp_app_id\": \"" + appID_ +
               "\", \"settings\": [{\"name\": \"measurement.upload.upload_when_app_in_background_enabled\", "
               "\"value\": \"0\"}]}}");
  start();
  fetchNow();
  service().clear();
  engine_->handleAppWillResignActiveEvent();
  drain();
  EXPECT_TRUE(application_->openBackgroundTasks().empty());
  EXPECT_EQ(count("I-ACS023144"), 0);
}

// The cases lie on both sides of seven days: with the switch on, an age of 8 days is refreshed and
// one of 6 is not; with the switch off, 8 days are not enough.
TEST_F(VODAUploaderTest, BecomingActiveRefreshesAWeekOldConfigurationOnlyWhenSwitchedOn) {
  struct Case {
    const char* blacklistInternal;
    double age;
    bool fetched;
  };
  for (const Case& c :
       std::vector<Case>{{"1", 8 * 86400.0, true}, {"1", 6 * 86400.0, false}, {"0", 8 * 86400.0, false}}) {
    SCOPED_TRACE(std::string(c.blacklistInternal) + " " + std::to_string(c.age));
    // Each case gets a fresh engine but the same backend, so the fixture file is rewritten before
    // the new engine starts and the service's record is cleared once the first fetch is done.
    engine_.reset();
    writeFixture("{\"" + appID_ + "\": {\"dmp_app_id\": \"" + appID_ +
                 "\", \"settings\": [{\"name\": \"measurement.upload.blacklist_internal\", \"value\": \"" +
                 c.blacklistInternal + "\"}]}}");
    start();
    // The fixture may change within the second of its last Last-Modified: fetch unconditionally.
    persisted_->setConfigServerLastModifiedString(std::nullopt);
    fetchNow();
    service().clear();
    clock_->advance(std::chrono::seconds(static_cast<int64_t>(c.age)));
    engine_->handleAppDidBecomeActiveEvent();
    drain();
    settle();
    EXPECT_EQ(configRequests().size(), c.fetched ? 1u : 0u);
  }
  // A request in flight: the refresh is skipped.
  clock_->advance(std::chrono::hours(24 * 8));
  engine_.reset();
  writeFixture(
      "{\"" + appID_ + "\": {\"dmp_app_id\": \"" + appID_ +
      "\", \"settings\": [{\"name\": \"measurement.upload.blacklist_internal\", \"value\": \"1\"}]}}");
  start();
  persisted_->setConfigServerLastModifiedString(std::nullopt);
  fetchNow();
  clock_->advance(std::chrono::hours(24 * 8));
  service().clear();
  // The 2000 ms delay is real time at the service, not the fake clock's. It keeps the request
  // pending long enough for the app to become active while it is still in flight.
  service().scriptConfigs({Reply{200, 2000ms, false, std::nullopt}});
  onWorker([&] { engine_->uploader()->fetchRemoteConfig(); });
  int before = count("I-ACS023143");
  engine_->handleAppDidBecomeActiveEvent();
  drain();
  EXPECT_EQ(count("I-ACS023143"), before + 1);
  settle();
  // One request in total: the one started by hand. The skipped refresh is not made up for once
  // that request completes.
  EXPECT_EQ(configRequests().size(), 1u);
}

// Serves an audience, logs one event and reads the evaluation back from the uploaded bundles. The
// configuration must be applied before the event is logged, since the event is matched against the
// audiences known at that time.
TEST_F(VODAUploaderTest, AServedAudienceTravelsWithTheNextBundle) {
  // Audience 21: filter 3 matches "compra" events whose "item" matches the pattern "^pa" (match
  // type 1, a regular expression); filter 4 wants a parameter the events lack and stays unevaluated.
  writeFixture("{\"" + appID_ + "\": {\"version\": 4, \"dmp_app_id\": \"" + appID_ +
               "\", \"audiences\": [{\"audience_id\": 21, \"event_filters\": ["
               "{\"filter_id\": 3, \"event_name\": \"compra\", \"filters\": [{\"param_name\": \"item\", "
               "\"string_filter\": {\"match_type\": 1, \"expression\": \"^pa\"}}]},"
               "{\"filter_id\": 4, \"event_name\": \"compra\", \"filters\": [{\"param_name\": \"tienda\", "
               "\"string_filter\": {\"match_type\": 5, \"expression\": \"x\"}}]}]}]}}");
  start();
  fetchNow();
  ASSERT_EQ(configRequests().size(), 1u);
  ASSERT_EQ(configRequests()[0].status, 200);
  // The value is in capitals while the pattern is "^pa", so the match also shows that the
  // expression ignores case here.
  log("compra", {{"item", VODAObject(Value("PAN"))}});
  drain();
  uploadNow();
  ASSERT_GE(uploadsReceived(), 1u);
  EXPECT_TRUE(service().violations().empty());

  // The first bundle that carries the audience is the one of the matching event.
  std::vector<std::shared_ptr<VODAPBAudienceLeafFilterResult>> results;
  for (const auto& stored : service().storedBundles()) {
    auto bundle = VODAPBMeasurementBundle::initWithBuffer(
        std::vector<uint8_t>(stored.bytes.begin(), stored.bytes.end()));
    ASSERT_NE(bundle, nullptr);
    auto leaves = NANOGetArray<VODAPBAudienceLeafFilterResult>(
        bundle.get(), VODAPBMeasurementBundle::audience_evaluation_results);
    // Bundles without audience results give no array and are passed over; the ones found are
    // collected in upload order, which makes results[0] the earliest.
    if (leaves) results.insert(results.end(), leaves->begin(), leaves->end());
  }
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(NANOGetInt32(results[0].get(), VODAPBAudienceLeafFilterResult::audience_id), 21);
  EXPECT_TRUE(NANOGetBool(results[0].get(), VODAPBAudienceLeafFilterResult::new_audience));
  auto current =
      NANOGetMessage<VODAPBResultData>(results[0].get(), VODAPBAudienceLeafFilterResult::current_data);
  ASSERT_NE(current, nullptr);
  // Filter IDs are bit positions: filter 3 gives 1 << 3 = 8. Filter 4 would be bit 4, worth 16,
  // and is missing from `status` because it was not evaluated, and from `results` because it did
  // not match.
  EXPECT_EQ(NANOGetArray(current.get(), VODAPBResultData::status), (Array{Value(uint64_t{1} << 3)}));
  EXPECT_EQ(NANOGetArray(current.get(), VODAPBResultData::results), (Array{Value(uint64_t{1} << 3)}));
}

} // namespace
} // namespace vod
