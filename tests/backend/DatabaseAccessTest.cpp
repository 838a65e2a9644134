// The realtime database's access control (ID tokens, rules, revocations), its handling of malformed
// input, and its test controls, driven over the wire.
#include "backend/accounts/IdTokens.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "tests/backend/DatabaseFixture.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace {

// Encodes one part of a token. Tests join such parts with dots to build header, claims and
// signature combinations that a signer would not produce.
std::string segment(const std::string& json) {
  return webSafeBase64Encode(ByteView(json), false);
}

class DatabaseAccessTest : public DatabaseTest {
 protected:
  // Returns the whole reply, not just the status, so that a test can also look at the claims and
  // expiry sent back under "d".
  Value authenticate(DatabaseClient& client, const std::string& token) {
    return client.call("auth", Dictionary{{"cred", token}});
  }
};

TEST_F(DatabaseAccessTest, UnauthenticatedWriteIsDeniedAndSucceedsAfterAuth) {
  auto client = connect();
  // The same body is sent before and after authentication, so the token is the only difference
  // between the two outcomes.
  Value body(Dictionary{{"p", "/tasks/t1"}, {"d", Dictionary{{"title", "x"}}}});
  Value denied = client->call("p", body);
  EXPECT_EQ(status(denied), Value("permission_denied"));
  // The database is read directly, with no session involved, so the check does not depend on what
  // the rules let the client see.
  EXPECT_TRUE(db().read(kNamespace, "/tasks/t1").isNull());
  EXPECT_EQ(status(client->call("q", Dictionary{{"p", "/tasks"}, {"h", ""}})), Value("permission_denied"));
  // A refused listen must not stay registered, or it would receive later changes.
  EXPECT_EQ(db().listenCount(kNamespace, "/tasks", std::nullopt), 0u);

  Value auth = authenticate(*client, db().mintIdToken("user-1"));
  ASSERT_EQ(status(auth), Value("ok"));
  EXPECT_EQ(auth["d"]["auth"]["sub"], Value("user-1"));
  EXPECT_TRUE(auth["d"]["expires"].isInteger());
  EXPECT_EQ(status(client->call("p", body)), Value("ok"));
  EXPECT_EQ(db().read(kNamespace, "/tasks/t1/title"), Value("x"));
}

