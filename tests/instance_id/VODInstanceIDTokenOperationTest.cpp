// Token fetch and delete operations against the local registration service.
#include "instance_id/VODInstanceIDKeyPairStore.h"
#include "tests/instance_id/IIDBackendFixture.h"

namespace vod {
namespace {

using Result_ = VODInstanceIDTokenOperationResult;

// The defaults read as a success with no token and no error. run() returns such a value when no
// report came, so its own EXPECT on the report count is what marks that case as a failure.
struct Reported {
  Result_ result = Result_::kSuccess;
  std::optional<std::string> token;
  OptionalError error;
};

// Each test gets one check-in and one key pair, and the operations it builds share them. Two
// fetches with the same options therefore describe the same registration, which the repeat-fetch
// test relies on.
class VODInstanceIDTokenOperationTest : public testing::IIDBackendTest {
 protected:
  void SetUp() override {
    IIDBackendTest::SetUp();
    // The asserts here are fatal, and GoogleTest skips the test body after a fatal failure in
    // SetUp(). That is why the tests dereference checkin_ and keyPair_ without checking them.
    checkin_ = checkIn();
    ASSERT_TRUE(checkin_);
    auto loaded = keyPairs_.loadKeyPair();
    ASSERT_TRUE(loaded.ok());
    keyPair_ = loaded.value();
  }

  // Builds a new operation on every call and does not start it. The caller passes it to run(),
  // starts it by hand or adds it to a queue. The options are moved in, so pass a copy if they are
  // needed again.
  std::shared_ptr<VODInstanceIDTokenFetchOperation> fetchOperation(Dictionary options = {}) {
    return std::make_shared<VODInstanceIDTokenFetchOperation>(testing::kIIDTestSender, "*",
                                                              std::move(options), checkin_, keyPair_);
  }

  // Starts `operation` and waits for its one report.
  Reported run(const std::shared_ptr<VODInstanceIDTokenOperation>& operation) {
    // The handler captures both shared pointers by value. If the wait below times out and run()
    // returns, a late report still writes to live memory.
    auto reports = std::make_shared<std::vector<Reported>>();
    auto mutex = std::make_shared<std::mutex>();
    // The handler is added before start(), so an operation that finishes at once cannot slip past
    // it.
    operation->addCompletionHandler(
        [reports, mutex](Result_ result, std::optional<std::string> token, OptionalError error) {
          std::lock_guard lock(*mutex);
          reports->push_back(Reported{result, token, error});
        });
    operation->start();
    // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
    // After a time-out the code goes on and returns whatever was reported by then.
    EXPECT_TRUE(testing::waitUntil([&] { return operation->isFinished(); }, std::chrono::seconds(30)));
    std::lock_guard lock(*mutex);
    // The count is read as soon as isFinished() is true, so the handler must have been called
    // before the operation shows itself as finished. Zero reports and a second report both fail
    // here.
    EXPECT_EQ(reports->size(), 1u);
    return reports->empty() ? Reported{} : reports->front();
  }

  VODInstanceIDKeyPairStore keyPairs_;
  std::shared_ptr<VODInstanceIDCheckinPreferences> checkin_;
  std::shared_ptr<const VODInstanceIDKeyPair> keyPair_;
};

// Two fetches with equal options must yield the same token while still being two separate
// requests. The first request is then taken apart item by item.
TEST_F(VODInstanceIDTokenOperationTest, TheServerSeesTheItemsInOrderWithAValidSignature) {
  // The two APNs options are merged into one item: bytes ab 01 with the sandbox flag set arrive as
  // "s_ab01". apns_sandbox is therefore missing from the expected names below.
  Dictionary options{{"apns_token", Value(Bytes{0xab, 0x01})},
                     {"apns_sandbox", Value(true)},
                     {"dmp_app_id", Value("1:2:ios:3")}};
  Reported first = run(fetchOperation(options));
  ASSERT_EQ(first.result, Result_::kSuccess) << (first.error ? first.error->description() : "");
  Reported second = run(fetchOperation(options));
  EXPECT_EQ(second.token, first.token); // the same registration
  ASSERT_EQ(registrations().size(), 2u);
  const backend::RegistrationRequest request = registrations()[0];
  std::vector<std::string> names;
  for (const auto& item : request.items) names.push_back(item.first);
  // Comparing vectors checks the order as well as the presence of the fourteen items. The caller's
  // options come last, after "sig", and an added or moved item fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"X-osv", "device", "X-scope", "plat", "app", "app_ver", "X-kid",
                                             "sender", "X-subtype", "appid", "pub2", "sig", "apns_token",
                                             "dmp_app_id"}));
  // The request number comes from a process-wide counter, so the values 1 and 2 hold only if that
  // counter starts afresh for this test.
  EXPECT_EQ(request.item("X-kid"), "1");
  EXPECT_EQ(registrations()[1].item("X-kid"), "2");
  EXPECT_EQ(request.item("device"), checkin_->deviceID());
  EXPECT_EQ(request.item("X-scope"), "*");
  EXPECT_EQ(request.item("app_ver"), "1.0");
  EXPECT_EQ(request.item("apns_token"), "s_ab01");
  EXPECT_EQ(request.item("appid"), VODInstanceIDKeyPair::appIdentityWithKeyPair(*keyPair_));
  EXPECT_NE(request.item("pub2")->find("\r\n"), std::string::npos);
  // The flag stays false both when the header is absent and when its value differs from the
  // check-in's version info.
  bool sawInfo = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "info") sawInfo = value == checkin_->versionInfo();
  }
  EXPECT_TRUE(sawInfo);
  // Messaging is not in this program: no messaging version is sent.
  EXPECT_FALSE(request.item("X-dcm_ver"));
}

