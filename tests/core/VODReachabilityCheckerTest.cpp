/*
 * Drives VODReachabilityChecker through a table of fake functions, so each test decides when a
 * handle is created, refused or reports flags. The fixture clears the fake's static state, builds
 * a checker and swaps the table in before start(); start() then registers a callback that fire()
 * later invokes with chosen flags. Results are read from the delegate's recorded statuses, the
 * logger's codes and the fake's counters. The final test leaves the fake out and depends on the
 * default service and a running main loop.
 */
#include "core/VODReachabilityChecker.h"

#include "platform/threads/RunLoop.h"
#include "tests/core/RecordingNetworkLogger.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

namespace vod {
namespace {

using RecordingLogger = testing::RecordingNetworkLogger;

class RecordingDelegate : public VODReachabilityDelegate {
 public:
  void reachability(VODReachabilityChecker& checker, VODReachabilityStatus status) override {
    statuses.push_back(status);
    // Kept as an address to compare with the checker under test; it does not extend the checker's
    // life.
    lastChecker = &checker;
  }
  std::vector<VODReachabilityStatus> statuses;
  VODReachabilityChecker* lastChecker = nullptr;
};

// A reachability service the test drives by hand.
struct FakeReachability {
  // The state is static because the API table holds plain function pointers, which cannot carry an
  // object. It therefore outlives each test and has to be cleared by reset().
  static inline bool failCreate = false;
  static inline bool failSetCallback = false;
  static inline bool failSchedule = false;
  static inline int created = 0;
  static inline int released = 0;
  static inline int scheduled = 0;
  static inline int unscheduled = 0;
  static inline ReachabilityCallback callback = nullptr;
  static inline void* info = nullptr;
  // A made-up non-null address that is handed around but must not be dereferenced; create()
  // returns it to mean success and nullptr to mean refusal.
  static inline ReachabilityTarget* handle = reinterpret_cast<ReachabilityTarget*>(0x1234);

  static void reset() {
    failCreate = failSetCallback = failSchedule = false;
    created = released = scheduled = unscheduled = 0;
    callback = nullptr;
    info = nullptr;
  }
  // Counts successes alone, so `created` is the number of handles that need a matching release().
  static ReachabilityTarget* create(const char*) {
    if (failCreate) return nullptr;
    ++created;
    return handle;
  }
  // Keeps the callback and its context for fire(). A refusal stores neither.
  static bool setCallback(ReachabilityTarget*, ReachabilityCallback cb, void* context) {
    if (failSetCallback) return false;
    callback = cb;
    info = context;
    return true;
  }
  static bool schedule(ReachabilityTarget*, RunLoop* loop) {
    if (failSchedule) return false;
    EXPECT_EQ(loop, &RunLoop::main());
    ++scheduled;
    return true;
  }
  static bool unschedule(ReachabilityTarget*, RunLoop*) {
    ++unscheduled;
    return true;
  }
  static void release(ReachabilityTarget*) { ++released; }
  // Calls back synchronously on the caller's stack, which lets a test check the delegate on the
  // next line. It needs a successful start() first, since reset() leaves `callback` null.
  static void fire(ReachabilityFlags flags) { callback(handle, flags, info); }
};

// Initialized by position, so the entries must stay in the field order of VODReachabilityApi.
const VODReachabilityApi kFakeApi = {&FakeReachability::create, &FakeReachability::setCallback,
                                     &FakeReachability::schedule, &FakeReachability::unschedule,
                                     &FakeReachability::release};

class VODReachabilityCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeReachability::reset();
    checker_ = VODReachabilityChecker::initWithReachabilityDelegate(delegate_, logger_, "example.localhost");
    ASSERT_TRUE(checker_);
    // Has to come before start(), because a running checker refuses another table.
    checker_->setReachabilityApi(&kFakeApi);
  }
  // The checker hands its delegate and logger back through lock(), so these shared pointers are
  // what keeps both alive during a test.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  // Declared last and so destroyed first, while the delegate and logger still exist.
  std::unique_ptr<VODReachabilityChecker> checker_;
};

