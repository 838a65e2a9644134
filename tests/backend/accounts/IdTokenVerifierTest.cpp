// The one ID token check of every service: the signer's checks, then the account's.
#include "platform/crypto/Crypto.h"
#include "tests/backend/accounts/AccountFixture.h"

namespace vod::backend::testing {
namespace {

// A token segment is base64url without padding, so the result can be joined with "." to claims
// taken from a real token to build a forged header.
std::string segment(const std::string& json) {
  return webSafeBase64Encode(ByteView(json), false);
}

using IdTokenVerifierTest = AccountTest;

// Three accounts feed the table: one stays untouched, one is deleted and one changes its password
// after its token was issued. The setup calls must succeed, or the last two would not be in the
// state that their cases expect.
TEST_F(IdTokenVerifierTest, Table) {
  ApiReply alive = signUp("iris@example.com", "clave123");
  ApiReply gone = signUp("juan@example.com", "clave123");
  ApiReply revoked = signUp("kira@example.com", "clave123");
  ASSERT_EQ(alive.status, 200);
  ASSERT_EQ(call("deleteAccount", Dictionary{{"idToken", gone.text("idToken")}}).status, 200);
  ASSERT_EQ(call("setAccountInfo", Dictionary{{"idToken", revoked.text("idToken")}, {"password", "otra1234"}})
                .status,
            200);

  std::shared_ptr<IdTokenSigner> signer = accounts().tokenSigner();
  ASSERT_TRUE(signer);
  const std::string project = backend_->clientConfig().identity.projectId;
  const std::string uid = alive.text("localId");
  const int64_t now = accounts().nowSeconds();
  std::string fresh = alive.text("idToken");
  // Cutting at the last dot drops the signature, and cutting after the first then leaves the
  // claims: "h.p.s" gives "h.p" and then "p". The forged tokens reuse these claims, so their
  // contents are not the reason for a refusal.
  std::string input = fresh.substr(0, fresh.rfind('.'));
  std::string claims = input.substr(input.find('.') + 1);

  std::string flipped = fresh;
  // Changes the third signature character. The last one is a poor choice, because in unpadded
  // base64 its low bits may be unused and a change there could decode to the same bytes.
  flipped[fresh.rfind('.') + 3] = flipped[fresh.rfind('.') + 3] == 'A' ? 'B' : 'A';
  std::string unsignedInput = segment(R"({"alg":"none","kid":")" + signer->keyId() + R"("})") + "." + claims;
  std::string hsInput =
      segment(R"({"alg":"HS256","kid":")" + signer->keyId() + R"(","typ":"JWT"})") + "." + claims;
  // Uses the public key's PEM text as the HMAC secret. A verifier that let the header choose the
  // algorithm would compute the same HMAC and accept the token, so the key's own algorithm has to
  // decide.
  std::string hsToken =
      hsInput + "." +
      webSafeBase64Encode(hmacSha256(ByteView(signer->publicKeyPem()), ByteView(hsInput)), false);
  std::string otherKid = segment(R"({"alg":"RS256","kid":"0123456789abcdef","typ":"JWT"})") + "." + claims +
                         "." + fresh.substr(fresh.rfind('.') + 1);
  std::string noKid =
      segment(R"({"alg":"RS256","typ":"JWT"})") + "." + claims + "." + fresh.substr(fresh.rfind('.') + 1);

  struct Case {
    const char* name;
    std::string token;
    // The time passed to verifyIdToken as the current one. The expired case reuses the fresh token
    // an hour later, at or just past its exp, since tokens last 3600 seconds.
    int64_t at;
    int64_t code; // 0: valid
  } cases[] = {
      {"fresh", fresh, now, 0},
      {"expired", fresh, now + 3600, kIdTokenExpired},
      {"flipped signature byte", flipped, now, kIdTokenInvalid},
      {"algorithm none", unsignedInput + ".", now, kIdTokenInvalid},
      {"HS256 keyed with the public key", hsToken, now, kIdTokenInvalid},
      {"unknown key id", otherKid, now, kIdTokenInvalid},
      {"no key id", noKid, now, kIdTokenInvalid},
      {"wrong audience", signer->mintIdToken(uid, "another-project", now), now, kIdTokenInvalid},
      {"deleted user", gone.text("idToken"), now, kIdTokenInvalid},
      {"older than a password change", revoked.text("idToken"), now, kIdTokenRevoked},
      {"not a token", "a.b.c", now, kIdTokenInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Dictionary> result = accounts().verifyIdToken(c.token, c.at);
    if (c.code == 0) {
      ASSERT_TRUE(result.ok()) << result.error().localizedDescription();
      const Dictionary& verified = result.value();
      EXPECT_EQ(*verified.find("sub"), Value(uid));
      EXPECT_EQ(*verified.find("user_id"), Value(uid));
      EXPECT_EQ(*verified.find("aud"), Value(project));
      EXPECT_EQ(*verified.find("iss"), Value(std::string(kIssuerPrefix) + project));
      EXPECT_EQ(*verified.find("email"), Value("iris@example.com"));
      EXPECT_EQ(*verified.find("sign_in_provider"), Value("password"));
      EXPECT_EQ(verified.find("exp")->asInt64() - verified.find("iat")->asInt64(), 3600);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, c.code);
      // The error text must not contain the token, because messages end up in logs and a token is
      // a credential.
      EXPECT_EQ(result.error().localizedDescription().find(c.token), std::string::npos);
    }
  }
}

TEST_F(IdTokenVerifierTest, DeveloperTokensNameAnAccountThatExists) {
  int64_t now = accounts().nowSeconds();
  std::string token = backend_->issueDeveloperToken("local-developer");
  Result<Dictionary> claims = accounts().verifyIdToken(token, now);
  ASSERT_TRUE(claims.ok()) << claims.error().localizedDescription();
  EXPECT_EQ(*claims.value().find("sub"), Value("local-developer"));
  EXPECT_EQ(*claims.value().find("sign_in_provider"), Value("custom"));
  // A lifetime of -60 seconds puts the expiry a minute before now, so the token is already expired
  // when it is checked at now.
  std::string expired = accounts().issueDeveloperToken("local-developer", std::chrono::seconds(-60), now);
  EXPECT_EQ(accounts().verifyIdToken(expired, now).error().code, kIdTokenExpired);
  // An empty user id gives an empty string instead of a token.
  EXPECT_TRUE(accounts().issueDeveloperToken("", std::chrono::hours(1), now).empty());
}

} // namespace
} // namespace vod::backend::testing
