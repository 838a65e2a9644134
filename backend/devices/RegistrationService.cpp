/*
 * Issues registration tokens, one for each combination of device, app, appid, sender and scope,
 * and keeps the push token sent along with them. handle takes the mutex and records the request,
 * while handleLocked works through a fixed order of checks: device login, form fields, proof of
 * the key pair, then deletion or issue. Test controls step in at set points of that order and are
 * used up as they apply. Lookups by token read the same store under the same mutex. open must
 * succeed first; without a store, requests are answered 503 and lookups find nothing.
 */
#include "backend/devices/RegistrationService.h"

#include "backend/http/Router.h"
#include "backend/sqlite/Sqlite.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Strings.h"

#include <stdexcept>

namespace vod::backend {

// The first of several items with the same name wins. An item that is present but empty gives an
// empty string, not nullopt.
std::optional<std::string> RegistrationRequest::item(std::string_view name) const {
  for (const auto& [key, value] : items) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The Authorization header is left out because it carries the device's secret. `items` stays empty
// here; handleLocked fills it once the form is parsed.
RegistrationRequest RegistrationRequest::keptOf(const HttpRequest& request) {
  RegistrationRequest kept;
  for (const auto& header : request.headers) {
    if (!equalsIgnoringAsciiCase(header.first, "Authorization")) kept.headers.push_back(header);
  }
  kept.body = request.body;
  return kept;
}

// The body and the items parsed from it are both held, so both count.
size_t RegistrationRequest::bytes() const {
  return body.size() + pairBytes(headers) + pairBytes(items);
}

// Expects its caller to hold the service's mutex. A token's row is identified by its five columns
// device, app, appid, sender and scope; the token itself is not a key.
struct RegistrationService::Store {
  std::unique_ptr<SqliteDatabase> db;

  // A statement of the store that throws when SQLite fails.
  struct Statement {
    SqliteStatement statement;
    // Throwing here means that bind and step never run on a statement that failed to prepare.
    Statement(SqliteDatabase& db, const char* sql) : statement(db.prepare(sql)) {
      if (!statement) throw std::runtime_error("cannot prepare a registration statement");
    }
    // The bind functions return the statement so that calls can be chained; indexes start at 1.
    Statement& bind(int index, const std::string& text) {
      statement.bindText(index, text);
      return *this;
    }
    Statement& bind(int index, int64_t value) {
      statement.bindInt64(index, value);
      return *this;
    }
    Statement& bindBlob(int index, const Bytes& bytes) {
      statement.bindBlob(index, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return *this;
    }
    // True for a row; false when done.
    bool step() {
      SqliteStep step = statement.step();
      if (step == SqliteStep::row) return true;
      if (step != SqliteStep::done) throw std::runtime_error("registration store failure");
      return false;
    }
    int64_t integer(int column) const { return statement.columnInt64(column); }
    std::string text(int column) const { return statement.columnText(column); }
    // Copied out because the column's memory belongs to the statement, which is gone once boundKey
    // returns.
    Bytes blob(int column) const {
      std::string_view bytes = statement.columnView(column);
      return Bytes(bytes.begin(), bytes.end());
    }
  };

  // nullopt when no key has been bound to the appid yet.
  std::optional<Bytes> boundKey(const std::string& appid) {
    Statement s(*db, "SELECT public_key FROM keys WHERE appid = ?1");
    s.bind(1, appid);
    if (!s.step()) return std::nullopt;
    return s.blob(0);
  }
  // OR IGNORE keeps the first key bound to an appid. No statement here deletes from keys, so the
  // binding outlasts the appid's tokens.
  void bindKey(const std::string& appid, const Bytes& key) {
    Statement s(*db, "INSERT OR IGNORE INTO keys (appid, public_key) VALUES (?1, ?2)");
    s.bind(1, appid).bindBlob(2, key).step();
  }
  std::optional<std::string> token(int64_t device, const std::string& app, const std::string& appid,
                                   const std::string& sender, const std::string& scope) {
    Statement s(*db,
                "SELECT token FROM tokens WHERE device = ?1 AND app = ?2 AND appid = ?3 AND sender = ?4 AND "
                "scope = ?5");
    s.bind(1, device).bind(2, app).bind(3, appid).bind(4, sender).bind(5, scope);
    if (!s.step()) return std::nullopt;
    return s.text(0);
  }
  // A row with the same five values is replaced, and its old token is then no longer found.
  void insertToken(int64_t device, const std::string& app, const std::string& appid,
                   const std::string& sender, const std::string& scope, const std::string& token) {
    Statement s(
        *db, "INSERT OR REPLACE INTO tokens (device, app, appid, sender, scope, token) VALUES (?1, ?2, ?3, "
             "?4, ?5, ?6)");
    s.bind(1, device).bind(2, app).bind(3, appid).bind(4, sender).bind(5, scope).bind(6, token).step();
  }
  // Each missing argument widens the deletion. Without an appid all tokens of the app on this
  // device go, and `scope` is not looked at; without a scope, those of one appid; with both, those
  // of one scope. The sender is not compared, so tokens for different senders go together.
  void deleteTokensOnly(int64_t device, const std::string& app, const std::optional<std::string>& appid,
                        const std::optional<std::string>& scope) {
    if (!appid) {
      Statement s(*db, "DELETE FROM tokens WHERE device = ?1 AND app = ?2");
      s.bind(1, device).bind(2, app).step();
    } else if (!scope) {
      Statement s(*db, "DELETE FROM tokens WHERE device = ?1 AND app = ?2 AND appid = ?3");
      s.bind(1, device).bind(2, app).bind(3, *appid).step();
    } else {
      Statement s(*db, "DELETE FROM tokens WHERE device = ?1 AND app = ?2 AND appid = ?3 AND scope = ?4");
      s.bind(1, device).bind(2, app).bind(3, *appid).bind(4, *scope).step();
    }
  }
  // Drops the tokens, and the push tokens recorded with them.
  void deleteTokens(int64_t device, const std::string& app, const std::optional<std::string>& appid,
                    const std::optional<std::string>& scope) {
    // The tokens have to go first: the second statement finds push tokens by their token no longer
    // being in the table, and in the other order the ones just orphaned would stay.
    deleteTokensOnly(device, app, appid, scope);
    Statement s(*db, "DELETE FROM push_tokens WHERE token NOT IN (SELECT token FROM tokens)");
    s.step();
  }
  void setPushToken(const std::string& token, const std::string& pushToken) {
    Statement s(*db, "INSERT OR REPLACE INTO push_tokens (token, push_token) VALUES (?1, ?2)");
    s.bind(1, token).bind(2, pushToken).step();
  }
  // Only for a token that is still kept: a deleted registration reaches no device.
  std::optional<std::string> pushToken(const std::string& token) {
    Statement s(
        *db, "SELECT p.push_token FROM push_tokens p WHERE p.token = ?1 AND EXISTS (SELECT 1 FROM tokens t "
             "WHERE t.token = p.token)");
    s.bind(1, token);
    if (!s.step()) return std::nullopt;
    return s.text(0);
  }
  // LIMIT 1 because the table does not force tokens to be unique.
  std::optional<std::pair<int64_t, std::string>> owner(const std::string& token) {
    Statement s(*db, "SELECT device, app FROM tokens WHERE token = ?1 LIMIT 1");
    s.bind(1, token);
    if (!s.step()) return std::nullopt;
    return std::make_pair(s.integer(0), s.text(1));
  }
  std::optional<std::string> sender(const std::string& token) {
    Statement s(*db, "SELECT sender FROM tokens WHERE token = ?1 LIMIT 1");
    s.bind(1, token);
    if (!s.step()) return std::nullopt;
    return s.text(0);
  }
  // The parameter exists only in the query with an appid, so it is bound only then.
  size_t count(const std::optional<std::string>& appid) {
    Statement s(*db, appid ? "SELECT COUNT(*) FROM tokens WHERE appid = ?1" : "SELECT COUNT(*) FROM tokens");
    if (appid) s.bind(1, *appid);
    return s.step() ? static_cast<size_t>(s.integer(0)) : 0;
  }
};

// With an empty `deviceCheck` every login is refused.
RegistrationService::RegistrationService(DeviceCheck deviceCheck) : deviceCheck_(std::move(deviceCheck)) {}
RegistrationService::~RegistrationService() = default;

// Existing tables are kept, so tokens and key bindings survive a restart. The new store is put in
// place only after it has opened fully.
OptionalError RegistrationService::open(const std::filesystem::path& dataDir) {
  auto opened = SqliteDatabase::openInPrivateFolder(
      dataDir / "registration", "tokens.sqlite", "the registration store",
      "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS tokens (device INTEGER NOT NULL, app TEXT "
      "NOT NULL, appid TEXT NOT NULL, sender TEXT NOT NULL, scope TEXT NOT NULL, token TEXT NOT NULL, "
      "PRIMARY KEY (device, app, appid, sender, scope)); CREATE TABLE IF NOT EXISTS keys (appid TEXT "
      "PRIMARY KEY, public_key BLOB NOT NULL); CREATE TABLE IF NOT EXISTS push_tokens (token TEXT "
      "PRIMARY KEY, push_token TEXT NOT NULL)");
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto store = std::make_unique<Store>();
  store->db = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
  return std::nullopt;
}

void RegistrationService::close() {
  std::lock_guard lock(mutex_);
  store_.reset();
}

void RegistrationService::registerRoutes(Router& router) {
  router.addRoute("POST", "/dcm/register4", [this](const HttpRequest& request) { return handle(request); });
}

namespace {

// The instance ID of a public key: the first 8 bytes of its SHA-1, the first byte's high half set
// to 0111, in web-safe base64 without padding.
std::string instanceIdOf(const Bytes& publicKey) {
  // A digest starting with 0xA3 gets 0x70 | 0x03 = 0x73 as its first byte. Eight bytes make 11
  // characters, and because of the fixed half the first one is c, d, e or f.
  Bytes digest = sha1(publicKey);
  digest.resize(8);
  digest[0] = static_cast<uint8_t>(0x70 | (digest[0] & 0x0F));
  return webSafeBase64Encode(digest, false);
}

// 96 random bytes become 128 characters, so with an 11-character appid a token is 140 characters
// long.
std::string newToken(const std::string& appid) {
  return appid + ":" + webSafeBase64Encode(randomBytes(96), false);
}

} // namespace

HttpResponse RegistrationService::handle(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  RegistrationRequest recorded = RegistrationRequest::keptOf(request);
  HttpResponse response = handleLocked(request, recorded);
  // Measured before the move, which may leave `recorded` empty. The record is added after handling
  // because handleLocked fills in its items.
  size_t bytes = recorded.bytes();
  requests_.add(std::move(recorded), bytes);
  return response;
}

HttpResponse RegistrationService::handleLocked(const HttpRequest& request, RegistrationRequest& recorded) {
  // Parsed before any check so that the record shows the items even for a refused request. A body
  // that does not parse is answered only after the login has been checked.
  std::optional<std::vector<std::pair<std::string, std::string>>> items = parseForm(request.body);
  if (items) recorded.items = *items;
  if (failCount_ > 0) {
    --failCount_;
    return HttpResponse::text(failStatus_, "Error=INJECTED_FAILURE");
  }
  if (!store_) return HttpResponse::text(503, "Error=SERVICE_UNAVAILABLE");

  // Credentials: "DeviceLogin <id>:<secret>" of a device that checked in.
  std::optional<std::pair<int64_t, int64_t>> login = parseDeviceLogin(request.header("Authorization"));
  // A bad login gets 401 even when the form is malformed too.
  if (!login || !deviceCheck_ || !deviceCheck_(login->first, login->second))
    return HttpResponse::text(401, "Error=AUTHENTICATION_FAILED");
  const std::optional<int64_t> deviceId = login->first;
  if (!items) return HttpResponse::text(400, "Error=INVALID_PARAMETERS");
  // Compared as text, so "007" does not match device 7. A missing item does not match either.
  if (recorded.item("device") != std::to_string(*deviceId))
    return HttpResponse::text(401, "Error=AUTHENTICATION_FAILED");
  std::optional<std::string> app = recorded.item("app");
  std::optional<std::string> scope = recorded.item("X-scope");
  std::optional<std::string> kid = recorded.item("X-kid");
  // The app has to be named both in the "app" header and in the form, with the same value.
  if (!app || app->empty() || request.header("app") != app || !scope || scope->empty() || !kid ||
      kid->empty())
    return HttpResponse::text(400, "Error=INVALID_PARAMETERS");

  // Placed after the login and the required fields, so a request refused there leaves the scripted
  // reply for the next one. Key checks and the store are skipped, and nothing is saved.
  if (scripted_) {
    auto [status, body] = std::move(*scripted_);
    scripted_.reset();
    return HttpResponse::text(status, std::move(body));
  }

  // Proof of the key pair.
  std::optional<std::string> appid = recorded.item("appid");
  std::optional<std::string> pub2 = recorded.item("pub2");
  bool hasKey = pub2.has_value();
  if (hasKey) {
    // Line breaks are dropped only for decoding. The signature covers the value as sent: with app
    // "a" and pub2 "QUJD\nREVG", the decoded text is "QUJDREVG" but the signed text is
    // "a\nQUJD\nREVG".
    std::string flat;
    for (char c : *pub2) {
      if (c != '\r' && c != '\n') flat += c;
    }
    std::optional<Bytes> keyData = base64Decode(flat);
    std::shared_ptr<const RsaKey> key = keyData ? RsaKey::fromPublicKeyData(*keyData) : nullptr;
    std::optional<Bytes> signature = webSafeBase64Decode(recorded.item("sig").value_or(""));
    std::string signedText = *app + "\n" + *pub2;
    // `key` is tested first because a non-null key implies that keyData and its bytes exist. The
    // appid must be the one derived from this key, so a client cannot pick its own. A missing
    // "sig" is refused as well.
    if (!key || !appid || *appid != instanceIdOf(*keyData) || !signature || signature->empty() ||
        !key->verifySha256(signedText, *signature))
      return HttpResponse::text(403, "Error=INVALID_SIGNATURE");
    // An appid carries only 60 bits of the key's digest, so two keys could share one. The first
    // key seen keeps it, and another gets KEY_MISMATCH.
    std::optional<Bytes> bound = store_->boundKey(*appid);
    if (bound && *bound != *keyData) return HttpResponse::text(403, "Error=KEY_MISMATCH");
    if (!bound) store_->bindKey(*appid, *keyData);
  } else if (appid || recorded.item("sig")) {
    // An appid or signature cannot be checked without the key. A request with none of the three
    // goes on, but can only delete with scope "rcm".
    return HttpResponse::text(403, "Error=MISSING_KEY");
  }

  // Handled before the sender is looked at, so a deletion needs none.
  if (recorded.item("delete") == "true") {
    if (hasKey) {
      // Scope "*" is passed as nullopt and deletes the appid's tokens in all scopes.
      store_->deleteTokens(*deviceId, *app, appid,
                           *scope == "*" ? std::nullopt : std::optional<std::string>(*scope));
    } else if (*scope == "rcm") {
      // The one deletion that needs no key: it drops all tokens of this app on the logged-in
      // device, whatever their appid.
      store_->deleteTokens(*deviceId, *app, std::nullopt, std::nullopt);
    } else {
      return HttpResponse::text(403, "Error=MISSING_KEY");
    }
    // The answer is the same whether or not there was anything to delete.
    return HttpResponse::text(200, "deleted=" + *app);
  }

  std::optional<std::string> sender = recorded.item("sender");
  if (!sender || sender->empty()) return HttpResponse::text(400, "Error=MISSING_SENDER");
  // Past this line `appid` holds a value, because the signature check refuses a key without one;
  // the code below dereferences it unchecked.
  if (!hasKey) return HttpResponse::text(403, "Error=MISSING_KEY");
  // The error arrives with status 200, so a client has to read the body. No token is made, though
  // the key is already bound.
  if (phoneRegistrationErrors_ > 0) {
    --phoneRegistrationErrors_;
    return HttpResponse::text(200, "Error=PHONE_REGISTRATION_ERROR");
  }
  // Repeating a registration returns the token already kept, so clients can ask again without
  // piling up rows.
  std::optional<std::string> token = store_->token(*deviceId, *app, *appid, *sender, *scope);
  if (!token) {
    token = newToken(*appid);
    store_->insertToken(*deviceId, *app, *appid, *sender, *scope, *token);
  }
  std::optional<std::string> pushToken = recorded.item("apns_token");
  // A missing or empty "apns_token" leaves the push token recorded earlier in place.
  if (pushToken && !pushToken->empty()) store_->setPushToken(*token, *pushToken);
  TokenForm form = TokenForm::kStandard;
  // The form shapes only this reply; the store keeps the bare token. It is taken from the queue
  // only when a token is answered.
  if (!forms_.empty()) {
    form = forms_.front();
    forms_.pop_front();
  }
  // With kid "k" and token "T" the forms read "k:T", "|ID|k|SYNC|:T", "|ID|k|RST|:T", "T" and
  // "|ID|k|SYNC"; the last carries no token.
  switch (form) {
  case TokenForm::kStandard:
    return HttpResponse::text(200, "token=" + *kid + ":" + *token);
  case TokenForm::kSync:
    return HttpResponse::text(200, "token=|ID|" + *kid + "|SYNC|:" + *token);
  case TokenForm::kReset:
    return HttpResponse::text(200, "token=|ID|" + *kid + "|RST|:" + *token);
  case TokenForm::kBare:
    return HttpResponse::text(200, "token=" + *token);
  case TokenForm::kFourParts:
    return HttpResponse::text(200, "token=|ID|" + *kid + "|SYNC");
  }
  // Reached only for a value outside the listed forms.
  return HttpResponse::text(500, "Error=INTERNAL");
}

std::vector<RegistrationRequest> RegistrationService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_.list();
}

// These failures come before the store and login checks, so they also hit requests that would have
// been refused.
void RegistrationService::failNext(int count, int status) {
  std::lock_guard lock(mutex_);
  failCount_ = count;
  failStatus_ = status;
}

// Counts down only on requests that would otherwise have received a token.
void RegistrationService::phoneRegistrationErrors(int count) {
  std::lock_guard lock(mutex_);
  phoneRegistrationErrors_ = count;
}

// Calls queue up, one form for each token reply.
void RegistrationService::setNextTokenForm(TokenForm form) {
  std::lock_guard lock(mutex_);
  forms_.push_back(form);
}

// Only one reply is held; a second call before it is used replaces it.
void RegistrationService::scriptNextReply(int status, std::string body) {
  std::lock_guard lock(mutex_);
  scripted_ = std::make_pair(status, std::move(body));
}

// A store failure looks the same as a token without a push token: both give nullopt.
std::optional<std::string> RegistrationService::pushTokenFor(const std::string& registrationToken) const {
  std::lock_guard lock(mutex_);
  if (!store_) return std::nullopt;
  try {
    return store_->pushToken(registrationToken);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The token doubles as the scope so that each call gets a row of its own; with a fixed scope the
// next call would replace the previous token. Returns an empty string when the store is closed.
std::string RegistrationService::issueTokenForTesting(const std::string& pushToken) {
  std::lock_guard lock(mutex_);
  if (!store_) return {};
  std::string token = newToken("test");
  store_->insertToken(0, "test", "test", "test", token, token);
  store_->setPushToken(token, pushToken);
  return token;
}

// Here the token stands in the appid column, which lets one device, app and sender hold several
// tokens. No push token is recorded, so pushTokenFor finds none.
std::string RegistrationService::issueTokenForTesting(int64_t device, const std::string& app,
                                                      const std::string& sender) {
  std::lock_guard lock(mutex_);
  if (!store_) return {};
  std::string token = newToken("test");
  store_->insertToken(device, app, token, sender, "*", token);
  return token;
}

// nullopt counts the tokens of all appids.
size_t RegistrationService::tokenCount(const std::optional<std::string>& appid) const {
  std::lock_guard lock(mutex_);
  return store_ ? store_->count(appid) : 0;
}

// nullopt for an unknown or deleted token, a closed store or a failed read.
std::optional<std::pair<int64_t, std::string>>
RegistrationService::tokenOwner(const std::string& registrationToken) const {
  std::lock_guard lock(mutex_);
  if (!store_) return std::nullopt;
  try {
    return store_->owner(registrationToken);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> RegistrationService::tokenSender(const std::string& registrationToken) const {
  std::lock_guard lock(mutex_);
  if (!store_) return std::nullopt;
  try {
    return store_->sender(registrationToken);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

} // namespace vod::backend
