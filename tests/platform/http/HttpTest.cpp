/*
 * Checks Http::start and the task it returns against a local TestBackend and, for replies the
 * backend would not give, a CannedServer that sends fixed bytes. A request that cannot be started
 * is turned down by the return value and never completes; one that starts gets one completion,
 * which carries a response, an error or both. The fixture's run() collects the completions on a
 * private queue, and runOnce() adds the check that there was one, on that queue. The extra CA file
 * is a static setting of Http, so the fixture sets it before each test and clears it afterwards.
 */
#include "platform/network/Http.h"

#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/RunLoop.h"
#include "tests/platform/http/HttpTestSupport.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

namespace vod {
namespace {

using testing::CannedServer;
using testing::TestBackend;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(backend_.start(), "");
    Http::setExtraTrustedCAFile(backend_.caFile());
  }
  void TearDown() override { Http::setExtraTrustedCAFile({}); }

  // Results are collected in a vector, so a completion that runs twice shows up as two entries
  // instead of overwriting the first.
  struct Outcome {
    std::vector<HttpResult> results;
    bool onQueue = true;
  };

  // Runs `request` and waits for its completion on a private queue.
  Outcome run(HttpRequest request, HttpTaskOptions options = {}) {
    auto queue = DispatchQueue::serial("test.http");
    // Replaces any queue the caller put in the options, because the onQueue check compares against
    // this one.
    options.queue = queue;
    auto outcome = std::make_shared<Outcome>();
    auto mutex = std::make_shared<std::mutex>();
    auto started = Http::start(std::move(request), options, [outcome, mutex, queue](HttpResult result) {
      std::lock_guard lock(*mutex);
      outcome->onQueue = outcome->onQueue && queue->isCurrent();
      outcome->results.push_back(std::move(result));
    });
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().description());
    // A request that did not start will never complete, so waiting for it would last until the
    // time-out.
    if (!started.ok()) return {};
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          std::lock_guard lock(*mutex);
          return !outcome->results.empty();
        },
        testing::kWaitTimeout));
    // The completion can arrive before the transfer is counted out. Waiting for zero, then
    // flushing the queue, gives a second completion the chance to be recorded before the copy is
    // made.
    EXPECT_TRUE(testing::waitUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout));
    queue->sync([] {});
    std::lock_guard lock(*mutex);
    return *outcome;
  }

  // The single result of `request`.
  HttpResult runOnce(HttpRequest request, HttpTaskOptions options = {}) {
    Outcome outcome = run(std::move(request), std::move(options));
    EXPECT_EQ(outcome.results.size(), 1u);
    EXPECT_TRUE(outcome.onQueue);
    return outcome.results.empty() ? HttpResult() : outcome.results.front();
  }

  static HttpRequest requestFor(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
  }

  // Reads the reply's body as JSON. A body that does not parse is recorded as a failure and gives
  // an empty Value, so the caller's comparisons fail too.
  static Value echoOf(const HttpResult& result) {
    auto parsed =
        parseJson(std::string_view(reinterpret_cast<const char*>(result.body.data()), result.body.size()));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? parsed.value() : Value();
  }

  static std::optional<std::string> echoedHeader(const Value& echo, std::string_view name) {
    for (const Value& pair : echo["headers"].asArray()) {
      if (httpHeaderNameEquals(pair.asArray()[0].asString(), name)) return pair.asArray()[1].asString();
    }
    return std::nullopt;
  }

  TestBackend backend_;
};

TEST_F(HttpTest, GetCarriesTheCallersHeadersOverVerifiedTls) {
  HttpRequest request;
  request.url = backend_.https("/test/echo?x=1");
  request.headers = {{"X-Custom", "value one"}, {"Accept-Language", "es"}, {"X-Empty", ""}};
  HttpResult result = runOnce(request);
  ASSERT_FALSE(result.error) << result.error->description();
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode, 200);
  EXPECT_EQ(result.response->headers.get("content-type"), "application/json; charset=utf-8");
  Value echo = echoOf(result);
  EXPECT_EQ(echo["method"], Value("GET"));
  EXPECT_EQ(echo["query"], Value("x=1"));
  EXPECT_EQ(echo["secure"], Value(true));
  EXPECT_EQ(echoedHeader(echo, "X-Custom"), "value one");
  EXPECT_EQ(echoedHeader(echo, "Accept-Language"), "es");
  // The result is an optional, and an absent header does not equal "". This check therefore holds
  // only if the empty header was really sent.
  EXPECT_EQ(echoedHeader(echo, "X-Empty"), "");
  // The trust result is filled in on success as well, and its host is the bare name without the
  // port.
  ASSERT_TRUE(result.serverTrust);
  EXPECT_EQ(result.serverTrust->outcome, HttpServerTrust::Outcome::kTrusted);
  EXPECT_EQ(result.serverTrust->host, "localhost");
}

