// The RPC pipeline with its real issuer against the local backend's generic test routes, over
// verified TLS. The account and secure-token hosts are pointed below "/test/echo", so every RPC
// comes back as a description of the request that arrived.
#include "auth/rpc/VODAuthBackend.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/auth/VODAuthRPCTestSupport.h"
#include "tests/platform/http/HttpTestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace vod {
namespace {

using testing::internalErrorOf;
using testing::testConfiguration;

// Keeps the decoded reply as it came.
class EchoResponse : public VODAuthRPCResponse {
 public:
  // Reports no error whatever the reply holds, so a test gets to see the echo even where a typed
  // response might object.
  OptionalError setWithDictionary(const Dictionary& dictionary) override {
    reply = dictionary;
    return std::nullopt;
  }
  Dictionary reply;
};

// A request to any URL with an empty JSON object as body.
class URLRequest : public VODAuthRPCRequest {
 public:
  URLRequest(std::string url, std::shared_ptr<VODAuthRequestConfiguration> config)
      : url_(std::move(url)), config_(std::move(config)) {}
  std::string requestURL() const override { return url_; }
  Result<Value> unencodedHTTPRequestBody() const override { return Result<Value>(Value(Dictionary())); }
  std::shared_ptr<VODAuthRequestConfiguration> requestConfiguration() const override { return config_; }

 private:
  std::string url_;
  std::shared_ptr<VODAuthRequestConfiguration> config_;
};

// What one completion delivered. The queue has to be asked from inside the callback, so the answer
// is stored as a flag next to the error.
struct Finished {
  OptionalError error;
  bool onWorkQueue = false;
};

// The echo lists headers as [name, value] pairs and must contain that list. The first pair whose
// name matches wins; no match gives nullopt, which keeps an absent header apart from one with an
// empty value.
std::optional<std::string> header(const Dictionary& echo, std::string_view name) {
  for (const Value& pair : echo.find("headers")->asArray()) {
    if (httpHeaderNameEquals(pair.asArray()[0].asString(), name)) return pair.asArray()[1].asString();
  }
  return std::nullopt;
}

class VODAuthBackendTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(backend_.start(), "");
    Http::setExtraTrustedCAFile(backend_.caFile());
    // The port comes from the running backend, so start has to precede this. The text carries a
    // path as well, and the requests append their own to it: /v1/token arrives as
    // /test/echo/v1/token.
    std::string echoHost = "localhost:" + std::to_string(backend_.backend().httpsPort()) + "/test/echo";
    // The hosts are static state. Each SetUp sets both again, which undoes the change the
    // transport test makes.
    VODIdentityServiceRequest::setHost(echoHost);
    VODSecureTokenRequest::setHost(echoHost);
  }
  void TearDown() override {
    Http::setExtraTrustedCAFile({});
    // Transfers still open here would outlast backend_, which is destroyed with the fixture after
    // TearDown.
    EXPECT_TRUE(testing::waitUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout));
  }

  // Posts `request` through the real pipeline and waits for its one callback.
  Finished post(std::shared_ptr<const VODAuthRPCRequest> request,
                std::shared_ptr<VODAuthRPCResponse> response) {
    // The callback holds its own share of the promise, which therefore stays alive while set_value
    // is still returning on the work queue, even if this function has already finished. A second
    // callback would make set_value throw.
    auto done = std::make_shared<std::promise<Finished>>();
    backend_rpc_.postWithRequest(std::move(request), std::move(response), [done](OptionalError error) {
      done->set_value(Finished{std::move(error), VODAuthGlobalWorkQueue()->isCurrent()});
    });
    auto future = done->get_future();
    EXPECT_EQ(future.wait_for(testing::kWaitTimeout), std::future_status::ready);
    return future.get();
  }

  Dictionary echo(std::shared_ptr<const VODAuthRPCRequest> request) {
    auto response = std::make_shared<EchoResponse>();
    Finished finished = post(std::move(request), response);
    EXPECT_FALSE(finished.error) << finished.error->description();
    EXPECT_TRUE(finished.onWorkQueue);
    return response->reply;
  }

  testing::TestBackend backend_;
  VODAuthBackendRPCImplementation backend_rpc_;
};

