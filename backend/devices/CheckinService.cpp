/*
 * Answers device check-ins from a SQLite table that maps each device id to its secret and last
 * check-in time. A request is recorded first, may then be used up by an injected failure, and only
 * after that is parsed and matched against the table, which either confirms the device or adds a
 * new one. One mutex guards the store, the records and the test controls, and is held for a whole
 * request. open has to succeed before check-ins work; without a store they are answered 503.
 */
#include "backend/devices/CheckinService.h"

#include "backend/http/Router.h"
#include "backend/sqlite/Sqlite.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "platform/threads/Clock.h"

#include <initializer_list>
#include <openssl/crypto.h>

namespace vod::backend {

// Has no lock of its own: callers hold mutex_. SQLite failures leave it as std::runtime_error.
struct CheckinService::Store {
  std::unique_ptr<SqliteDatabase> db;

  struct Device {
    int64_t securityToken = 0;
  };

  // nullopt means only that there is no such row. A failed read throws instead, since handle would
  // otherwise take the device for unknown and register a new one.
  std::optional<Device> find(int64_t id) {
    SqliteStatement statement = db->prepare("SELECT security_token FROM devices WHERE android_id = ?1");
    if (!statement) throw std::runtime_error("cannot read devices");
    statement.bindInt64(1, id);
    SqliteStep step = statement.step();
    if (step == SqliteStep::row) return Device{statement.columnInt64(0)};
    if (step != SqliteStep::done) throw std::runtime_error("cannot read devices");
    return std::nullopt;
  }

  // False when the id is taken.
  bool insert(int64_t id, int64_t token, int64_t time) {
    // With OR IGNORE a taken primary key changes no row and raises no error, so the count is 0 and
    // the result false.
    return run("INSERT OR IGNORE INTO devices (android_id, security_token, last_checkin_msec) VALUES (?1, "
               "?2, ?3)",
               {id, token, time}) > 0;
  }

  void touch(int64_t id, int64_t time) {
    run("UPDATE devices SET last_checkin_msec = ?2 WHERE android_id = ?1", {id, time});
  }

