// The local account and secure-token services: sign-up, sign-in, account reads and changes,
// password reset through a local outbox, and token refresh, as JSON over the backend's HTTPS
// listener (plain HTTP is refused: passwords and tokens travel here).
//
//   POST /identityservice/v3/relyingparty/<endpoint>?key=<API key>   (getProjectConfig is a GET)
//   POST /v1/token?key=<API key>                                     {"grantType", "refreshToken"}
//   GET, POST /__/auth/action?mode=...&oobCode=...                   the page an e-mailed link opens
//
// Endpoints: signupNewUser (with neither e-mail nor password: an anonymous account),
// verifyPassword, getAccountInfo, setAccountInfo, deleteAccount, getOobConfirmationCode
// ("PASSWORD_RESET", "VERIFY_EMAIL"), resetPassword (inspects a code; with "newPassword" consumes
// it), getProjectConfig, createAuthUri. verifyAssertion, verifyCustomToken and the phone endpoints
// answer "OPERATION_NOT_ALLOWED": there is no identity provider, custom-token signer or SMS route.
//
// Every call must carry the API key of the client configuration ("key"); else HTTP 400 with
// "API key not valid. Please pass a valid API key." and the "errors" reason "keyInvalid". Failures
// are HTTP 400 {"error": {"code": 400, "message": "<CODE>[ : detail]", "errors": [...]}}. Bodies are
// bounded JSON objects (a larger body is "PAYLOAD_TOO_LARGE"); a known field of the wrong JSON type
// is "INVALID_JSON_PAYLOAD : Invalid value at '<field>'" (null counts as absent). Every
// "expiresIn"/"expires_in" is "3600".
//
// Credentials: passwords are stored as salted scrypt hashes (PasswordHash.h) at the configured cost;
// refresh tokens and action codes are random and stored only as SHA-256 (AccountStore.h); action
// codes are single-use and expire after an hour; a password reset code is void once a newer one is
// sent for the account or its password changes. getOobConfirmationCode never returns the code: it
// goes only to the outbox, `<data dir>/outbox/` (0700), one 0600 file per message, whose link opens
// the action page of this backend. A "continueUrl" must be on an authorized domain. A password
// change or reset, and a deletion, move the account's validSince: older ID tokens stop verifying
// and older refresh tokens answer "TOKEN_EXPIRED"; an unknown refresh token answers
// "INVALID_ID_TOKEN"; the revocation observers (IdTokens.h) hear of a revocation once it is
// stored. Nothing secret (passwords, tokens, codes,
// bodies) is logged.
//
// ID tokens: RS256 with the backend's key (IdTokens.h), claims "iss", "aud" (the project id),
// "sub" = "user_id" (the uid), "iat", "exp" = iat + 3600, "auth_time", "email" (when the account has
// one), "email_verified", "sign_in_provider". The service is the IdTokenVerifier of the backend:
// the account endpoints answer an expired or revoked token "TOKEN_EXPIRED" and any other failure
// "INVALID_ID_TOKEN"; the realtime database uses the same verifier.
//
// Sign-ins: failed attempts are limited per account and per client address; past either limit
// verifyPassword answers "TOO_MANY_ATTEMPTS_TRY_LATER" without checking the password, and the first
// refusal of each run is logged (the address, never the e-mail). An account's failures are kept by
// the store (across restarts, never pushed out by other failures) and cleared by a sign-in, a
// password reset or a password change; attempts at e-mails no account has are limited per address
// apart from those at accounts that exist (SignInThrottle.h), so they never hold up a real sign-in.
//
// Threading: every member may be called from any thread; handlers run on the backend's network
// threads, and every request that hashes or checks a password runs on the worker pool of the
// options (never on a network thread; without a pool, in the calling thread), sign-ins ahead of
// the rest (so that a burst of sign-ups cannot keep people from signing in). Account state is
// changed under one lock; password hashing runs outside it.
#pragma once

#include "backend/accounts/IdTokens.h"
#include "backend/accounts/PasswordHash.h"
#include "backend/accounts/SignInThrottle.h"
#include "backend/http/Http.h"
#include "platform/text/Error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vod {
class Clock;
}

namespace vod::backend {

class AccountStore;
class Router;
class WorkerPool;
struct AccountRecord;

struct AccountServiceOptions {
  std::string apiKey;    // the client configuration's "API_KEY"
  std::string projectId; // the client configuration's "PROJECT_ID"; the tokens' audience
  // A continue URL's host must equal one of these or be below one ("localhost" also allows
  // "tasks.localhost").
  std::vector<std::string> authorizedDomains{"localhost"};
  ScryptCost passwordHashCost;
  size_t maxBodyBytes = 64 * 1024;
  SignInLimits signInLimits;
  // Runs the requests that hash or check passwords; null: they run on the calling thread. The
  // pool must be stopped before the service and the server that answers its requests go.
  std::shared_ptr<WorkerPool> workers;
};

class AccountService : public IdTokenVerifier {
 public:
  explicit AccountService(AccountServiceOptions options);
  ~AccountService() override;
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // Adds the service's routes. Until open() they answer 503.
  void registerRoutes(Router& router);

