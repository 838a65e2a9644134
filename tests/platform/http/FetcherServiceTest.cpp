#include "platform/FetcherService.h"

#include "platform/DispatchQueue.h"
#include "platform/Json.h"
#include "tests/platform/http/HttpTestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vod {
namespace {

using testing::TestBackend;

struct Outcome {
  int calls = 0;
  bool onQueue = true;
  std::optional<Bytes> body;
  OptionalError error;
};

class FetcherServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(backend_.start(), "");
    Http::setExtraTrustedCAFile(backend_.caFile());
    service_->setCallbackQueue(queue_);
    service_->setUserAgent("TestAgent/1 (fetcher)");
  }
  void TearDown() override { Http::setExtraTrustedCAFile({}); }

  // Fetches `url` (a POST when `body` is given) and returns what the completion saw once the
  // transfer is over.
  Outcome fetch(const std::string& url, std::optional<Bytes> body = std::nullopt) {
    HttpRequest request;
    request.url = url;
    request.headers.set("Content-Type", "application/json");
    auto fetcher = service_->fetcherWithRequest(request);
    fetcher->setBodyData(std::move(body));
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
    EXPECT_TRUE(testing::waitUntil([&] {
      std::lock_guard lock(*mutex);
      return outcome->calls > 0;
    }));
    EXPECT_TRUE(testing::waitUntil([] { return Http::activeTransferCount() == 0; }));
    queue_->sync([] {});
    std::lock_guard lock(*mutex);
    return *outcome;
  }

  static std::string text(const std::optional<Bytes>& body) {
    return body ? std::string(body->begin(), body->end()) : std::string("<none>");
  }

  TestBackend backend_;
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.fetcher");
  std::shared_ptr<FetcherService> service_ = FetcherService::create();
};

TEST_F(FetcherServiceTest, ABodyMeansPostAndTheUserAgentIsSent) {
  std::string json = "{\"email\":\"a@b.c\"}";
  Outcome post = fetch(backend_.https("/test/echo?key=API"), Bytes(json.begin(), json.end()));
  ASSERT_EQ(post.calls, 1);
  EXPECT_TRUE(post.onQueue);
  ASSERT_FALSE(post.error) << post.error->description();
  Value echo = parseJson(text(post.body)).value();
  EXPECT_EQ(echo["method"], Value("POST"));
  EXPECT_EQ(echo["body"], Value(json));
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

TEST_F(FetcherServiceTest, StatusesOutsideSuccessAreErrorsWithTheirBodyAndRedirectsAreNotFollowed) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  std::string target = backend_.https("/test/echo");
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

TEST_F(FetcherServiceTest, AnUnknownCaOrARefusedConnectionGivesAnErrorWithoutBody) {
  Http::setExtraTrustedCAFile({}); // the backend's CA is unknown again
  Outcome untrusted = fetch(backend_.https("/test/status/200"), Bytes{'{', '}'});
  ASSERT_EQ(untrusted.calls, 1);
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->domain, kURLErrorDomain);
  EXPECT_FALSE(untrusted.body);

  // A port nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

TEST_F(FetcherServiceTest, ARequestThatCannotStartStillAnswersOnceOnItsQueue) {
  Outcome outcome = fetch("ftp://localhost/file");
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.onQueue);
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.body);
}

} // namespace
} // namespace vod
