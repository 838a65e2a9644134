// The token service against the fake account service and a fake clock: when a fetch answers from
// memory and when it refreshes, how concurrent fetches share one refresh, what counts as an update,
// and the archive.
#include "auth/VODSecureTokenService.h"

#include "auth/rpc/VODAuthRPC.h"
#include "tests/auth/AuthTestSupport.h"

#include <future>

namespace vod::testing {
namespace {

// Checks when a fetch of the access token goes to the network and what it leaves behind. Each
// service starts from tokens that the fake account service issued, with an expiry counted from the
// fake clock, so the time left is exact. A fetch answers through a callback, which start() turns
// into a future and fetch() waits for. The tests then compare three things: the callback's result,
// the tokens the service now holds, and the number of token requests the fake has seen.
struct Fetched {
  std::optional<std::string> token;
  OptionalError error;
  bool updated = false;
};

class VODSecureTokenServiceTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    uid_ = fake_->addAccount(std::string("t@example.com"), std::string("secret1"));
    // The tokens are issued by the fake for a real account of its own, so it can honour the
    // refresh token in tests that install no hook.
    Dictionary issued = fake_->issueFor(uid_);
    idToken_ = issued.find("idToken")->asString();
    refreshToken_ = issued.find("refreshToken")->asString();
  }

  // The argument is the time left: service(10) gives a token that runs out ten seconds after the
  // fake clock's present time.
  std::shared_ptr<VODSecureTokenService> service(double secondsLeft) {
    return std::make_shared<VODSecureTokenService>(configuration_, idToken_, clock_->now() + secondsLeft,
                                                   refreshToken_);
  }

  // Starts a fetch; the future is set by its callback.
  std::future<Fetched> start(VODSecureTokenService& service, bool force) {
    // The callback may run after start() has returned, so it shares ownership of the promise. A
    // shared pointer also keeps the lambda copyable, as std::function requires and a captured
    // promise would not allow. The callback must come only once, since setting the value twice
    // throws.
    auto done = std::make_shared<std::promise<Fetched>>();
    service.fetchAccessTokenForcingRefresh(
        force, [done](std::optional<std::string> token, OptionalError error, bool updated) {
          done->set_value(Fetched{std::move(token), std::move(error), updated});
        });
    return done->get_future();
  }
  Fetched fetch(VODSecureTokenService& service, bool force) {
    auto future = start(service, force);
    EXPECT_EQ(future.wait_for(kAuthWait), std::future_status::ready);
    return future.get();
  }

  std::shared_ptr<VODAuthRequestConfiguration> configuration_ =
      std::make_shared<VODAuthRequestConfiguration>("test-api-key");
  std::string uid_, idToken_, refreshToken_;
};

