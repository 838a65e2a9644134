/*
 * Runs real check-ins against a backend started in-process, from an empty sandbox to the stored
 * record. The fixture's tests call fetch(), which builds a new service and store, so what passes
 * from one fetch to the next goes through the sandbox's plist and keychain and not through memory.
 * They then compare the record, the bodies the backend received and the captured logs. One test
 * also starts the test binary again to read the record in a second process.
 */
#include "backend/Backend.h"
#include "backend/devices/CheckinService.h"
#include "instance_id/VODInstanceIDAuthService.h"
#include "instance_id/VODInstanceIDKeyPairStore.h"
#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/network/Http.h"
#include "platform/stores/ProcessInfo.h"
#include "platform/text/Json.h"
#include "tests/instance_id/IIDTestSupport.h"
#include "tests/support/ChildEnvironment.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace vod {
namespace {

namespace fs = std::filesystem;

// 2^53 + 1 = 9007199254740993 is the first positive integer a double cannot hold; a detour through
// one would give 9007199254740992 and fail the comparisons.
constexpr int64_t kAbove2To53 = (int64_t{1} << 53) + 1;
// The largest int64, 9223372036854775807; as a double it would round up to 2^63, which no int64
// holds.
constexpr int64_t kMaxSecret = 0x7FFFFFFFFFFFFFFF;

struct Outcome {
  std::shared_ptr<VODInstanceIDCheckinPreferences> record;
  OptionalError error;
};

class VODInstanceIDCheckinEndToEndTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    VODInstanceIDBackupExcludedPlist::createApplicationSupportSubDirectory(
        kVODInstanceIDApplicationSupportSubDirectory);
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->description();
    Http::setExtraTrustedCAFile(backend_->caFile());
    VODInstanceIDSetServerURL(backend_->clientConfig().backendURL());
  }
  void TearDown() override {
    backend_.reset();
    Http::setExtraTrustedCAFile({});
    SandboxTest::TearDown();
  }

  std::shared_ptr<VODInstanceIDCheckinStore> makeStore() {
    return std::make_shared<VODInstanceIDCheckinStore>(kVODInstanceIDCheckinPlistFileName,
                                                       kVODInstanceIDApplicationSupportSubDirectory);
  }

  // One fetch through a new scheduler over the stored record; waits for its handler.
  Outcome fetch() {
    auto service = VODInstanceIDAuthService::create(nullptr, makeStore());
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome> outcome;
    service->fetchCheckinInfoWithHandler([&](auto record, OptionalError error) {
      std::lock_guard lock(mutex);
      outcome = Outcome{record, error};
      done.notify_all();
    });
    // This thread takes the mutex only after the call, so a handler that runs at once on it does
    // not deadlock, and the predicate covers an answer that came before the wait.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return outcome.has_value(); }));
    // On a timeout the made-up error -1 lets callers still print error->description().
    return outcome.value_or(Outcome{nullptr, VODInstanceIDError(-1)});
  }

  std::unique_ptr<backend::Backend> backend_;
};

TEST_F(VODInstanceIDCheckinEndToEndTest, TheFirstCheckinIntroducesANewDevice) {
  Outcome first = fetch();
  ASSERT_TRUE(first.record) << first.error->description();
  EXPECT_TRUE(first.record->hasValidCheckinInfo());
  EXPECT_EQ(first.record->digest(), "local-digest-1");

  ASSERT_EQ(backend_->checkin().bodies().size(), 1u);
  Value body = parseJson(backend_->checkin().bodies()[0]).value();
  // With nothing stored, the id and secret go out as the integer 0 and the digest as an empty
  // string.
  EXPECT_EQ(body["id"], Value(int64_t{0}));
  EXPECT_EQ(body["security_token"], Value(int64_t{0}));
  EXPECT_EQ(body["digest"], Value(""));
  EXPECT_EQ(body["checkin"]["last_checkin_msec"], Value(int64_t{0}));
  EXPECT_EQ(body["checkin"]["type"], Value(int64_t{2}));
  EXPECT_EQ(body["version"], Value(int64_t{2}));
}

TEST_F(VODInstanceIDCheckinEndToEndTest, AKnownDeviceKeepsItsCredentialsAndAWrongSecretIsRefused) {
  Outcome first = fetch();
  ASSERT_TRUE(first.record);
  // 25 hours later the record is stale: the next fetch checks in again with the stored pair.
  auto clock = std::make_shared<FakeClock>(Clock::shared()->now() + 25 * 3600);
  // 90,000 s ahead, against a validity of 86,400 s. The clock is process-wide, so it is put back
  // right after the fetch.
  Clock::setForTesting(clock);
  Outcome second = fetch();
  Clock::setForTesting(nullptr);
  ASSERT_TRUE(second.record) << second.error->description();
  EXPECT_EQ(second.record->deviceID(), first.record->deviceID());
  EXPECT_EQ(second.record->secretToken(), first.record->secretToken());
  // Still one device: the backend recognised the stored pair instead of handing out a new one.
  EXPECT_EQ(backend_->checkin().deviceCount(), 1u);
  Value body = parseJson(backend_->checkin().bodies()[1]).value();
  EXPECT_EQ(std::to_string(body["id"].asInt64()), first.record->deviceID());

  // A stored pair the backend does not accept: 401, error 0, nothing stored in its place.
  VODInstanceIDCheckinPreferences forged(first.record->deviceID(), "12345");
  // forged is given no last check-in time, so the next fetch goes to the backend instead of being
  // answered from the store. ASSERT_FALSE on the returned error means the save succeeded.
  ASSERT_FALSE(makeStore()->saveCheckinPreferences(forged));
  Outcome refused = fetch();
  EXPECT_FALSE(refused.record);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kVODInstanceIDErrorCodeUnknown);
  EXPECT_EQ(makeStore()->cachedCheckinPreferences()->secretToken(), "12345");
}

