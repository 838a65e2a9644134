/*
 * Serves account requests over HTTP: sign-up, sign-in, token refresh, profile changes and mailed
 * one-time codes. handleRelyingParty checks transport, key and JSON types, dispatch moves password
 * work to the worker pool, and answer picks the endpoint method. These methods share store_ under
 * mutex_; slow hashing is done outside the lock, after which the account is read again before it
 * is changed. An ID or refresh token holds only if it was issued no earlier than the account's
 * validSince, so raising that field revokes older ones. open() must succeed before accounts can be
 * used, and close() ends that.
 */
#include "backend/accounts/AccountService.h"

#include "backend/accounts/AccountStore.h"
#include "backend/datafolder/Files.h"
#include "backend/http/Router.h"
#include "backend/http/WorkerPool.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/Url.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

namespace vod::backend {
namespace {

// Registered as the route and also used by handleRelyingParty to cut the endpoint name out of the
// path, so both follow a change here.
constexpr const char* kRelyingPartyPrefix = "/identityservice/v3/relyingparty/";
// The lifetime as clients are told it, in text form. It must stay equal to kIdTokenLifetime, or
// clients would refresh too late or too often.
constexpr const char* kExpiresIn = "3600";
constexpr int64_t kIdTokenLifetime = 3600;
// The mail text in getOobConfirmationCode promises one hour in words; change it together with this
// value.
constexpr int64_t kActionCodeLifetime = 3600;
constexpr size_t kMinPasswordCharacters = 6;
constexpr const char* kKeyInvalid = "API key not valid. Please pass a valid API key.";
// Stands where a password hash would: the account has a password; the hash itself never leaves.
constexpr const char* kPasswordHashPlaceholder = "UkVEQUNURUQ=";
constexpr const char* kPasswordReset = "PASSWORD_RESET";
constexpr const char* kVerifyEmail = "VERIFY_EMAIL";

// The code serves as HTTP status and as a field of the body, and the message appears both at the
// top and in the errors list. If the JSON cannot be written, the status still goes out with an
// empty object.
HttpResponse failure(const std::string& message, int code = 400, const std::string& reason = "invalid") {
  Dictionary error{
      {"code", code},
      {"message", message},
      {"errors", Array{Value(Dictionary{{"message", message}, {"domain", "global"}, {"reason", reason}})}}};
  Result<std::string> text = writeJson(Value(Dictionary{{"error", Value(std::move(error))}}));
  return HttpResponse::json(code, text.ok() ? text.value() : std::string("{}"));
}

HttpResponse success(Dictionary body) {
  Result<std::string> text = writeJson(Value(std::move(body)));
  return HttpResponse::json(200, text.ok() ? text.value() : std::string("{}"));
}

HttpResponse internalFailure() {
  return failure("INTERNAL_ERROR", 500, "backendError");
}

// A string entry of a request body; absent when missing or not a string.
std::optional<std::string> stringEntry(const Dictionary& body, std::string_view key) {
  const Value* value = body.find(key);
  if (!value || !value->isString()) return std::nullopt;
  return value->asString();
}

// A check of shape only, not of whether the address exists. The last @ splits the address, with 1
// to 64 bytes before it and at least one after, so "a@b" passes with at = 1, while "a@.b" and
// "a@b..c" fail on their dots. Refusing control characters also keeps line breaks out of the To
// header that writeOutbox builds from an account's address.
bool plausibleEmail(std::string_view email) {
  if (email.size() < 3 || email.size() > 254 || !isValidUtf8(email)) return false;
  size_t at = email.rfind('@');
  if (at == std::string_view::npos || at == 0 || at > 64 || at + 1 >= email.size()) return false;
  std::string_view domain = email.substr(at + 1);
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return false;
  for (unsigned char c : email) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\') return false;
  }
  return true;
}

size_t characterCount(std::string_view text) {
  size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only the first byte of
  // each character counts. "ñandú" is 7 bytes but 5 characters, and is therefore too short as a
  // password.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string randomUid() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string uid;
  // Bytes from 248 up are thrown away, so one draw of 32 may give fewer than 28 characters; the
  // loop then draws again until the uid is full.
  while (uid.size() < 28) {
    for (uint8_t byte : randomBytes(32)) {
      if (byte >= 248 || uid.size() == 28) continue; // 248 = 4 * 62: no bias
      uid.push_back(kAlphabet[byte % kAlphabet.size()]);
    }
  }
  return uid;
}

// A random secret (refresh token, action code) and the hash under which it is stored.
std::pair<std::string, std::string> newSecret() {
  std::string secret = webSafeBase64Encode(randomBytes(32), false);
  Bytes digest = sha256(ByteView(secret));
  return {secret, std::string(digest.begin(), digest.end())};
}

// Must compute the same digest as newSecret: the store knows tokens and codes by this hash only,
// and a difference would make each lookup miss.
std::string secretHash(std::string_view secret) {
  Bytes digest = sha256(ByteView(secret));
  return std::string(digest.begin(), digest.end());
}

// The order decides: a password wins over the rest. An account with an e-mail but no password
// counts as custom, and one with neither as anonymous.
std::string providerOf(const AccountRecord& user) {
  if (!user.passwordHash.empty()) return "password";
  return user.email.empty() ? "anonymous" : "custom";
}

Array providerUserInfo(const AccountRecord& user) {
  Array providers;
  if (!user.passwordHash.empty() && !user.email.empty()) {
    Dictionary info{{"providerId", "password"}, {"federatedId", user.email}, {"email", user.email}};
    if (!user.displayName.empty()) info.set("displayName", user.displayName);
    if (!user.photoUrl.empty()) info.set("photoUrl", user.photoUrl);
    providers.push_back(Value(std::move(info)));
  }
  return providers;
}

// Moves validSince past every token issued so far (also those of this very second).
void revokeEarlierTokens(AccountRecord& user, int64_t now) {
  // With validSince 90 and now 100 the result is 101, so a token stamped 100 is refused. A second
  // change within that second gives 102, because the larger of the two values is raised;
  // revocation therefore moves forward even when the clock does not.
  user.validSince = std::max(user.validSince, now) + 1;
}

// The fields of account requests and the JSON type each must have when present (null counts as
// absent).
bool hasExpectedType(std::string_view key, const Value& value) {
  static constexpr std::string_view kStrings[] = {"email",    "password",    "newPassword", "idToken",
                                                  "oobCode",  "requestType", "continueUrl", "displayName",
                                                  "photoUrl", "localId",     "identifier",  "continueUri"};
  static constexpr std::string_view kBools[] = {"returnSecureToken", "canHandleCodeInApp"};
  static constexpr std::string_view kArrays[] = {"deleteAttribute", "deleteProvider"};
  if (value.isNull()) return true;
  for (std::string_view name : kStrings)
    if (key == name) return value.isString();
  for (std::string_view name : kBools)
    if (key == name) return value.isBool();
  for (std::string_view name : kArrays)
    if (key == name) return value.isArray();
  return true;
}

// True when the request hashes or checks a password.
bool handlesPassword(const std::string& endpoint, const Dictionary& body) {
  if (endpoint == "verifyPassword") return true;
  if (endpoint == "signupNewUser" || endpoint == "setAccountInfo")
    return stringEntry(body, "password").has_value();
  if (endpoint == "resetPassword") return stringEntry(body, "newPassword").has_value();
  return false;
}

// Turns a store lookup into three outcomes: a record, nullopt for no such record, or nullopt with
// failed set. The flag is set but not cleared here, so one flag can serve several lookups as long
// as it is tested after each. The record is moved out, so the lookup result must not be read
// again.
template <typename T> std::optional<T> take(std::variant<std::optional<T>, Error>& looked, bool& failed) {
  if (std::holds_alternative<Error>(looked)) {
    failed = true;
    return std::nullopt;
  }
  return std::move(std::get<std::optional<T>>(looked));
}

} // namespace

