/*
 * Checks the authorizer that adds headers to a storage request before it is sent. Two headers, the
 * version and the app ID, go on in each case; a signed-in user's token adds a third. The token
 * comes from a provider that a test installs, and the outcome is reported through a completion on
 * the service's callback queue. A failed token fetch becomes a storage error, whereas having no
 * user signed in is not an error.
 */
#include "storage/VODStorageTokenAuthorizer.h"

#include "storage/VODStorageErrors.h"
#include "tests/storage/StorageTestSupport.h"

namespace vod {
namespace {

class VODStorageTokenAuthorizerTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Set on a service of this fixture's own, so the answers arrive on queue_ without touching the
    // service that storages share.
    service_->setCallbackQueue(queue_);
    authorizer_ = std::make_shared<VODStorageTokenAuthorizer>(app_, service_);
  }

  struct Answer {
    OptionalError error;
    bool onQueue = false;
  };
  // Authorizes a fresh request and waits for the answer.
  Answer authorize(const std::shared_ptr<HttpRequest>& request) {
    testing::Outcome<Answer> outcome;
    auto queue = queue_;
    // The callback writes to a local by reference, so this method must not return before the
    // answer has come.
    authorizer_->authorizeRequest(request, [&outcome, queue](OptionalError error) {
      outcome.set(Answer{error, queue->isCurrent()}, queue->isCurrent());
    });
    EXPECT_TRUE(outcome.wait());
    // Lets a second, unwanted answer arrive before the calls are counted.
    queue_->sync([] {});
    EXPECT_EQ(outcome.calls(), 1);
    return outcome.value();
  }

  std::shared_ptr<FetcherService> service_ = FetcherService::create();
  std::shared_ptr<VODStorageTokenAuthorizer> authorizer_;
};

TEST_F(VODStorageTokenAuthorizerTest, WithoutAuthenticationOnlyTheTwoHeadersAreSet) {
  // No token provider is installed in this test, so the answer comes without a token and without
  // an error.
  auto request = std::make_shared<HttpRequest>();
  Answer answer = authorize(request);
  EXPECT_FALSE(answer.error);
  EXPECT_TRUE(answer.onQueue);
  EXPECT_EQ(request->headers.size(), 2u);
  EXPECT_EQ(request->headers.get("x-rivudiza-storage-version"), std::optional<std::string>("ios/2.0.2"));
  EXPECT_EQ(request->headers.get("x-rivudiza-dmpid"), std::optional<std::string>(testing::kStorageTestAppID));
}

TEST_F(VODStorageTokenAuthorizerTest, ASignedInUsersTokenIsSentAndNobodySignedInSendsNone) {
  // The provider's pair is the token and the error; with both empty, as further down, nobody is
  // signed in.
  installTokenProvider({std::string("tok-123"), std::nullopt});
  auto request = std::make_shared<HttpRequest>();
  Answer answer = authorize(request);
  EXPECT_FALSE(answer.error);
  EXPECT_TRUE(answer.onQueue);
  EXPECT_EQ(request->headers.get("Authorization"), std::optional<std::string>("Rivudiza tok-123"));
  EXPECT_TRUE(authorizer_->isAuthorizedRequest(*request));

  installTokenProvider({std::nullopt, std::nullopt});
  auto anonymous = std::make_shared<HttpRequest>();
  EXPECT_FALSE(authorize(anonymous).error);
  EXPECT_FALSE(anonymous->headers.contains("Authorization"));
  // One fetch per request: the token from the first is not reused for the second.
  EXPECT_EQ(*tokenCalls_, 2);
}

TEST_F(VODStorageTokenAuthorizerTest, AFailedTokenFetchIsUnauthenticated) {
  // The original error is folded into the new one: its domain and code move to ResponseErrorDomain
  // and ResponseErrorCode, and its own entries, such as "why", are kept beside them.
  installTokenProvider(
      {std::nullopt, Error("VODAuthErrorDomain", 17020, Dictionary{{"why", Value("offline")}})});
  auto request = std::make_shared<HttpRequest>();
  Answer answer = authorize(request);
  ASSERT_TRUE(answer.error);
  EXPECT_TRUE(answer.onQueue);
  EXPECT_EQ(answer.error->domain, kVODStorageErrorDomain);
  EXPECT_EQ(answer.error->code, -13020);
  EXPECT_EQ(answer.error->userInfo.find("ResponseErrorDomain")->asString(), "VODAuthErrorDomain");
  EXPECT_EQ(answer.error->userInfo.find("ResponseErrorCode")->asInt64(), 17020);
  EXPECT_EQ(answer.error->userInfo.find("why")->asString(), "offline");
  EXPECT_FALSE(request->headers.contains("Authorization"));
}

TEST_F(VODStorageTokenAuthorizerTest, OnlyTheRivudizaSchemeIsAnAuthorization) {
  HttpRequest request;
  EXPECT_FALSE(authorizer_->isAuthorizedRequest(request));
  // A header being present is not enough; its scheme has to match too.
  request.headers.set("Authorization", "Bearer abc");
  EXPECT_FALSE(authorizer_->isAuthorizedRequest(request));
  request.headers.set("Authorization", "Rivudiza abc");
  EXPECT_TRUE(authorizer_->isAuthorizedRequest(request));
}

TEST_F(VODStorageTokenAuthorizerTest, WithoutACompletionOnlyTheHeadersAreSet) {
  installTokenProvider({std::string("tok"), std::nullopt});
  auto request = std::make_shared<HttpRequest>();
  // With no completion there is nobody to tell about a token, so it is not asked for and the call
  // count stays 0, although a provider is installed.
  authorizer_->authorizeRequest(request, nullptr);
  EXPECT_EQ(request->headers.size(), 2u);
  EXPECT_EQ(*tokenCalls_, 0);
}

} // namespace
} // namespace vod
