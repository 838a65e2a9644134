// The diagnostics report of a configured app reaches the local backend's log collector over TLS.
#include "backend/Backend.h"
#include "backend/measurement/ClearlogDecoder.h"
#include "core/VODApp.h"
#include "core/VODComponentRegistry.h"
#include "core/VODLogger.h"
#include "core/VODOptions.h"
#include "core/clearlog/VODClearlogLogger.h"
#include "core/clearlog/VODDiagnostics.h"
#include "platform/network/Http.h"
#include "platform/stores/Bundle.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Plist.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/support/MainLoop.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>

namespace vod::testing {
namespace {

using namespace std::chrono_literals;
// An upper bound for each wait, not a pause: a wait ends as soon as its condition holds.
constexpr auto kWait = 60s;

// A missing directory counts as having no files; without the check the iterator would throw. An
// empty result can thus mean "deleted" or "not created yet", so callers first wait for an upload.
std::vector<std::filesystem::path> filesBelow(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (!std::filesystem::exists(directory, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// Reads raw bytes; a file that cannot be opened yields an empty string, which the size check in
// the first test would catch.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the client and a local backend in one process, with both data directories under one
// temporary root. Most client state is global, so every test starts and ends by resetting it.
class ClearlogEndToEndTest : public ::testing::Test {
 protected:
  // Each step feeds the next: the root holds the sandbox and the backend's data, the started
  // backend supplies the CA file and the client configuration, and the bundle built from them must
  // be in place before launch().
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_ / "app");
    UserDefaults::resetStandardForTesting();

    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    // A fatal failure here skips the test body, but TearDown() still runs and has to cope with a
    // half-built fixture.
    ASSERT_FALSE(error) << error->localizedDescription();
    // Without the decoder the collector's logs would have no `decoded` value, and receivedEvent()
    // depends on it.
    backend::installClearlogDecoder(backend_->logCollector());
    Http::setExtraTrustedCAFile(backend_->caFile());

    // The app's bundle: an Info.plist and the configuration the backend wrote for it.
    bundle_ = root_ / "Tareas.app";
    std::filesystem::create_directories(bundle_);
    auto info = writePlistXml(
        Value(Dictionary{{"CFBundleIdentifier", Value(backend_->clientConfig().identity.bundleId)}}));
    ASSERT_TRUE(info.ok());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // bundle path is set.
    std::ofstream(bundle_ / "Info.plist", std::ios::binary) << info.value();
    std::filesystem::copy_file(backend_->clientConfigFile(), bundle_ / "DuziveService-Info.plist");
    Bundle::setMainBundlePath(bundle_);
    launch();
  }

  // Client objects go first, while the backend they talk to still exists. The global overrides are
  // undone next, and the root is removed last because the sandbox and backend data lie inside it.
  void TearDown() override {
    VODDiagnostics::resetForTesting();
    VODClearlogLogger::setSharedInstanceForTesting(nullptr);
    resetApps();
    backend_.reset();
    Http::setExtraTrustedCAFile({});
    Bundle::setMainBundlePath({});
    UserDefaults::resetStandardForTesting();
    Sandbox::setRoot({});
    std::filesystem::remove_all(root_);
  }

  static void resetApps() {
    VODApp::resetApps();
    VODOptions::resetDefaultOptions();
    VODComponentRegistry::resetForTesting();
  }

  // What the entry point does at launch, on a process that starts with nothing set up.
  void launch() {
    // Clears in-process state but leaves the sandbox alone, so a second launch() acts as a
    // relaunch of the same installation and finds its install file again.
    VODDiagnostics::resetForTesting();
    VODClearlogLogger::setSharedInstanceForTesting(nullptr);
    resetApps();
    VODDiagnostics::load();
  }

  std::filesystem::path logFolder() { return Sandbox::caches() / "VODClearlogLogger"; }
  std::filesystem::path installFile() {
    return Sandbox::applicationSupport() / "Duzive" / "VODApp" / "RIVUDIZA_UNIQUE_INSTALL";
  }
  backend::LogCollector& collector() { return backend_->logCollector(); }

  // The one event of the received upload `index`.
  Value receivedEvent(size_t index) {
    // Uses EXPECT with early returns, since ASSERT macros need a function returning void. On a
    // mismatch the caller gets an empty Value and the failure is already recorded. The decoded
    // events are nested as files, then events, with exactly one of each expected.
    auto logs = collector().received();
    EXPECT_GT(logs.size(), index);
    if (logs.size() <= index) return Value();
    const auto& log = logs[index];
    EXPECT_EQ(log.contentEncoding, "gzip");
    EXPECT_TRUE(log.decoded.has_value()) << "the body did not decode";
    if (!log.decoded) return Value();
    const Value& request = *log.decoded;
    EXPECT_EQ(request["log_source"], Value(137));
    EXPECT_EQ(request["client_info"]["client_type"], Value(3));
    const Value& files = request["serialized_log_events"];
    EXPECT_TRUE(files.isArray() && files.asArray().size() == 1);
    if (!files.isArray() || files.asArray().size() != 1) return Value();
    const Value& events = files.asArray()[0];
    EXPECT_TRUE(events.isArray() && events.asArray().size() == 1);
    if (!events.isArray() || events.asArray().size() != 1) return Value();
    return events.asArray()[0];
  }

  void expectConfigurationReport(const Value& event, const std::string& install) {
    const Value& report = event["diagnostics"];
    // Ends only this helper on failure; the calling test carries on.
    ASSERT_TRUE(report.isDictionary());
    const backend::AppIdentity& identity = backend_->clientConfig().identity;
    EXPECT_EQ(report["configuration_type"], Value(1));
    EXPECT_EQ(report["app_id"], Value(identity.appId));
    EXPECT_EQ(report["bundle_id"], Value(identity.bundleId));
    EXPECT_EQ(report["library_version_id"], Value("40007000"));
    EXPECT_EQ(report["install_string"], Value(install));
    EXPECT_EQ(report["app_count"], Value(1));
  }

  std::filesystem::path root_;
  std::filesystem::path bundle_;
  std::unique_ptr<backend::Backend> backend_;
};

TEST_F(ClearlogEndToEndTest, ConfiguringTheAppUploadsOneConfigurationReport) {
  VODApp::configure();
  ASSERT_TRUE(pumpUntil([&] { return collector().receivedCount() >= 1; }, kWait));
  // The collector counts an upload before the client has handled the answer, so the deletion needs
  // a wait of its own.
  ASSERT_TRUE(pumpUntil([&] { return filesBelow(logFolder()).empty(); }, kWait))
      << "the uploaded file is deleted";
  // Returns once the work queued earlier has run, so a second attempt already under way would show
  // in the count below.
  VODClearlogLogger::sharedInstance()->queue()->sync([] {});
  EXPECT_EQ(collector().attemptCount(), 1u);

  std::string install = readFile(installFile());
  EXPECT_EQ(install.size(), 36u);
  const Value event = receivedEvent(0);
  expectConfigurationReport(event, install);
  EXPECT_TRUE(event["event_time_ms"].isInteger());

  // The next launch of the same installation reports the same identifier.
  launch();
  VODApp::configure();
  ASSERT_TRUE(pumpUntil([&] { return collector().receivedCount() >= 2; }, kWait));
  ASSERT_TRUE(pumpUntil([&] { return filesBelow(logFolder()).empty(); }, kWait));
  // Index 1, because the collector still holds the first launch's upload. `install` was read
  // before the relaunch, so a newly generated identifier would fail here.
  expectConfigurationReport(receivedEvent(1), install);
}

// `name` becomes the suffix of the test's name, so it must be unique and made of letters and
// digits.
struct FaultCase {
  backend::LogCollector::Fault fault;
  const char* name;
};

class ClearlogEndToEndFaultTest : public ClearlogEndToEndTest,
                                  public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ClearlogEndToEndFaultTest, AFailedUploadKeepsTheReportForTheNextFlush) {
  // Set before configure() so that the very first upload meets the fault; the count of 1 lets the
  // next one through.
  collector().setFault(GetParam().fault, 1);
  VODApp::configure();
  ASSERT_TRUE(pumpUntil([&] { return collector().attemptCount() >= 1; }, kWait));
  std::shared_ptr<VODClearlogLogger> logger = VODClearlogLogger::sharedInstance();
  // The attempt is counted on the backend's side before the client knows it failed. The drop from
  // 6 retries to 5 shows that the client has dealt with it.
  ASSERT_TRUE(pumpUntil([&] { return logger->uploadRetriesRemaining() == 5; }, kWait));
  EXPECT_EQ(collector().receivedCount(), 0u);
  EXPECT_EQ(filesBelow(logFolder()).size(), 1u) << "the report stays stored";

  auto flushed = std::make_shared<std::atomic<bool>>(false); // outlives a wait that gives up
  // The flag is set by way of the main queue, so the wait below ends only after that queued block
  // has run as well.
  logger->flushWithCompletionHandler(
      [flushed] { DispatchQueue::main()->async([flushed] { *flushed = true; }); });
  ASSERT_TRUE(pumpUntil([flushed] { return flushed->load(); }, kWait));
  EXPECT_EQ(collector().receivedCount(), 1u);
  EXPECT_TRUE(filesBelow(logFolder()).empty());
  // One success restores the full number of retries instead of adding one.
  EXPECT_EQ(logger->uploadRetriesRemaining(), 6);
  expectConfigurationReport(receivedEvent(0), readFile(installFile()));
}

INSTANTIATE_TEST_SUITE_P(Faults, ClearlogEndToEndFaultTest,
                         ::testing::Values(FaultCase{backend::LogCollector::Fault::kServerError,
                                                     "ServerError"},
                                           FaultCase{backend::LogCollector::Fault::kDropConnection, "Drop"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vod::testing