// Transfers one after the other, each unlike the one before: each goes out with its own method,
// headers and body only, nothing left over from an earlier transfer.
TEST_F(HttpTest, EachTransferSendsOnlyWhatItsOwnRequestSays) {
  struct Case {
    const char* method;
    const char* body; // nullptr: none
    const char* header;
    bool expectsEcho;
  } cases[] = {
      {"POST", "first body", "X-First", true}, {"HEAD", nullptr, "X-Second", false},
      {"GET", nullptr, "X-Third", true},       {"PUT", "fourth", "X-Fourth", true},
      {"DELETE", nullptr, nullptr, true},      {"GET", nullptr, nullptr, true},
  };
  // Grows by one name after each transfer that had a header. The PUT at index 3 is checked against
  // X-First, X-Second and X-Third, and the last GET against all four.
  std::vector<std::string> earlierHeaders;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::to_string(i) + " " + c.method);
    HttpRequest request = requestFor(backend_.https("/test/echo?n=" + std::to_string(i)));
    request.method = c.method;
    if (c.body) request.bodyData = std::make_shared<Bytes>(c.body, c.body + std::strlen(c.body));
    if (c.header) request.headers.set(c.header, "yes");
    HttpResult result = runOnce(request);
    ASSERT_FALSE(result.error) << result.error->description();
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 200);
    // A reply to HEAD has no body, so there is no echo to read. What it sent still matters: its
    // header joins the list, and the next GET must not carry it.
    if (!c.expectsEcho) {
      EXPECT_TRUE(result.body.empty());
    } else {
      Value echo = echoOf(result);
      EXPECT_EQ(echo["method"], Value(c.method));
      EXPECT_EQ(echo["query"], Value("n=" + std::to_string(i)));
      // For a request without a body the echo must show an empty one, which would catch a body
      // left over from the transfer before, as with DELETE after PUT.
      EXPECT_EQ(echo["body"], Value(c.body ? c.body : ""));
      if (c.header) {
        EXPECT_EQ(echoedHeader(echo, c.header), "yes");
      }
      for (const std::string& earlier : earlierHeaders) EXPECT_FALSE(echoedHeader(echo, earlier)) << earlier;
    }
    if (c.header) earlierHeaders.push_back(c.header);
  }
}

TEST_F(HttpTest, PostsBodiesFromMemoryAndFromFiles) {
  std::string payload = "field=1&other=\xff\x01";
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "file" : "memory");
    HttpRequest request;
    request.url = backend_.https("/test/echo");
    request.method = "POST";
    // The caller's Content-Length of 999 is wrong on purpose. The payload is 16 bytes long, so the
    // echo must show 16 from memory and from the file alike.
    request.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", "999"}};
    if (fromFile) {
      request.bodyFile = backend_.dir() / "body.bin";
      // The stream is a temporary that is destroyed at the end of this statement, which flushes
      // and closes the file before the request reads it.
      std::ofstream(request.bodyFile, std::ios::binary) << payload;
    } else {
      request.bodyData = std::make_shared<Bytes>(payload.begin(), payload.end());
    }
    HttpResult result = runOnce(request);
    ASSERT_FALSE(result.error) << result.error->description();
    Value echo = echoOf(result);
    EXPECT_EQ(echo["method"], Value("POST"));
    // The length always comes from the body, never from the caller's field.
    EXPECT_EQ(echoedHeader(echo, "Content-Length"), std::to_string(payload.size()));
    EXPECT_EQ(echoedHeader(echo, "Content-Type"), "application/octet-stream");
    // An Expect header would ask the server for a go-ahead before the body is sent; none may be
    // added on its own.
    EXPECT_FALSE(echoedHeader(echo, "Expect"));
    // Compared in Base64 because the payload ends in the bytes ff 01, which are not valid UTF-8
    // text.
    EXPECT_EQ(echo["bodyBase64"], Value("ZmllbGQ9MSZvdGhlcj3/AQ=="));
  }
}

