/*
 * Subscribes registration tokens to topics and removes them again, with the (topic, token) pairs
 * held in one SQLite table. A request passes from the route to handle, which takes the mutex, and
 * on to handleLocked, whose checks run in a fixed order and end in one insert or delete. The same
 * mutex guards the store pointer, the recent requests and the reset counter. Before open succeeds,
 * and again after close, a request that is not dropped gets 503 and the subscriber list is empty.
 */
#include "backend/devices/TopicService.h"

#include "backend/http/Router.h"
#include "backend/sqlite/Sqlite.h"
#include "platform/text/Strings.h"

#include <stdexcept>

namespace vod::backend {

struct TopicService::Store {
  std::unique_ptr<SqliteDatabase> db;

  // A statement of the store that throws when SQLite fails.
  struct Statement {
    SqliteStatement statement;
    Statement(SqliteDatabase& db, const char* sql) : statement(db.prepare(sql)) {
      if (!statement) throw std::runtime_error("cannot prepare a topic statement");
    }
    Statement& bind(int index, const std::string& text) {
      statement.bindText(index, text);
      return *this;
    }
    // True means a row is ready to read and false that the statement has finished. Any other
    // result throws, so a loop over the rows cannot take a failure for their end.
    bool step() {
      SqliteStep step = statement.step();
      if (step == SqliteStep::row) return true;
      if (step != SqliteStep::done) throw std::runtime_error("topic store failure");
      return false;
    }
  };

  void subscribe(const std::string& topic, const std::string& token) {
    // The primary key covers both columns, so a repeated subscription is ignored and one row
    // remains.
    Statement s(*db, "INSERT OR IGNORE INTO subscriptions (topic, token) VALUES (?1, ?2)");
    s.bind(1, topic).bind(2, token).step();
  }
  void unsubscribe(const std::string& topic, const std::string& token) {
    Statement s(*db, "DELETE FROM subscriptions WHERE topic = ?1 AND token = ?2");
    s.bind(1, topic).bind(2, token).step();
  }
  std::vector<std::string> subscribers(const std::string& topic) {
    Statement s(*db, "SELECT token FROM subscriptions WHERE topic = ?1");
    s.bind(1, topic);
    std::vector<std::string> tokens;
    while (s.step()) tokens.push_back(s.statement.columnText(0));
    return tokens;
  }
};

TopicService::TopicService(DeviceCheck deviceCheck, TokenOwner tokenOwner)
    : deviceCheck_(std::move(deviceCheck)), tokenOwner_(std::move(tokenOwner)) {}
// Defaulted here because unique_ptr needs the complete Store to delete it, and the header only
// declares it.
TopicService::~TopicService() = default;

OptionalError TopicService::open(const std::filesystem::path& dataDir) {
  auto opened = SqliteDatabase::openInPrivateFolder(
      dataDir / "registration", "topics.sqlite", "the topic store",
      "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS subscriptions (topic "
      "TEXT NOT NULL, token TEXT NOT NULL, PRIMARY KEY (topic, token))");
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto store = std::make_unique<Store>();
  store->db = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  // Taken only once the database is open, so requests do not wait for that, and a failed open
  // leaves the current store in place.
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
  return std::nullopt;
}

void TopicService::close() {
  std::lock_guard lock(mutex_);
  store_.reset();
}

void TopicService::registerRoutes(Router& router) {
  router.addRoute("POST", "/iid/register", [this](const HttpRequest& request) { return handle(request); });
}

bool TopicService::isValidTopic(std::string_view topic) {
  constexpr std::string_view kPrefix = "/topics/";
  // The bare prefix is refused: "/topics/" is exactly 8 characters long, while "/topics/a" leaves
  // "a" to check.
  if (!topic.starts_with(kPrefix) || topic.size() == kPrefix.size()) return false;
  for (char c : topic.substr(kPrefix.size())) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_' || c == '.' || c == '~' || c == '%';
    if (!allowed) return false;
  }
  return true;
}

HttpResponse TopicService::handle(const HttpRequest& request) {
  // Held for the whole request, so the device and token callbacks must not call back into this
  // service: the mutex is not recursive.
  std::lock_guard lock(mutex_);
  RegistrationRequest recorded = RegistrationRequest::keptOf(request);
  HttpResponse response = handleLocked(request, recorded);
  // Counted before the move, since the order in which call arguments are evaluated is not fixed.
  size_t bytes = recorded.bytes();
  requests_.add(std::move(recorded), bytes);
  return response;
}

HttpResponse TopicService::handleLocked(const HttpRequest& request, RegistrationRequest& recorded) {
  std::optional<std::vector<std::pair<std::string, std::string>>> items = parseForm(request.body);
  // Filled in ahead of the early returns, so dropped and refused requests are recorded with their
  // items too.
  if (items) recorded.items = *items;
  if (resetCount_ > 0) {
    --resetCount_;
    return HttpResponse::drop();
  }
  if (!store_) return HttpResponse::text(503, "Error=SERVICE_UNAVAILABLE");
  std::optional<std::pair<int64_t, int64_t>> login = parseDeviceLogin(request.header("Authorization"));
  if (!login || !deviceCheck_ || !deviceCheck_(login->first, login->second))
    return HttpResponse::text(401, "Error=AUTHENTICATION_FAILED");
  if (!items) return HttpResponse::text(400, "Error=INVALID_PARAMETERS");
  // An absent item compares unequal to any string and is refused as well. For device id 42 only
  // the text "42" passes.
  if (recorded.item("device") != std::to_string(login->first))
    return HttpResponse::text(401, "Error=AUTHENTICATION_FAILED");
  std::optional<std::string> app = recorded.item("app");
  if (!app || app->empty() || request.header("app") != app)
    return HttpResponse::text(400, "Error=INVALID_PARAMETERS");
  std::optional<std::string> sender = recorded.item("sender");
  // A missing or empty sender, or an unset callback, yields no owner and so ends in the 403 below.
  std::optional<std::pair<int64_t, std::string>> owner =
      sender && !sender->empty() && tokenOwner_ ? tokenOwner_(*sender) : std::nullopt;
  if (!owner || owner->first != login->first || owner->second != *app)
    return HttpResponse::text(403, "Error=INVALID_SENDER");
  std::optional<std::string> topic = recorded.item("X-dcm.topic");
  if (!topic || !isValidTopic(*topic)) return HttpResponse::text(400, "Error=INVALID_TOPIC");
  if (recorded.item("delete") == "true") {
    store_->unsubscribe(*topic, *sender);
  } else {
    store_->subscribe(*topic, *sender);
  }
  return HttpResponse::text(200, "token=" + *sender);
}

std::vector<std::string> TopicService::subscribers(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  if (!store_) return {};
  try {
    return store_->subscribers(topic);
  } catch (const std::exception&) {
    // A store failure looks the same to the caller as a topic without subscribers.
    return {};
  }
}

std::vector<RegistrationRequest> TopicService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_.list();
}

void TopicService::resetNextRequests(int count) {
  std::lock_guard lock(mutex_);
  // Replaces what was left of an earlier count; zero or less stops the dropping.
  resetCount_ = count;
}

} // namespace vod::backend