TEST_F(VODInstanceIDCheckinEndToEndTest, IdsAbove2To53SurviveExactlyIntoANewProcess) {
  backend_->checkin().fixNextIds({{kAbove2To53, kMaxSecret}});
  Outcome first = fetch();
  ASSERT_TRUE(first.record) << first.error->description();
  EXPECT_EQ(first.record->deviceID(), std::to_string(kAbove2To53));

  // A new process reads the stored record from the same sandbox.
  // Everything the child needs is made before fork: after it, only exec.
  testing::ChildEnvironment environment({{"VOD_IID_CHILD_ROOT", root_.string()}});
  std::string name = "instance_id_e2e_tests";
  // Must name the child test exactly: gtest by default exits with 0 when a filter matches nothing,
  // so a rename has to change both.
  std::string filter = "--gtest_filter=VODInstanceIDCheckinChild.DISABLED_ReadsTheStoredRecordExactly";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string brief = "--gtest_brief=1";
  char* argv[] = {name.data(), filter.data(), disabled.data(), brief.data(), nullptr};
  pid_t child = ::fork();
  // /proc/self/exe is this test binary. If execve fails, _exit ends the child with 127 without
  // running the exit handlers inherited from the parent, and the status check below fails.
  if (child == 0) {
    ::execve("/proc/self/exe", argv, environment.envp());
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run only as the child of the test above.
TEST(VODInstanceIDCheckinChild, DISABLED_ReadsTheStoredRecordExactly) {
  std::optional<std::string> root = ProcessInfo::environment("VOD_IID_CHILD_ROOT");
  ASSERT_TRUE(root);
  // This is a plain TEST because SandboxTest would make a fresh root and delete it; here the
  // parent's root is used and left for the parent to remove.
  Sandbox::setRoot(*root);
  Keychain::setShared(std::make_shared<FileKeychain>(Sandbox::keychains()));
  auto loaded = VODInstanceIDCheckinStore(kVODInstanceIDCheckinPlistFileName,
                                          kVODInstanceIDApplicationSupportSubDirectory)
                    .cachedCheckinPreferences();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->deviceID(), std::to_string(kAbove2To53));
  EXPECT_EQ(loaded->secretToken(), std::to_string(kMaxSecret));
  Keychain::setShared(nullptr);
}

TEST_F(VODInstanceIDCheckinEndToEndTest, AFutureTimeIsStoredAsNowAndLogsHoldNoSecret) {
  backend_->checkin().fixNextIds({{4242, 987654321987654321}});
  int64_t before = VODInstanceIDCurrentTimestampInMilliseconds();
  // The backend's clock runs 48 h ahead, so storing its time would break the upper bound checked
  // below.
  backend_->checkin().setTimeMillis(before + int64_t{48} * 3600 * 1000);
  std::vector<std::string> lines;
  {
    testing::CapturedLogs logs;
    Outcome first = fetch();
    ASSERT_TRUE(first.record) << first.error->description();
    EXPECT_EQ(first.record->secretToken(), "987654321987654321");
    EXPECT_LE(first.record->lastCheckinTimestampMillis(), VODInstanceIDCurrentTimestampInMilliseconds());
    EXPECT_GE(first.record->lastCheckinTimestampMillis(), before);
    // A day later the request itself carries the secret.
    Clock::setForTesting(std::make_shared<FakeClock>(Clock::shared()->now() + 25 * 3600));
    Outcome second = fetch();
    Clock::setForTesting(nullptr);
    ASSERT_TRUE(second.record);
    lines = logs.lines();
  }
  // The secret did go out in the request, so its absence from the logs means something.
  EXPECT_NE(backend_->checkin().bodies().at(1).find("987654321987654321"), std::string::npos);
  int parameterLines = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("987654321987654321"), std::string::npos) << line;
    if (line.find("I-IID007006") != std::string::npos) ++parameterLines;
  }
  // One such line per fetch, which also proves that the capture was not empty.
  EXPECT_EQ(parameterLines, 2);
}

TEST_F(VODInstanceIDCheckinEndToEndTest, AFailedExchangeFailsTheWaitingHandler) {
  // Just one exchange fails, so the last fetch gets a record: a failed check-in does not block the
  // next.
  backend_->checkin().failNext(1, 503);
  Outcome failed = fetch();
  EXPECT_FALSE(failed.record);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, kVODInstanceIDErrorCodeUnknown);
  EXPECT_TRUE(fetch().record);
}

} // namespace
} // namespace vod
