/*
 * Exercises FetcherService and the Fetcher objects it makes against a local TestBackend, from
 * building a request to the answer its completion gets. Tests that need just the final answer go
 * through the fixture's fetch(), which begins the transfer, waits for the completion and for the
 * transfer count to reach zero, then flushes the callback queue, so that a second answer already
 * queued would be counted. The tests for stopping, downloads and logging drive a Fetcher directly,
 * since they give it blocks or stop it midway. The extra CA file and the logging switch are static
 * settings shared by the whole process, so they are put back after use.
 */
#include "platform/network/FetcherService.h"

#include "backend/devices/CheckinService.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "tests/platform/http/HttpTestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vod {
namespace {

using testing::TestBackend;

// What a completion handler saw. The calls field counts invocations, so that one answer can be
// told from several, while body and error hold the values of the latest call. onQueue starts true
// and turns false for good after one call on another queue; with no call at all it is still true,
// so it means something only beside a check of calls.
struct Outcome {
  int calls = 0;
  bool onQueue = true;
  std::optional<Bytes> body;
  OptionalError error;
};

// gtest builds a new fixture object for each test, so the retry settings, blocks and authorizers
// that a test puts on service_ do not reach the next one.
class FetcherServiceTest : public ::testing::Test {
 protected:
  // The backend has to be started before its CA file is handed to Http. A fatal failure here makes
  // gtest skip the test body, so no test runs against a backend that did not start.
  void SetUp() override {
    ASSERT_EQ(backend_.start(), "");
    Http::setExtraTrustedCAFile(backend_.caFile());
    service_->setCallbackQueue(queue_);
    service_->setUserAgent("TestAgent/1 (fetcher)");
  }
  // The CA file is a static setting of Http and would outlive this fixture's backend if it were
  // not cleared.
  void TearDown() override { Http::setExtraTrustedCAFile({}); }

  // Fetches `url` (a POST when `body` is given) and returns what the completion saw once the
  // transfer is over.
  Outcome fetch(const std::string& url, std::optional<Bytes> body = std::nullopt,
                std::string method = "GET") {
    HttpRequest request;
    request.url = url;
    request.method = std::move(method);
    request.headers.set("Content-Type", "application/json");
    auto fetcher = service_->fetcherWithRequest(request);
    lastFetcher_ = fetcher;
    // The method stays as the caller gave it, GET by default, even when there is a body. Any
    // change to POST is therefore the fetcher's own doing, which the tests read from the echo.
    fetcher->setBodyData(std::move(body));
    // The outcome and its mutex are shared with the handler instead of living on this stack frame:
    // if the wait below times out, fetch() returns while the handler may still be called later.
    auto outcome = std::make_shared<Outcome>();
    auto mutex = std::make_shared<std::mutex>();
    auto queue = queue_;
    fetcher->beginFetchWithCompletionHandler(
        [outcome, mutex, queue](std::optional<Bytes> body, OptionalError error) {
          std::lock_guard lock(*mutex);
          ++outcome->calls;
          outcome->onQueue = outcome->onQueue && queue->isCurrent();
          outcome->body = std::move(body);
          outcome->error = std::move(error);
        });
    // The completion does not run on this thread, so the predicate takes the same mutex as the
    // handler. A time-out is recorded as a failure but does not leave the function; the caller
    // then sees calls == 0.
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          std::lock_guard lock(*mutex);
          return outcome->calls > 0;
        },
        testing::kWaitTimeout));
    EXPECT_TRUE(testing::waitUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout));
    // An empty block on the serial queue returns after everything queued before it, so a second
    // completion call already waiting there is counted before the outcome is copied.
    queue_->sync([] {});
    std::lock_guard lock(*mutex);
    return *outcome;
  }

  static std::string text(const std::optional<Bytes>& body) {
    return body ? std::string(body->begin(), body->end()) : std::string("<none>");
  }

  // The value of a header in an echo reply.
  static std::optional<std::string> echoedHeader(const Value& echo, std::string_view name) {
    // The echo lists headers as [name, value] pairs. Names are compared with httpHeaderNameEquals
    // instead of ==, and the first match wins.
    for (const Value& pair : echo["headers"].asArray()) {
      if (httpHeaderNameEquals(pair.asArray()[0].asString(), name)) return pair.asArray()[1].asString();
    }
    return std::nullopt;
  }

  // The fetcher of the latest fetch() call, kept so that a test can read its retryCount() once the
  // outcome is back.
  std::shared_ptr<Fetcher> lastFetcher_;
  TestBackend backend_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.fetcher");
  std::shared_ptr<FetcherService> service_ = FetcherService::create();
};