  // Opens `<dataDir>/accounts/accounts.sqlite`, the ID token key (IdTokens.h) and the outbox
  // folder. REQUIRES: not open.
  OptionalError open(const std::filesystem::path& dataDir);
  // Closes the store; the routes answer 503 again. Idempotent.
  void close();
  // The base of the links written to the outbox, "https://localhost:<port>".
  void setActionBaseUrl(std::string url);

  // IdTokenVerifier.
  Result<Dictionary> verifyIdToken(std::string_view token, int64_t now) const override;
  std::string issueDeveloperToken(const std::string& uid, std::chrono::seconds lifetime,
                                  int64_t now) override;
  void observeRevocations(std::weak_ptr<IdTokenRevocationObserver> observer) override;

  // ---- Controls ---------------------------------------------------------------------------------

  // The clock of the service (Clock::shared() by default): token times, code expiry.
  void setClock(std::shared_ptr<Clock> clock);
  int64_t nowSeconds() const;
  // How many calls an endpoint ("signupNewUser", ..., "token" for /v1/token) has answered.
  size_t callCount(const std::string& endpoint) const;
  // The outbox folder (after open()).
  std::filesystem::path outboxDirectory() const;
  // The signing key (after open()).
  std::shared_ptr<IdTokenSigner> tokenSigner() const;
  // Makes an e-mail and password account as sign-up does, without signing it in. The new uid, or
  // an error (kBackendErrorDomain) whose description is the service's code ("INVALID_EMAIL",
  // "WEAK_PASSWORD : ...", "EMAIL_EXISTS", "MISSING_PASSWORD", "SERVICE_UNAVAILABLE", "INTERNAL_ERROR").
  std::variant<std::string, Error> createAccount(const std::string& email, const std::string& password,
                                                 const std::string& displayName = {});

 private:
  struct Tokens;
  HttpResponse handleRelyingParty(const HttpRequest& request);
  HttpResponse handleToken(const HttpRequest& request);
  HttpResponse handleActionPage(const HttpRequest& request);
  HttpResponse dispatch(const std::string& endpoint, const Dictionary& body, const HttpRequest& request);
  // Runs a known endpoint (on a worker when it handles a password).
  HttpResponse answer(const std::string& endpoint, const Dictionary& body, const std::string& address);

  HttpResponse signupNewUser(const Dictionary& body);
  // Validates, hashes and stores a new account (anonymous without e-mail and password): its record,
  // or the failure code ("" for an internal failure).
  std::variant<AccountRecord, std::string> insertAccount(std::optional<std::string> email,
                                                         std::optional<std::string> password,
                                                         const std::string& displayName);
  HttpResponse verifyPassword(const Dictionary& body, const std::string& address);
  // `work` on the worker pool (answered later; with `first`, ahead of the work queued without), or
  // at once without a pool.
  HttpResponse onWorker(std::function<HttpResponse()> work, bool first = false);
  HttpResponse getAccountInfo(const Dictionary& body);
  HttpResponse setAccountInfo(const Dictionary& body);
  HttpResponse deleteAccount(const Dictionary& body);
  HttpResponse getOobConfirmationCode(const Dictionary& body);
  HttpResponse resetPassword(const Dictionary& body);
  HttpResponse getProjectConfig();
  HttpResponse createAuthUri(const Dictionary& body);
  HttpResponse refreshTokens(const Dictionary& body);

  // The account an ID token of an account request stands for, or the failure message
  // ("TOKEN_EXPIRED", "INVALID_ID_TOKEN", "USER_NOT_FOUND").
  std::variant<AccountRecord, std::string> accountForToken(const Dictionary& body);
  // Checks `code` and, with a new password, consumes it. The account's e-mail and the code's
  // request type, or the failure message.
  std::variant<std::pair<std::string, std::string>, std::string>
  useActionCode(const std::string& code, const std::optional<std::string>& newPassword);
  // Applies an e-mail verification code: the verified account, or the failure message.
  std::variant<AccountRecord, std::string> applyEmailVerification(const std::string& code);
  bool continueUrlAllowed(const std::string& url) const;
  void count(const std::string& endpoint);

  // REQUIRE mutex_ held.
  std::variant<Tokens, Error> issueTokens(AccountRecord& user, int64_t now);
  std::string mintIdToken(const AccountRecord& user, int64_t issuedAt, int64_t lifetime,
                          const std::string& provider) const;
  OptionalError writeOutbox(const std::string& to, const std::string& subject, const std::string& text);
  // Tells the revocation observers that tokens of `uid` issued before `validSince` are void.
  void announceRevocation(const std::string& uid, int64_t validSince);

  const AccountServiceOptions options_;
  mutable std::mutex mutex_;
  std::unique_ptr<AccountStore> store_;
  std::shared_ptr<IdTokenSigner> signer_;
  std::filesystem::path outbox_;
  std::string actionBaseUrl_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, size_t> counts_;
  SignInThrottle throttle_;
  bool throttleLogged_ = false;
  uint64_t outboxSequence_ = 0;
  std::mutex observersMutex_; // taken after mutex_ when both are
  std::vector<std::weak_ptr<IdTokenRevocationObserver>> revocationObservers_;
};

} // namespace vod::backend