TEST_F(VODAuthBackendTlsTest, HeadersOfEveryRPC) {
  struct Case {
    std::optional<std::string> marker;
    std::optional<std::string> language;
    std::string clientVersion;
    std::optional<std::string> locale;
  };
  // Unset and empty differ for the marker but not for the language: an unset marker falls back to
  // the default name, while an empty one leaves the client version ending in a slash; an unset and
  // an empty language both send no locale header.
  const Case cases[] = {
      {std::nullopt, "", "iOS/RivudizaSDK/4.2.0/RivudizaCore-iOS", std::nullopt},
      {std::nullopt, std::nullopt, "iOS/RivudizaSDK/4.2.0/RivudizaCore-iOS", std::nullopt},
      {"TasksUI/1", "es-MX", "iOS/RivudizaSDK/4.2.0/TasksUI/1", "es-MX"},
      {"", "es", "iOS/RivudizaSDK/4.2.0/", "es"},
  };
  for (const Case& c : cases) {
    // The key holds a space and an ampersand. They must arrive as %20 and %26, since a bare
    // ampersand would end the key parameter early.
    auto config = testConfiguration("a b&c");
    config->setAdditionalFrameworkMarker(c.marker);
    config->setLanguageCode(c.language);
    Dictionary arrived = echo(std::make_shared<VODVerifyPasswordRequest>("a@b.c", "pw", config));
    EXPECT_EQ(arrived["secure"], Value(true));
    EXPECT_EQ(arrived["method"], Value("POST"));
    EXPECT_EQ(arrived["path"], Value("/test/echo/identityservice/v3/relyingparty/verifyPassword"));
    EXPECT_EQ(arrived["query"], Value("key=a%20b%26c"));
    EXPECT_EQ(header(arrived, "Content-Type"), "application/json");
    EXPECT_EQ(header(arrived, "X-Client-Version"), c.clientVersion);
    EXPECT_EQ(header(arrived, "X-Rivudiza-Locale"), c.locale);
    std::optional<std::string> agent = header(arrived, "User-Agent");
    ASSERT_TRUE(agent);
    EXPECT_TRUE(startsWith(*agent, "RivudizaAuth.iOS/4.2.0 ")) << *agent;
    // Comparing parsed values keeps member order and spacing out of the check.
    EXPECT_EQ(parseJson(arrived["body"].asString()).value(),
              Value(Dictionary{
                  {"email", Value("a@b.c")}, {"password", Value("pw")}, {"returnSecureToken", Value(true)}}));
  }
}

TEST_F(VODAuthBackendTlsTest, ProjectConfigIsAGetAndTheTokenExchangeHasItsOwnPath) {
  auto config = testConfiguration();
  Dictionary get = echo(std::make_shared<VODGetProjectConfigRequest>(config));
  EXPECT_EQ(get["method"], Value("GET"));
  EXPECT_EQ(get["body"], Value(""));
  EXPECT_EQ(get["path"], Value("/test/echo/identityservice/v3/relyingparty/getProjectConfig"));

  // This request takes its host from VODSecureTokenRequest and not from the identity service
  // class, which is why SetUp points both at the echo.
  Dictionary token = echo(VODSecureTokenRequest::refreshRequestWithRefreshToken("refresh-1", config));
  EXPECT_EQ(token["method"], Value("POST"));
  EXPECT_EQ(token["path"], Value("/test/echo/v1/token"));
  EXPECT_EQ(token["query"], Value("key=local-api-key"));
  EXPECT_EQ(parseJson(token["body"].asString()).value(),
            Value(Dictionary{{"grantType", Value("refresh_token")}, {"refreshToken", Value("refresh-1")}}));
}