// Each row scripts one server reply and runs one fetch that carries request number 7. A reply
// yields a token only if it echoes that number and has text after the colon.
TEST_F(VODInstanceIDTokenOperationTest, RepliesToRequestSeven) {
  struct Case {
    const char* body;
    int status;
    // No value means the fetch must end in kError.
    std::optional<std::string> token;
    // Null means that neither of the two notifications may be posted.
    const char* notice;
  };
  // "7:tok" gives "tok", while a bare "tok" lacks the number and fails. "|ID|7|SYNC" has no token
  // after it and fails without a notification; with ":tok" added it succeeds and posts one. The
  // last row repeats the good body with status 500, so the status alone is enough to fail it.
  const Case cases[] = {
      {"token=7:tok", 200, "tok", nullptr},
      {"token=tok", 200, std::nullopt, nullptr},
      {"token=|ID|7|SYNC", 200, std::nullopt, nullptr},
      {"token=|ID|7|SYNC|:tok", 200, "tok", kVODInstanceIDTokenMismatchNotification},
      {"token=|ID|7|RST|:tok", 200, "tok", kVODInstanceIDIdentityInvalidatedNotification},
      {"token=7:", 200, std::nullopt, nullptr},
      {"Error=OTHER", 200, std::nullopt, nullptr},
      {"", 200, std::nullopt, nullptr},
      {"token=7:tok", 500, std::nullopt, nullptr},
  };
  // With manual timers a scheduled retry would stay pending and be counted at the end of the row,
  // instead of firing later during another row.
  auto timers = std::make_shared<testing::ManualTimerSource>();
  VODInstanceIDTokenOperation::setRetryTimerSourceForTesting(timers);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + std::to_string(c.status));
    // After the reset, the six calls below use up 1 to 6 and the fetch takes 7. Without it the
    // second row's fetch would carry 14, and its reply for 7 would no longer match.
    VODInstanceIDTokenOperation::resetCountersForTesting();
    for (int i = 0; i < 6; ++i) VODInstanceIDTokenOperation::nextRequestID();
    // A new recorder for each row, created before the fetch, so counts start at zero and earlier
    // rows do not leak in.
    testing::NotificationRecorder notices(
        {kVODInstanceIDTokenMismatchNotification, kVODInstanceIDIdentityInvalidatedNotification});
    // The arguments are status first and body second, the reverse of the table's columns.
    backend_->registration().scriptNextReply(c.status, c.body);
    Reported reported = run(fetchOperation());
    EXPECT_EQ(reported.token, c.token);
    if (c.token) {
      EXPECT_EQ(reported.result, Result_::kSuccess);
      EXPECT_FALSE(reported.error);
    } else {
      EXPECT_EQ(reported.result, Result_::kError);
      ASSERT_TRUE(reported.error);
      EXPECT_EQ(reported.error->domain, kVODInstanceIDErrorDomain);
      // Every failing row expects the same domain and code, the HTTP failure included, so a caller
      // cannot tell these replies apart by code.
      EXPECT_EQ(reported.error->code, 0);
    }
    for (const char* name :
         {kVODInstanceIDTokenMismatchNotification, kVODInstanceIDIdentityInvalidatedNotification}) {
      // The null test comes first because building a std::string from a null pointer is undefined.
      // The row's own notification must be seen once and the other not at all.
      EXPECT_EQ(notices.objectsNamed(name).size(), c.notice && std::string(c.notice) == name ? 1u : 0u)
          << name;
    }
    EXPECT_EQ(timers->pendingCount(), 0u); // nothing is retried
  }
  // The text after "deleted=" is arbitrary on purpose: the delete succeeds without a particular
  // value there.
  backend_->registration().scriptNextReply(200, "deleted=whatever follows");
  Reported deleted = run(std::make_shared<VODInstanceIDTokenDeleteOperation>("*", checkin_, keyPair_));
  EXPECT_EQ(deleted.result, Result_::kSuccess);
  EXPECT_FALSE(deleted.error);
}

