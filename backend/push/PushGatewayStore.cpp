/*
 * Keeps registered devices and their undelivered notifications in one SQLite database, reached
 * through a single connection held by the private implementation. A notification enters the queue
 * by an insert, is read back in id order, and leaves when confirmed or when trimming deletes it.
 * Row ids carry the age order, so "oldest" means the lowest id throughout. Queueing and trimming
 * each span several statements and therefore run in a transaction; the other operations are single
 * statements.
 */
#include "backend/push/PushGatewayStore.h"

#include "backend/datafolder/Files.h"
#include "backend/sqlite/Sqlite.h"

#include <algorithm>

namespace vod::backend {

struct PushGatewayStore::Impl {
  std::unique_ptr<SqliteDatabase> db;

  // `sql` must contain ?1 exactly when `text` is given. A step that yields no row counts as 0.
  size_t count(const char* sql, const std::optional<std::string>& text) {
    SqliteStatement s = db->prepare(sql);
    if (text) s.bindText(1, *text);
    return s.step() == SqliteStep::row ? static_cast<size_t>(s.columnInt64(0)) : 0;
  }
  // Runs `sql` with `text` (when given) as ?1 and `number` as ?2 (?1 without text); false when it fails.
  bool run(const char* sql, const std::optional<std::string>& text, int64_t number) {
    SqliteStatement s = db->prepare(sql);
    if (!s) return false;
    if (text) s.bindText(1, *text);
    s.bindInt64(text ? 2 : 1, number);
    return s.run();
  }
  // Drops the oldest notifications of all past `total`. REQUIRES: in a transaction.
  bool trimTotal(size_t total) {
    size_t queued = count("SELECT COUNT(*) FROM queue", std::nullopt);
    // Besides saving a delete, this keeps the unsigned subtraction below from wrapping. With 12
    // queued and a total of 10, the two lowest ids go.
    if (queued <= total) return true;
    return run("DELETE FROM queue WHERE id IN (SELECT id FROM queue ORDER BY id LIMIT ?1)", std::nullopt,
               static_cast<int64_t>(queued - total));
  }
};

PushGatewayStore::PushGatewayStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying `impl_` needs the complete Impl, which the header only
// declares.
PushGatewayStore::~PushGatewayStore() = default;

std::variant<std::unique_ptr<PushGatewayStore>, Error>
PushGatewayStore::open(const std::filesystem::path& folder) {
  // Must come first: SQLite creates a missing database file but not its folder.
  if (OptionalError error = ensurePrivateDirectory(folder, 0700)) return *error;
  // The script runs on every open, hence IF NOT EXISTS. AUTOINCREMENT never reuses an id, so a
  // late confirmation of a dropped notification cannot remove a newer one.
  auto opened = SqliteDatabase::open(
      folder / "gateway.sqlite", "the push gateway store",
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS devices (token TEXT PRIMARY KEY, secret_hash BLOB NOT NULL);"
      "CREATE TABLE IF NOT EXISTS queue (id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT "
      "NULL, payload TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS queue_device ON queue (device, id)");
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  return std::unique_ptr<PushGatewayStore>(new PushGatewayStore(std::move(impl)));
}

bool PushGatewayStore::addDevice(const std::string& token, const Bytes& secretHash) {
  // A plain INSERT: a token already present violates the primary key, so its stored hash is not
  // overwritten.
  SqliteStatement s = impl_->db->prepare("INSERT INTO devices (token, secret_hash) VALUES (?1, ?2)");
  if (!s) return false;
  s.bindText(1, token);
  s.bindBlob(2, std::string_view(reinterpret_cast<const char*>(secretHash.data()), secretHash.size()));
  return s.run();
}

std::optional<Bytes> PushGatewayStore::secretHash(const std::string& token) {
  SqliteStatement s = impl_->db->prepare("SELECT secret_hash FROM devices WHERE token = ?1");
  if (!s) return std::nullopt;
  s.bindText(1, token);
  if (s.step() != SqliteStep::row) return std::nullopt;
  std::string_view data = s.columnView(0);
  // Copies the bytes out while the statement that produced them is still alive.
  return Bytes(data.begin(), data.end());
}

std::optional<int64_t> PushGatewayStore::enqueue(const std::string& device, const std::string& payload,
                                                 const QueueBounds& bounds) {
  SqliteTransaction transaction(*impl_->db);
  if (!transaction.begun()) return std::nullopt;
  SqliteStatement s = impl_->db->prepare("INSERT INTO queue (device, payload) VALUES (?1, ?2)");
  if (!s) return std::nullopt;
  s.bindText(1, device);
  s.bindText(2, payload);
  if (!s.run()) return std::nullopt;
  int64_t id = impl_->db->lastInsertRowid();
  // This count already includes the new row. With a bound of 3 and 4 queued, the device's lowest
  // id is deleted; the new row has the highest and stays.
  size_t queued = impl_->count("SELECT COUNT(*) FROM queue WHERE device = ?1", device);
  size_t perDevice = std::max<size_t>(bounds.perDevice, 1);
  if (queued > perDevice &&
      !impl_->run(
          "DELETE FROM queue WHERE id IN (SELECT id FROM queue WHERE device = ?1 ORDER BY id LIMIT ?2)",
          device, static_cast<int64_t>(queued - perDevice)))
    return std::nullopt;
  // The total is checked after the device's own trim, so a device already at its bound pays with
  // its own oldest row, not another device's.
  if (!impl_->trimTotal(std::max<size_t>(bounds.total, 1)) || !transaction.commit()) return std::nullopt;
  return id;
}

bool PushGatewayStore::trim(const QueueBounds& bounds) {
  SqliteTransaction transaction(*impl_->db);
  if (!transaction.begun()) return false;
  // Numbers each device's rows from the newest down. With a bound of 2, ids 9, 5 and 3 get places
  // 1, 2 and 3, so 3 is deleted.
  if (!impl_->run("DELETE FROM queue WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION "
                  "BY device ORDER BY id DESC) AS place FROM queue) WHERE place > ?1)",
                  std::nullopt, static_cast<int64_t>(std::max<size_t>(bounds.perDevice, 1))))
    return false;
  return impl_->trimTotal(std::max<size_t>(bounds.total, 1)) && transaction.commit();
}

std::vector<QueuedNotification> PushGatewayStore::pending(const std::string& device) {
  std::vector<QueuedNotification> result;
  SqliteStatement s = impl_->db->prepare("SELECT id, payload FROM queue WHERE device = ?1 ORDER BY id");
  if (!s) return result;
  s.bindText(1, device);
  while (s.step() == SqliteStep::row) result.push_back({s.columnInt64(0), s.columnText(1)});
  return result;
}

bool PushGatewayStore::confirm(const std::string& device, int64_t id) {
  SqliteStatement s = impl_->db->prepare("DELETE FROM queue WHERE id = ?1 AND device = ?2");
  if (!s) return false;
  s.bindInt64(1, id);
  s.bindText(2, device);
  // The delete also succeeds when nothing matches, so the change count decides: confirming the
  // same id twice gives true, then false.
  return s.run() && impl_->db->changes() == 1;
}

size_t PushGatewayStore::pendingCount(const std::optional<std::string>& device) {
  // The SQL is chosen by the same optional that is bound, keeping placeholder and value in step.
  return impl_->count(device ? "SELECT COUNT(*) FROM queue WHERE device = ?1" : "SELECT COUNT(*) FROM queue",
                      device);
}

size_t PushGatewayStore::deviceCount() {
  return impl_->count("SELECT COUNT(*) FROM devices", std::nullopt);
}

} // namespace vod::backend