TEST_F(VODSecureTokenServiceTest, ATokenIsRefreshedOnlyInItsLast300Seconds) {
  struct Case {
    double secondsLeft;
    bool force;
    int requests;
  };
  // The limit itself counts as due: with 301 seconds left the token comes from memory, with 300 it
  // is refreshed. A token that expired five seconds ago is treated the same way, and forcing
  // refreshes one that has a full hour left.
  for (Case c : {Case{301, false, 0}, Case{300, false, 1}, Case{10, false, 1}, Case{-5, false, 1},
                 Case{3600, true, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.secondsLeft << " s left, forced " << c.force);
    // The fake counts over the whole test, so each case looks only at the difference it makes.
    int before = fake_->calls("token");
    auto tokens = service(c.secondsLeft);
    Fetched fetched = fetch(*tokens, c.force);
    ASSERT_FALSE(fetched.error) << fetched.error->description();
    EXPECT_EQ(fake_->calls("token") - before, c.requests);
    if (c.requests == 0) {
      EXPECT_EQ(fetched.token, idToken_);
      EXPECT_FALSE(fetched.updated);
    } else {
      EXPECT_NE(fetched.token, idToken_);
      EXPECT_EQ(tokens->rawAccessToken(), fetched.token);
      EXPECT_TRUE(fetched.updated);
      // Equality is possible because the fake clock stands still during the fetch; the new expiry
      // is that same moment plus the 3600 seconds granted.
      EXPECT_EQ(tokens->accessTokenExpirationDate(), clock_->now() + 3600);
    }
  }
}

TEST_F(VODSecureTokenServiceTest, ATokenWithoutExpiryIsDueAtOnce) {
  auto tokens =
      std::make_shared<VODSecureTokenService>(configuration_, idToken_, std::nullopt, refreshToken_);
  // An access token is present, but with no known expiry it does not count as valid, so even an
  // unforced fetch makes a request.
  EXPECT_FALSE(tokens->hasValidAccessToken());
  Fetched fetched = fetch(*tokens, false);
  EXPECT_EQ(fake_->calls("token"), 1);
  EXPECT_TRUE(fetched.updated);
  EXPECT_TRUE(tokens->hasValidAccessToken());
}

TEST_F(VODSecureTokenServiceTest, TwoStaleFetchesShareOneRefresh) {
  // Holding the reply keeps the first refresh open while the second fetch arrives; otherwise the
  // first could finish before the second had begun.
  fake_->hold("token");
  auto tokens = service(10);
  auto first = start(*tokens, false);
  auto second = start(*tokens, false);
  ASSERT_TRUE(waitUntil([&] { return fake_->heldCount() == 1; }, kAuthWait));
  fake_->stopHolding();
  Fetched one = first.get();
  Fetched two = second.get();
  EXPECT_EQ(fake_->calls("token"), 1);
  // Only the fetch that caused the refresh reports an update. The second gets the new token too,
  // but nothing changed on its account, so a caller that saves on each update saves once.
  EXPECT_TRUE(one.updated);
  EXPECT_FALSE(two.updated);
  EXPECT_EQ(one.token, two.token);
  EXPECT_NE(one.token, idToken_);
}

TEST_F(VODSecureTokenServiceTest, OnlyANewTokenCountsAsAnUpdate) {
  struct Case {
    const char* name;
    bool sameAccessToken;
    bool newRefreshToken;
    bool updated;
  };
  // The rows separate the two tokens: a change in either counts as an update, and getting both
  // back unchanged does not, even though a request was made.
  for (Case c : {Case{"same tokens", true, false, false}, Case{"new refresh token only", true, true, true},
                 Case{"new access token", false, false, true}}) {
    SCOPED_TRACE(c.name);
    auto tokens = service(10);
    // Taken before the fetch, because the reply offers 7200 seconds. With an unchanged access
    // token the expiry must stay at the original ten seconds and ignore that offer.
    double expiry = *tokens->accessTokenExpirationDate();
    fake_->setHook([&](const std::string& endpoint, const Dictionary&) -> std::optional<FakeReply> {
      if (endpoint != "token") return std::nullopt;
      return FakeReply::ok(Dictionary{{"access_token", Value(c.sameAccessToken ? idToken_ : "id.other")},
                                      {"refresh_token", Value(c.newRefreshToken ? "rt.new" : refreshToken_)},
                                      {"expires_in", Value("7200")}});
    });
    Fetched fetched = fetch(*tokens, true);
    ASSERT_FALSE(fetched.error);
    EXPECT_EQ(fetched.updated, c.updated);
    EXPECT_EQ(tokens->refreshToken(), c.newRefreshToken ? "rt.new" : refreshToken_);
    // The expiry moves only with a new access token.
    EXPECT_EQ(*tokens->accessTokenExpirationDate(), c.sameAccessToken ? expiry : clock_->now() + 7200);
  }
}

TEST_F(VODSecureTokenServiceTest, AFailedRefreshKeepsTheTokens) {
  fake_->setHook([](const std::string&, const Dictionary&) -> std::optional<FakeReply> {
    return FakeReply::failure("INVALID_ID_TOKEN");
  });
  auto tokens = service(10);
  Fetched fetched = fetch(*tokens, false);
  // The old token still had ten seconds left, but it is not handed out as a substitute: the caller
  // gets the error and no token.
  ASSERT_TRUE(fetched.error);
  EXPECT_EQ(fetched.error->code, 17017);
  EXPECT_FALSE(fetched.token);
  EXPECT_FALSE(fetched.updated);
  // Both stored tokens survive, so a later fetch can try again with the same refresh token.
  EXPECT_EQ(tokens->rawAccessToken(), idToken_);
  EXPECT_EQ(tokens->refreshToken(), refreshToken_);
}

TEST_F(VODSecureTokenServiceTest, WithoutARefreshTokenTheCodeIsExchanged) {
  fake_->setHook([](const std::string&, const Dictionary&) -> std::optional<FakeReply> {
    return FakeReply::ok(Dictionary{{"access_token", Value("id.fromcode")},
                                    {"refresh_token", Value("rt.fromcode")},
                                    {"expires_in", Value("3600")}});
  });
  // This constructor takes a one-time code in place of tokens. With no access token to answer
  // from, even an unforced fetch has to go to the service.
  auto tokens = std::make_shared<VODSecureTokenService>(configuration_, "one-time-code");
  Fetched fetched = fetch(*tokens, false);
  ASSERT_FALSE(fetched.error);
  EXPECT_EQ(fetched.token, "id.fromcode");
  std::vector<Dictionary> bodies = fake_->bodies("token");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(*bodies[0].find("grantType"), Value("authorization_code"));
  EXPECT_EQ(*bodies[0].find("code"), Value("one-time-code"));
  // The two grants exclude each other: the exchange sends the code and no refresh token. The
  // refresh token in the reply is then stored for later fetches.
  EXPECT_FALSE(bodies[0].find("refreshToken"));
  EXPECT_EQ(tokens->refreshToken(), "rt.fromcode");
}

TEST_F(VODSecureTokenServiceTest, TheArchiveKeepsTheTokensButNotTheConfiguration) {
  auto tokens = service(1000);
  KeyedArchiver archiver;
  archiver.encodeObject(*tokens, "service");
  Bytes data = archiver.finishEncoding().value();
  auto decoded =
      KeyedUnarchiver::forReadingFromData(data).value()->decodeObjectOfClass<VODSecureTokenService>(
          "service");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rawAccessToken(), idToken_);
  EXPECT_EQ(decoded->refreshToken(), refreshToken_);
  EXPECT_EQ(decoded->accessTokenExpirationDate(), tokens->accessTokenExpirationDate());
  // The request configuration is not written to the archive, so a decoded service comes back
  // without one.
  EXPECT_FALSE(decoded->requestConfiguration());

  // An archive without the refresh token decodes to nothing.
  struct NoRefresh : KeyedArchivable {
    std::string archiveClassName() const override { return VODSecureTokenService::kArchiveClassName; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
      coder.encodeValue(Value("id.x"), "accessToken");
    }
  };
  KeyedArchiver broken;
  broken.encodeObject(NoRefresh(), "service");
  EXPECT_FALSE(KeyedUnarchiver::forReadingFromData(broken.finishEncoding().value())
                   .value()
                   ->decodeObjectOfClass<VODSecureTokenService>("service"));
}

} // namespace
} // namespace vod::testing