TEST_F(DatabaseAccessTest, ExpiredOrForgedTokensAreRefused) {
  // The server's own signer makes tokens whose signature is good but whose claims are wrong.
  // Without it those rows would fail at the signature and never reach the claim checks.
  auto signer = db().tokenSigner();
  ASSERT_TRUE(signer);
  // Token times are in seconds while the server clock is in milliseconds.
  int64_t now = db().serverTimeMillis() / 1000;
  DatabaseTempDir otherDir;
  auto other =
      std::get<std::shared_ptr<backend::IdTokenSigner>>(backend::IdTokenSigner::open(otherDir.path()));
  std::string valid = db().mintIdToken("user-1");
  std::string header = valid.substr(0, valid.find('.'));
  // Claims with the expected issuer and audience and an hour to run, so the hand-built tokens that
  // use them are not refused for those fields.
  std::string claims =
      segment(R"({"iss":"https://securetoken.localhost/vod-local","aud":"vod-local","sub":"u","iat":)" +
              std::to_string(now) + R"(,"exp":)" + std::to_string(now + 3600) + "}");
  std::string tampered = valid;
  // Flips the lowest bit of the fifth character after the first dot, which lies in the claims, and
  // leaves the signature as it was.
  tampered[tampered.find('.') + 5] ^= 1;
  // Only a genuine token past its expiry gets "expired_token"; other defects get "invalid_token".
  // The expired row is minted with a lifetime of minus 60 seconds. The cut signature keeps nine
  // characters, because the substring ends ten past the last dot's index. The "none" row ends in a
  // dot, which leaves its signature part empty.
  struct Case {
    const char* name;
    std::string token;
    const char* status;
  } cases[] = {
      {"valid", valid, "ok"},
      {"expired", db().mintIdToken("user-1", std::chrono::seconds(-60)), "expired_token"},
      {"claims changed after signing", tampered, "invalid_token"},
      {"signature cut", valid.substr(0, valid.rfind('.') + 10), "invalid_token"},
      {"another key", other->mintIdToken("user-1", "vod-local", now), "invalid_token"},
      {"another key under our key id",
       segment(R"({"alg":"RS256","kid":")" + signer->keyId() + R"("})") + "." + claims + "." +
           other->mintIdToken("u", "vod-local", now)
               .substr(other->mintIdToken("u", "vod-local", now).rfind('.') + 1),
       "invalid_token"},
      {"no algorithm", segment(R"({"alg":"none"})") + "." + claims + ".", "invalid_token"},
      {"symmetric algorithm", segment(R"({"alg":"HS256"})") + "." + claims + "." + segment("mac"),
       "invalid_token"},
      {"another audience", signer->mintIdToken("user-1", "other-project", now), "invalid_token"},
      {"another issuer",
       signer->sign(Dictionary{{"iss", "https://elsewhere/vod-local"},
                               {"aud", "vod-local"},
                               {"sub", "u"},
                               {"iat", now},
                               {"exp", now + 60}}),
       "invalid_token"},
      {"no subject",
       signer->sign(Dictionary{{"iss", "https://securetoken.localhost/vod-local"},
                               {"aud", "vod-local"},
                               {"iat", now},
                               {"exp", now + 60}}),
       "invalid_token"},
      {"issued in the future", signer->mintIdToken("user-1", "vod-local", now + 3600), "invalid_token"},
      {"not a token", "hello", "invalid_token"},
      {"header only", header, "invalid_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    Value reply = authenticate(*client, c.token);
    EXPECT_EQ(status(reply), Value(c.status));
    // Relies on the newest session being listed last, which is the one this iteration has just
    // opened.
    std::string session = db().sessions().back();
    EXPECT_EQ(db().sessionUid(session).has_value(), std::string(c.status) == "ok");
    // A refused token does not end the connection: the client still gets answers, but as an
    // unauthenticated one.
    if (std::string(c.status) != "ok") {
      EXPECT_EQ(status(client->call("p", Dictionary{{"p", "/x"}, {"d", 1}})), Value("permission_denied"));
    }
  }
}

TEST_F(DatabaseAccessTest, RulesTable) {
  // Each entry is a path, its read rule and its write rule. A $ segment captures whatever key
  // stands there, so for /users/alice $uid is "alice". An empty result means the rules were
  // accepted.
  ASSERT_FALSE(db().setRules({{"/users/$uid", "auth.uid == $uid", "auth.uid == $uid"},
                              {"/public", "true", "false"},
                              {"/tasks", "auth != null", "auth != null"},
                              {"/tasks/locked", "true", "false"}}));
  // Succeeds although the write rule for /public is false, because writes made through the test
  // control are not subject to the rules.
  ASSERT_FALSE(db().write(kNamespace, "/public/notice", "hello"));
  auto anonymous = connect();
  auto alice = connect();
  ASSERT_EQ(status(authenticate(*alice, db().mintIdToken("alice"))), Value("ok"));
  // "q" is judged by the read rule, "p" and "o" by the write rule. A grant higher up cannot be
  // taken back below: /tasks lets alice write, so the false at /tasks/locked has no effect on
  // /tasks/locked/x. Grants do not work upwards either, so the $uid rule gives no access to /users
  // itself, and a path without a rule, such as /other, is denied.
  struct Case {
    const char* name;
    DatabaseClient* client;
    const char* action;
    std::string path;
    const char* status;
  } cases[] = {
      {"own record", alice.get(), "p", "/users/alice/name", "ok"},
      {"own record, listen", alice.get(), "q", "/users/alice", "ok"},
      {"someone else's record", alice.get(), "p", "/users/bob/name", "permission_denied"},
      {"someone else's record, listen", alice.get(), "q", "/users/bob", "permission_denied"},
      {"all users", alice.get(), "q", "/users", "permission_denied"},
      {"anonymous on a record", anonymous.get(), "p", "/users/alice/name", "permission_denied"},
      {"public read", anonymous.get(), "q", "/public/notice", "ok"},
      {"public write", alice.get(), "p", "/public/notice", "permission_denied"},
      {"grants cascade below", alice.get(), "p", "/tasks/locked/x", "ok"},
      {"tasks, anonymous", anonymous.get(), "p", "/tasks/t", "permission_denied"},
      {"nothing at the root", alice.get(), "p", "/other", "permission_denied"},
      {"on-disconnect is checked too", alice.get(), "o", "/users/bob/online", "permission_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A listen carries a hash, the write actions carry data.
    Value body = std::string(c.action) == "q" ? Value(Dictionary{{"p", c.path}, {"h", ""}})
                                              : Value(Dictionary{{"p", c.path}, {"d", "v"}});
    EXPECT_EQ(status(c.client->call(c.action, body)), Value(c.status));
  }
  // A merge is refused as a whole when one of its paths is.
  Value merge(Dictionary{{"p", "/users"}, {"d", Dictionary{{"alice/a", 1}, {"bob/a", 1}}}});
  // alice/a alone would be allowed and bob/a would not. The null read that follows shows that the
  // permitted half was not applied.
  EXPECT_EQ(status(alice->call("m", merge)), Value("permission_denied"));
  EXPECT_TRUE(db().read(kNamespace, "/users/alice/a").isNull());
  // Three rule sets that must be rejected: a variable that the path does not capture, an unknown
  // expression, and a path without its leading slash.
  EXPECT_TRUE(db().setRules({{"/x", "auth.uid == $nobody", "true"}}).has_value());
  EXPECT_TRUE(db().setRules({{"/x", "sometimes", "true"}}).has_value());
  EXPECT_TRUE(db().setRules({{"x", "true", "true"}}).has_value());
}

TEST_F(DatabaseAccessTest, ListensAreRevokedWhenAccessEnds) {
  // One rule depends on the user and the other does not, so losing the authentication must end
  // only the first of the two listens.
  ASSERT_FALSE(
      db().setRules({{"/users/$uid", "auth.uid == $uid", "auth.uid == $uid"}, {"/public", "true", "true"}}));
  auto client = connect();
  ASSERT_EQ(status(authenticate(*client, db().mintIdToken("alice"))), Value("ok"));
  ASSERT_EQ(status(client->call("q", Dictionary{{"p", "/users/alice"}, {"h", ""}})), Value("ok"));
  ASSERT_EQ(status(client->call("q", Dictionary{{"p", "/public"}, {"h", ""}})), Value("ok"));

  // Collects the messages that arrive before the reply, which makes their number and order
  // checkable.
  std::vector<Value> pushes;
  ASSERT_EQ(status(client->call("unauth", Dictionary{}, &pushes)), Value("ok"));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushBody(pushes[0], "c")["p"], Value("/users/alice"));
  EXPECT_EQ(db().listenCount(kNamespace, "/users/alice", std::nullopt), 0u);
  EXPECT_EQ(db().listenCount(kNamespace, "/public", std::nullopt), 1u);

  // An expired token is noticed at the next request: "ac", then the revocations, then the reply.
  ASSERT_EQ(status(authenticate(*client, db().mintIdToken("alice", std::chrono::seconds(60)))), Value("ok"));
  ASSERT_EQ(status(client->call("q", Dictionary{{"p", "/users/alice"}, {"h", ""}})), Value("ok"));
  // Moves the server clock past the token's 60 seconds, so the test need not wait.
  db().setClockSkew(std::chrono::minutes(2));
  pushes.clear();
  // This request touches no path, so the pushes come from the expiry check and not from a denied
  // action. The request itself still succeeds.
  ASSERT_EQ(status(client->call("s", Dictionary{{"c", Dictionary{}}}, &pushes)), Value("ok"));
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushBody(pushes[0], "ac")["s"], Value("expired_token"));
  EXPECT_EQ(pushBody(pushes[1], "c")["p"], Value("/users/alice"));

  // New rules revoke too.
  ASSERT_FALSE(db().setRules({}));
  // The empty rule set grants nothing. The /public listen had outlived both earlier revocations
  // and now ends without any request from the client.
  std::optional<Value> revoked = client->next();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(pushBody(*revoked, "c")["p"], Value("/public"));
}