// fetch() passes GET both times, so the POST seen in the first echo comes from the body alone, and
// the second call without a body shows that GET is left as it is.
TEST_F(FetcherServiceTest, ABodyMeansPostAndTheUserAgentIsSent) {
  std::string json = "{\"email\":\"a@b.c\"}";
  Outcome post = fetch(backend_.https("/test/echo?key=API"), Bytes(json.begin(), json.end()));
  ASSERT_EQ(post.calls, 1);
  EXPECT_TRUE(post.onQueue);
  ASSERT_FALSE(post.error) << post.error->description();
  Value echo = parseJson(text(post.body)).value();
  EXPECT_EQ(echo["method"], Value("POST"));
  EXPECT_EQ(echo["body"], Value(json));
  // Starts false, so an absent User-Agent header fails the test just as a wrong value does.
  bool agent = false;
  for (const Value& pair : echo["headers"].asArray()) {
    if (httpHeaderNameEquals(pair.asArray()[0].asString(), "User-Agent"))
      agent = pair.asArray()[1] == Value("TestAgent/1 (fetcher)");
  }
  EXPECT_TRUE(agent);

  Outcome get = fetch(backend_.https("/test/echo"));
  ASSERT_FALSE(get.error);
  EXPECT_EQ(parseJson(text(get.body)).value()["method"], Value("GET"));
}

// An HTTP status outside success becomes an error whose code is the status itself, yet the reply's
// body still arrives, both as the completion's body argument and under kFetcherStatusDataKey in
// the error. Redirects count among these: a 307 is reported as code 307 with the body
// "redirect\n", not as the echo it points to.
TEST_F(FetcherServiceTest, StatusesOutsideSuccessAreErrorsWithTheirBodyAndRedirectsAreNotFollowed) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  std::string target = backend_.https("/test/echo");
  // The 404 and 307 rows carry a key in their query, which gives the search for SECRETKEY below
  // something to find if the error's URL kept the query. The target of both redirects is an echo
  // route that would answer with success if it were followed.
  for (const Case& c : {Case{"/test/status/404?key=SECRETKEY", 404, "status 404\n"},
                        Case{"/test/status/500", 500, "status 500\n"},
                        Case{"/test/redirect/307?to=" + target + "&key=SECRETKEY", 307, "redirect\n"},
                        Case{"/test/redirect/302?to=" + target, 302, "redirect\n"}}) {
    SCOPED_TRACE(c.path);
    Outcome outcome = fetch(backend_.https(c.path), Bytes{'{', '}'});
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.onQueue);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, kFetcherStatusDomain);
    EXPECT_EQ(outcome.error->code, c.status);
    EXPECT_EQ(text(outcome.body), c.body);
    EXPECT_EQ(outcome.error->userInfo[kFetcherStatusDataKey], Value(Bytes(c.body.begin(), c.body.end())));
    const std::string& url = outcome.error->userInfo[kURLErrorFailingURLKey].asString();
    EXPECT_FALSE(url.empty());
    EXPECT_EQ(url.find("SECRETKEY"), std::string::npos) << url;
  }
}

// Failures below HTTP have no reply to hand over, so the body must be absent, unlike the status
// errors, which bring one. The first half fails on the certificate, the second on the connection.
TEST_F(FetcherServiceTest, AnUnknownCaOrARefusedConnectionGivesAnErrorWithoutBody) {
  Http::setExtraTrustedCAFile({}); // the backend's CA is unknown again
  Outcome untrusted = fetch(backend_.https("/test/status/200"), Bytes{'{', '}'});
  ASSERT_EQ(untrusted.calls, 1);
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->domain, kURLErrorDomain);
  EXPECT_FALSE(untrusted.body);

  // A port nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one at bind and getsockname reads back
  // which. The socket never listens and is closed before the fetch, so a connection to that port
  // is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  Outcome refused = fetch("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  ASSERT_EQ(refused.calls, 1);
  EXPECT_TRUE(refused.onQueue);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kURLErrorCannotConnectToHost);
  EXPECT_FALSE(refused.body);
}

// Http::start turns down an ftp URL by returning an error and never calls its completion. The
// fetcher has to turn that into a normal answer: one call, on the callback queue, with an error
// and no body.
TEST_F(FetcherServiceTest, ARequestThatCannotStartStillAnswersOnceOnItsQueue) {
  Outcome outcome = fetch("ftp://localhost/file");
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.onQueue);
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.body);
}