struct AccountService::Tokens {
  std::string idToken;
  std::string refreshToken;
};

// The throttle reads its limits from the member options_, because the parameter has been moved
// from by then.
AccountService::AccountService(AccountServiceOptions options)
    : options_(std::move(options)), clock_(Clock::shared()), throttle_(options_.signInLimits) {}

AccountService::~AccountService() {
  close();
}

// The handlers capture this, so the service has to outlive the router's use of them.
void AccountService::registerRoutes(Router& router) {
  router.addRoute(std::string(Router::kAnyMethod), kRelyingPartyPrefix,
                  [this](const HttpRequest& request) { return handleRelyingParty(request); });
  router.addRoute("POST", "/v1/token", [this](const HttpRequest& request) { return handleToken(request); });
  router.addRoute(std::string(Router::kAnyMethod), "/__/auth/action", [this](const HttpRequest& request) {
    // A posted form sets a new password: hashed on the worker pool.
    if (request.method != "POST" || request.body.size() > options_.maxBodyBytes)
      return handleActionPage(request);
    // The request is copied into the work, which may run after this handler has returned. An
    // oversized form skips the pool because handleActionPage refuses it without hashing.
    return onWorker([this, request] { return handleActionPage(request); });
  });
}

// Opens the signer, the outbox directory and the store into locals and assigns the members only
// when all three have succeeded. A failure at any step therefore leaves the service as closed as
// before, and open() can be tried again.
OptionalError AccountService::open(const std::filesystem::path& dataDir) {
  std::lock_guard lock(mutex_);
  if (store_) return backendError("The account service is already open.");
  std::variant<std::shared_ptr<IdTokenSigner>, Error> signer = IdTokenSigner::open(dataDir);
  if (auto* error = std::get_if<Error>(&signer)) return *error;
  std::filesystem::path outbox = dataDir / "outbox";
  if (OptionalError error = ensurePrivateDirectory(outbox, 0700)) return error;
  std::variant<std::unique_ptr<AccountStore>, Error> store =
      AccountStore::open(dataDir / "accounts" / "accounts.sqlite");
  if (auto* error = std::get_if<Error>(&store)) return *error;
  signer_ = std::move(std::get<std::shared_ptr<IdTokenSigner>>(signer));
  store_ = std::move(std::get<std::unique_ptr<AccountStore>>(store));
  outbox_ = std::move(outbox);
  return std::nullopt;
}

void AccountService::close() {
  std::lock_guard lock(mutex_);
  // Only the store goes; signer, outbox path and counts stay. An empty store_ is what marks the
  // service as closed, so a method must test it each time it takes the lock, not just once per
  // request.
  store_.reset();
}

void AccountService::setActionBaseUrl(std::string url) {
  std::lock_guard lock(mutex_);
  actionBaseUrl_ = std::move(url);
}

void AccountService::setClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(mutex_);
  // A null clock restores the shared one, so clock_ can be used without a null test.
  clock_ = clock ? std::move(clock) : Clock::shared();
}

// Takes mutex_ itself, so callers read the time before they lock. The clock is copied out and
// asked outside the lock, and fractions are cut off: 100.9 becomes 100.
int64_t AccountService::nowSeconds() const {
  std::shared_ptr<Clock> clock;
  {
    std::lock_guard lock(mutex_);
    clock = clock_;
  }
  return static_cast<int64_t>(std::floor(clock->now()));
}

size_t AccountService::callCount(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(endpoint);
  // Looks the name up rather than indexing the map, so asking about an endpoint that was not
  // called adds no entry.
  return found == counts_.end() ? 0 : found->second;
}

std::filesystem::path AccountService::outboxDirectory() const {
  std::lock_guard lock(mutex_);
  return outbox_;
}

std::shared_ptr<IdTokenSigner> AccountService::tokenSigner() const {
  std::lock_guard lock(mutex_);
  return signer_;
}

void AccountService::count(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  ++counts_[endpoint];
}

// ---- verification --------------------------------------------------------------------------------

Result<Dictionary> AccountService::verifyIdToken(std::string_view token, int64_t now) const {
  auto refuse = [](int64_t code, const char* why) {
    Dictionary info{{kLocalizedDescriptionKey, why}};
    return Result<Dictionary>(Error(kIdTokenErrorDomain, code, std::move(info)));
  };
  // The shared pointer keeps the signer alive through the check below, which runs without the
  // lock.
  std::shared_ptr<IdTokenSigner> signer = tokenSigner();
  if (!signer) return refuse(kIdTokenInvalid, "The account service is not open.");
  // The signature check runs outside the lock; the account is read under it.
  Result<Dictionary> claims = signer->verify(token, options_.projectId, now);
  if (!claims.ok()) return claims;
  std::lock_guard lock(mutex_);
  if (!store_) return refuse(kIdTokenInvalid, "The account service is not open.");
  // Reached only with claims the signer has accepted, which are taken to hold a string sub and a
  // numeric iat. The signature alone is not enough: the account must still exist, be enabled and
  // not have revoked the token.
  auto looked = store_->userById(claims.value().find("sub")->asString());
  bool failed = false;
  std::optional<AccountRecord> user = take(looked, failed);
  if (failed) return refuse(kIdTokenInvalid, "The account store cannot be read.");
  if (!user || user->disabled) return refuse(kIdTokenInvalid, "The account is gone or disabled.");
  // Strictly less, so a token stamped exactly at validSince is good. issueTokens relies on that
  // when it stamps new tokens with validSince right after a revocation.
  if (claims.value().find("iat")->asDouble() < static_cast<double>(user->validSince)) {
    return refuse(kIdTokenRevoked, "The token was revoked by a credential change.");
  }
  return claims;
}

