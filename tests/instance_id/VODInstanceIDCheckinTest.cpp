/*
 * Checks the check-in code without a network: a fake clock fixes the time at kNow, a test block
 * stands in for the HTTP exchange, and hand-fired timers replace waiting. The tests go from the
 * parts to the whole: the record's keychain and plist forms, the parsing of replies, the store and
 * its move of old data, then the service sharing an exchange, retrying and meeting a failed save.
 * The test block is process-wide and refers to a test's locals, so TearDown clears it.
 */
#include "instance_id/VODInstanceIDAuthService.h"
#include "instance_id/VODInstanceIDKeyPairStore.h"
#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/stores/Files.h"
#include "platform/text/Json.h"
#include "platform/text/Plist.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/instance_id/IIDTestSupport.h"

#include <map>

namespace vod {
namespace {

namespace fs = std::filesystem;
using testing::SandboxTest;

// In milliseconds 1,700,000,000,000, the default reply time in okBody, so under the fake clock
// such a reply is neither old nor in the future.
constexpr double kNow = 1'700'000'000.0;
constexpr int64_t kHourMs = 3'600'000;

HttpResult reply(int status, std::string body) {
  HttpResult result;
  result.response = HttpResponse{status, "https://localhost/checkin", {}};
  result.body = Bytes(body.begin(), body.end());
  return result;
}

// The ids are 2^53 + 1 and the largest int64, neither of which a double can hold, and the setting
// named b has no value so that a test can see it left out.
std::string okBody(int64_t time = 1'700'000'000'000) {
  return R"({"device_id":9007199254740993,"security_token":9223372036854775807,"time_msec":)" +
         std::to_string(time) +
         R"(,"digest":"d1","version_info":"v1","device_data_version_info":"dd1","setting":[{"name":"a","value":"1"},{"name":"b"}]})";
}

class VODInstanceIDCheckinTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    clock_ = std::make_shared<FakeClock>(kNow);
    Clock::setForTesting(clock_);
    VODInstanceIDBackupExcludedPlist::createApplicationSupportSubDirectory(
        kVODInstanceIDApplicationSupportSubDirectory);
  }
  void TearDown() override {
    VODInstanceIDCheckinService::setCheckinTestBlock(nullptr);
    Clock::setForTesting(nullptr);
    SandboxTest::TearDown();
  }
  std::shared_ptr<VODInstanceIDCheckinStore> makeStore() {
    return std::make_shared<VODInstanceIDCheckinStore>(kVODInstanceIDCheckinPlistFileName,
                                                       kVODInstanceIDApplicationSupportSubDirectory);
  }
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(VODInstanceIDCheckinTest, KeychainFormAndValidity) {
  VODInstanceIDCheckinPreferences record("123", "456");
  EXPECT_EQ(record.checkinKeychainContent(), "123|456");
  EXPECT_TRUE(VODInstanceIDCheckinPreferences::preferencesFromKeychainContents("123|456"));
  // Exactly two parts, both non-empty, are accepted; these break that with a third part, an empty
  // half, no bar or nothing at all.
  for (const char* bad : {"123|456|7", "123|", "|456", "123", ""}) {
    EXPECT_FALSE(VODInstanceIDCheckinPreferences::preferencesFromKeychainContents(bad)) << bad;
  }
  // A record is valid for less than 24 h: at an age of 86,399,000 ms it still is, at exactly
  // 86,400,000 ms it is not.
  struct Case {
    int64_t ageMs;
    bool valid;
  } cases[] = {{0, true},
               {23 * kHourMs, true},
               {24 * kHourMs - 1000, true},
               {24 * kHourMs, false},
               {30 * kHourMs, false}};
  for (const Case& c : cases) {
    VODInstanceIDCheckinPreferences aged("123", "456");
    aged.updateWithCheckinPlistContents(
        Dictionary{{kVODInstanceIDLastCheckinTimestampKey, Value(int64_t(kNow * 1000) - c.ageMs)}});
    EXPECT_EQ(aged.hasValidCheckinInfo(), c.valid) << c.ageMs;
  }
  // An empty secret makes a record invalid, and the plist form has no entry for it.
  VODInstanceIDCheckinPreferences noSecret("123", "");
  EXPECT_FALSE(noSecret.hasValidCheckinInfo());
  EXPECT_FALSE(noSecret.checkinPlistContents().contains(kVODInstanceIDLegacySecretTokenKey));
}

TEST_F(VODInstanceIDCheckinTest, RepliesAreReadExactlyOrRefused) {
  auto [record, error] = VODInstanceIDCheckinService::parseCheckinResult(reply(200, okBody()));
  ASSERT_TRUE(record) << error->description();
  EXPECT_EQ(record->deviceID(), "9007199254740993"); // above 2^53: exact
  EXPECT_EQ(record->secretToken(), "9223372036854775807");
  EXPECT_EQ(record->digest(), "d1");
  EXPECT_EQ(record->versionInfo(), "v1");
  EXPECT_EQ(record->deviceDataVersion(), "dd1");
  // The setting b has no value and is dropped, not kept as empty.
  EXPECT_EQ(record->gServicesData(), (Dictionary{{"a", Value("1")}}));

  // A reply time 999,999 ms past the clock is cut back to the clock's own time, 1,700,000,000,000.
  auto future =
      VODInstanceIDCheckinService::parseCheckinResult(reply(200, okBody(int64_t(kNow * 1000) + 999'999)));
  ASSERT_TRUE(future.first);
  EXPECT_EQ(future.first->lastCheckinTimestampMillis(), int64_t(kNow * 1000));

  // The status decides first: 401 and 500 give code 0 though the body is good. With 200, code 7
  // covers an id or secret that is missing, fractional, a string or too large;
  // 18446744073709551615 is 2^64 - 1, past int64.
  struct Case {
    int status;
    std::string body;
    int64_t code;
  } cases[] = {
      {401, okBody(), 0},
      {500, okBody(), 0},
      {200, R"({"security_token":1,"time_msec":1})", 7},
      {200, R"({"device_id":1.5,"security_token":1})", 7},
      {200, R"({"device_id":"12","security_token":1})", 7},
      {200, R"({"device_id":1,"security_token":18446744073709551615})", 7},
      {200, R"({"device_id":1})", 7},
  };
  for (const Case& c : cases) {
    auto [none, failure] = VODInstanceIDCheckinService::parseCheckinResult(reply(c.status, c.body));
    EXPECT_FALSE(none) << c.body;
    ASSERT_TRUE(failure) << c.body;
    EXPECT_EQ(failure->code, c.code) << c.body;
    EXPECT_EQ(failure->domain, kVODInstanceIDErrorDomain) << c.body;
  }
  auto notJson = VODInstanceIDCheckinService::parseCheckinResult(reply(200, "<html>"));
  EXPECT_FALSE(notJson.first);
  EXPECT_TRUE(notJson.second);
}

TEST_F(VODInstanceIDCheckinTest, TheStoreKeepsCredentialsOnlyInTheKeychain) {
  auto store = makeStore();
  VODInstanceIDCheckinPreferences record("123", "456");
  record.updateWithCheckinPlistContents(Dictionary{
      {kVODInstanceIDDigestKey, Value("dg")}, {kVODInstanceIDLastCheckinTimestampKey, Value(int64_t{77})}});
  ASSERT_FALSE(store->saveCheckinPreferences(record));
  Result<Dictionary> file = readPlistDictionaryFile(store->plist().currentPath());
  ASSERT_TRUE(file.ok());
  // Five keys though just the digest and time were set: version info, device data version and the
  // settings are written as well, and the credentials are not.
  EXPECT_EQ(file.value().size(), 5u);
  EXPECT_FALSE(file.value().contains(kVODInstanceIDLegacyDeviceAuthIdKey));
  EXPECT_FALSE(file.value().contains(kVODInstanceIDLegacySecretTokenKey));

  // A new store has nothing in memory, so the id and secret must come from the keychain and the
  // rest from the file.
  auto loaded = makeStore()->cachedCheckinPreferences();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->deviceID(), "123");
  EXPECT_EQ(loaded->secretToken(), "456");
  EXPECT_EQ(loaded->digest(), "dg");
  EXPECT_EQ(loaded->lastCheckinTimestampMillis(), 77);
}

TEST_F(VODInstanceIDCheckinTest, OldPlistCredentialsMoveIntoTheKeychainAndNeverOverrideIt) {
  Dictionary old{{kVODInstanceIDDigestKey, Value("dg")},
                 {kVODInstanceIDVersionInfoKey, Value("")},
                 {kVODInstanceIDDeviceDataVersionKey, Value("")},
                 {kVODInstanceIDLastCheckinTimestampKey, Value(int64_t{5})},
                 {kVODInstanceIDGServicesDataKey, Value(Dictionary())},
                 {kVODInstanceIDLegacyDeviceAuthIdKey, Value("111")},
                 {kVODInstanceIDLegacySecretTokenKey, Value("222")}};
  {
    auto store = makeStore();
    ASSERT_FALSE(store->plist().writeDictionary(old));
    // Reading does the move: it returns the plist's pair, puts it in the keychain and rewrites the
    // file without the secret.
    auto moved = store->cachedCheckinPreferences();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->checkinKeychainContent(), "111|222");
    Result<Dictionary> file = readPlistDictionaryFile(store->plist().currentPath());
    EXPECT_FALSE(file.value().contains(kVODInstanceIDLegacySecretTokenKey));
  }
  // The keychain now holds 111|222; a plist naming other credentials does not win.
  auto store = makeStore();
  old.set(kVODInstanceIDLegacyDeviceAuthIdKey, Value("333"));
  old.set(kVODInstanceIDLegacySecretTokenKey, Value("444"));
  ASSERT_FALSE(store->plist().writeDictionary(old));
  // Read through yet another store, so the answer does not come from memory; 333|444 in the file
  // loses to the keychain.
  EXPECT_EQ(makeStore()->cachedCheckinPreferences()->checkinKeychainContent(), "111|222");
}

TEST_F(VODInstanceIDCheckinTest, APlistMovesToApplicationSupportOnceTheFolderExists) {
  // Duzive/Later does not exist yet, so the plist falls back to the Documents folder and is
  // written there.
  VODInstanceIDBackupExcludedPlist plist("moving", "Duzive/Later");
  EXPECT_FALSE(plist.fileInApplicationSupport());
  ASSERT_FALSE(plist.writeDictionary(Dictionary{{"k", Value("v")}}));
  EXPECT_TRUE(fs::exists(Sandbox::documents() / "moving.plist"));
  EXPECT_TRUE(isExcludedFromBackup(Sandbox::documents() / "moving.plist"));
  VODInstanceIDBackupExcludedPlist::createApplicationSupportSubDirectory("Duzive/Later");
  // The same object switches over once the folder is made; the file is moved, not copied, as the
  // Documents path is then gone.
  EXPECT_TRUE(plist.moveToApplicationSupportSubDirectory());
  EXPECT_FALSE(fs::exists(Sandbox::documents() / "moving.plist"));
  EXPECT_TRUE(fs::exists(Sandbox::applicationSupport() / "Duzive/Later/moving.plist"));
  VODInstanceIDBackupExcludedPlist reread("moving", "Duzive/Later");
  EXPECT_EQ(reread.contentAsDictionary(), (Dictionary{{"k", Value("v")}}));
  EXPECT_FALSE(reread.deleteFile());
  EXPECT_FALSE(reread.doesFileExist());
}

// Timers fired by hand; records the requested intervals.
class ManualTimers : public VODInstanceIDTimerSource {
 public:
  uint64_t schedule(double seconds, std::function<void()> fire) override {
    intervals.push_back(seconds);
    pending[++next] = std::move(fire);
    return next;
  }
  void cancel(uint64_t id) override { pending.erase(id); }
  bool fireOne() {
    if (pending.empty()) return false;
    // The entry is taken out before the callback runs, so a callback that schedules again finds
    // the map without it.
    auto fire = std::move(pending.begin()->second);
    pending.erase(pending.begin());
    fire();
    return true;
  }
  std::vector<double> intervals;
  std::map<uint64_t, std::function<void()>> pending;
  uint64_t next = 0;
};

TEST_F(VODInstanceIDCheckinTest, TwoWaitingFetchesMakeOneExchange) {
  std::vector<std::function<void(HttpResult)>> exchanges;
  VODInstanceIDCheckinService::setCheckinTestBlock(
      [&](const HttpRequest&, std::function<void(HttpResult)> done) {
        // done is kept and not called, so the exchange stays open while the second fetch comes in.
        exchanges.push_back(std::move(done));
      });
  auto service = VODInstanceIDAuthService::create(nullptr, makeStore(), std::make_shared<ManualTimers>());
  std::vector<std::shared_ptr<VODInstanceIDCheckinPreferences>> got;
  auto handler = [&](std::shared_ptr<VODInstanceIDCheckinPreferences> record, OptionalError) {
    got.push_back(record);
  };
  service->fetchCheckinInfoWithHandler(handler);
  // A handler that re-enters the service must not deadlock.
  service->fetchCheckinInfoWithHandler([&](auto record, OptionalError error) {
    got.push_back(record);
    EXPECT_TRUE(service->hasValidCheckinInfo());
    service->fetchCheckinInfoWithHandler(handler); // answered at once: the record is valid
  });
  ASSERT_EQ(exchanges.size(), 1u);
  // One answer serves both waiting handlers, and the second one's nested fetch makes the third
  // entry in got.
  exchanges[0](reply(200, okBody()));
  ASSERT_EQ(got.size(), 3u);
  for (auto& record : got) EXPECT_EQ(record, got[0]);
  EXPECT_EQ(exchanges.size(), 1u);
}

TEST_F(VODInstanceIDCheckinTest, FailuresRetryAfterGrowingIntervals) {
  int exchanges = 0;
  VODInstanceIDCheckinService::setCheckinTestBlock(
      [&](const HttpRequest&, std::function<void(HttpResult)> done) {
        ++exchanges;
        // Answers before the block returns, so a failed exchange is already counted and over when
        // fireOne comes back.
        done(reply(503, "{}"));
      });
  auto timers = std::make_shared<ManualTimers>();
  auto service = VODInstanceIDAuthService::create(nullptr, makeStore(), timers);
  // Passing true asks for a check-in at once: the first exchange is made without a timer.
  service->scheduleCheckin(true);
  for (int i = 0; i < 7; ++i) {
    // The failure re-schedules on the main queue.
    ASSERT_TRUE(
        RunLoop::main().runUntil([&] { return timers->pending.size() == 1; }, std::chrono::seconds(5)));
    service->scheduleCheckin(false); // already scheduled: only logged
    EXPECT_EQ(timers->pending.size(), 1u);
    timers->fireOne();
  }
  // The wait doubles from 1 s and stops at 32 s. Eight exchanges are the immediate one plus seven
  // fired by timers; the eighth failure's re-schedule waits on the main queue, which is no longer
  // pumped, so there is no eighth interval.
  EXPECT_EQ(timers->intervals, (std::vector<double>{1, 2, 4, 8, 16, 32, 32}));
  EXPECT_EQ(exchanges, 8);
}

TEST_F(VODInstanceIDCheckinTest, AFailedSaveGivesCode6AndLeavesNothing) {
  auto store = makeStore();
  // The reply is good but the plist cannot be written over a directory, so it is the save that
  // fails.
  fs::create_directories(store->plist().currentPath()); // a directory in place of g-checkin.plist
  VODInstanceIDCheckinService::setCheckinTestBlock(
      [&](const HttpRequest&, std::function<void(HttpResult)> done) { done(reply(200, okBody())); });
  auto service = VODInstanceIDAuthService::create(nullptr, store, std::make_shared<ManualTimers>());
  OptionalError got;
  bool called = false;
  service->fetchCheckinInfoWithHandler([&](auto record, OptionalError error) {
    called = true;
    EXPECT_FALSE(record);
    got = error;
  });
  ASSERT_TRUE(called);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, kVODInstanceIDErrorCodeMissingCheckin);
  EXPECT_TRUE(got->underlyingError());
  // Naming just the class matches any generic password, so none found means that no credentials
  // stayed behind.
  KeychainAttributes passwords;
  passwords.itemClass = KeychainItemClass::GenericPassword;
  EXPECT_EQ(fileKeychain_->copyMatching(passwords, 10).status, kKeychainItemNotFound);
  // The service's own record is emptied too, so memory and keychain agree.
  ASSERT_TRUE(service->checkinPreferences());
  EXPECT_FALSE(service->checkinPreferences()->hasCheckinInfo());
  EXPECT_EQ(service->checkinPreferences()->lastCheckinTimestampMillis(), 0);
}

} // namespace
} // namespace vod
