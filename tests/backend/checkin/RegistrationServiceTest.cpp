/*
 * Plays a checked-in device with its own RSA key against the /dcm/register4 and /iid/register
 * endpoints of a running backend. SetUp obtains the device credentials and makes the key; the item
 * builders then return ordered field lists, form() encodes them, and post() or postTopic() sends
 * them. Tests spoil single fields by position, so the order inside the builders must not change
 * without the tests. Outcomes are read from the replies and from the backend's service objects,
 * which have to be fetched again once a test replaces the backend.
 */
#include "backend/devices/RegistrationService.h"

#include "backend/devices/CheckinService.h"
#include "backend/devices/TopicService.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/Url.h"
#include "platform/text/Json.h"
#include "tests/backend/BackendFixture.h"

namespace vod::backend::testing {
namespace {

constexpr const char* kApp = "org.vod.tareas";

// One client installation: its key pair and the two texts derived from the public key.
struct Install {
  std::shared_ptr<const RsaKey> key;
  std::string appid;
  std::string pub2; // with CR LF line breaks, as the client sends it
};

// The appid is the first 8 bytes of the SHA-1 of the public key, with the top four bits set to
// 0111, in unpadded base64url. That makes 11 characters, the first of them between 'c' and 'f'.
Install makeInstall() {
  Install install;
  install.key = RsaKey::generate(2048);
  Bytes publicKey = install.key->publicKeyData();
  Bytes digest = sha1(publicKey);
  digest.resize(8);
  // Keeps the low half of the byte and forces the high half to 7: 0xA3 becomes 0x73.
  digest[0] = static_cast<uint8_t>(0x70 | (digest[0] & 0x0F));
  install.appid = webSafeBase64Encode(digest, false);
  std::string flat = base64Encode(publicKey);
  // Breaks the base64 into lines of 64 characters with CR LF between them and none at the end: 130
  // characters give lines of 64, 64 and 2.
  for (size_t at = 0; at < flat.size(); at += 64) {
    if (at) install.pub2 += "\r\n";
    install.pub2 += flat.substr(at, 64);
  }
  return install;
}

using Items = std::vector<std::pair<std::string, std::string>>;

class RegistrationServiceTest : public BackendTest {
 protected:
  // The base SetUp must run first, as it provides the backend and TLS settings used here. The
  // check-in with zero ids registers a new device, without which the service would answer 401 to
  // the credentials.
  void SetUp() override {
    BackendTest::SetUp();
    std::optional<ClientResponse> reply =
        request(backend_->httpsPort(), &tls_, "POST", "/checkin", "{\"id\":0,\"security_token\":0}",
                {"Content-Type: application/json"});
    ASSERT_TRUE(reply && reply->status == 200);
    Value json = parseJson(reply->body).value();
    device_ = std::to_string(json["device_id"].asInt64());
    secret_ = std::to_string(json["security_token"].asInt64());
    install_ = makeInstall();
  }