// Mints a token for a uid without any password, creating the account on first use with no e-mail.
// An unusable uid, a closed service or a failing store gives an empty string.
std::string AccountService::issueDeveloperToken(const std::string& uid, std::chrono::seconds lifetime,
                                                int64_t now) {
  if (uid.empty() || uid.size() > 128 || !isValidUtf8(uid)) return {};
  std::lock_guard lock(mutex_);
  if (!store_ || !signer_) return {};
  auto looked = store_->userById(uid);
  bool failed = false;
  std::optional<AccountRecord> user = take(looked, failed);
  if (failed) return {};
  if (!user) {
    user.emplace();
    user->uid = uid;
    user->validSince = now;
    user->createdAt = now;
    if (store_->insertUser(*user)) return {};
  }
  int64_t seconds = lifetime.count();
  // A negative lifetime asks for a token that has already run out. With now = 1000 and lifetime
  // -60 it is issued at 880 for 60 seconds, so it ended at 940, a full minute ago. Otherwise the
  // issue time is lifted to validSince, so the new token is not revoked from the start.
  int64_t issuedAt = seconds < 0 ? now + 2 * seconds : std::max(now, user->validSince);
  return mintIdToken(*user, issuedAt, seconds < 0 ? -seconds : seconds, "custom");
}

void AccountService::observeRevocations(std::weak_ptr<IdTokenRevocationObserver> observer) {
  std::lock_guard lock(observersMutex_);
  // Held weakly: registering does not keep an observer alive, and announceRevocation removes the
  // entry once the observer is gone.
  revocationObservers_.push_back(std::move(observer));
}

// Collects strong references under observersMutex_ and calls the observers after releasing it, so
// one may register another from its callback and none can disappear in mid-call. The callers still
// hold mutex_, though, so tokensRevoked must not call back into methods of this service that lock
// it.
void AccountService::announceRevocation(const std::string& uid, int64_t validSince) {
  std::vector<std::shared_ptr<IdTokenRevocationObserver>> observers;
  {
    std::lock_guard lock(observersMutex_);
    auto& list = revocationObservers_;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }),
               list.end());
    for (const auto& weak : list) {
      if (auto observer = weak.lock()) observers.push_back(std::move(observer));
    }
  }
  for (const auto& observer : observers) observer->tokensRevoked(uid, validSince);
}

std::string AccountService::mintIdToken(const AccountRecord& user, int64_t issuedAt, int64_t lifetime,
                                        const std::string& provider) const {
  // The email claim is left out for accounts without an address rather than sent empty. The caller
  // must have made sure that signer_ is set.
  Dictionary extra{{"sign_in_provider", provider}, {"email_verified", user.emailVerified}};
  if (!user.email.empty()) extra.set("email", user.email);
  return signer_->mintIdToken(user.uid, options_.projectId, issuedAt, lifetime, extra);
}

// Call it with mutex_ held and store_ tested. The ID token and the refresh token get the same
// issue time, and only the hash of the refresh token is stored, so the reply is the one place its
// text appears.
std::variant<AccountService::Tokens, Error> AccountService::issueTokens(AccountRecord& user, int64_t now) {
  // After a password change at second 100 validSince is 101. A token stamped 100 would be refused
  // at once, so it is stamped 101 instead.
  int64_t issuedAt = std::max(now, user.validSince);
  Tokens tokens;
  tokens.idToken = mintIdToken(user, issuedAt, kIdTokenLifetime, providerOf(user));
  if (tokens.idToken.empty()) return backendError("Cannot sign an ID token.");
  auto [refresh, hash] = newSecret();
  if (OptionalError error = store_->insertRefreshToken(hash, RefreshTokenRecord{user.uid, issuedAt}))
    return *error;
  tokens.refreshToken = std::move(refresh);
  return tokens;
}

// Yields the account behind the idToken of a request, or the message to refuse it with.
// verifyIdToken locks and unlocks by itself, so the account is read a second time here and may be
// gone by then, which gives USER_NOT_FOUND.
std::variant<AccountRecord, std::string> AccountService::accountForToken(const Dictionary& body) {
  std::optional<std::string> token = stringEntry(body, "idToken");
  if (!token || token->empty()) return std::string("INVALID_ID_TOKEN");
  Result<Dictionary> claims = verifyIdToken(*token, nowSeconds());
  if (!claims.ok()) {
    // Expired and revoked tokens share one message, while all other refusals, a disabled account
    // among them, become INVALID_ID_TOKEN.
    int64_t code = claims.error().code;
    return std::string(code == kIdTokenExpired || code == kIdTokenRevoked ? "TOKEN_EXPIRED"
                                                                          : "INVALID_ID_TOKEN");
  }
  std::lock_guard lock(mutex_);
  if (!store_) return std::string("INVALID_ID_TOKEN");
  auto looked = store_->userById(claims.value().find("sub")->asString());
  bool failed = false;
  std::optional<AccountRecord> user = take(looked, failed);
  if (failed) return std::string("INTERNAL_ERROR");
  if (!user) return std::string("USER_NOT_FOUND");
  return std::move(*user);
}

// ---- routing -------------------------------------------------------------------------------------

HttpResponse AccountService::handleRelyingParty(const HttpRequest& request) {
  if (!request.secure) return failure("HTTPS_REQUIRED", 403, "forbidden");
  // A missing key is an empty optional, which is unequal to any string, so it is refused along
  // with a wrong one.
  if (request.queryParameter("key") != options_.apiKey) return failure(kKeyInvalid, 400, "keyInvalid");
  std::string endpoint = request.path.substr(std::string_view(kRelyingPartyPrefix).size());
  // Settled before the POST rule because it is the one endpoint read with GET. It needs no store,
  // so it answers even while the service is closed.
  if (endpoint == "getProjectConfig") {
    if (request.method != "GET") return failure("METHOD_NOT_ALLOWED", 405, "methodNotAllowed");
    count(endpoint);
    return getProjectConfig();
  }
  if (request.method != "POST") return failure("METHOD_NOT_ALLOWED", 405, "methodNotAllowed");
  if (request.body.size() > options_.maxBodyBytes) return failure("PAYLOAD_TOO_LARGE");
  Result<Value> body = parseJson(request.body);
  if (!body.ok() || !body.value().isDictionary()) return failure("INVALID_JSON_PAYLOAD");
  // Types are checked once for the whole body, so that the endpoint methods can take an absent
  // stringEntry to mean that the field was not sent.
  for (const auto& [key, value] : body.value().asDictionary()) {
    if (!hasExpectedType(key, value)) return failure("INVALID_JSON_PAYLOAD : Invalid value at '" + key + "'");
  }
  return dispatch(endpoint, body.value().asDictionary(), request);
}

// Runs the work on the pool and answers through a deferred response, or runs it right here when no
// pool is configured. An exception in the work becomes a 500 and a job the pool does not accept a
// 503, so that the client is not left waiting. What the work captures must be held by value,
// because it outlives the call.
HttpResponse AccountService::onWorker(std::function<HttpResponse()> work, bool first) {
  std::shared_ptr<WorkerPool> pool = options_.workers;
  if (!pool) return work();
  return HttpResponse::deferred(
      [pool, work = std::move(work), first](std::function<void(HttpResponse)> respond) {
        bool queued = pool->submit(
            [work, respond] {
              try {
                respond(work());
              } catch (const std::exception&) {
                respond(internalFailure());
              }
            },
            first);
        if (!queued) respond(failure("SERVICE_UNAVAILABLE", 503, "backendError"));
      });
}

