// The realtime database trusts exactly the ID tokens the account service stands behind: tokens of
// signed-up users pass "auth" and the rules see their uid; a password reset revokes the older ones;
// a restart keeps accounts and the key.
#include "backend/database/DatabaseService.h"
#include "tests/backend/accounts/AccountFixture.h"
#include "tests/support/DatabaseClient.h"

#include <functional>

namespace vod::backend::testing {
namespace {

using vod::backend::DatabaseClient;

// Runs the account service and the realtime database in one backend, so that tokens issued by the
// first are judged by the second. Tests get tokens through account calls, present them with auth()
// on a database connection, and then use put() to see what the rules grant that connection.
class AccountDatabaseE2ETest : public AccountTest {
 protected:
  void adjust(BackendOptions& options) override { options.realtimeDatabase = true; }

  // The handshake is done before the client is returned, so callers can send requests at once. The
  // port and namespace are read from backend_ at each call, which lets a test connect again after
  // restart().
  std::unique_ptr<DatabaseClient> connect() {
    auto client = std::make_unique<DatabaseClient>(backend_->httpPort(),
                                                   backend_->clientConfig().identity.databaseNamespace);
    client->handshake();
    return client;
  }

  // Returns the whole reply: "s" holds the status and, on success, "d" holds the token's claims
  // and expiry. The sign-in belongs to the connection, so later calls on the same client are
  // judged by it.
  Value auth(DatabaseClient& client, const std::string& token) {
    return client.call("auth", Dictionary{{"cred", token}});
  }