TEST_F(HttpTest, RedirectsFollowTheRules) {
  struct Case {
    const char* name;
    int status;
    std::string method;
    bool refuse;
    int expectedStatus;
    const char* expectedMethod; // at the echo, when followed
    bool bodyKept;
  };
  // After 301, 302 and 303 the next request is a GET without a body, while 307 and 308 repeat the
  // method and the body. A POST of "hi" answered with 303 thus echoes as GET with an empty body,
  // and with 307 as POST with "hi".
  const Case cases[] = {
      {"302 followed", 302, "GET", false, 200, "GET", false},
      {"302 refused by the handler", 302, "GET", true, 302, nullptr, false},
      {"303 after POST becomes GET", 303, "POST", false, 200, "GET", false},
      {"301 after POST becomes GET", 301, "POST", false, 200, "GET", false},
      {"307 repeats POST with body", 307, "POST", false, 200, "POST", true},
      {"308 repeats POST with body", 308, "POST", false, 200, "POST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    // The target is a relative path, so the handler's check on next.url also shows that it was
    // resolved against the first URL.
    request.url = backend_.https("/test/redirect/" + std::to_string(c.status) + "?to=/test/echo");
    request.method = c.method;
    request.headers = {{"X-Same-Origin", "kept"}};
    if (c.method == "POST") request.bodyData = std::make_shared<Bytes>(Bytes{'h', 'i'});
    HttpTaskOptions options;
    int asked = 0;
    // The handler is asked once before the redirect is followed. Returning false ends the transfer
    // with the redirect itself as a normal result: status 302, the body "redirect\n" and no error.
    options.willRedirect = [&](const HttpResponse& redirect, const HttpRequest& next) {
      ++asked;
      EXPECT_EQ(redirect.statusCode, c.status);
      EXPECT_EQ(next.url, backend_.https("/test/echo"));
      return !c.refuse;
    };
    HttpResult result = runOnce(request, options);
    ASSERT_FALSE(result.error) << result.error->description();
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, c.expectedStatus);
    if (c.expectedMethod) {
      EXPECT_EQ(result.response->url, backend_.https("/test/echo"));
      Value echo = echoOf(result);
      EXPECT_EQ(echo["method"], Value(c.expectedMethod));
      EXPECT_EQ(echo["body"], Value(c.bodyKept ? "hi" : ""));
      EXPECT_EQ(echoedHeader(echo, "X-Same-Origin"), "kept");
    } else {
      EXPECT_EQ(std::string(result.body.begin(), result.body.end()), "redirect\n");
    }
  }
}

// All headers set by the caller are dropped, the plain X-Custom as well as Authorization, since
// the caller meant them for the first origin. On the same origin they are kept, as the
// X-Same-Origin check in the previous test shows.
TEST_F(HttpTest, RedirectToAnotherOriginDropsTheCallersHeaders) {
  // http and https listeners are different origins; http -> https is an upgrade and allowed.
  HttpRequest request;
  request.url = backend_.http("/test/redirect/302?to=" + backend_.https("/test/echo"));
  request.headers = {{"Authorization", "Bearer secret"}, {"X-Custom", "1"}};
  HttpResult result = runOnce(request);
  ASSERT_FALSE(result.error) << result.error->description();
  EXPECT_EQ(result.response->statusCode, 200);
  Value echo = echoOf(result);
  EXPECT_EQ(echo["secure"], Value(true));
  EXPECT_FALSE(echoedHeader(echo, "Authorization"));
  EXPECT_FALSE(echoedHeader(echo, "X-Custom"));
}

// Covers a step down from https to http and two schemes other than http and https. These are
// turned down before the handler is asked, so a handler that always agrees cannot let them
// through, and the caller gets the 302 as an ordinary result.
TEST_F(HttpTest, UnsafeRedirectsAreNotFollowed) {
  for (std::string to : {backend_.http("/test/echo"), std::string("ftp://localhost/file"),
                         std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(to);
    HttpRequest request;
    request.url = backend_.https("/test/redirect/302?to=" + to);
    HttpTaskOptions options;
    options.willRedirect = [](const HttpResponse&, const HttpRequest&) {
      ADD_FAILURE() << "asked about an unsafe redirect";
      return true;
    };
    HttpResult result = runOnce(request, options);
    ASSERT_FALSE(result.error) << result.error->description();
    EXPECT_EQ(result.response->statusCode, 302);
  }
}

// The route redirects to itself, so the transfer can end only by reaching the limit on redirects.
// That is an error, unlike a redirect which is refused.
TEST_F(HttpTest, RedirectLoopsEndWithTooManyRedirects) {
  backend_.backend().addRoute("GET", "/loop", [](const backend::HttpRequest&) {
    return backend::HttpResponse::text(302, "again\n").setHeader("Location", "/loop");
  });
  HttpRequest request;
  request.url = backend_.https("/loop");
  HttpResult result = runOnce(request);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kURLErrorHTTPTooManyRedirects);
}