HttpResponse AccountService::dispatch(const std::string& endpoint, const Dictionary& body,
                                      const HttpRequest& request) {
  // A new endpoint has to be entered here and in answer(), and in handlesPassword too if it
  // hashes; missing here, it is answered 404 before answer() is reached.
  static const std::set<std::string, std::less<>> kEndpoints = {
      "signupNewUser",          "verifyPassword",    "getAccountInfo", "setAccountInfo",  "deleteAccount",
      "getOobConfirmationCode", "resetPassword",     "createAuthUri",  "verifyAssertion", "verifyCustomToken",
      "sendVerificationCode",   "verifyPhoneNumber", "verifyClient"};
  // Only known names are counted: the names come from the network.
  if (kEndpoints.count(endpoint) == 0) return failure("NOT_FOUND", 404, "notFound");
  count(endpoint);
  {
    // An early refusal that saves queueing work for a closed service. The lock is released before
    // the endpoint runs, so each endpoint tests store_ again under its own lock.
    std::lock_guard lock(mutex_);
    if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  }
  if (handlesPassword(endpoint, body)) {
    // Sign-ins go ahead of the other password work: sign-ups cost their callers nothing but time.
    return onWorker(
        [this, endpoint, body, address = request.remoteAddress] { return answer(endpoint, body, address); },
        endpoint == "verifyPassword");
  }
  return answer(endpoint, body, request.remoteAddress);
}

HttpResponse AccountService::answer(const std::string& endpoint, const Dictionary& body,
                                    const std::string& address) {
  if (endpoint == "signupNewUser") return signupNewUser(body);
  if (endpoint == "verifyPassword") return verifyPassword(body, address);
  if (endpoint == "getAccountInfo") return getAccountInfo(body);
  if (endpoint == "setAccountInfo") return setAccountInfo(body);
  if (endpoint == "deleteAccount") return deleteAccount(body);
  if (endpoint == "getOobConfirmationCode") return getOobConfirmationCode(body);
  if (endpoint == "resetPassword") return resetPassword(body);
  if (endpoint == "createAuthUri") return createAuthUri(body);
  // Names that dispatch knows and counts but that have no implementation: they get
  // OPERATION_NOT_ALLOWED, whereas an unknown name gets NOT_FOUND.
  if (endpoint == "verifyAssertion" || endpoint == "verifyCustomToken" ||
      endpoint == "sendVerificationCode" || endpoint == "verifyPhoneNumber" || endpoint == "verifyClient") {
    return failure("OPERATION_NOT_ALLOWED");
  }
  return failure("NOT_FOUND", 404, "notFound");
}

HttpResponse AccountService::handleToken(const HttpRequest& request) {
  if (!request.secure) return failure("HTTPS_REQUIRED", 403, "forbidden");
  if (request.queryParameter("key") != options_.apiKey) return failure(kKeyInvalid, 400, "keyInvalid");
  if (request.body.size() > options_.maxBodyBytes) return failure("PAYLOAD_TOO_LARGE");
  Result<Value> body = parseJson(request.body);
  if (!body.ok() || !body.value().isDictionary()) return failure("INVALID_JSON_PAYLOAD");
  // Counted once the body has parsed, whether or not the refresh then succeeds, under a name that
  // is not among the relying-party endpoints.
  count("token");
  {
    std::lock_guard lock(mutex_);
    if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  }
  return refreshTokens(body.value().asDictionary());
}

// ---- endpoints -----------------------------------------------------------------------------------

std::variant<AccountRecord, std::string> AccountService::insertAccount(std::optional<std::string> email,
                                                                       std::optional<std::string> password,
                                                                       const std::string& displayName) {
  if (email && email->empty()) email.reset();
  if (password && password->empty()) password.reset();
  if (email && !password) return std::string("MISSING_PASSWORD");
  if (password && !email) return std::string("MISSING_EMAIL");
  std::string hash;
  if (email) {
    if (!plausibleEmail(*email)) return std::string("INVALID_EMAIL");
    if (characterCount(*password) < kMinPasswordCharacters)
      return std::string("WEAK_PASSWORD : Password should be at least 6 characters");
    // Hashing is slow on purpose, so it is done before the lock is taken and other requests are
    // not held up by it.
    std::optional<std::string> hashed = hashPassword(*password, options_.passwordHashCost);
    if (!hashed) return std::string();
    hash = std::move(*hashed);
  }
  int64_t now = nowSeconds();
  std::lock_guard lock(mutex_);
  if (!store_) return std::string("SERVICE_UNAVAILABLE");
  AccountRecord user;
  user.uid = randomUid();
  user.email = email ? toLower(*email) : std::string();
  user.passwordHash = std::move(hash);
  user.displayName = displayName;
  user.validSince = now;
  user.createdAt = now;
  user.lastLoginAt = now;
  if (!user.email.empty()) {
    // The lookup and the insert share one lock, so of two sign-ups racing for the same address the
    // second finds the first and gets EMAIL_EXISTS.
    auto looked = store_->userByEmail(user.email);
    bool failed = false;
    // take() runs first and may set failed, which the right-hand side then reads; the order of the
    // two operands matters. A failed lookup is an internal error, not a free address.
    if (take(looked, failed) || failed) return failed ? std::string() : std::string("EMAIL_EXISTS");
  }
  if (store_->insertUser(user)) return std::string();
  return user;
}

std::variant<std::string, Error> AccountService::createAccount(const std::string& email,
                                                               const std::string& password,
                                                               const std::string& displayName) {
  std::variant<AccountRecord, std::string> made = insertAccount(email, password, displayName);
  if (auto* user = std::get_if<AccountRecord>(&made)) return user->uid;
  const std::string& code = std::get<std::string>(made);
  // An empty code is the internal failure of insertAccount, given a name here so that the error
  // has a text.
  return backendError(code.empty() ? std::string("INTERNAL_ERROR") : code);
}

