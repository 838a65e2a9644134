// The account and secure-token services as the app's client meets them: over verified TLS, at the
// hosts of the client configuration, with the API key.
#include "backend/accounts/AccountStore.h"
#include "tests/backend/accounts/AccountFixture.h"

#include <sys/stat.h>

namespace vod::backend::testing {
namespace {

// Masking with 07777 drops the file type and keeps the permission bits: a regular file with mode
// 0100600 gives 0600. If stat fails, the zeroed struct gives 0, so the caller's comparison fails
// as well.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

using AccountServiceTest = AccountTest;

TEST_F(AccountServiceTest, SignUpAndSignIn) {
  // The mixed case is deliberate: later sign-ins spell the address differently and must reach the
  // same account.
  ApiReply created = signUp("Ana@Example.com", "secreto1");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_FALSE(created.text("idToken").empty());
  EXPECT_FALSE(created.text("refreshToken").empty());
  // The lifetime in seconds is sent as a string, so a number here would break the comparison.
  EXPECT_EQ(created.json["expiresIn"], Value("3600"));
  std::string uid = created.text("localId");
  EXPECT_GE(uid.size(), 20u);

  // The calls run while the array is being filled, from top to bottom, and the loop below just
  // checks the stored replies. They depend on the account made above: EMAIL_EXISTS and
  // INVALID_PASSWORD need it to be there.
  struct Case {
    const char* name;
    ApiReply reply;
    const char* message;
  } cases[] = {
      {"same e-mail in capitals", signUp("ANA@EXAMPLE.COM", "otraclave"), "EMAIL_EXISTS"},
      {"short password", signUp("bea@example.com", "12345"),
       "WEAK_PASSWORD : Password should be at least 6 characters"},
      {"not an e-mail", signUp("ana.example.com", "secreto1"), "INVALID_EMAIL"},
      {"wrong password", signIn("ana@example.com", "secreto2"), "INVALID_PASSWORD"},
      {"unknown e-mail", signIn("nadie@example.com", "secreto1"), "EMAIL_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, 400);
    EXPECT_EQ(c.reply.message(), c.message);
    // The body repeats the HTTP status, here as a number, unlike expiresIn.
    EXPECT_EQ(c.reply.json["error"]["code"], Value(400));
  }

  // A third spelling of the address. The reply must carry the same localId and the address in
  // lower case, whatever was typed at sign-up or sign-in.
  ApiReply signedIn = signIn("aNa@example.COM", "secreto1");
  ASSERT_EQ(signedIn.status, 200) << signedIn.body;
  EXPECT_EQ(signedIn.text("localId"), uid);
  EXPECT_EQ(signedIn.text("email"), "ana@example.com");
  EXPECT_EQ(signedIn.json["expiresIn"], Value("3600"));

  ApiReply info = call("getAccountInfo", Dictionary{{"idToken", signedIn.text("idToken")}});
  ASSERT_EQ(info.status, 200) << info.body;
  // Checked with ASSERT because the lines below index the first user.
  ASSERT_EQ(info.json["users"].size(), 1u);
  EXPECT_EQ(info.json["users"].asArray()[0]["localId"], Value(uid));
  EXPECT_EQ(info.json["users"].asArray()[0]["email"], Value("ana@example.com"));

  // The token service names its fields with underscores, expires_in and user_id, where the account
  // service writes expiresIn and localId.
  ApiReply refreshed = refresh(signedIn.text("refreshToken"));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.json["expires_in"], Value("3600"));
  EXPECT_EQ(refreshed.text("user_id"), uid);
  EXPECT_FALSE(refreshed.text("access_token").empty());
  // One token is handed out under both names, so a client may read either field.
  EXPECT_EQ(refreshed.text("access_token"), refreshed.text("id_token"));
  // Refused with a code the client maps to "sign in again".
  EXPECT_EQ(refresh("not-a-token").message(), "INVALID_ID_TOKEN");

  // Refused calls count too. Sign-ups: one good and three refused make 4. Password checks: two
  // refused and one good make 3. Token calls: one good and one refused make 2.
  EXPECT_EQ(accounts().callCount("signupNewUser"), 4u);
  EXPECT_EQ(accounts().callCount("verifyPassword"), 3u);
  EXPECT_EQ(accounts().callCount("token"), 2u);
}

TEST_F(AccountServiceTest, TheApiKeyIsCheckedOnEveryCall) {
  // With a valid key this body would create an anonymous account, so the key is the sole reason
  // for the refusal.
  std::string body = json(Dictionary{{"returnSecureToken", true}});
  // "x" is no valid refresh token. The answer must still be about the key, which shows that the
  // key is checked before the token.
  std::string tokenBody = json(Dictionary{{"grantType", "refresh_token"}, {"refreshToken", "x"}});
  // The key is left out and given wrong for each of three calls: an account POST, an account GET
  // and the token service on its own host. For the GET rows send() ignores the body.
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::string body;
  } cases[] = {
      {"sign-up without key", "POST", accountUrl("signupNewUser", std::nullopt), body},
      {"sign-up with a wrong key", "POST", accountUrl("signupNewUser", "wrong"), body},
      {"project config without key", "GET", accountUrl("getProjectConfig", std::nullopt), ""},
      {"project config with a wrong key", "GET", accountUrl("getProjectConfig", "wrong"), ""},
      {"token without key", "POST", tokenUrl(std::nullopt), tokenBody},
      {"token with a wrong key", "POST", tokenUrl("wrong"), tokenBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiReply reply = send(c.method, c.url, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.message(), "API key not valid. Please pass a valid API key.");
    EXPECT_EQ(reply.json["error"]["errors"].asArray().at(0)["reason"], Value("keyInvalid"));
  }
  // Two sign-ups were sent, yet the count is 0: a call refused for its key is not counted, unlike
  // one refused for its content.
  EXPECT_EQ(accounts().callCount("signupNewUser"), 0u);

  // The same GET that was refused above passes with the right key, so the refusals were not about
  // the endpoint itself.
  ApiReply config = send("GET", accountUrl("getProjectConfig", apiKey()), "");
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(config.json["projectId"], Value(backend_->clientConfig().identity.projectId));
  EXPECT_EQ(config.json["authorizedDomains"], Value(Array{Value("localhost")}));

  // Passwords never travel in the clear: the plain listener refuses the services.
  auto plain = request(backend_->httpPort(), nullptr, "POST",
                       "/identityservice/v3/relyingparty/signupNewUser?key=" + apiKey(), body);
  // The plain listener has to answer, not just drop the connection. The request carries the right
  // key and a valid body, so the 403 is about the missing TLS.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 403);
}

TEST_F(AccountServiceTest, PasswordsAreStoredAsSaltedScryptHashesOnly) {
  // Two accounts share one password on purpose, so that their stored hashes can be compared below.
  ASSERT_EQ(signUp("uno@example.com", "la misma clave").status, 200);
  ASSERT_EQ(signUp("dos@example.com", "la misma clave").status, 200);
  std::filesystem::path file = temp_.path() / "data" / "accounts" / "accounts.sqlite";
  // Only the owner may read the database, enter its folder or read the key that signs the ID
  // tokens.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(temp_.path() / "data" / "keys" / "id-token-key.pem"), 0600u);

  auto opened = AccountStore::open(file); // a second connection beside the running service
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AccountStore>>(opened));
  auto& store = *std::get<std::unique_ptr<AccountStore>>(opened);
  // userByEmail gives either an error or an optional record. std::get throws on an error, which
  // fails the test, and the ASSERT below covers an account that was not found.
  auto one = std::get<std::optional<AccountRecord>>(store.userByEmail("uno@example.com"));
  auto two = std::get<std::optional<AccountRecord>>(store.userByEmail("dos@example.com"));
  ASSERT_TRUE(one && two);
  // ln=10 comes from the cost of 10 that the fixture sets in start(), so a change there must be
  // made here too.
  EXPECT_EQ(one->passwordHash.rfind("$scrypt$ln=10,r=8,p=1$", 0), 0u) << one->passwordHash;
  // The password is the same, so differing hashes mean that each account has its own salt.
  EXPECT_NE(one->passwordHash, two->passwordHash);
  EXPECT_EQ(readWholeFile(file).find("la misma clave"), std::string::npos);