TEST(VODReachabilityCheckerStatusTest, StatusForFlags) {
  const ReachabilityFlags R = kReachabilityFlagReachable, C = kReachabilityFlagConnectionRequired,
                          T = kReachabilityFlagConnectionOnTraffic, I = kReachabilityFlagInterventionRequired,
                          D = kReachabilityFlagConnectionOnDemand, W = kReachabilityFlagIsCellular;
  const struct {
    ReachabilityFlags flags;
    VODReachabilityStatus status;
  } cases[] = {
      {R | W, kVODReachabilityViaCellular},  {R, kVODReachabilityViaWifi},
      {R | C, kVODReachabilityNotReachable}, {R | C | D | I, kVODReachabilityNotReachable},
      {0, kVODReachabilityNotReachable},     {R | C | T, kVODReachabilityViaWifi},
      {R | C | D, kVODReachabilityViaWifi},  {R | C | T | W, kVODReachabilityViaCellular},
      {W, kVODReachabilityNotReachable},     {C | T, kVODReachabilityNotReachable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VODReachabilityChecker::statusForFlags(c.flags), c.status) << c.flags;
  }
}

TEST(VODReachabilityCheckerInitTest, EmptyHostYieldsNothingAfterOneErrorLine) {
  auto logger = std::make_shared<RecordingLogger>();
  EXPECT_FALSE(VODReachabilityChecker::initWithReachabilityDelegate({}, logger, ""));
  // Fatal, so that the indexing below cannot run on an empty list.
  ASSERT_EQ(logger->lines().size(), 1u);
  EXPECT_EQ(logger->lines()[0].code, 902001);
  EXPECT_EQ(logger->lines()[0].level, VODNetworkLogLevel::Error);
  EXPECT_EQ(logger->lines()[0].message, "Invalid host specified");
}

TEST_F(VODReachabilityCheckerTest, InitialState) {
  EXPECT_EQ(checker_->host(), "example.localhost");
  EXPECT_EQ(checker_->reachabilityStatus(), kVODReachabilityUnknown);
  EXPECT_FALSE(checker_->isActive());
  EXPECT_EQ(checker_->reachability(), nullptr);
  EXPECT_EQ(checker_->reachabilityDelegate().lock(), delegate_);
  EXPECT_EQ(checker_->loggerDelegate().lock(), logger_);
}

TEST_F(VODReachabilityCheckerTest, SameStatusTellsTheDelegateOnce) {
  ASSERT_TRUE(checker_->start());
  EXPECT_TRUE(checker_->isActive());
  EXPECT_EQ(logger_->codes(), std::vector<int64_t>{902003});
  FakeReachability::fire(kReachabilityFlagReachable);
  // These flags also map to Wi-Fi, so the second report is no change: the checker compares
  // statuses, not raw flags.
  FakeReachability::fire(kReachabilityFlagReachable | kReachabilityFlagConnectionRequired |
                         kReachabilityFlagConnectionOnTraffic);
  EXPECT_EQ(delegate_->statuses, std::vector<VODReachabilityStatus>{kVODReachabilityViaWifi});
  EXPECT_EQ(delegate_->lastChecker, checker_.get());
  FakeReachability::fire(0);
  EXPECT_EQ(delegate_->statuses,
            (std::vector<VODReachabilityStatus>{kVODReachabilityViaWifi, kVODReachabilityNotReachable}));
  EXPECT_EQ(checker_->reachabilityStatus(), kVODReachabilityNotReachable);
  // The change line carries the status and its name.
  ASSERT_EQ(logger_->lines().size(), 3u);
  // Index 0 is the line from start(); each of the two changes adds one, and the repeated Wi-Fi
  // report adds none.
  EXPECT_EQ(logger_->lines()[1].code, 902004);
  EXPECT_EQ(logger_->lines()[1].message, "Network status has changed. Code, status");
  EXPECT_EQ(logger_->lines()[1].contexts, (std::vector<Value>{Value(2), Value("Connected")}));
  EXPECT_EQ(logger_->lines()[2].contexts, (std::vector<Value>{Value(1), Value("Disconnected")}));
}