TEST_F(DatabaseAccessTest, MalformedMessagesEndOnlyTheirOwnConnection) {
  // No client in this test authenticates, so the puts at /safe depend on this call.
  openRules();
  ASSERT_FALSE(db().write(kNamespace, "/safe", parse(R"({"a":1})")));
  // Listens before any bad frame is sent, so a change that slipped through would reach it as a
  // push.
  auto bystander = connect();
  ASSERT_EQ(status(bystander->call("q", Dictionary{{"p", "/safe"}, {"h", "-"}})), Value("ok"));

  // Three degrees of failure: the server closes the connection, sends an error report and keeps
  // serving, or answers the request with "invalid_request". In the counted row, "3" announces
  // three frames, and joined they read {"t":"d",xx which does not parse. The large message is 100
  // shifted left by 20 bits, or 104,857,600 spaces.
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    enum { kClosed, kErrorReport, kInvalidRequest } outcome;
  } cases[] = {
      {"truncated JSON", {R"({"t":"d","d":{"r":1,"a":"p","b":{"p":"/safe","d":)"}, Case::kClosed},
      {"not JSON", {"hello there"}, Case::kClosed},
      {"JSON but not an object", {"[1,2,3]"}, Case::kClosed},
      {"control envelope from a client", {R"({"t":"c","d":{"t":"s","d":"x"}})"}, Case::kClosed},
      {"envelope without data", {R"({"t":"d"})"}, Case::kClosed},
      {"counted frames that do not make JSON", {"3", "{\"t\":", "\"d\",", "xx"}, Case::kClosed},
      {"a 100 MB message", {std::string(100u << 20, ' ')}, Case::kClosed},
      {"\"r\" as a string",
       {R"({"t":"d","d":{"r":"1","a":"p","b":{"p":"/safe","d":2}}})"},
       Case::kErrorReport},
      {"\"r\" negative", {R"({"t":"d","d":{"r":-1,"a":"p","b":{"p":"/safe","d":2}}})"}, Case::kErrorReport},
      {"\"p\" missing", {R"({"t":"d","d":{"r":1,"a":"p","b":{"d":2}}})"}, Case::kInvalidRequest},
      {"\"a\" not a string", {R"({"t":"d","d":{"r":1,"a":5,"b":{}}})"}, Case::kInvalidRequest},
      {"\"b\" an array", {R"({"t":"d","d":{"r":1,"a":"p","b":[1]}})"}, Case::kInvalidRequest},
      {"\"d\" not an object for a merge",
       {R"({"t":"d","d":{"r":1,"a":"m","b":{"p":"/safe","d":"x"}}})"},
       Case::kInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    // Frames go out as raw text, since a normal call would wrap them in a valid envelope.
    for (const std::string& frame : c.frames) client->sendFrame(frame);
    switch (c.outcome) {
    case Case::kClosed:
      EXPECT_TRUE(client->waitClosed());
      break;
    case Case::kErrorReport: {
      // The request number is itself the bad part, so the complaint arrives as a message with an
      // error string instead of a numbered reply.
      std::optional<Value> report = client->next();
      ASSERT_TRUE(report);
      EXPECT_TRUE((*report)["d"]["error"].isString());
      // The connection keeps serving.
      EXPECT_EQ(status(client->call("s", Dictionary{{"c", Dictionary{}}})), Value("ok"));
      break;
    }
    case Case::kInvalidRequest: {
      std::optional<Value> reply = client->next();
      ASSERT_TRUE(reply);
      // The number was readable here, so the refusal is addressed to request 1 like any other
      // reply.
      EXPECT_EQ((*reply)["d"]["r"], Value(1));
      EXPECT_EQ((*reply)["d"]["b"]["s"], Value("invalid_request"));
      break;
    }
    }
  }
  // Nothing reached the data, and the other connection is served as before.
  EXPECT_EQ(db().read(kNamespace, "/safe"), parse(R"({"a":1})"));
  std::vector<Value> pushes;
  EXPECT_EQ(status(bystander->call("p", Dictionary{{"p", "/safe/b"}, {"d", 2}}, &pushes)), Value("ok"));
  // Exactly one push, for the bystander's own put. Had a malformed frame changed /safe, its push
  // would have been collected here as well.
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushBody(pushes[0], "d")["p"], Value("/safe/b"));
  bool logged = false;
  for (const std::string& line : logLines())
    logged = logged || line.find("closing the connection") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(DatabaseAccessTest, HeldRepliesGoOutInOrderAfterTheirPushes) {
  openRules();
  auto client = connect();
  ASSERT_EQ(status(client->call("q", Dictionary{{"p", "/h"}, {"h", ""}})), Value("ok"));
  db().holdReplies();
  // send returns the request number without waiting. A call would block here, because its reply is
  // being held.
  int64_t put = client->send("p", Dictionary{{"p", "/h/a"}, {"d", 1}});
  int64_t stats = client->send("s", Dictionary{{"c", Dictionary{}}});
  // The change is pushed even while the reply to the put that caused it is held back.
  std::optional<Value> pushed = client->next();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushBody(*pushed, "d")["p"], Value("/h/a"));
  db().releaseReplies();
  std::optional<Value> first = client->next();
  std::optional<Value> second = client->next();
  ASSERT_TRUE(first && second);
  // Both replies were queued, and they leave in the order of their requests: the put first, then
  // the stats.
  EXPECT_EQ((*first)["d"]["r"], Value(put));
  EXPECT_EQ((*second)["d"]["r"], Value(stats));
}