HttpResponse AccountService::signupNewUser(const Dictionary& body) {
  std::variant<AccountRecord, std::string> made =
      insertAccount(stringEntry(body, "email"), stringEntry(body, "password"),
                    stringEntry(body, "displayName").value_or(""));
  if (auto* code = std::get_if<std::string>(&made)) {
    if (code->empty()) return internalFailure();
    if (*code == "SERVICE_UNAVAILABLE") return failure(*code, 503, "backendError");
    return failure(*code);
  }
  AccountRecord& user = std::get<AccountRecord>(made);
  // insertAccount has released the lock, so the store may have been closed since and is tested
  // again. The tokens are stamped with createdAt, which equals validSince for a new account and so
  // passes the revocation check.
  std::lock_guard lock(mutex_);
  if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  auto tokens = issueTokens(user, user.createdAt);
  if (std::holds_alternative<Error>(tokens)) return internalFailure();
  Dictionary reply{{"localId", user.uid},
                   {"idToken", std::get<Tokens>(tokens).idToken},
                   {"refreshToken", std::get<Tokens>(tokens).refreshToken},
                   {"expiresIn", kExpiresIn}};
  if (!user.email.empty()) reply.set("email", user.email);
  if (!user.displayName.empty()) reply.set("displayName", user.displayName);
  return success(std::move(reply));
}

// Works in three stages. Under the lock it finds the account, applies the limits and books the
// attempt as failed; without the lock it checks the password; under the lock again it removes the
// booking and issues tokens. Booking first means that attempts running in parallel already count
// against one another while their hashes are still being computed.
HttpResponse AccountService::verifyPassword(const Dictionary& body, const std::string& address) {
  std::optional<std::string> email = stringEntry(body, "email");
  std::optional<std::string> password = stringEntry(body, "password");
  if (!email || email->empty()) return failure("INVALID_EMAIL");
  if (!password || password->empty()) return failure("MISSING_PASSWORD");
  const std::string account = toLower(*email);
  // Kept for the whole call: throttle_.succeeded() must be given the same time as begin(), even if
  // the password check lasted into a later second.
  const int64_t startedAt = nowSeconds();
  const SignInLimits& limits = options_.signInLimits;
  std::optional<AccountRecord> user;
  {
    std::lock_guard lock(mutex_);
    if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
    auto looked = store_->userByEmail(account);
    bool failed = false;
    user = take(looked, failed);
    if (failed) return internalFailure();
    auto refuse = [&](bool forAccount) {
      // Writes one line for a run of refusals instead of one per request. The flag is cleared when
      // an attempt gets past the limits, so the next run is logged again. The line names the
      // address but not the account.
      if (!throttleLogged_) {
        throttleLogged_ = true;
        std::fprintf(stderr, "local-backend: accounts: sign-ins refused after too many failures (%s%s)\n",
                     forAccount ? "for an account" : "from ", forAccount ? "" : address.c_str());
      }
      return failure("TOO_MANY_ATTEMPTS_TRY_LATER : Too many unsuccessful login attempts. Please try again "
                     "later.");
    };
    if (!user) {
      // Guesses at e-mails nobody has are limited on their own: they never hold up the accounts
      // that exist.
      if (!throttle_.begin(address, SignInThrottle::Target::kNoAccount, startedAt)) return refuse(false);
      throttleLogged_ = false;
      return failure("EMAIL_NOT_FOUND");
    }
    const int64_t windowStart = startedAt - limits.window.count();
    // Only recent failures count. With a window of 60 seconds and a start at 1000, windowStart is
    // 940 and the store is asked for failures after that.
    std::variant<size_t, Error> recent = store_->signInFailuresAfter(user->uid, windowStart);
    if (std::holds_alternative<Error>(recent)) return internalFailure();
    // Tested before begin(), so an attempt refused because of the account is not entered for the
    // caller's address as well.
    if (std::get<size_t>(recent) >= limits.maxFailuresPerAccount) return refuse(true);
    if (!throttle_.begin(address, SignInThrottle::Target::kAccount, startedAt)) return refuse(false);
    // Counted as failed until it succeeds; kept by the store, so neither a restart nor other
    // accounts' failures wipe it.
    if (store_->addSignInFailure(user->uid, startedAt, limits.maxFailuresPerAccount, windowStart)) {
      // The attempt could not be recorded in the store, which is no fault of the caller, so the
      // entry made by begin() is taken back.
      throttle_.succeeded(address, startedAt);
      return internalFailure();
    }
    throttleLogged_ = false;
  }
  // An empty hash means the account has no password to sign in with. The backend:: prefix picks
  // the free function; without it the name would mean this method. A wrong password returns here
  // with the failure still booked, which is what makes the limits work.
  if (user->passwordHash.empty() || !backend::verifyPassword(*password, user->passwordHash))
    return failure("INVALID_PASSWORD");
  if (user->disabled) return failure("USER_DISABLED");
  int64_t now = nowSeconds();
  std::lock_guard lock(mutex_);
  throttle_.succeeded(address, startedAt);
  if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  if (store_->clearSignInFailures(user->uid)) return internalFailure();
  // Read again: the password may have changed while it was being checked.
  auto looked = store_->userById(user->uid);
  bool failed = false;
  std::optional<AccountRecord> current = take(looked, failed);
  if (failed) return internalFailure();
  // The password was checked against a copy read before the lock was released. If the stored hash
  // differs by now, the password just proven is the old one and must not yield tokens.
  if (!current || current->passwordHash != user->passwordHash) return failure("INVALID_PASSWORD");
  // Changes the fresh record rather than the earlier copy, so a profile change made during the
  // password check is not overwritten.
  current->lastLoginAt = now;
  if (store_->updateUser(*current)) return internalFailure();
  auto tokens = issueTokens(*current, now);
  if (std::holds_alternative<Error>(tokens)) return internalFailure();
  Dictionary reply{{"localId", current->uid},
                   {"email", current->email},
                   {"displayName", current->displayName},
                   {"idToken", std::get<Tokens>(tokens).idToken},
                   {"registered", true},
                   {"refreshToken", std::get<Tokens>(tokens).refreshToken},
                   {"expiresIn", kExpiresIn}};
  return success(std::move(reply));
}

HttpResponse AccountService::getAccountInfo(const Dictionary& body) {
  auto account = accountForToken(body);
  if (auto* message = std::get_if<std::string>(&account)) return failure(*message);
  const AccountRecord& user = std::get<AccountRecord>(account);
  // The store keeps seconds. createdAt and lastLoginAt go out in milliseconds and validSince in
  // seconds, all three as strings: a createdAt of 5 is sent as "5000".
  Dictionary record{{"localId", user.uid},
                    {"emailVerified", user.emailVerified},
                    {"providerUserInfo", providerUserInfo(user)},
                    {"validSince", std::to_string(user.validSince)},
                    {"disabled", user.disabled},
                    {"createdAt", std::to_string(user.createdAt * 1000)},
                    {"lastLoginAt", std::to_string(user.lastLoginAt * 1000)}};
  if (!user.email.empty()) record.set("email", user.email);
  if (!user.displayName.empty()) record.set("displayName", user.displayName);
  if (!user.photoUrl.empty()) record.set("photoUrl", user.photoUrl);
  if (!user.passwordHash.empty()) record.set("passwordHash", kPasswordHashPlaceholder);
  return success(Dictionary{{"users", Array{Value(std::move(record))}}});
}