// The sent column is what the echo must report. GET with the body "{}" goes out as POST, while
// PATCH with the same body stays PATCH and DELETE without one stays DELETE.
TEST_F(FetcherServiceTest, TheRequestsMethodIsKeptAndABodyTurnsOnlyAGetIntoAPost) {
  struct Case {
    const char* method;
    std::optional<Bytes> body;
    const char* sent;
  } cases[] = {
      {"GET", std::nullopt, "GET"},
      {"GET", Bytes{'{', '}'}, "POST"},
      {"DELETE", std::nullopt, "DELETE"},
      {"PATCH", Bytes{'{', '}'}, "PATCH"},
  };
  for (const Case& c : cases) {
    Outcome outcome = fetch(backend_.https("/test/echo"), c.body, c.method);
    ASSERT_FALSE(outcome.error) << c.method;
    EXPECT_EQ(parseJson(text(outcome.body)).value()["method"], Value(c.sent)) << c.method;
  }
}

// Adds a header, or refuses, from another thread.
class TestAuthorizer : public FetcherAuthorizer {
 public:
  explicit TestAuthorizer(OptionalError refusal) : refusal_(std::move(refusal)) {}
  // The header is set before the completion is called, so it is in place when the fetcher goes on.
  // The completion is copied into a block on the global queue, which makes the answer arrive later
  // and off the callback queue; a fetcher that did not wait would send the request without the
  // header.
  void authorizeRequest(const std::shared_ptr<HttpRequest>& request, Completion completion) override {
    ++calls;
    request->headers.set("Authorization", "Secret hidden-value");
    DispatchQueue::global()->async([completion, refusal = refusal_] { completion(refusal); });
  }
  bool isAuthorizedRequest(const HttpRequest& request) const override {
    return request.headers.contains("Authorization");
  }
  // Atomic because the test thread reads it while authorizeRequest may be called from another
  // thread.
  std::atomic<int> calls{0};

 private:
  // An empty value lets the request through; an error is handed to the completion and must come
  // back as the fetch's own error.
  OptionalError refusal_;
};

TEST_F(FetcherServiceTest, TheAuthorizerIsAwaitedBeforeEachRequestAndItsRefusalFailsTheFetch) {
  auto authorizer = std::make_shared<TestAuthorizer>(std::nullopt);
  service_->setAuthorizer(authorizer);
  Outcome authorized = fetch(backend_.https("/test/echo"));
  ASSERT_FALSE(authorized.error);
  EXPECT_TRUE(authorized.onQueue);
  EXPECT_EQ(echoedHeader(parseJson(text(authorized.body)).value(), "Authorization"),
            std::optional<std::string>("Secret hidden-value"));
  EXPECT_EQ(authorizer->calls, 1);

  // The request counter is compared with its value from before the fetch. The refusing authorizer
  // still sets the header, so an unchanged count is what shows that the refusal stopped the
  // request from being sent.
  size_t before = backend_.backend().checkin().requestCount();
  service_->setAuthorizer(std::make_shared<TestAuthorizer>(Error("test.auth", 7)));
  Outcome refused = fetch(backend_.https("/checkin"), Bytes{'{', '}'});
  ASSERT_EQ(refused.calls, 1);
  EXPECT_TRUE(refused.onQueue);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->domain, "test.auth");
  EXPECT_EQ(backend_.backend().checkin().requestCount(), before); // nothing went out
}