TEST_F(HttpTest, UnknownCertificateAuthorityIsRefused) {
  // Takes away the CA that SetUp installed, so the backend's certificate no longer leads to a
  // known authority.
  Http::setExtraTrustedCAFile({});
  HttpRequest request;
  request.url = backend_.https("/test/echo");
  HttpResult result = runOnce(request);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->domain, kURLErrorDomain);
  EXPECT_EQ(result.error->code, kURLErrorServerCertificateUntrusted);
  EXPECT_FALSE(result.response);
  EXPECT_TRUE(result.body.empty());
  // The trust result comes with the failure too, which lets a caller tell why the connection was
  // refused even though there is no response.
  ASSERT_TRUE(result.serverTrust);
  EXPECT_EQ(result.serverTrust->outcome, HttpServerTrust::Outcome::kUntrusted);

  // Another backend's CA does not vouch for this one either.
  TestBackend other;
  ASSERT_EQ(other.start(), "");
  // Setting a file replaces the one before, and the request still goes to the first backend, whose
  // certificate this CA did not sign.
  Http::setExtraTrustedCAFile(other.caFile());
  result = runOnce(request);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kURLErrorServerCertificateUntrusted);
}

// A CA file that cannot be read is told apart from a certificate that was judged and refused: the
// outcome is kEvaluationFailed and the code is kURLErrorSecureConnectionFailed, not the untrusted
// one. Either way the request fails instead of going on without the extra CA.
TEST_F(HttpTest, UnreadableCAFileFailsTheTrustEvaluation) {
  Http::setExtraTrustedCAFile(backend_.dir() / "missing-ca.pem");
  HttpRequest request;
  request.url = backend_.https("/test/echo");
  HttpResult result = runOnce(request);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kURLErrorSecureConnectionFailed);
  ASSERT_TRUE(result.serverTrust);
  EXPECT_EQ(result.serverTrust->outcome, HttpServerTrust::Outcome::kEvaluationFailed);
}

TEST_F(HttpTest, TransportFailuresAreErrors) {
  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds resourceTimeout;
    int64_t code;
  };
  // The two time-out rows tell the limits apart. In the first, 300 ms without data runs out while
  // the server waits 5000 ms. In the second, the idle limit of 30 s cannot be reached within those
  // 5 s, so the 300 ms limit on the whole transfer has to end it.
  const Case cases[] = {
      {"dropped connection",
       backend_.https("/test/drop"),
       std::chrono::seconds(30),
       {},
       kURLErrorNetworkConnectionLost},
      {"idle time-out",
       backend_.https("/test/slow?ms=5000"),
       std::chrono::milliseconds(300),
       {},
       kURLErrorTimedOut},
      {"resource time-out", backend_.https("/test/slow?ms=5000"), std::chrono::seconds(30),
       std::chrono::milliseconds(300), kURLErrorTimedOut},
      {"refused connection",
       "http://127.0.0.1:1/",
       std::chrono::seconds(30),
       {},
       kURLErrorCannotConnectToHost},
      // No route: the system refuses a TCP connection to the broadcast address as unreachable
      // without sending anything, as it does with no network at all.
      {"no route",
       "http://255.255.255.255:1/",
       std::chrono::seconds(30),
       {},
       kURLErrorNotConnectedToInternet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.url = c.url;
    request.timeout = c.timeout;
    request.resourceTimeout = c.resourceTimeout;
    HttpResult result = runOnce(request);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, c.code) << result.error->description();
    EXPECT_FALSE(result.response);
  }
}

// The head promises 100 bytes and 9 arrive before the connection closes. The result then holds
// both a response with status 200 and an error, so a caller who looks at the status alone would
// take it for a success. The partial body is not handed over.
TEST_F(HttpTest, TruncatedBodyIsAnErrorNotASuccess) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly part");
  HttpRequest request;
  request.url = server.url("/partial?secret=1");
  HttpResult result = runOnce(request);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kURLErrorNetworkConnectionLost);
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->statusCode, 200);
  EXPECT_TRUE(result.body.empty());
  // The failing URL is reported without its query.
  EXPECT_EQ(result.error->userInfo.find(kURLErrorFailingURLKey)->asString(), server.url("/partial"));
}