HttpResponse AccountService::setAccountInfo(const Dictionary& body) {
  if (std::optional<std::string> code = stringEntry(body, "oobCode")) {
    // Applying an e-mail verification code; no ID token needed.
    auto verified = applyEmailVerification(*code);
    if (auto* message = std::get_if<std::string>(&verified)) return failure(*message);
    const AccountRecord& user = std::get<AccountRecord>(verified);
    return success(Dictionary{{"localId", user.uid}, {"email", user.email}, {"emailVerified", true}});
  }

  auto account = accountForToken(body);
  if (auto* message = std::get_if<std::string>(&account)) return failure(*message);
  const std::string uid = std::get<AccountRecord>(account).uid;
  // localId is optional, but when sent it must name the account of the token; a token cannot be
  // used to change somebody else's account.
  if (std::optional<std::string> localId = stringEntry(body, "localId"); localId && *localId != uid)
    return failure("INVALID_ID_TOKEN");
  std::optional<std::string> email = stringEntry(body, "email");
  std::optional<std::string> password = stringEntry(body, "password");
  if (email && !plausibleEmail(*email)) return failure("INVALID_EMAIL");
  std::string hash;
  // Checked and hashed before the lock below, like the other password work. An empty password is
  // present but has 0 characters, so it is refused as weak rather than ignored.
  if (password) {
    if (characterCount(*password) < kMinPasswordCharacters)
      return failure("WEAK_PASSWORD : Password should be at least 6 characters");
    std::optional<std::string> hashed = hashPassword(*password, options_.passwordHashCost);
    if (!hashed) return internalFailure();
    hash = std::move(*hashed);
  }
  // Collects the strings of a list field. A missing field gives an empty list, and items that are
  // not strings are skipped without an error.
  auto names = [&](const char* key) {
    std::vector<std::string> result;
    if (const Value* value = body.find(key); value && value->isArray()) {
      for (const Value& item : value->asArray())
        if (item.isString()) result.push_back(item.asString());
    }
    return result;
  };
  bool returnSecureToken = body.find("returnSecureToken") && (*body.find("returnSecureToken")) == Value(true);

  int64_t now = nowSeconds();
  std::lock_guard lock(mutex_);
  if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  // The record from accountForToken may be out of date after the hashing, and writing it back
  // would undo changes made meanwhile. The edits below go to this fresh copy, under one lock up to
  // the write.
  auto looked = store_->userById(uid);
  bool failed = false;
  std::optional<AccountRecord> user = take(looked, failed);
  if (failed) return internalFailure();
  if (!user) return failure("USER_NOT_FOUND");
  const std::string previousHash = user->passwordHash;
  bool newCredentials = false;
  if (email) {
    std::string lower = toLower(*email);
    // Sending the current address again, in whatever case, changes nothing: the address stays
    // verified and the account does not collide with itself. A new address starts out unverified.
    if (lower != user->email) {
      auto other = store_->userByEmail(lower);
      std::optional<AccountRecord> holder = take(other, failed);
      if (failed) return internalFailure();
      if (holder) return failure("EMAIL_EXISTS");
      user->email = lower;
      user->emailVerified = false;
      newCredentials = true;
    }
  }
  if (password) {
    user->passwordHash = std::move(hash);
    // Ends the sessions opened with the old password, including the token that authorized this
    // request. The client goes on with the new pair issued below if it asked for one.
    revokeEarlierTokens(*user, now);
    newCredentials = true;
  }
  if (std::optional<std::string> name = stringEntry(body, "displayName")) user->displayName = *name;
  if (std::optional<std::string> photo = stringEntry(body, "photoUrl")) user->photoUrl = *photo;
  // Deletions come after the assignments above, so a request that both sets and deletes the
  // display name ends up without one.
  for (const std::string& attribute : names("deleteAttribute")) {
    if (attribute == "DISPLAY_NAME") user->displayName.clear();
    if (attribute == "PHOTO_URL") user->photoUrl.clear();
    if (attribute == "PASSWORD") user->passwordHash.clear();
  }
  for (const std::string& provider : names("deleteProvider")) {
    if (provider == "password") user->passwordHash.clear();
  }
  if (store_->updateUser(*user)) return internalFailure();
  // Compares hashes rather than testing the password field, so removing the password through a
  // delete list also voids the reset codes still in the mail.
  if (user->passwordHash != previousHash && store_->deleteActionCodes(user->uid, kPasswordReset))
    return internalFailure();
  // A new password ends a lock the old one's guesses set.
  if (password && store_->clearSignInFailures(user->uid)) return internalFailure();
  // Announced after the store has taken the change, so observers do not drop sessions for a
  // password that was not saved.
  if (password) announceRevocation(user->uid, user->validSince);

  Dictionary reply{{"localId", user->uid},
                   {"providerUserInfo", providerUserInfo(*user)},
                   {"emailVerified", user->emailVerified}};
  if (!user->email.empty()) reply.set("email", user->email);
  if (!user->displayName.empty()) reply.set("displayName", user->displayName);
  if (!user->photoUrl.empty()) reply.set("photoUrl", user->photoUrl);
  if (!user->passwordHash.empty()) reply.set("passwordHash", kPasswordHashPlaceholder);
  // Tokens are issued only when the address or password changed and the client asked for them; a
  // new display name alone brings none.
  if (newCredentials && returnSecureToken) {
    auto tokens = issueTokens(*user, now);
    if (std::holds_alternative<Error>(tokens)) return internalFailure();
    reply.set("idToken", std::get<Tokens>(tokens).idToken);
    reply.set("refreshToken", std::get<Tokens>(tokens).refreshToken);
    reply.set("expiresIn", kExpiresIn);
  }
  return success(std::move(reply));
}

HttpResponse AccountService::deleteAccount(const Dictionary& body) {
  auto account = accountForToken(body);
  if (auto* message = std::get_if<std::string>(&account)) return failure(*message);
  const std::string& uid = std::get<AccountRecord>(account).uid;
  if (std::optional<std::string> localId = stringEntry(body, "localId"); localId && *localId != uid)
    return failure("INVALID_ID_TOKEN");
  std::lock_guard lock(mutex_);
  if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  if (store_->deleteUser(uid)) return internalFailure();
  // No token can be stamped later than the largest int64, so this value tells observers to treat
  // everything issued to the uid as revoked.
  announceRevocation(uid, std::numeric_limits<int64_t>::max());
  return success(Dictionary{});
}