  // The signature covers the app name, a newline and pub2 with its line breaks, so pub2 has to be
  // sent exactly as it was signed. Tests take elements 1 (pub2) and 2 (sig) of this list.
  Items keyItems(const Install& install, const std::string& app = kApp) {
    std::string signedText = app + "\n" + install.pub2;
    Bytes signature = install.key->signSha256(signedText).value();
    return {{"appid", install.appid}, {"pub2", install.pub2}, {"sig", webSafeBase64Encode(signature, false)}};
  }
  // Nine plain items come first, so the key items land at 9 (appid), 10 (pub2) and 11 (sig). Tests
  // rely on these positions, and on 1 for the device and 6 for X-kid.
  Items fetchItems(const std::string& kid, const std::string& scope = "*") {
    Items items{{"X-osv", "6.1"}, {"device", device_}, {"X-scope", scope},
                {"plat", "2"},    {"app", kApp},       {"app_ver", "1.0"},
                {"X-kid", kid},   {"sender", "42"},    {"X-subtype", "42"}};
    for (auto& item : keyItems(install_)) items.push_back(item);
    return items;
  }
  // Without the key items the request is backed by the device credentials alone, which the service
  // accepts just for some scopes.
  Items deleteItems(const std::string& scope, bool withKey) {
    Items items{{"X-osv", "6.1"}, {"device", device_}, {"X-scope", scope}, {"plat", "2"},
                {"app", kApp},    {"app_ver", "1.0"},  {"X-kid", "9"},     {"delete", "true"}};
    if (withKey) {
      for (auto& item : keyItems(install_)) items.push_back(item);
    }
    return items;
  }
  // Names and values are both percent-encoded, so the CR LF, "+" and "=" inside pub2 arrive
  // unchanged, and an "&" inside a value cannot start a new field.
  static std::string form(const Items& items) {
    std::string body;
    for (const auto& [name, value] : items) {
      if (!body.empty()) body += "&";
      body += percentEncode(name, UrlCharacterSet::kUnreserved) + "=" +
              percentEncode(value, UrlCharacterSet::kUnreserved);
    }
    return body;
  }
  // With no authorization given, the device's own credentials are sent; an empty string is
  // different and sends an empty header value. The app argument sets only the header, so it can be
  // made to disagree with the app item in the body. Status 0 means no reply.
  std::pair<int, std::string> post(const std::string& body,
                                   std::optional<std::string> authorization = std::nullopt,
                                   const std::string& app = kApp) {
    std::vector<std::string> headers{"Authorization: " +
                                         authorization.value_or("DeviceLogin " + device_ + ":" + secret_),
                                     "app: " + app, "Content-Type: application/x-www-form-urlencoded"};
    std::optional<ClientResponse> reply =
        request(backend_->httpsPort(), &tls_, "POST", "/dcm/register4", body, headers);
    if (!reply) return {0, ""};
    return {reply->status, reply->body};
  }
  RegistrationService& service() { return backend_->registration(); }
  // A registration token of this device and app.
  std::string fetchToken() {
    auto [status, body] = post(form(fetchItems("1")));
    EXPECT_EQ(status, 200) << body;
    // "token=1:" is 8 characters long, and what follows is the token. A shorter body gives an
    // empty string, since this helper returns a value and so cannot use ASSERT to stop the test.
    return body.size() > 8 ? body.substr(8) : std::string();
  }
  // Works like post() but encodes the items itself and goes to the topic endpoint.
  std::pair<int, std::string> postTopic(const Items& items,
                                        std::optional<std::string> authorization = std::nullopt,
                                        const std::string& app = kApp) {
    std::vector<std::string> headers{"Authorization: " +
                                         authorization.value_or("DeviceLogin " + device_ + ":" + secret_),
                                     "app: " + app, "Content-Type: application/x-www-form-urlencoded"};
    std::optional<ClientResponse> reply =
        request(backend_->httpsPort(), &tls_, "POST", "/iid/register", form(items), headers);
    if (!reply) return {0, ""};
    return {reply->status, reply->body};
  }
  // The sender item carries the registration token, and the topic is sent twice, as X-dcm.topic
  // and as X-scope. The device sits at position 2, where a test replaces it.
  Items topicItems(const std::string& sender, const std::string& topic) {
    return {{"sender", sender}, {"app", kApp},          {"device", device_},
            {"app_ver", "1.0"}, {"X-dcm.topic", topic}, {"X-scope", topic}};
  }

