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
// verify() accepts a token only when the signature is ours, the algorithm is RS256, the issuer and
// audience are the project's, the subject is a non-empty string of at most 128 bytes, it was not
// issued in the future (5 minutes of leeway) and it has not expired.
//
// Threading: an IdTokenSigner is immutable once opened; every member may be called from any thread.
#pragma once

#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/Value.h"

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

  // The key id written in every header: 16 hex digits of the SHA-256 of the public key.
  const std::string& keyId() const { return keyId_; }

 private:
  std::unique_ptr<Key> key_;
  std::string keyId_;
};

} // namespace vod::backend