TEST_F(HttpTest, OversizedBodyIsRefused) {
  HttpRequest request;
  request.url = backend_.https("/test/echo");
  // The echo repeats the request's headers, so 2000 bytes of padding push the reply well over the
  // limit of 100.
  request.headers = {{"X-Padding", std::string(2000, 'x')}};
  HttpTaskOptions options;
  options.maxResponseBodyBytes = 100;
  HttpResult result = runOnce(request, options);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kURLErrorDataLengthExceedsMaximum);
  EXPECT_TRUE(result.body.empty());
}

// The reply would take 20 s, so the cancel comes first. The handler refers to locals of this
// function, which is why the waits and the queue flush come before the end of the test; they also
// give a second completion the chance to be counted.
TEST_F(HttpTest, CancelCompletesOnceWithCancelled) {
  auto queue = DispatchQueue::serial("test.http.cancel");
  std::atomic<int> calls{0};
  std::optional<Error> error;
  std::mutex mutex;
  HttpRequest request;
  request.url = backend_.https("/test/slow?ms=20000");
  HttpTaskOptions options;
  options.queue = queue;
  auto task = Http::start(request, options, [&](HttpResult result) {
    std::lock_guard lock(mutex);
    error = result.error;
    ++calls;
  });
  ASSERT_TRUE(task.ok());
  EXPECT_NE(task.value()->identifier(), 0u);
  task.value()->cancel();
  // Cancelling again must have no further effect, so the count below stays at one.
  task.value()->cancel();
  ASSERT_TRUE(testing::waitUntil([&] { return calls.load() > 0; }, testing::kWaitTimeout));
  ASSERT_TRUE(testing::waitUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout));
  queue->sync([] {});
  EXPECT_EQ(calls.load(), 1);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kURLErrorCancelled);
}

// Http::start checks these requests before it begins a transfer and reports the error through its
// return value. A caller must therefore handle that error itself, because the completion will not
// run.
TEST_F(HttpTest, RequestsThatCannotStartReturnAnErrorAndNeverComplete) {
  struct Case {
    const char* name;
    HttpRequest request;
    int64_t code;
  };
  HttpRequest badHeader;
  badHeader.url = backend_.https("/test/echo");
  // A line break inside the value would end the header and start a second one, X-Other, in the
  // request as sent. The whole request is turned down instead.
  badHeader.headers = {{"X-Injected", "a\r\nX-Other: b"}};
  HttpRequest badName;
  badName.url = backend_.https("/test/echo");
  badName.headers = {{"Bad Name", "v"}};
  HttpRequest missingFile;
  missingFile.url = backend_.https("/test/echo");
  missingFile.method = "POST";
  missingFile.bodyFile = backend_.dir() / "nope.bin";
  const Case cases[] = {
      {"empty URL", requestFor(""), kURLErrorBadURL},
      {"relative URL", requestFor("/test/echo"), kURLErrorBadURL},
      {"other scheme", requestFor("ftp://localhost/x"), kURLErrorUnsupportedURL},
      {"header injection", badHeader, kURLErrorBadURL},
      {"bad header name", badName, kURLErrorBadURL},
      {"missing body file", missingFile, kURLErrorFileDoesNotExist},
  };
  std::atomic<int> calls{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Http::start(c.request, {}, [&](HttpResult) { ++calls; });
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().domain, kURLErrorDomain);
    EXPECT_EQ(started.error().code, c.code);
  }
  EXPECT_EQ(Http::activeTransferCount(), 0u);
  // The options name no queue, so a completion would go to the main queue. Running the main loop
  // for 50 ms with a condition that never holds gives a wrongly queued one time to show.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpTest, CompletionRunsOnTheMainQueueByDefault) {
  // Plain bools are enough here, since the handler is expected on the main queue, which runs while
  // this thread is inside runUntil().
  bool onMain = false;
  bool done = false;
  HttpRequest request;
  request.url = backend_.https("/test/status/204");
  auto started = Http::start(request, {}, [&](HttpResult result) {
    onMain = DispatchQueue::main()->isCurrent();
    EXPECT_EQ(result.response->statusCode, 204);
    done = true;
  });
  ASSERT_TRUE(started.ok());
  // The main run loop has to be run for the completion to be delivered; blocking this thread in
  // another way would leave it waiting on the main queue.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, testing::kWaitTimeout));
  EXPECT_TRUE(onMain);
}

} // namespace
} // namespace vod