  std::string device_, secret_;
  Install install_;
};

TEST_F(RegistrationServiceTest, AFetchKeepsOneTokenPerRegistrationAcrossARestart) {
  auto [status, body] = post(form(fetchItems("1")));
  ASSERT_EQ(status, 200) << body;
  ASSERT_EQ(body.rfind("token=1:", 0), 0u) << body;
  std::string token = body.substr(8);
  // A new X-kid with the same scope returns the same token, with the new kid echoed before it;
  // only another scope gets another token. That leaves two tokens, for "*" and "other".
  EXPECT_EQ(post(form(fetchItems("2"))).second, "token=2:" + token);
  EXPECT_NE(post(form(fetchItems("3", "other"))).second, "token=3:" + token);
  EXPECT_EQ(service().tokenCount(install_.appid), 2u);
  // The recorded request keeps every item in order but never the credentials.
  RegistrationRequest recorded = service().requests().front();
  EXPECT_EQ(recorded.items, fetchItems("1"));
  for (const auto& [name, value] : recorded.headers) {
    EXPECT_EQ(value.find(secret_), std::string::npos) << name;
    EXPECT_FALSE(name == "Authorization" || name == "authorization");
  }

  backend_->stop();
  backend_ = std::make_unique<Backend>(optionsFor(temp_.path() / "data"));
  ASSERT_FALSE(backend_->start());
  tls_.caFile = backend_->caFile().string();
  EXPECT_EQ(post(form(fetchItems("4"))).second, "token=4:" + token);
  // An appid stays bound to its first key.
  Install other = makeInstall();
  Items stolen = fetchItems("5");
  Items otherKey = keyItems(other);
  // Position 9 keeps the first installation's appid, while pub2 and sig come from the new key. The
  // signature therefore matches the key sent with it, and the refusal rests on the appid.
  stolen[10] = otherKey[1];
  stolen[11] = otherKey[2];
  EXPECT_EQ(post(form(stolen)).first, 403);
}

TEST_F(RegistrationServiceTest, DeletesDropTheRightTokens) {
  ASSERT_EQ(post(form(fetchItems("1", "a"))).first, 200);
  ASSERT_EQ(post(form(fetchItems("2", "b"))).first, 200);
  EXPECT_EQ(post(form(deleteItems("a", true))).second, std::string("deleted=") + kApp);
  EXPECT_EQ(service().tokenCount(), 1u);
  // Scope "a" removed only its own token, while "*" removes what is left for this app.
  EXPECT_EQ(post(form(deleteItems("*", true))).second, std::string("deleted=") + kApp);
  EXPECT_EQ(service().tokenCount(), 0u);
  ASSERT_EQ(post(form(fetchItems("3", "a"))).first, 200);
  // Without key items only the reinstall clean-up (scope "rcm") is allowed.
  EXPECT_EQ(post(form(deleteItems("a", false))).first, 403);
  // The token dropped here was fetched with scope "a", so "rcm" is not matched as a scope of its
  // own but clears the app's tokens.
  EXPECT_EQ(post(form(deleteItems("rcm", false))).second, std::string("deleted=") + kApp);
  EXPECT_EQ(service().tokenCount(), 0u);
}

TEST_F(RegistrationServiceTest, TheLastPushTokenOfAFetchIsRecordedUntilTheTokenIsDeleted) {
  auto fetchWith = [&](const std::string& kid, const std::optional<std::string>& pushToken) {
    // The push token is appended after the key items, so it does not move their positions and is
    // not part of the signed text.
    Items items = fetchItems(kid);
    if (pushToken) items.emplace_back("apns_token", *pushToken);
    auto [status, body] = post(form(items));
    EXPECT_EQ(status, 200) << body;
    return body.substr(body.find(':') + 1);
  };
  std::string a = "p_" + std::string(64, 'a');
  std::string b = "s_" + std::string(64, 'b');
  std::string token = fetchWith("1", std::nullopt);
  EXPECT_EQ(service().pushTokenFor(token), std::nullopt);
  // The fetches keep returning the same registration token, so it can serve as a steady lookup key
  // while the push token behind it changes from a to b.
  EXPECT_EQ(fetchWith("2", a), token);
  EXPECT_EQ(service().pushTokenFor(token), a);
  EXPECT_EQ(fetchWith("3", b), token);
  EXPECT_EQ(service().pushTokenFor(token), b);
  // A fetch without one keeps the last; a deleted token names no device.
  fetchWith("4", std::nullopt);
  EXPECT_EQ(service().pushTokenFor(token), b);
  EXPECT_EQ(service().pushTokenFor("unknown"), std::nullopt);
  ASSERT_EQ(post(form(deleteItems("*", true))).first, 200);
  EXPECT_EQ(service().pushTokenFor(token), std::nullopt);
}

// The cases start from a request that would succeed and spoil one aspect each, so the status shows
// which check refused it. Credential faults give 401, malformed or contradictory requests 400, and
// key or signature faults 403.
TEST_F(RegistrationServiceTest, RefusalsSayWhatWasWrong) {
  std::string good = form(fetchItems("1"));
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> authorization;
    std::string app;
    int status;
  };
  Items wrongDevice = fetchItems("1");
  wrongDevice[1].second = "1";
  Items noKid = fetchItems("1");
  noKid.erase(noKid.begin() + 6);
  Items noKey = fetchItems("1");
  // Drops the three key items at positions 9 to 11.
  noKey.resize(9);
  Items badSig = fetchItems("1");
  // 256 bytes is the length of a signature by a 2048-bit key, so this one has the right size and
  // only its contents are wrong.
  badSig[11].second = webSafeBase64Encode(Bytes(256, 7), false);
  Items wrongAppid = fetchItems("1");
  // Has the right form, as it decodes to 0x70 and seven zero bytes, but is not derived from this
  // key.
  wrongAppid[9].second = "cAAAAAAAAAA";
  Items signedForAnotherApp = fetchItems("1");
  // A genuine signature by the right key, made over another app name. It shows that the app is
  // bound into the signed text.
  signedForAnotherApp[11] = keyItems(install_, "org.vod.other")[2];
  const Case cases[] = {
      {"no credentials", good, "", kApp, 401},
      {"wrong secret", good, "DeviceLogin " + device_ + ":1", kApp, 401},
      {"unknown device", good, "DeviceLogin 1:1", kApp, 401},
      {"other scheme", good, "Bearer " + device_ + ":" + secret_, kApp, 401},
      {"device item of another device", form(wrongDevice), std::nullopt, kApp, 401},
      {"app header and item differ", good, std::nullopt, "org.vod.other", 400},
      {"no X-kid", form(noKid), std::nullopt, kApp, 400},
      {"not a form", "X-kid", std::nullopt, kApp, 400},
      {"fetch without key items", form(noKey), std::nullopt, kApp, 403},
      {"signature of other bytes", form(badSig), std::nullopt, kApp, 403},
      {"appid of another key", form(wrongAppid), std::nullopt, kApp, 403},
      {"signed for another app", form(signedForAnotherApp), std::nullopt, kApp, 403},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.body, c.authorization, c.app).first, c.status) << c.what;
  // None of the refused requests may leave a token. The unspoiled body then succeeds, so the
  // refusals came from the changes and not from the base request.
  EXPECT_EQ(service().tokenCount(), 0u);
  EXPECT_EQ(post(good).first, 200);
}

