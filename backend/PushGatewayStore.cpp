/*
 * Stores devices with the hash of their secret, and a queue of payloads for each device, in one
 * SQLite file. open() creates the tables and the other methods work over that single connection,
 * each preparing its own statement and finalizing it on return. A payload put in by enqueue() is
 * listed by pending() as often as asked, and leaves the queue only when confirm() names its id and
 * device.
 */
#include "backend/PushGatewayStore.h"

#include "backend/Files.h"

#include <sqlite3.h>

namespace vod::backend {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// SQLITE_TRANSIENT makes SQLite copy the text, so the string need not outlive the call. The
// explicit length means no terminator is relied on.
void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The text is fetched before its byte count, so the count belongs to the UTF-8 form. NULL becomes
// an empty string.
std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

} // namespace

struct PushGatewayStore::Impl {
  sqlite3* db = nullptr;
  ~Impl() {
    // No statement is kept in Impl, so none of its own is left open to hold up the close.
    if (db) sqlite3_close(db);
  }
  Statement prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    return Statement(statement);
  }
  // Pass text only when the SQL has a ?1 to bind. A statement that fails to prepare or run also
  // counts as 0.
  size_t count(const char* sql, const std::optional<std::string>& text) {
    Statement s = prepare(sql);
    if (!s) return 0;
    if (text) bindText(s.get(), 1, *text);
    return sqlite3_step(s.get()) == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int64(s.get(), 0)) : 0;
  }
};

PushGatewayStore::PushGatewayStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PushGatewayStore::~PushGatewayStore() = default;

std::variant<std::unique_ptr<PushGatewayStore>, Error>
PushGatewayStore::open(const std::filesystem::path& folder) {
  if (OptionalError error = ensurePrivateDirectory(folder, 0700)) return *error;
  auto impl = std::make_unique<Impl>();
  std::filesystem::path file = folder / "gateway.sqlite";
  if (sqlite3_open_v2(file.c_str(), &impl->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    return backendError("Cannot open the push gateway store (" + file.string() + ")");
  }
  sqlite3_busy_timeout(impl->db, 5000);
  // sqlite3_exec runs these in turn and stops at the first failure. With synchronous=FULL the WAL
  // is synced at each commit, so an accepted payload is meant to outlast a power cut. IF NOT
  // EXISTS lets a later start keep its rows.
  if (sqlite3_exec(impl->db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE IF NOT EXISTS devices (token TEXT PRIMARY KEY, secret_hash BLOB NOT NULL);"
                   "CREATE TABLE IF NOT EXISTS queue (id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT "
                   "NULL, payload TEXT NOT NULL);"
                   "CREATE INDEX IF NOT EXISTS queue_device ON queue (device, id)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return backendError("Cannot prepare the push gateway store (" + file.string() +
                        "): " + sqlite3_errmsg(impl->db));
  }
  return std::unique_ptr<PushGatewayStore>(new PushGatewayStore(std::move(impl)));
}

bool PushGatewayStore::addDevice(const std::string& token, const Bytes& secretHash) {
  Statement s = impl_->prepare("INSERT INTO devices (token, secret_hash) VALUES (?1, ?2)");
  if (!s) return false;
  bindText(s.get(), 1, token);
  sqlite3_bind_blob(s.get(), 2, secretHash.data(), static_cast<int>(secretHash.size()), SQLITE_TRANSIENT);
  // The token is the primary key, so adding a known one fails here and its stored hash stays as it
  // was.
  return sqlite3_step(s.get()) == SQLITE_DONE;
}

std::optional<Bytes> PushGatewayStore::secretHash(const std::string& token) {
  Statement s = impl_->prepare("SELECT secret_hash FROM devices WHERE token = ?1");
  if (!s) return std::nullopt;
  bindText(s.get(), 1, token);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 0));
  // SQLite returns a null pointer for a zero-length blob; that gives empty Bytes, while nullopt is
  // kept for an unknown token or a failed query.
  return data ? Bytes(data, data + sqlite3_column_bytes(s.get(), 0)) : Bytes();
}

std::optional<int64_t> PushGatewayStore::enqueue(const std::string& device, const std::string& payload) {
  Statement s = impl_->prepare("INSERT INTO queue (device, payload) VALUES (?1, ?2)");
  if (!s) return std::nullopt;
  bindText(s.get(), 1, device);
  bindText(s.get(), 2, payload);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return std::nullopt;
  // id is the table's INTEGER PRIMARY KEY, so the last rowid is the new entry's id, the one
  // confirm() expects.
  return sqlite3_last_insert_rowid(impl_->db);
}

std::vector<QueuedNotification> PushGatewayStore::pending(const std::string& device) {
  std::vector<QueuedNotification> result;
  // Ids grow with each insert, so ordering by id lists the oldest payload first.
  Statement s = impl_->prepare("SELECT id, payload FROM queue WHERE device = ?1 ORDER BY id");
  if (!s) return result;
  bindText(s.get(), 1, device);
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    result.push_back({sqlite3_column_int64(s.get(), 0), columnText(s.get(), 1)});
  }
  return result;
}

bool PushGatewayStore::confirm(const std::string& device, int64_t id) {
  Statement s = impl_->prepare("DELETE FROM queue WHERE id = ?1 AND device = ?2");
  if (!s) return false;
  sqlite3_bind_int64(s.get(), 1, id);
  bindText(s.get(), 2, device);
  // A DELETE that matches nothing still ends in SQLITE_DONE, so the change count decides:
  // confirming the same id twice, or an id queued for another device, gives false.
  return sqlite3_step(s.get()) == SQLITE_DONE && sqlite3_changes(impl_->db) == 1;
}

size_t PushGatewayStore::pendingCount(const std::optional<std::string>& device) {
  // The same optional picks the SQL and supplies the binding, so the placeholder and its value go
  // together; nullopt counts the queue of all devices.
  return impl_->count(device ? "SELECT COUNT(*) FROM queue WHERE device = ?1" : "SELECT COUNT(*) FROM queue",
                      device);
}

size_t PushGatewayStore::deviceCount() {
  return impl_->count("SELECT COUNT(*) FROM devices", std::nullopt);
}

} // namespace vod::backend