// Each retry decision passes through the block, which gets the service's suggestion and the error
// and answers through a response callback. The four parts vary one condition each: the block
// agrees, the block declines, the service does not suggest a retry, and the wait would be too
// long.
TEST_F(FetcherServiceTest, RetriesFollowTheSuggestionAndTheRetryBlock) {
  service_->setRetryEnabled(true);
  service_->setMinRetryInterval(std::chrono::milliseconds(5));
  // The service keeps the block until the fixture is destroyed, after this function's locals are
  // gone, so whatever the block uses is held by shared pointers.
  auto asked = std::make_shared<std::vector<std::pair<bool, int64_t>>>();
  auto mutex = std::make_shared<std::mutex>();
  auto answer = std::make_shared<std::atomic<bool>>(true);
  service_->setRetryBlock(
      [asked, mutex, answer](bool suggested, const Error& error, FetcherService::RetryResponse response) {
        {
          std::lock_guard lock(*mutex);
          asked->push_back({suggested, error.code});
        }
        // The answer is given later from the global queue, so the fetcher has to cope with a
        // decision that is not ready when the block returns. It is yes only when the service
        // suggested a retry and the test allows it.
        DispatchQueue::global()->async([response, retry = suggested && answer->load()] { response(retry); });
      });
  auto body = Bytes{'{', '"', 'i', 'd', '"', ':', '0', ',', '"', 's', 'e', 'c', 'u', 'r',
                    'i', 't', 'y', '_', 't', 'o', 'k', 'e', 'n', '"', ':', '0', '}'};
  backend::CheckinService& checkin = backend_.backend().checkin();

  // Two unavailable answers, then success: one completion, after three requests.
  size_t start = checkin.requestCount();
  // The first two requests get 503 and the third succeeds, which makes three requests but a
  // retryCount() of 2, because the first attempt is not a retry. The block is asked twice, once
  // for each 503.
  checkin.failNext(2, 503);
  Outcome retried = fetch(backend_.https("/checkin"), body);
  ASSERT_EQ(retried.calls, 1);
  EXPECT_FALSE(retried.error) << retried.error->description();
  EXPECT_EQ(checkin.requestCount() - start, 3u);
  EXPECT_EQ(lastFetcher_->retryCount(), 2);
  {
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*asked, (std::vector<std::pair<bool, int64_t>>{{true, 503}, {true, 503}}));
    asked->clear();
  }

  // The block says no: the first failure is final.
  answer->store(false);
  start = checkin.requestCount();
  checkin.failNext(1, 503);
  Outcome declined = fetch(backend_.https("/checkin"), body);
  ASSERT_TRUE(declined.error);
  EXPECT_EQ(declined.error->code, 503);
  EXPECT_EQ(checkin.requestCount() - start, 1u);

  // A status that is not suggested for a retry is asked about, and not retried.
  answer->store(true);
  Outcome notFound = fetch(backend_.https("/test/status/404"));
  EXPECT_EQ(notFound.error->code, 404);
  EXPECT_EQ(lastFetcher_->retryCount(), 0);
  {
    std::lock_guard lock(*mutex);
    EXPECT_EQ(asked->back(), std::make_pair(false, int64_t{404}));
  }

  // Waits beyond the maximum retry interval are not made.
  service_->setMinRetryInterval(std::chrono::milliseconds(50));
  service_->setMaxRetryInterval(std::chrono::milliseconds(10));
  start = checkin.requestCount();
  checkin.failNext(1, 503);
  Outcome bounded = fetch(backend_.https("/checkin"), body);
  EXPECT_EQ(bounded.error->code, 503);
  EXPECT_EQ(checkin.requestCount() - start, 1u);
  checkin.failNext(0);
}

// isFetching() must change as soon as stopFetching() returns, with no wait in between. The reply
// would take 3000 ms, so the stop comes well before it. The count is read after the transfer has
// ended and the queue is flushed, when a completion queued by mistake would have shown.
TEST_F(FetcherServiceTest, AStoppedFetchNeverCallsItsCompletion) {
  HttpRequest request;
  request.url = backend_.https("/test/slow?ms=3000");
  auto fetcher = service_->fetcherWithRequest(request);
  auto calls = std::make_shared<std::atomic<int>>(0);
  fetcher->beginFetchWithCompletionHandler([calls](std::optional<Bytes>, OptionalError) { ++*calls; });
  EXPECT_TRUE(fetcher->isFetching());
  fetcher->stopFetching();
  EXPECT_FALSE(fetcher->isFetching());
  EXPECT_TRUE(testing::waitUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout));
  queue_->sync([] {});
  EXPECT_EQ(*calls, 0);
}