// Follows one operation through its first request and ten retries, firing each timer by hand, then
// checks that a second operation finds the allowance already spent.
TEST_F(VODInstanceIDTokenOperationTest, PhoneRegistrationErrorsAreRetriedTenTimesPerProcess) {
  auto timers = std::make_shared<testing::ManualTimerSource>();
  VODInstanceIDTokenOperation::setRetryTimerSourceForTesting(timers);
  // Eleven refusals are one for the first request and one for each of the ten retries. With ten,
  // the last retry would succeed.
  backend_->registration().phoneRegistrationErrors(11);
  // run() cannot be used here, since it blocks until the operation finishes and the timers have to
  // be fired in the meantime.
  auto operation = fetchOperation();
  auto reports = std::make_shared<std::atomic<int>>(0);
  operation->addCompletionHandler(
      [reports](Result_, std::optional<std::string>, OptionalError) { ++*reports; });
  operation->start();
  for (int retry = 0; retry < 10; ++retry) {
    // Waiting for a pending timer proves that the refusal has been handled. The assert is fatal so
    // that fireOne() is not called with nothing to fire.
    ASSERT_TRUE(testing::waitUntil([&] { return timers->pendingCount() == 1; }, std::chrono::seconds(30)));
    EXPECT_FALSE(operation->isFinished());
    EXPECT_TRUE(operation->isExecuting());
    timers->fireOne();
  }
  ASSERT_TRUE(testing::waitUntil([&] { return operation->isFinished(); }, std::chrono::seconds(30)));
  // Eleven requests still lead to a single report, because the refusals in between are not passed
  // to the handler.
  EXPECT_EQ(reports->load(), 1);
  EXPECT_EQ(operation->result(), Result_::kError);
  // The wait starts at one second and doubles each time, 1023 seconds in total. The manual timers
  // record these intervals without the test waiting for them.
  EXPECT_EQ(timers->intervals(), (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512}));
  // Every retry is a new request with a new number.
  ASSERT_EQ(registrations().size(), 11u);
  EXPECT_EQ(registrations().back().item("X-kid"), "11");
  // The counter is the process's: the next refusal fails at once.
  backend_->registration().phoneRegistrationErrors(1);
  Reported again = run(fetchOperation());
  EXPECT_EQ(again.result, Result_::kError);
  EXPECT_EQ(timers->pendingCount(), 0u);
}

// One operation is parked in its retry wait so that a second stays queued behind it. The second is
// then cancelled before it has run.
TEST_F(VODInstanceIDTokenOperationTest, ACancelledQueuedOperationReportsCancelledOnceToEachHandler) {
  auto timers = std::make_shared<testing::ManualTimerSource>();
  VODInstanceIDTokenOperation::setRetryTimerSourceForTesting(timers);
  // Only the first request is refused, so the resend after the timer fires will succeed.
  backend_->registration().phoneRegistrationErrors(1);
  OperationQueue queue("com.duzive.iid-token-operations");
  auto running = fetchOperation(); // waits for its retry, holding the queue
  auto queued = fetchOperation();
  std::vector<std::pair<int, Result_>> reports;
  std::mutex mutex;
  // `handler` is captured by value because the loop variable is gone by the time the callback
  // runs; the vector and mutex outlive the loop and are captured by reference.
  for (int handler : {1, 2}) {
    queued->addCompletionHandler(
        [&, handler](Result_ result, std::optional<std::string> token, OptionalError error) {
          EXPECT_FALSE(token);
          EXPECT_FALSE(error);
          std::lock_guard lock(mutex);
          reports.emplace_back(handler, result);
        });
  }
  queue.addOperation(running);
  queue.addOperation(queued);
  // The pending timer shows that the first operation has been refused and is waiting, so the
  // cancel below surely hits one that has not started.
  ASSERT_TRUE(testing::waitUntil([&] { return timers->pendingCount() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(queue.operationCount(), 2u);
  queued->cancel();
  // A second cancel must not add reports; the comparison below would then find four entries
  // instead of two.
  queued->cancel();
  {
    // There is no wait before this check, so cancel() itself must have called the handlers, in the
    // order they were added.
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports,
              (std::vector<std::pair<int, Result_>>{{1, Result_::kCancelled}, {2, Result_::kCancelled}}));
  }
  // The cancelled operation leaves the queue at once, without waiting for the one ahead of it.
  EXPECT_EQ(queue.operationCount(), 1u);
  timers->fireOne(); // the running fetch is sent again and now succeeds
  ASSERT_TRUE(testing::waitUntil([&] { return queue.operationCount() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(running->result(), Result_::kSuccess);
  EXPECT_EQ(registrations().size(), 2u); // the cancelled one never reached the server
}

TEST_F(VODInstanceIDTokenOperationTest, AMissingCheckinFailsWithErrorSix) {
  // The preferences object exists but holds no check-in, so this covers more than a null pointer.
  // The operation is built by hand because fetchOperation() would pass the fixture's valid
  // check-in.
  auto empty = std::make_shared<VODInstanceIDCheckinPreferences>("", "");
  auto operation = std::make_shared<VODInstanceIDTokenFetchOperation>(testing::kIIDTestSender, "*",
                                                                      Dictionary{}, empty, keyPair_);
  Reported reported = run(operation);
  EXPECT_EQ(reported.result, Result_::kError);
  ASSERT_TRUE(reported.error);
  EXPECT_EQ(reported.error->code, kVODInstanceIDErrorCodeMissingCheckin);
  // The failure must come before anything is sent to the server.
  EXPECT_TRUE(registrations().empty());
}

} // namespace
} // namespace vod