TEST_F(VODReachabilityCheckerTest, StopResetsTheStatusSoTheNextStartReportsAgain) {
  ASSERT_TRUE(checker_->start());
  FakeReachability::fire(kReachabilityFlagReachable);
  checker_->stop();
  EXPECT_EQ(checker_->reachabilityStatus(), kVODReachabilityUnknown);
  EXPECT_FALSE(checker_->isActive());
  EXPECT_EQ(FakeReachability::unscheduled, 1);
  EXPECT_EQ(FakeReachability::released, 1);
  EXPECT_EQ(delegate_->statuses.size(), 1u); // stopping tells nobody
  ASSERT_TRUE(checker_->start());
  // The same flags as before are news again, because stop() put the status back to unknown.
  FakeReachability::fire(kReachabilityFlagReachable);
  EXPECT_EQ(delegate_->statuses,
            (std::vector<VODReachabilityStatus>{kVODReachabilityViaWifi, kVODReachabilityViaWifi}));
}

TEST_F(VODReachabilityCheckerTest, StartTwiceKeepsOneHandle) {
  ASSERT_TRUE(checker_->start());
  // The second start succeeds without creating anything; another handle would leave the first
  // without its release.
  ASSERT_TRUE(checker_->start());
  EXPECT_EQ(FakeReachability::created, 1);
  EXPECT_EQ(FakeReachability::scheduled, 1);
}

TEST_F(VODReachabilityCheckerTest, ApiCannotChangeWhileRunning) {
  ASSERT_TRUE(checker_->start());
  // The table that created the handle must also release it; a swap here would pass the fake
  // address to the default functions.
  checker_->setReachabilityApi(VODDefaultReachabilityApi());
  EXPECT_EQ(checker_->reachabilityApi(), &kFakeApi);
  EXPECT_EQ(logger_->codes().back(), 902000);
  checker_->stop();
  checker_->setReachabilityApi(VODDefaultReachabilityApi());
  EXPECT_EQ(checker_->reachabilityApi(), VODDefaultReachabilityApi());
}

TEST_F(VODReachabilityCheckerTest, StartFailures) {
  FakeReachability::failCreate = true;
  EXPECT_FALSE(checker_->start());
  EXPECT_TRUE(logger_->codes().empty()); // a refused handle is not logged
  FakeReachability::failCreate = false;
  // The first pass fails in setCallback, the second in schedule. Both come after create(), so each
  // must give its handle back and log 902002.
  for (bool failSetCallback : {true, false}) {
    FakeReachability::failSetCallback = failSetCallback;
    FakeReachability::failSchedule = !failSetCallback;
    // Read anew in each pass because the counter accumulates: 0 to 1, then 1 to 2.
    int released = FakeReachability::released;
    EXPECT_FALSE(checker_->start());
    EXPECT_FALSE(checker_->isActive());
    EXPECT_EQ(FakeReachability::released, released + 1);
    EXPECT_EQ(logger_->codes().back(), 902002);
  }
}

TEST_F(VODReachabilityCheckerTest, DestructionStopsAndClearsDelegates) {
  ASSERT_TRUE(checker_->start());
  // No stop() beforehand: the destructor itself has to unschedule and release the handle.
  checker_.reset();
  EXPECT_EQ(FakeReachability::unscheduled, 1);
  EXPECT_EQ(FakeReachability::released, 1);
  EXPECT_EQ(logger_->codes(), std::vector<int64_t>{902003}); // nothing logged while going away
}

// Uses the default API and no logger. The status arrives through the main loop, so the test must
// run that loop itself, for up to 30 seconds.
TEST(VODReachabilityCheckerLiveTest, LocalhostIsReportedReachableWhileTheMainLoopRuns) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto checker = VODReachabilityChecker::initWithReachabilityDelegate(delegate, {}, "localhost");
  ASSERT_TRUE(checker);
  ASSERT_TRUE(checker->start());
  ASSERT_TRUE(
      RunLoop::main().runUntil([&] { return !delegate->statuses.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(delegate->statuses.front(), kVODReachabilityViaWifi);
  EXPECT_EQ(checker->reachabilityStatus(), kVODReachabilityViaWifi);
  checker->stop();
}

} // namespace
} // namespace vod