TEST_F(RegistrationServiceTest, TestControlsScriptTheReplies) {
  service().phoneRegistrationErrors(2);
  EXPECT_EQ(post(form(fetchItems("1"))).second, "Error=PHONE_REGISTRATION_ERROR");
  EXPECT_EQ(post(form(fetchItems("2"))).second, "Error=PHONE_REGISTRATION_ERROR");
  auto [status, body] = post(form(fetchItems("3")));
  ASSERT_EQ(status, 200);
  std::string token = body.substr(8);
  // The forms queue up and are used one per fetch in the order set here. The first three replies
  // wrap the token fetched above, while kFourParts leaves it out.
  service().setNextTokenForm(RegistrationService::TokenForm::kSync);
  service().setNextTokenForm(RegistrationService::TokenForm::kReset);
  service().setNextTokenForm(RegistrationService::TokenForm::kBare);
  service().setNextTokenForm(RegistrationService::TokenForm::kFourParts);
  EXPECT_EQ(post(form(fetchItems("4"))).second, "token=|ID|4|SYNC|:" + token);
  EXPECT_EQ(post(form(fetchItems("5"))).second, "token=|ID|5|RST|:" + token);
  EXPECT_EQ(post(form(fetchItems("6"))).second, "token=" + token);
  EXPECT_EQ(post(form(fetchItems("7"))).second, "token=|ID|7|SYNC");
  service().failNext(1, 503);
  EXPECT_EQ(post(form(fetchItems("8"))).first, 503);
  service().scriptNextReply(200, "Error=OTHER");
  EXPECT_EQ(post(form(fetchItems("9"))).second, "Error=OTHER");
  // All nine requests are recorded, including those that got an error or a scripted reply.
  EXPECT_EQ(service().requests().size(), 9u);
}