  // The account read never hands out the hash, only a placeholder saying there is one.
  ApiReply signedIn = signIn("uno@example.com", "la misma clave");
  ApiReply info = call("getAccountInfo", Dictionary{{"idToken", signedIn.text("idToken")}});
  const Value& user = info.json["users"].asArray().at(0);
  ASSERT_TRUE(user["passwordHash"].isString());
  EXPECT_NE(user["passwordHash"].asString(), one->passwordHash);
  // The parameter prefix checked above is 22 characters long. Cutting 30 removes it and a little
  // of what follows, and leaves a part that belongs to this account and must not appear anywhere
  // in the reply.
  EXPECT_EQ(info.body.find(one->passwordHash.substr(30)), std::string::npos);
  EXPECT_EQ(user["providerUserInfo"].asArray().at(0)["providerId"], Value("password"));
}

TEST_F(AccountServiceTest, PasswordResetThroughTheOutbox) {
  ApiReply created = signUp("carla@example.com", "antigua1");
  ASSERT_EQ(created.status, 200);
  // The address is typed with a capital here, and the reply and the mail must both show it in
  // lower case.
  ApiReply sent = call("getOobConfirmationCode",
                       Dictionary{{"requestType", "PASSWORD_RESET"}, {"email", "Carla@example.com"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  // find returning nullptr means the field is absent. The caller must not learn the code from the
  // reply, or knowing an address would be enough to take over its account.
  EXPECT_EQ(sent.json.find("oobCode"), nullptr);
  EXPECT_EQ(sent.text("email"), "carla@example.com");

  std::vector<std::filesystem::path> messages = outbox();
  // The folder is fresh and a sign-up mails nothing, so the reset mail is the sole file.
  ASSERT_EQ(messages.size(), 1u);
  // The message holds a working reset code, so the file and its folder are readable by their owner
  // alone.
  EXPECT_EQ(modeOf(messages[0]), 0600u);
  EXPECT_EQ(modeOf(accounts().outboxDirectory()), 0700u);
  std::string message = readWholeFile(messages[0]);
  EXPECT_NE(message.find("To: carla@example.com"), std::string::npos);
  // The port is chosen at each start, so the expected link is built from the running backend.
  EXPECT_NE(message.find("https://localhost:" + std::to_string(backend_->httpsPort()) +
                         "/__/auth/action?mode=resetPassword&oobCode="),
            std::string::npos);
  std::string code = linkParameter(message, "oobCode");
  ASSERT_FALSE(code.empty());
  // Searches the whole reply, which also catches the code under some other field name.
  EXPECT_EQ(sent.body.find(code), std::string::npos);

  // The code alone is only inspected: it stays valid.
  for (int i = 0; i < 2; ++i) {
    ApiReply checked = call("resetPassword", Dictionary{{"oobCode", code}});
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_EQ(checked.json["requestType"], Value("PASSWORD_RESET"));
    EXPECT_EQ(checked.text("email"), "carla@example.com");
  }
  // "corta" has 5 characters, one short of the minimum. The refusal must leave the code unused,
  // because the next call resets the password with it.
  EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", code}, {"newPassword", "corta"}}).message(),
            "WEAK_PASSWORD : Password should be at least 6 characters");
  ApiReply reset = call("resetPassword", Dictionary{{"oobCode", code}, {"newPassword", "nueva123"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json["requestType"], Value("PASSWORD_RESET"));
  EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", code}}).message(), "INVALID_OOB_CODE");

  EXPECT_EQ(signIn("carla@example.com", "antigua1").message(), "INVALID_PASSWORD");
  EXPECT_EQ(signIn("carla@example.com", "nueva123").status, 200);
  // The clock has not moved, so these tokens have not run out. TOKEN_EXPIRED means here that the
  // reset ended the sessions opened before it.
  EXPECT_EQ(refresh(created.text("refreshToken")).message(), "TOKEN_EXPIRED");
  EXPECT_EQ(call("getAccountInfo", Dictionary{{"idToken", created.text("idToken")}}).message(),
            "TOKEN_EXPIRED");

  // A code lives one hour.
  ASSERT_EQ(call("getOobConfirmationCode",
                 Dictionary{{"requestType", "PASSWORD_RESET"}, {"email", "carla@example.com"}})
                .status,
            200);
  // Two messages are in the outbox by now, and the last one holds the new code.
  std::string late = linkParameter(readWholeFile(outbox().back()), "oobCode");
  // One second past the hour of 3600 seconds.
  clock_->advance(std::chrono::seconds(3601));
  // A code that ran out is told apart from a used or unknown one, which gives INVALID_OOB_CODE.
  EXPECT_EQ(call("resetPassword", Dictionary{{"oobCode", late}, {"newPassword", "otra1234"}}).message(),
            "EXPIRED_OOB_CODE");
  // The late reset must not have changed anything, so the password from the first reset still
  // works.
  EXPECT_EQ(signIn("carla@example.com", "nueva123").status, 200);
}

TEST_F(AccountServiceTest, ContinueUrlsMustStayOnAuthorizedDomains) {
  ASSERT_EQ(signUp("dani@example.com", "clave123").status, 200);
  // The second host merely begins with "localhost" and belongs to example.com, so a prefix match
  // would wrongly let it in. A subdomain of localhost passes, and so does a port. The javascript:
  // address is refused as malformed, with a different code from that for a foreign domain.
  struct Case {
    const char* url;
    const char* message; // "" for success
  } cases[] = {
      {"https://evil.example.com/phish", "UNAUTHORIZED_DOMAIN"},
      {"https://localhost.example.com/", "UNAUTHORIZED_DOMAIN"},
      {"javascript:alert(1)", "INVALID_CONTINUE_URI"},
      {"https://tareas.localhost/hecho", ""},
      {"https://localhost:8443/", ""},
  };
  // Counts the accepted requests. The outbox must hold exactly that many files after each case, 0,
  // 0, 0, 1 and 2, so a refused request mails nothing.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ApiReply reply = call(
        "getOobConfirmationCode",
        Dictionary{{"requestType", "PASSWORD_RESET"}, {"email", "dani@example.com"}, {"continueUrl", c.url}});
    EXPECT_EQ(reply.message(), c.message);
    if (std::string(c.message).empty()) ++sent;
    EXPECT_EQ(outbox().size(), sent);
  }
}

TEST_F(AccountServiceTest, AccountChangesAndDeletion) {
  ApiReply created = signUp("eva@example.com", "primera1");
  // A second account with the same password: its localId and address serve for the attempts to
  // cross over, and it must come through unchanged.
  ApiReply other = signUp("fran@example.com", "primera1");
  std::string token = created.text("idToken");

  // The token is valid but belongs to the other account. A localId that does not match the token
  // must be refused, not followed.
  ApiReply foreign =
      call("setAccountInfo",
           Dictionary{{"idToken", token}, {"localId", other.text("localId")}, {"displayName", "Intrusa"}});
  EXPECT_EQ(foreign.message(), "INVALID_ID_TOKEN");
  // The address is taken under a different spelling, so the comparison has to ignore case here as
  // it does at sign-up.
  EXPECT_EQ(call("setAccountInfo", Dictionary{{"idToken", token}, {"email", "FRAN@example.com"}}).message(),
            "EMAIL_EXISTS");
  EXPECT_EQ(call("setAccountInfo", Dictionary{{"idToken", "garbage"}, {"displayName", "x"}}).message(),
            "INVALID_ID_TOKEN");
  // A client cannot mark its own address verified.
  ApiReply named = call("setAccountInfo", Dictionary{{"idToken", token},
                                                     {"displayName", "Eva"},
                                                     {"emailVerified", true},
                                                     {"returnSecureToken", true}});
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json["displayName"], Value("Eva"));
  // The request sent true and still succeeded: the field is ignored, not refused.
  EXPECT_EQ(named.json["emailVerified"], Value(false));
  // A new name leaves the old tokens valid, so no new ones are issued even though
  // returnSecureToken asks for them.
  EXPECT_EQ(named.json.find("idToken"), nullptr);

  // A password change ends the earlier sessions, so the caller needs the tokens in this reply to
  // stay signed in.
  ApiReply changed =
      call("setAccountInfo",
           Dictionary{{"idToken", token}, {"password", "segunda2"}, {"returnSecureToken", true}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json["expiresIn"], Value("3600"));
  std::string fresh = changed.text("idToken");
  ASSERT_FALSE(fresh.empty());
  // Both kinds of old token must stop working, the ID token as well as the refresh token, while
  // the new pair below works.
  EXPECT_EQ(call("getAccountInfo", Dictionary{{"idToken", token}}).message(), "TOKEN_EXPIRED");
  EXPECT_EQ(refresh(created.text("refreshToken")).message(), "TOKEN_EXPIRED");
  EXPECT_EQ(call("getAccountInfo", Dictionary{{"idToken", fresh}}).status, 200);
  EXPECT_EQ(refresh(changed.text("refreshToken")).status, 200);

  // Deletion has the same rule as a change: the localId must be the token's own. This runs before
  // the real deletion, while the token is still good.
  EXPECT_EQ(
      call("deleteAccount", Dictionary{{"idToken", fresh}, {"localId", other.text("localId")}}).message(),
      "INVALID_ID_TOKEN");
  ASSERT_EQ(
      call("deleteAccount", Dictionary{{"idToken", fresh}, {"localId", created.text("localId")}}).status,
      200);
  // After the deletion the two tokens fail with different codes: the ID token as invalid, the
  // refresh token because its user is gone.
  EXPECT_EQ(call("getAccountInfo", Dictionary{{"idToken", fresh}}).message(), "INVALID_ID_TOKEN");
  EXPECT_EQ(refresh(changed.text("refreshToken")).message(), "USER_NOT_FOUND");
  EXPECT_EQ(signIn("eva@example.com", "segunda2").message(), "EMAIL_NOT_FOUND");
  // The other account still signs in, so neither of the refused attempts nor the deletion touched
  // it.
  EXPECT_EQ(signIn("fran@example.com", "primera1").status, 200);
}

TEST_F(AccountServiceTest, AnonymousAccountsAndLookups) {
  // A sign-up with neither e-mail nor password makes an anonymous account.
  ApiReply anonymous = call("signupNewUser", Dictionary{{"returnSecureToken", true}});
  ASSERT_EQ(anonymous.status, 200) << anonymous.body;
  ApiReply info = call("getAccountInfo", Dictionary{{"idToken", anonymous.text("idToken")}});
  ASSERT_EQ(info.status, 200);
  // The fields must be left out altogether, not sent empty, so that a client can tell an anonymous
  // account by their absence.
  EXPECT_EQ(info.json["users"].asArray().at(0).find("email"), nullptr);
  EXPECT_EQ(info.json["users"].asArray().at(0).find("passwordHash"), nullptr);

  ASSERT_EQ(signUp("gala@example.com", "clave123").status, 200);
  // Looks an address up without signing in. The spelling differs from the sign-up, and the account
  // must still be found.
  ApiReply known = call(
      "createAuthUri", Dictionary{{"identifier", "GALA@example.com"}, {"continueUri", "https://localhost/"}});
  EXPECT_EQ(known.json["registered"], Value(true));
  EXPECT_EQ(known.json["allProviders"], Value(Array{Value("password")}));
  ApiReply unknown = call("createAuthUri", Dictionary{{"identifier", "nadie@example.com"},
                                                      {"continueUri", "https://localhost/"}});
  EXPECT_EQ(unknown.json["registered"], Value(false));

  // These sign-in methods are not offered. They must be refused with a code of their own, even
  // with a valid key, so that a client can tell this from a mistake in its request.
  for (const char* endpoint : {"verifyAssertion", "verifyCustomToken", "sendVerificationCode",
                               "verifyPhoneNumber", "verifyClient"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(call(endpoint, Dictionary{{"returnSecureToken", true}}).message(), "OPERATION_NOT_ALLOWED");
  }
}

TEST_F(AccountServiceTest, TheActionPageSetsTheNewPasswordAndEscapesWhatItShows) {
  // The address contains an apostrophe and an ampersand, which both need escaping in HTML, and the
  // continueUrl below tries to close an attribute and open a script tag.
  std::string email = "o'neil&co@example.com";
  ASSERT_EQ(signUp(email, "antigua1").status, 200);
  ASSERT_EQ(
      call("getOobConfirmationCode", Dictionary{{"requestType", "PASSWORD_RESET"},
                                                {"email", email},
                                                {"continueUrl", "https://tareas.localhost/?a=\"><script>"}})
          .status,
      200);
  std::string message = readWholeFile(outbox().at(0));
  // Cuts the link out of the mail, from its scheme to the end of the line, so the page is opened
  // with exactly the address the user would click.
  std::string link = message.substr(message.find("https://localhost:"));
  link = link.substr(0, link.find('\n'));
  ApiReply form = send("GET", link, "");
  ASSERT_EQ(form.status, 200) << form.body;
  // The page must show the address in its escaped form, and the next check makes sure that the raw
  // form appears nowhere.
  EXPECT_NE(form.body.find("o&#39;neil&amp;co@example.com"), std::string::npos);
  EXPECT_EQ(form.body.find(email), std::string::npos);
  EXPECT_EQ(form.body.find("<script>"), std::string::npos);
  EXPECT_NE(form.body.find("name=\"newPassword\""), std::string::npos);

  std::string code = linkParameter(message, "oobCode");
  // The fields go out as a browser form, not as JSON. The space in the password is written %20, so
  // the sign-in below with "nueva clave" proves that it was decoded.
  std::string fields =
      "mode=resetPassword&oobCode=" + code + "&apiKey=" + apiKey() + "&newPassword=nueva%20clave";
  std::string target = "https://localhost:" + std::to_string(backend_->httpsPort()) + "/__/auth/action";
  ApiReply done = send("POST", target, fields, "application/x-www-form-urlencoded");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(signIn(email, "nueva clave").status, 200);
  // The same form sent twice must fail the second time, because the first post used up the code.
  EXPECT_EQ(send("POST", target, fields, "application/x-www-form-urlencoded").status, 400);
}

TEST_F(AccountServiceTest, ARestartKeepsAccountsAndTheKey) {
  ApiReply created = signUp("hugo@example.com", "clave123");
  ASSERT_EQ(created.status, 200);
  // The ports may change here. The URL helpers read the current backend's configuration, so the
  // calls below reach the new one.
  restart();
  // Asks the service directly whether the old token still verifies. A key made afresh at each
  // start would fail here, whatever the accounts database holds.
  EXPECT_TRUE(accounts().verifyIdToken(created.text("idToken"), accounts().nowSeconds()).ok());
  EXPECT_EQ(call("getAccountInfo", Dictionary{{"idToken", created.text("idToken")}}).status, 200);
  EXPECT_EQ(signIn("hugo@example.com", "clave123").status, 200);
  // The session must survive as well, so a client that kept its refresh token need not sign in
  // again.
  EXPECT_EQ(refresh(created.text("refreshToken")).status, 200);
}

} // namespace
} // namespace vod::backend::testing