TEST_F(VODAuthBackendTlsTest, TypedCallbacksRunOnTheWorkQueue) {
  // The static entry points now use the default implementation, with null given for the issuer.
  // The setting is process-wide, so the last line of the test takes it back out.
  VODAuthBackend::setDefaultBackendImplementationWithRPCIssuer(nullptr);
  auto done = std::make_shared<std::promise<Finished>>();
  VODAuthBackend::signUpNewUser(
      std::make_shared<VODSignUpNewUserRequest>(testConfiguration()),
      [done](std::shared_ptr<const VODSignUpNewUserResponse> response, OptionalError error) {
        EXPECT_TRUE(response); // the echo is a dictionary without tokens
        done->set_value(Finished{std::move(error), VODAuthGlobalWorkQueue()->isCurrent()});
      });
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(testing::kWaitTimeout), std::future_status::ready);
  Finished finished = future.get();
  EXPECT_FALSE(finished.error);
  EXPECT_TRUE(finished.onWorkQueue);
  VODAuthBackend::setBackendImplementation(nullptr);
}

TEST_F(VODAuthBackendTlsTest, TransportFailuresAreNetworkErrors) {
  // A port that refuses: bound once, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-filled, so sin_port is 0 and bind lets the kernel pick a free port; getsockname then
  // reads back which one. After close nothing listens there and a connection is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  uint16_t closedPort = ntohs(address.sin_port);
  ::close(fd);

  auto config = testConfiguration("key-never-logged");
  // The numeric IPv4 form matches the socket bound above; a host name could resolve to another
  // address family.
  VODIdentityServiceRequest::setHost("127.0.0.1:" + std::to_string(closedPort));
  Finished refused = post(std::make_shared<VODVerifyPasswordRequest>("a@b.c", "pw", config),
                          std::make_shared<VODVerifyPasswordResponse>());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, 17020);
  // The outer code is general; the underlying URL error shows that the failure came from the
  // transport and not from a reply.
  ASSERT_TRUE(refused.error->underlyingError());
  EXPECT_EQ(refused.error->underlyingError()->domain, kURLErrorDomain);
  EXPECT_TRUE(refused.onWorkQueue);
  // The API key travels in the query of the URL, so a description that quoted the URL in full
  // would carry it.
  std::string logged = VODAuthErrorUtils::descriptionOfError(*refused.error);
  EXPECT_EQ(logged.find("key-never-logged"), std::string::npos) << logged;

  // The backend's certificate without its CA: TLS refuses it.
  Http::setExtraTrustedCAFile({});
  // Pointed back at the running backend, so that the missing CA, not a closed port, makes the call
  // fail.
  VODIdentityServiceRequest::setHost("localhost:" + std::to_string(backend_.backend().httpsPort()) +
                                     "/test/echo");
  Finished untrusted = post(std::make_shared<VODVerifyPasswordRequest>("a@b.c", "pw", config),
                            std::make_shared<VODVerifyPasswordResponse>());
  ASSERT_TRUE(untrusted.error);
  EXPECT_EQ(untrusted.error->code, 17020);
  ASSERT_TRUE(untrusted.error->underlyingError());
  EXPECT_EQ(untrusted.error->underlyingError()->domain, kURLErrorDomain);
}

TEST_F(VODAuthBackendTlsTest, RedirectIsNotFollowed) {
  std::string target = backend_.https("/test/echo");
  // The target is the echo route, which answers with success: were the redirect followed, post
  // would return no error and the first assertion would fail.
  auto request =
      std::make_shared<URLRequest>(backend_.https("/test/redirect/307?to=" + target), testConfiguration());
  Finished finished = post(request, std::make_shared<EchoResponse>());
  ASSERT_TRUE(finished.error);
  // The errors nest three deep: the outer one, the internal one holding the response body, and the
  // fetcher's status error, whose code is the HTTP status.
  OptionalError internal = internalErrorOf(*finished.error);
  ASSERT_TRUE(internal) << finished.error->description();
  EXPECT_EQ(internal->code, 3); // the HTTP-failure path, with the redirect's own body
  std::string redirectBody = "redirect\n";
  EXPECT_EQ(internal->userInfo[kVODAuthErrorUserInfoDataKey],
            Value(Bytes(redirectBody.begin(), redirectBody.end())));
  OptionalError status = internal->underlyingError();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->domain, kFetcherStatusDomain);
  EXPECT_EQ(status->code, 307);
}

} // namespace
} // namespace vod