TEST_F(RegistrationServiceTest, TopicRequestsAreCheckedAndKeptAcrossARestart) {
  std::string token = fetchToken();
  ASSERT_FALSE(token.empty());
  TopicService& topics = backend_->topics();
  EXPECT_EQ(postTopic(topicItems(token, "/topics/a")), std::make_pair(200, "token=" + token));
  EXPECT_EQ(postTopic(topicItems(token, "/topics/b")).first, 200);
  // Unsubscribing sends the same items as subscribing, with delete=true added.
  Items unsubscribe = topicItems(token, "/topics/a");
  unsubscribe.emplace_back("delete", "true");
  EXPECT_EQ(postTopic(unsubscribe).first, 200);
  EXPECT_TRUE(topics.subscribers("/topics/a").empty());
  EXPECT_EQ(topics.subscribers("/topics/b"), std::vector<std::string>{token});
  std::vector<RegistrationRequest> recorded = topics.requests();
  ASSERT_EQ(recorded.size(), 3u);
  for (const auto& [name, value] : recorded.front().headers) {
    EXPECT_EQ(value.find(secret_), std::string::npos) << name;
  }

  backend_->stop();
  backend_ = std::make_unique<Backend>(optionsFor(temp_.path() / "data"));
  ASSERT_FALSE(backend_->start());
  tls_.caFile = backend_->caFile().string();
  // The subscription to b is read back from the data directory, still under the same token.
  EXPECT_EQ(backend_->topics().subscribers("/topics/b"), std::vector<std::string>{token});
}

TEST_F(RegistrationServiceTest, TopicRequestsThatFailAChecksChangeNothing) {
  std::string token = fetchToken();
  Items otherDevice = topicItems(token, "/topics/a");
  otherDevice[2].second = "1";
  Items otherSender = topicItems("1:not-a-token", "/topics/a");
  Items badTopic = topicItems(token, "/topics/a b");
  Items noPrefix = topicItems(token, "a");
  // form() encodes the "&", so the service receives the whole text as one topic value and must
  // refuse it instead of reading a delete field.
  Items injected = topicItems(token, "/topics/a&delete=true");
  // The requests are sent while this table is being built, in row order, so the replies are
  // complete before the loop compares them.
  struct Case {
    const char* name;
    std::pair<int, std::string> reply;
    int status;
    const char* body;
  } cases[] = {
      {"unknown device", postTopic(topicItems(token, "/topics/a"), "DeviceLogin 1:2"), 401,
       "Error=AUTHENTICATION_FAILED"},
      {"no credentials", postTopic(topicItems(token, "/topics/a"), "Bearer x"), 401,
       "Error=AUTHENTICATION_FAILED"},
      {"device item of another device", postTopic(otherDevice), 401, "Error=AUTHENTICATION_FAILED"},
      {"app header differs", postTopic(topicItems(token, "/topics/a"), std::nullopt, "org.other"), 400,
       "Error=INVALID_PARAMETERS"},
      {"sender not a token", postTopic(otherSender), 403, "Error=INVALID_SENDER"},
      {"topic with a space", postTopic(badTopic), 400, "Error=INVALID_TOPIC"},
      {"topic without prefix", postTopic(noPrefix), 400, "Error=INVALID_TOPIC"},
      {"topic with a field in it", postTopic(injected), 400, "Error=INVALID_TOPIC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.reply.first, c.status) << c.name;
    EXPECT_EQ(c.reply.second, c.body) << c.name;
  }
  EXPECT_TRUE(backend_->topics().subscribers("/topics/a").empty());
  // A reset drops the connection without an answer.
  backend_->topics().resetNextRequests(1);
  // Status 0 is how postTopic() reports a missing reply. The reset is used up by this request, so
  // the same one succeeds next.
  EXPECT_EQ(postTopic(topicItems(token, "/topics/a")).first, 0);
  EXPECT_EQ(postTopic(topicItems(token, "/topics/a")).first, 200);
}

} // namespace
} // namespace vod::backend::testing