  // Hands back the reply instead of asserting on it, so the same helper serves writes that must
  // pass and writes that must be denied.
  Value put(DatabaseClient& client, const std::string& path) {
    return client.call("p", Dictionary{{"p", path}, {"d", "hola"}});
  }
};

TEST_F(AccountDatabaseE2ETest, SignUpTokensPassAndAResetRevokesThem) {
  backend_->database().setLogSink([](const std::string&) {});
  // $uid takes the path segment below /users, so a user is granted only the subtree named by their
  // own uid. The call must return nothing; a value would mean the rules were not accepted.
  ASSERT_FALSE(backend_->database().setRules({{"/users/$uid", "auth.uid == $uid", "auth.uid == $uid"}}));
  ApiReply alice = signUp("alicia@example.com", "clave123");
  ApiReply bob = signUp("roberto@example.com", "clave123");
  ASSERT_EQ(alice.status, 200);
  ASSERT_EQ(bob.status, 200);
  std::string aliceUid = alice.text("localId");
  std::string bobUid = bob.text("localId");

  auto client = connect();
  Value accepted = auth(*client, alice.text("idToken"));
  ASSERT_EQ(accepted["s"], Value("ok")) << accepted.description();
  EXPECT_EQ(accepted["d"]["auth"]["sub"], Value(aliceUid));
  EXPECT_EQ(accepted["d"]["auth"]["email"], Value("alicia@example.com"));
  EXPECT_TRUE(accepted["d"]["expires"].isInteger());
  EXPECT_EQ(put(*client, "/users/" + aliceUid + "/saludo")["s"], Value("ok"));
  // The connection, token and kind of path are the same as in the write before; only the uid
  // differs, so the rule is what denies this one.
  EXPECT_EQ(put(*client, "/users/" + bobUid + "/saludo")["s"], Value("permission_denied"));

  ASSERT_EQ(call("getOobConfirmationCode",
                 Dictionary{{"requestType", "PASSWORD_RESET"}, {"email", "alicia@example.com"}})
                .status,
            200);
  // The reset code is read from the link in the newest message, so this must come before anything
  // else is sent to the outbox.
  std::string code = linkParameter(readWholeFile(outbox().back()), "oobCode");
  ASSERT_EQ(call("resetPassword", Dictionary{{"oobCode", code}, {"newPassword", "nueva123"}}).status, 200);

  // The same token that passed above is presented on a fresh connection, so the refusal comes from
  // checking the token and not from the state of the first connection.
  auto later = connect();
  EXPECT_EQ(auth(*later, alice.text("idToken"))["s"], Value("invalid_token"));
  // A refused auth leaves the connection open but signed out: the rule denies this write, and the
  // new token below is accepted on the same connection.
  EXPECT_EQ(put(*later, "/users/" + aliceUid + "/saludo")["s"], Value("permission_denied"));
  ApiReply again = signIn("alicia@example.com", "nueva123");
  EXPECT_EQ(auth(*later, again.text("idToken"))["s"], Value("ok"));
  EXPECT_EQ(put(*later, "/users/" + aliceUid + "/saludo")["s"], Value("ok"));
}

// A connection already signed in stops being signed in when its account's tokens are revoked: it
// hears "ac" with "invalid_token", its listens the rules no longer grant are revoked, and its next
// write is refused. Another user's connection keeps its sign-in.
TEST_F(AccountDatabaseE2ETest, ARevocationEndsTheSignInOfOpenConnections) {
  backend_->database().setLogSink([](const std::string&) {});
  ASSERT_FALSE(backend_->database().setRules({{"/users/$uid", "auth.uid == $uid", "auth.uid == $uid"}}));
  struct Case {
    const char* name;
    // Takes both the account and the email because a reset starts from the email, while a change
    // or deletion needs the ID token. A failed ASSERT inside one of these lambdas leaves only the
    // lambda, and the loop body goes on.
    std::function<void(const ApiReply& account, const std::string& email)> revoke;
  } cases[] = {
      {"a password reset",
       [&](const ApiReply&, const std::string& email) {
         ASSERT_EQ(
             call("getOobConfirmationCode", Dictionary{{"requestType", "PASSWORD_RESET"}, {"email", email}})
                 .status,
             200);
         std::string code = linkParameter(readWholeFile(outbox().back()), "oobCode");
         ASSERT_EQ(call("resetPassword", Dictionary{{"oobCode", code}, {"newPassword", "nueva123"}}).status,
                   200);
       }},
      {"a password change",
       [&](const ApiReply& account, const std::string&) {
         ASSERT_EQ(call("setAccountInfo",
                        Dictionary{{"idToken", account.text("idToken")}, {"password", "otra1234"}})
                       .status,
                   200);
       }},
      {"a deletion",
       [&](const ApiReply& account, const std::string&) {
         ASSERT_EQ(call("deleteAccount", Dictionary{{"idToken", account.text("idToken")}}).status, 200);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case signs up its own pair, such as usuaria1 and otro1, because accounts from earlier
    // cases still exist in the same backend.
    std::string email = "usuaria" + std::to_string(++n) + "@example.com";
    ApiReply account = signUp(email, "clave123");
    ApiReply other = signUp("otro" + std::to_string(n) + "@example.com", "clave123");
    ASSERT_EQ(account.status, 200);
    ASSERT_EQ(other.status, 200);
    std::string uid = account.text("localId");
    std::string otherUid = other.text("localId");
    auto client = connect();
    auto bystander = connect();
    ASSERT_EQ(auth(*client, account.text("idToken"))["s"], Value("ok"));
    ASSERT_EQ(auth(*bystander, other.text("idToken"))["s"], Value("ok"));
    // The listen has to be granted while the sign-in holds, so that the revocation has a listen to
    // take away.
    ASSERT_EQ(client->call("q", Dictionary{{"p", "/users/" + uid}, {"h", ""}})["s"], Value("ok"));

    c.revoke(account, email);

    std::vector<Value> pushes;
    // Sent directly and not through put(), because the messages the server pushed before the reply
    // are needed too.
    Value refused = client->call("p", Dictionary{{"p", "/users/" + uid + "/saludo"}, {"d", "hola"}}, &pushes);
    EXPECT_EQ(refused["s"], Value("permission_denied"));
    // Exactly two pushes are expected, the lost sign-in first and then the revoked listen. This is
    // an ASSERT because the next lines index both.
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushBody(pushes[0], "ac")["s"], Value("invalid_token"));
    EXPECT_EQ(pushBody(pushes[1], "c")["p"], Value("/users/" + uid));
    EXPECT_EQ(put(*bystander, "/users/" + otherUid + "/saludo")["s"], Value("ok"));
  }
}

TEST_F(AccountDatabaseE2ETest, ARestartKeepsAccountsAndKey) {
  backend_->database().setLogSink([](const std::string&) {});
  ApiReply carol = signUp("carolina@example.com", "clave123");
  ASSERT_EQ(carol.status, 200);
  // The token was issued before the restart, so accepting it afterwards takes both the same
  // signing key and the stored account.
  restart();
  // Set again because the earlier sink was given to the database service that ran before the
  // restart.
  backend_->database().setLogSink([](const std::string&) {});
  auto client = connect();
  Value accepted = auth(*client, carol.text("idToken"));
  EXPECT_EQ(accepted["s"], Value("ok")) << accepted.description();
  EXPECT_EQ(accepted["d"]["auth"]["sub"], Value(carol.text("localId")));
}

TEST_F(AccountDatabaseE2ETest, DeveloperTokensComeFromTheAccountService) {
  backend_->database().setLogSink([](const std::string&) {});
  std::string token = backend_->database().mintIdToken("local-developer");
  auto client = connect();
  EXPECT_EQ(auth(*client, token)["s"], Value("ok"));
  // The token minted through the database is also checked by the account service directly, against
  // that service's own clock, so both must agree on it.
  EXPECT_TRUE(accounts().verifyIdToken(token, accounts().nowSeconds()).ok());
}

} // namespace
} // namespace vod::backend::testing