TEST_F(FetcherServiceTest, DownloadsReportProgressRespectACapAndResumeFromResumeData) {
  HttpRequest request;
  request.url = backend_.https("/test/bytes?n=100000");
  auto fetcher = service_->fetcherWithRequest(request);
  auto totals = std::make_shared<std::vector<int64_t>>();
  fetcher->setReceivedProgressBlock([totals, queue = queue_](int64_t bytes, int64_t total) {
    EXPECT_TRUE(queue->isCurrent());
    EXPECT_GT(bytes, 0);
    totals->push_back(total);
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto size = std::make_shared<size_t>(0);
  fetcher->beginFetchWithCompletionHandler([done, size](std::optional<Bytes> body, OptionalError error) {
    EXPECT_FALSE(error);
    *size = body ? body->size() : 0;
    *done = true;
  });
  ASSERT_TRUE(testing::waitUntil([&] { return done->load(); }, testing::kWaitTimeout));
  // The progress block fills a plain vector on the callback queue. Flushing that queue first means
  // no progress call is still writing to it when the checks below read it.
  queue_->sync([] {});
  EXPECT_EQ(*size, 100000u);
  ASSERT_FALSE(totals->empty());
  EXPECT_EQ(totals->back(), 100000);
  EXPECT_TRUE(std::is_sorted(totals->begin(), totals->end()));
  EXPECT_EQ(fetcher->expectedContentLength(), 100000);

  // A body that announces more than the cap is refused at its head, before any of it is kept.
  auto capped = service_->fetcherWithRequest(request);
  capped->setMaxResponseBytes(1000);
  auto cappedReceived = std::make_shared<std::atomic<int64_t>>(0);
  capped->setReceivedProgressBlock([cappedReceived](int64_t, int64_t total) { *cappedReceived = total; });
  auto cappedError = std::make_shared<OptionalError>();
  auto cappedDone = std::make_shared<std::atomic<bool>>(false);
  capped->beginFetchWithCompletionHandler(
      [cappedError, cappedDone](std::optional<Bytes>, OptionalError error) {
        *cappedError = error;
        *cappedDone = true;
      });
  ASSERT_TRUE(testing::waitUntil([&] { return cappedDone->load(); }, testing::kWaitTimeout));
  ASSERT_TRUE(*cappedError);
  EXPECT_EQ((*cappedError)->code, kURLErrorDataLengthExceedsMaximum);
  queue_->sync([] {});
  EXPECT_EQ(cappedReceived->load(), 0);
  // The length is known even though the body was refused, because it comes from the reply's head:
  // 100000 announced against a cap of 1000.
  EXPECT_EQ(capped->expectedContentLength(), 100000);

  // Resume data fetches the same again, and never carries the authorization.
  HttpRequest slow;
  slow.url = backend_.https("/test/slow?ms=2000");
  slow.headers.set("Authorization", "Secret resume-secret");
  slow.headers.set("X-Kept", "yes");
  // The resume data is read right after stopFetching(), without waiting, so the block has to run
  // before that call returns. The completion of a stopped fetch must stay silent, and a call to it
  // is recorded as a failure.
  auto stopped = service_->fetcherWithRequest(slow);
  auto resumeData = std::make_shared<Bytes>();
  stopped->setResumeDataBlock([resumeData](const Bytes& data) { *resumeData = data; });
  stopped->beginFetchWithCompletionHandler([](std::optional<Bytes>, OptionalError) { ADD_FAILURE(); });
  stopped->stopFetching();
  ASSERT_FALSE(resumeData->empty());
  std::string text(resumeData->begin(), resumeData->end());
  EXPECT_EQ(text.find("resume-secret"), std::string::npos) << text;
  auto resumed = service_->fetcherWithDownloadResumeData(*resumeData);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->mutableRequest().url, slow.url);
  EXPECT_EQ(resumed->mutableRequest().headers.get("X-Kept"), std::optional<std::string>("yes"));
  EXPECT_FALSE(resumed->mutableRequest().headers.contains("Authorization"));
  // Data that cannot be read as resume data gives a null fetcher, so callers have to check the
  // result before using it.
  EXPECT_FALSE(service_->fetcherWithDownloadResumeData(Bytes{'x'}));
  EXPECT_TRUE(testing::waitUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout));
}

// Each secret takes a different way into the request: the authorizer adds the Authorization value,
// the URL's query holds the token and the caller sets the cookie. None may appear in a captured
// line, while a single line must still hold the comment with the method, the path and the name of
// the Authorization header.
TEST_F(FetcherServiceTest, LogLinesNameTheRequestWithoutSecrets) {
  service_->setAuthorizer(std::make_shared<TestAuthorizer>(std::nullopt));
  LogSink::startCapture();
  Fetcher::setLoggingEnabled(true);
  HttpRequest request;
  request.url = backend_.https("/test/echo?alt=media&token=download-secret");
  request.headers.set("Cookie", "session=cookie-secret");
  auto fetcher = service_->fetcherWithRequest(request);
  fetcher->setComment("EchoTask");
  auto done = std::make_shared<std::atomic<bool>>(false);
  fetcher->beginFetchWithCompletionHandler([done](std::optional<Bytes>, OptionalError) { *done = true; });
  EXPECT_TRUE(testing::waitUntil([&] { return done->load(); }, testing::kWaitTimeout));
  Fetcher::setLoggingEnabled(false);
  // The captured lines are fetched before the capture is stopped, and logging is switched off
  // first because it is a static setting that would carry over into later tests.
  std::vector<LogSink::Line> lines = LogSink::captured();
  LogSink::stopCapture();
  bool named = false;
  for (const LogSink::Line& line : lines) {
    EXPECT_EQ(line.text.find("hidden-value"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("download-secret"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("cookie-secret"), std::string::npos) << line.text;
    named = named || (line.text.find("EchoTask: GET") != std::string::npos &&
                      line.text.find("/test/echo") != std::string::npos &&
                      line.text.find("Authorization") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

} // namespace
} // namespace vod