HttpResponse AccountService::getOobConfirmationCode(const Dictionary& body) {
  std::optional<std::string> requestType = stringEntry(body, "requestType");
  std::optional<std::string> continueUrl = stringEntry(body, "continueUrl");
  if (continueUrl && continueUrl->empty()) continueUrl.reset();
  // Two separate answers: an address that does not parse is INVALID_CONTINUE_URI, one that parses
  // but lies outside the authorized domains is UNAUTHORIZED_DOMAIN.
  if (continueUrl && !Url::parse(*continueUrl)) return failure("INVALID_CONTINUE_URI");
  if (continueUrl && !continueUrlAllowed(*continueUrl)) return failure("UNAUTHORIZED_DOMAIN");
  const Value* inApp = body.find("canHandleCodeInApp");
  if (inApp && *inApp == Value(true) && !continueUrl) return failure("MISSING_CONTINUE_URI");

  AccountRecord user;
  // An absent type equals neither constant and ends in INVALID_REQ_TYPE, so requestType may be
  // dereferenced freely after this chain.
  if (requestType == kPasswordReset) {
    std::optional<std::string> email = stringEntry(body, "email");
    if (!email || email->empty()) return failure("MISSING_EMAIL");
    if (!plausibleEmail(*email)) return failure("INVALID_EMAIL");
    // This lock ends with the branch. The other branch calls accountForToken, which locks for
    // itself, so the common lock can only be taken once both are done.
    std::lock_guard lock(mutex_);
    if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
    auto looked = store_->userByEmail(toLower(*email));
    bool failed = false;
    std::optional<AccountRecord> found = take(looked, failed);
    if (failed) return internalFailure();
    if (!found) return failure("EMAIL_NOT_FOUND");
    user = std::move(*found);
  } else if (requestType == kVerifyEmail) {
    auto account = accountForToken(body);
    if (auto* message = std::get_if<std::string>(&account)) return failure(*message);
    user = std::move(std::get<AccountRecord>(account));
    if (user.email.empty()) return failure("MISSING_EMAIL");
  } else {
    return failure("INVALID_REQ_TYPE : Unsupported request type");
  }

  int64_t now = nowSeconds();
  std::lock_guard lock(mutex_);
  if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  auto [code, hash] = newSecret();
  // The address is kept with the code. If the account's e-mail changes before the link is opened,
  // the comparison on use fails and the code is void.
  ActionCodeRecord record{user.uid, *requestType, user.email, now + kActionCodeLifetime};
  // Only the newest reset code of an account works: an older mail must not take it back.
  if (*requestType == kPasswordReset && store_->deleteActionCodes(user.uid, kPasswordReset))
    return internalFailure();
  if (store_->insertActionCode(hash, record)) return internalFailure();
  bool reset = *requestType == kPasswordReset;
  // The link carries the code itself while the store has only its hash. The values are
  // percent-encoded so that an ampersand in the continue URL, for example, does not start a new
  // parameter.
  std::string link = actionBaseUrl_ + "/__/auth/action?mode=" + (reset ? "resetPassword" : "verifyEmail") +
                     "&oobCode=" + percentEncode(code, UrlCharacterSet::kUnreserved) +
                     "&apiKey=" + percentEncode(options_.apiKey, UrlCharacterSet::kUnreserved);
  if (continueUrl) link += "&continueUrl=" + percentEncode(*continueUrl, UrlCharacterSet::kUnreserved);
  std::string text =
      reset ? "Hola:\n\nPara elegir una contraseña nueva para " + user.email + ", abre este enlace:\n\n" +
                  link + "\n\nSi no lo has pedido tú, ignora este mensaje. El enlace caduca en una hora.\n"
            : "Hola:\n\nPara confirmar tu dirección " + user.email + ", abre este enlace:\n\n" + link +
                  "\n\nSi no lo has pedido tú, ignora este mensaje. El enlace caduca en una hora.\n";
  if (writeOutbox(user.email, reset ? "Restablece tu contraseña" : "Confirma tu correo electrónico", text)) {
    // Without the mail nobody can receive the code, so it is not left valid in the store.
    store_->deleteActionCode(hash);
    return internalFailure();
  }
  return success(Dictionary{{"email", user.email}});
}

HttpResponse AccountService::resetPassword(const Dictionary& body) {
  std::optional<std::string> code = stringEntry(body, "oobCode");
  if (!code || code->empty()) return failure("INVALID_OOB_CODE");
  std::optional<std::string> newPassword = stringEntry(body, "newPassword");
  // Without newPassword this only checks the code and reports its address and type, which lets a
  // client show whose password is about to change; with it the password is set.
  auto used = useActionCode(*code, newPassword);
  if (auto* message = std::get_if<std::string>(&used)) return failure(*message);
  auto& [email, requestType] = std::get<std::pair<std::string, std::string>>(used);
  return success(Dictionary{{"email", email}, {"requestType", requestType}});
}

// Checks a code of either type when newPassword is absent, changing nothing unless the code has
// expired. With a password it accepts reset codes only, sets the password and spends the code. The
// result is the account's e-mail with the request type, or an error message.
std::variant<std::pair<std::string, std::string>, std::string>
AccountService::useActionCode(const std::string& code, const std::optional<std::string>& newPassword) {
  std::string hash;
  // The password is judged before the code is looked up, so a weak one leaves the code usable for
  // another try.
  if (newPassword) {
    if (characterCount(*newPassword) < kMinPasswordCharacters)
      return std::string("WEAK_PASSWORD : Password should be at least 6 characters");
    std::optional<std::string> hashed = hashPassword(*newPassword, options_.passwordHashCost);
    if (!hashed) return std::string("INTERNAL_ERROR");
    hash = std::move(*hashed);
  }
  int64_t now = nowSeconds();
  std::lock_guard lock(mutex_);
  if (!store_) return std::string("SERVICE_UNAVAILABLE");
  std::string codeHash = secretHash(code);
  auto lookedCode = store_->actionCode(codeHash);
  bool failed = false;
  std::optional<ActionCodeRecord> record = take(lookedCode, failed);
  if (failed) return std::string("INTERNAL_ERROR");
  if (!record) return std::string("INVALID_OOB_CODE");
  // The end time itself is already too late: a code made at 1000 ends at 4600, works at 4599 and
  // is refused at 4600. It is deleted then, so a later try gets INVALID_OOB_CODE instead.
  if (record->expiresAt <= now) {
    store_->deleteActionCode(codeHash);
    return std::string("EXPIRED_OOB_CODE");
  }
  auto lookedUser = store_->userById(record->uid);
  std::optional<AccountRecord> user = take(lookedUser, failed);
  if (failed) return std::string("INTERNAL_ERROR");
  // A code sent to an address the account no longer has is void.
  if (!user || user->email != record->email) return std::string("INVALID_OOB_CODE");
  if (user->disabled) return std::string("USER_DISABLED");
  if (newPassword) {
    if (record->requestType != kPasswordReset) return std::string("INVALID_OOB_CODE");
    user->passwordHash = std::move(hash);
    // Sessions opened with the forgotten password end here, which also shuts out whoever else may
    // have known it.
    revokeEarlierTokens(*user, now);
    // The code is spent, and any other reset code of the account is void with the old password.
    // A lock the old password's guesses set ends with it.
    if (store_->updateUser(*user) || store_->deleteActionCodes(user->uid, kPasswordReset) ||
        store_->clearSignInFailures(user->uid))
      return std::string("INTERNAL_ERROR");
    announceRevocation(user->uid, user->validSince);
  }
  return std::make_pair(user->email, record->requestType);
}

