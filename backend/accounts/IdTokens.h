// ID tokens of the local backend: compact JWS texts (RS256) that the account service hands out and
// the other services (the realtime database first) verify.
//
// The signing key is the backend's own: an RSA 2048 key made on first use and kept in
// `<data dir>/keys/id-token-key.pem` (folder 0700, file 0600); later starts reuse it. No key is built
// into the program, and the key never leaves the data folder.
//
// A token's header is {"alg": "RS256", "kid": <key id>, "typ": "JWT"}; its claims are at least
//   "iss"  kIssuerPrefix + the project id      "aud"  the project id
//   "sub"  the user id (also "user_id")         "iat", "exp", "auth_time"  seconds since 1970
// verify() accepts a token only when the algorithm is RS256, the header names our key id ("kid"),
// the signature is ours, the issuer and audience are the project's, the subject is a non-empty string of at
// most 128 bytes, it was not issued in the future (5 minutes of leeway) and it has not expired.
//
// IdTokenVerifier is the one check every service applies to an ID token (the account service's, see
// AccountService.h): the signer's checks plus the account's (present, enabled, token issued no
// earlier than the account's validSince).
//
// Threading: an IdTokenSigner is immutable once opened; every member may be called from any thread.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace vod::backend {

inline constexpr const char* kIdTokenErrorDomain = "LocalBackendIdToken";
// Error codes of verify(): the token is malformed, forged or meant for someone else; or it expired.
inline constexpr int64_t kIdTokenInvalid = 1;
inline constexpr int64_t kIdTokenExpired = 2;
// The token was issued before the account's credentials changed (password change or reset).
inline constexpr int64_t kIdTokenRevoked = 3;

inline constexpr const char* kIssuerPrefix = "https://securetoken.localhost/";

class IdTokenSigner {
 public:
  struct Key;
  explicit IdTokenSigner(std::unique_ptr<Key> key);
  ~IdTokenSigner();
  IdTokenSigner(const IdTokenSigner&) = delete;
  IdTokenSigner& operator=(const IdTokenSigner&) = delete;

  // Loads the key of `dataDir` or makes it. Errors are of the domain kBackendErrorDomain.
  static std::variant<std::shared_ptr<IdTokenSigner>, Error> open(const std::filesystem::path& dataDir);

  // Signs `claims` as they are (no claim is added or checked).
  std::string sign(const Dictionary& claims) const;

  // An ID token for `uid` of `projectId`, issued at `issuedAt` (seconds since 1970) and valid for
  // `lifetimeSeconds`; `extraClaims` are added (they cannot replace the standard ones).
  std::string mintIdToken(std::string_view uid, std::string_view projectId, int64_t issuedAt,
                          int64_t lifetimeSeconds = 3600, const Dictionary& extraClaims = {}) const;

  // The claims of a valid token (see the header comment), or an error of kIdTokenErrorDomain whose
  // description says what was wrong (never the token itself).
  Result<Dictionary> verify(std::string_view token, std::string_view projectId, int64_t now) const;

  // The public half of the key (PEM, "PUBLIC KEY"): what a service needs to check signatures.
  std::string publicKeyPem() const;

  // The key id written in every header: 16 hex digits of the SHA-256 of the public key.
  const std::string& keyId() const { return keyId_; }

 private:
  std::unique_ptr<Key> key_;
  std::string keyId_;
};

// Told when an account's earlier ID tokens stop being trusted.
class IdTokenRevocationObserver {
 public:
  virtual ~IdTokenRevocationObserver() = default;
  // Tokens of `uid` issued before `validSince` (seconds since 1970; INT64_MAX: every token) no
  // longer verify. Called on the thread that made the change, possibly under the verifier's own
  // lock: an observer never calls the verifier from here, nor holds a lock of its own while calling
  // the verifier elsewhere.
  virtual void tokensRevoked(const std::string& uid, int64_t validSince) = 0;
};

class IdTokenVerifier {
 public:
  virtual ~IdTokenVerifier() = default;

  // Adds `observer`, held weakly (one that is gone is skipped and forgotten). A verifier that never
  // revokes tokens reports nothing.
  virtual void observeRevocations(std::weak_ptr<IdTokenRevocationObserver> observer) { (void)observer; }

  // The claims of a token every service may trust at `now` (seconds since 1970), or an error of
  // kIdTokenErrorDomain: kIdTokenExpired, kIdTokenRevoked or kIdTokenInvalid (the account is gone
  // or disabled, or the token fails the signer's checks). The description never holds the token.
  virtual Result<Dictionary> verifyIdToken(std::string_view token, int64_t now) const = 0;

  // A developer's ID token for `uid`, issued at `now` and valid for `lifetime` (when negative: a
  // token that expired that long ago). The account is made (without e-mail or password) when it
  // does not exist yet. Empty when `uid` is not a usable id or the store fails.
  virtual std::string issueDeveloperToken(const std::string& uid, std::chrono::seconds lifetime,
                                          int64_t now) = 0;
};

} // namespace vod::backend