  // Runs a statement with its parameters bound to the given integers, in order; the number of rows
  // changed.
  int64_t run(const char* sql, std::initializer_list<int64_t> parameters) {
    SqliteStatement statement = db->prepare(sql);
    if (!statement) throw std::runtime_error("cannot prepare a device statement");
    // SQLite counts parameters from 1, so {id, token, time} fills ?1, ?2 and ?3.
    int index = 1;
    for (int64_t value : parameters) statement.bindInt64(index++, value);
    if (!statement.run()) throw std::runtime_error("cannot write devices");
    return db->changes();
  }
};

// Defined here, where Store is complete, as the unique_ptr to it requires.
CheckinService::CheckinService() = default;
CheckinService::~CheckinService() = default;

// The database is opened before the mutex is taken, so a failure leaves the store of an earlier
// open in place and requests wait only for the swap.
OptionalError CheckinService::open(const std::filesystem::path& dataDir) {
  auto opened = SqliteDatabase::openInPrivateFolder(
      dataDir / "checkin", "devices.sqlite", "the device store",
      "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS devices (android_id INTEGER "
      "PRIMARY KEY, security_token INTEGER NOT NULL, last_checkin_msec INTEGER NOT NULL)");
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto store = std::make_unique<Store>();
  store->db = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
  return std::nullopt;
}

// Afterwards check-ins get 503, no device is known and the device count is 0. Records and test
// controls stay.
void CheckinService::close() {
  std::lock_guard lock(mutex_);
  store_.reset();
}

void CheckinService::registerRoutes(Router& router) {
  router.addRoute("POST", "/checkin", [this](const HttpRequest& request) { return handle(request); });
}

namespace {

// A random id in [1, 2^63-1].
int64_t randomId() {
  // Eight random bytes form a 64-bit number whose top bit is cleared to keep it positive: eight
  // bytes of 0xFF give 2^63-1. Zero is drawn again, because a request with id 0 asks for a new
  // device.
  for (;;) {
    Bytes bytes = randomBytes(8);
    uint64_t value = 0;
    for (uint8_t b : bytes) value = (value << 8) | b;
    value &= 0x7FFFFFFFFFFFFFFFull;
    if (value != 0) return static_cast<int64_t>(value);
  }
}

// nullopt when the member is missing or has another type; the string "5" is not accepted for 5.
std::optional<int64_t> integerMember(const Value& body, const char* key) {
  const Value* value = body.find(key);
  if (!value || value->type() != Value::Type::Int) return std::nullopt;
  return value->asInt64();
}

// CRYPTO_memcmp takes the same time wherever the values differ, unlike an ordinary comparison that
// may stop early.
bool sameSecret(int64_t a, int64_t b) {
  return CRYPTO_memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

HttpResponse CheckinService::handle(const HttpRequest& request) {
  // Held to the end, so no other request can change the table between the lookup and the insert.
  std::lock_guard lock(mutex_);
  // Counted before anything can refuse the request, so failed and malformed ones are included.
  ++requestCount_;
  bodies_.add(request.body, request.body.size());
  if (failCount_ > 0) {
    --failCount_;
    return HttpResponse::json(failStatus_, "{\"error\":\"injected failure\"}");
  }
  if (!store_) return HttpResponse::json(503, "{\"error\":\"the device store is closed\"}");
  Result<Value> body = parseJson(request.body);
  if (!body.ok() || !body.value().isDictionary())
    return HttpResponse::json(400, "{\"error\":\"body is not a JSON object\"}");
  std::optional<int64_t> id = integerMember(body.value(), "id");
  std::optional<int64_t> secret = integerMember(body.value(), "security_token");
  if (!id || !secret)
    return HttpResponse::json(400, "{\"error\":\"id and security_token must be integers\"}");

  // One reading serves both the stored check-in time and the reply.
  int64_t now = timeMillis_.value_or(Clock::shared()->nowMilliseconds());
  int64_t deviceId = *id;
  int64_t token = *secret;
  // Zero and negative ids skip the lookup. An unknown positive id is not adopted: the device gets
  // a new one.
  std::optional<Store::Device> known = deviceId > 0 ? store_->find(deviceId) : std::nullopt;
  if (known) {
    if (!sameSecret(known->securityToken, token))
      return HttpResponse::json(401, "{\"error\":\"wrong security_token\"}");
    store_->touch(deviceId, now);
  } else {
    // Repeats until an id is free. A fixed pair is used up even when its id is taken: with pairs
    // (5, 1) and (6, 2) and device 5 stored, the new device becomes 6.
    for (;;) {
      if (!fixedIds_.empty()) {
        std::tie(deviceId, token) = fixedIds_.front();
        fixedIds_.pop_front();
      } else {
        deviceId = randomId();
        token = randomId();
      }
      if (store_->insert(deviceId, token, now)) break;
    }
  }
  // For a known device these are the id and secret it sent; for a new one, the pair just stored.
  Dictionary reply{
      {"stats_ok", Value(true)},
      {"time_msec", Value(now)},
      {"device_id", Value(deviceId)},
      {"security_token", Value(token)},
      {"digest", Value("local-digest-1")},
      {"version_info", Value("local-version-1")},
      {"device_data_version_info", Value("local-device-data-1")},
      {"setting",
       Value(Array{Value(Dictionary{{"name", Value("checkin_interval")}, {"value", Value("86400")}})})},
  };
  return HttpResponse::json(200, writeJson(Value(std::move(reply))).valueOr("{}"));
}

bool CheckinService::isKnownDevice(int64_t deviceId, int64_t secret) const {
  std::lock_guard lock(mutex_);
  if (!store_ || deviceId <= 0) return false;
  std::optional<Store::Device> known = store_->find(deviceId);
  return known && sameSecret(known->securityToken, secret);
}

size_t CheckinService::requestCount() const {
  std::lock_guard lock(mutex_);
  return requestCount_;
}

std::vector<std::string> CheckinService::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_.list();
}

// Replaces what is left of an earlier call; a count of 0 ends the failures.
void CheckinService::failNext(int count, int status) {
  std::lock_guard lock(mutex_);
  failCount_ = count;
  failStatus_ = status;
}

// Pairs not yet used from an earlier call are dropped.
void CheckinService::fixNextIds(std::vector<std::pair<int64_t, int64_t>> ids) {
  std::lock_guard lock(mutex_);
  fixedIds_.assign(ids.begin(), ids.end());
}

// The fixed time is also what gets stored as the device's last check-in.
void CheckinService::setTimeMillis(std::optional<int64_t> timeMillis) {
  std::lock_guard lock(mutex_);
  timeMillis_ = timeMillis;
}

size_t CheckinService::deviceCount() const {
  std::lock_guard lock(mutex_);
  if (!store_) return 0;
  SqliteStatement statement = store_->db->prepare("SELECT COUNT(*) FROM devices");
  return statement.step() == SqliteStep::row ? static_cast<size_t>(statement.columnInt64(0)) : 0;
}

} // namespace vod::backend