TEST_F(DatabaseAccessTest, ForcedStatusesResetShutdownAndListenCounts) {
  openRules();
  auto client = connect();
  // The forced status applies to listens and puts alike, and a put refused this way stores
  // nothing. An empty status removes the override.
  db().forceStatus("/locked", "too_big");
  EXPECT_EQ(status(client->call("q", Dictionary{{"p", "/locked"}, {"h", ""}})), Value("too_big"));
  EXPECT_EQ(status(client->call("p", Dictionary{{"p", "/locked"}, {"d", 1}})), Value("too_big"));
  EXPECT_TRUE(db().read(kNamespace, "/locked").isNull());
  db().forceStatus("/locked", "");
  EXPECT_EQ(status(client->call("p", Dictionary{{"p", "/locked"}, {"d", 1}})), Value("ok"));

  auto other = connect();
  // Two plain listens from different clients, followed by a tagged query listen from the first
  // client at the same path.
  for (DatabaseClient* c : {client.get(), other.get()}) {
    ASSERT_EQ(status(c->call("q", Dictionary{{"p", "/l"}, {"h", ""}})), Value("ok"));
  }
  Value query(Dictionary{{"l", 1}, {"vf", "l"}});
  ASSERT_EQ(status(client->call("q", Dictionary{{"p", "/l"}, {"q", query}, {"t", 3}, {"h", ""}})),
            Value("ok"));
  // Without a tag only the plain listens count, so the result is 2 and not 3. Tag 3 finds the
  // query, and tag 4 finds nothing.
  EXPECT_EQ(db().listenCount(kNamespace, "/l", std::nullopt), 2u);
  EXPECT_EQ(db().listenCount(kNamespace, "/l", 3), 1u);
  EXPECT_EQ(db().listenCount(kNamespace, "/l", 4), 0u);

  // Sessions are listed in the order they connected: index 0 is `client` and index 1 is `other`,
  // as the frames each one receives below confirm.
  std::vector<std::string> sessions = db().sessions();
  ASSERT_EQ(sessions.size(), 2u);
  ASSERT_TRUE(db().sendReset(sessions[0], "elsewhere.localhost:1"));
  std::optional<Value> reset = client->next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, parse(R"({"t":"c","d":{"t":"r","d":"elsewhere.localhost:1"}})"));
  ASSERT_TRUE(db().sendShutdown(sessions[1], "go away"));
  std::optional<Value> shutdown = other->next();
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(*shutdown, parse(R"({"t":"c","d":{"t":"s","d":"go away"}})"));
  EXPECT_TRUE(other->waitClosed());
  // Only the shutdown ended a session. The client that was sent the reset is still connected,
  // which leaves one.
  EXPECT_TRUE(db().waitForSessions(1, kDatabaseWait));
  // An unknown session id is reported as false.
  EXPECT_FALSE(db().sendReset("no-such-session", "x"));
}

} // namespace
} // namespace vod::testing