// Marks the address as verified and spends the code. Serves both the mailed page and
// setAccountInfo, and needs no ID token because holding the code shows access to the mailbox.
std::variant<AccountRecord, std::string> AccountService::applyEmailVerification(const std::string& code) {
  int64_t now = nowSeconds();
  std::lock_guard lock(mutex_);
  if (!store_) return std::string("SERVICE_UNAVAILABLE");
  std::string hash = secretHash(code);
  auto lookedCode = store_->actionCode(hash);
  bool failed = false;
  std::optional<ActionCodeRecord> record = take(lookedCode, failed);
  if (failed) return std::string("INTERNAL_ERROR");
  // A reset code is treated like an unknown one and stays in the store, so trying it here does not
  // use it up.
  if (!record || record->requestType != kVerifyEmail) return std::string("INVALID_OOB_CODE");
  if (record->expiresAt <= now) {
    store_->deleteActionCode(hash);
    return std::string("EXPIRED_OOB_CODE");
  }
  auto lookedUser = store_->userById(record->uid);
  std::optional<AccountRecord> user = take(lookedUser, failed);
  if (failed) return std::string("INTERNAL_ERROR");
  if (!user || user->email != record->email) return std::string("INVALID_OOB_CODE");
  user->emailVerified = true;
  // The flag is saved first and the code deleted second. If the save fails, the code is still
  // there and the link can be opened again.
  if (store_->updateUser(*user) || store_->deleteActionCode(hash)) return std::string("INTERNAL_ERROR");
  return std::move(*user);
}

HttpResponse AccountService::getProjectConfig() {
  Array domains;
  for (const std::string& domain : options_.authorizedDomains) domains.push_back(Value(domain));
  return success(Dictionary{{"projectId", options_.projectId}, {"authorizedDomains", std::move(domains)}});
}

HttpResponse AccountService::createAuthUri(const Dictionary& body) {
  std::optional<std::string> identifier = stringEntry(body, "identifier");
  if (!identifier || !plausibleEmail(*identifier)) return failure("INVALID_IDENTIFIER");
  std::optional<std::string> continueUri = stringEntry(body, "continueUri");
  if (!continueUri || continueUri->empty()) return failure("MISSING_CONTINUE_URI");
  std::lock_guard lock(mutex_);
  if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  auto looked = store_->userByEmail(toLower(*identifier));
  bool failed = false;
  std::optional<AccountRecord> user = take(looked, failed);
  if (failed) return internalFailure();
  Array providers;
  // An account without a password is reported as registered with an empty provider list, which
  // differs from an unknown address only in the flags.
  if (user && !user->passwordHash.empty()) providers.push_back(Value("password"));
  bool registered = user.has_value();
  return success(Dictionary{{"registered", registered},
                            {"forExistingProvider", registered},
                            {"allProviders", std::move(providers)}});
}

HttpResponse AccountService::refreshTokens(const Dictionary& body) {
  // Both spellings of each field are accepted, and the first one wins when both are sent. An empty
  // first spelling counts as sent, so the second is not consulted.
  std::optional<std::string> grantType = stringEntry(body, "grantType");
  if (!grantType) grantType = stringEntry(body, "grant_type");
  std::optional<std::string> refreshToken = stringEntry(body, "refreshToken");
  if (!refreshToken) refreshToken = stringEntry(body, "refresh_token");
  if (!grantType || grantType->empty()) return failure("MISSING_GRANT_TYPE");
  if (*grantType != "refresh_token") return failure("INVALID_GRANT_TYPE");
  if (!refreshToken || refreshToken->empty()) return failure("MISSING_REFRESH_TOKEN");
  int64_t now = nowSeconds();
  std::lock_guard lock(mutex_);
  if (!store_) return failure("SERVICE_UNAVAILABLE", 503, "backendError");
  auto lookedToken = store_->refreshToken(secretHash(*refreshToken));
  bool failed = false;
  std::optional<RefreshTokenRecord> record = take(lookedToken, failed);
  if (failed) return internalFailure();
  // A refresh token this service does not know (or no longer keeps) is refused with the code the
  // client maps to "sign in again".
  if (!record) return failure("INVALID_ID_TOKEN");
  auto lookedUser = store_->userById(record->uid);
  std::optional<AccountRecord> user = take(lookedUser, failed);
  if (failed) return internalFailure();
  if (!user) return failure("USER_NOT_FOUND");
  if (user->disabled) return failure("USER_DISABLED");
  // Same rule as for ID tokens. A refresh token stamped 100 fails once a password change at 100
  // has raised validSince to 101, while the one issued along with that change is stamped 101 and
  // passes.
  if (record->issuedAt < user->validSince) return failure("TOKEN_EXPIRED");
  std::string idToken =
      mintIdToken(*user, std::max(now, user->validSince), kIdTokenLifetime, providerOf(*user));
  if (idToken.empty()) return internalFailure();
  // The client gets back the refresh token it sent, which stays valid; only the ID token is new,
  // and it appears under two names.
  return success(Dictionary{{"access_token", idToken},
                            {"expires_in", kExpiresIn},
                            {"token_type", "Bearer"},
                            {"refresh_token", *refreshToken},
                            {"id_token", idToken},
                            {"user_id", user->uid},
                            {"project_id", options_.projectId}});
}

bool AccountService::continueUrlAllowed(const std::string& url) const {
  std::optional<Url> parsed = Url::parse(url);
  if (!parsed || !parsed->isHttpOrHttps()) return false;
  std::string host = parsed->hostWithoutBrackets();
  for (const std::string& domain : options_.authorizedDomains) {
    std::string allowed = toLower(domain);
    // The added dot makes the match stop at a label boundary: with example.com allowed,
    // app.example.com passes but badexample.com does not.
    if (host == allowed || endsWith(host, "." + allowed)) return true;
  }
  return false;
}

OptionalError AccountService::writeOutbox(const std::string& to, const std::string& subject,
                                          const std::string& text) {
  // Names sort in the order the messages were written.
  char sequence[16];
  // Call with mutex_ held, since the counter and clock_ are used directly. The number tells apart
  // messages written in the same millisecond; the seventh is "00000007", padded so that it sorts
  // as text.
  std::snprintf(sequence, sizeof sequence, "%08llu", static_cast<unsigned long long>(++outboxSequence_));
  std::string name =
      std::to_string(clock_->nowMilliseconds()) + "-" + sequence + "-" + hexEncode(randomBytes(4)) + ".eml";
  // The subjects hold letters outside ASCII, which a mail header cannot carry as they are, so the
  // subject goes out as a Base64 encoded word. The empty line after the headers starts the body.
  std::string message = "To: " + to + "\r\nSubject: =?UTF-8?B?" + base64Encode(ByteView(subject)) +
                        "?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  return writeFileAtomically(outbox_ / name, message, 0600);
}

} // namespace vod::backend
