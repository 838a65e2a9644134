/*
 * Keeps two SQLite tables of stanzas, one for each direction, so that messages outlast the
 * process. Opening creates the folder and the tables. Batched changes go through one shared
 * routine that deletes and inserts inside a transaction, while confirmed downstream messages are
 * deleted one by one. Both readers return rows in the order they were inserted, which lets a
 * caller rebuild its queues after a restart. Failed writes are printed to stderr and reported as
 * false.
 */
#include "backend/push/PushSocketStore.h"

#include "backend/datafolder/Files.h"
#include "backend/sqlite/Sqlite.h"

#include <cstdio>

namespace vod::backend {

// On failure the result is null and `*error` holds the reason; on success `*error` is left
// untouched. `error` is written without a check, so it must not be null.
std::unique_ptr<PushSocketStore> PushSocketStore::open(const std::filesystem::path& dataDir,
                                                       OptionalError* error) {
  std::filesystem::path folder = dataDir / "pushsocket";
  if (OptionalError failure = ensurePrivateDirectory(folder, 0700)) {
    *error = failure;
    return nullptr;
  }
  // `seq` keeps growing even after rows are deleted, so sorting by it gives insertion order. The
  // unique pair lets two devices use the same persistent id.
  auto opened = SqliteDatabase::open(
      folder / "messages.sqlite", "the push socket store",
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS downstream (seq INTEGER PRIMARY KEY AUTOINCREMENT, device INTEGER "
      "NOT NULL, persistent_id TEXT NOT NULL, stanza BLOB NOT NULL, UNIQUE (device, persistent_id));"
      "CREATE TABLE IF NOT EXISTS upstream (seq INTEGER PRIMARY KEY AUTOINCREMENT, device INTEGER "
      "NOT NULL, persistent_id TEXT NOT NULL, stanza BLOB NOT NULL, UNIQUE (device, persistent_id))");
  if (auto* failure = std::get_if<Error>(&opened)) {
    *error = *failure;
    return nullptr;
  }
  std::unique_ptr<PushSocketStore> store(new PushSocketStore);
  store->db_ = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  return store;
}

PushSocketStore::PushSocketStore() = default;
PushSocketStore::~PushSocketStore() = default;

bool PushSocketStore::run(const char* sql, const Row& row, bool withStanza) {
  SqliteStatement statement = db_->prepare(sql);
  if (!statement) {
    std::fprintf(stderr, "local-backend: push socket store: %s\n", db_->message().c_str());
    return false;
  }
  statement.bindInt64(1, row.deviceId);
  statement.bindText(2, row.persistentId);
  // The delete statements have only parameters 1 and 2, so the stanza is bound for inserts alone.
  if (withStanza) statement.bindBlob(3, row.stanza);
  if (!statement.run()) {
    std::fprintf(stderr, "local-backend: push socket store: %s\n", db_->message().c_str());
    return false;
  }
  return true;
}

namespace {
constexpr const char* kDeleteDownstream = "DELETE FROM downstream WHERE device = ?1 AND persistent_id = ?2";
// A pair already stored counts as success and keeps its old stanza and its place in the order.
constexpr const char* kInsertDownstream =
    "INSERT OR IGNORE INTO downstream (device, persistent_id, stanza) VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteUpstream = "DELETE FROM upstream WHERE device = ?1 AND persistent_id = ?2";
constexpr const char* kInsertUpstream =
    "INSERT OR IGNORE INTO upstream (device, persistent_id, stanza) VALUES (?1, ?2, ?3)";
} // namespace

bool PushSocketStore::change(const char* deleteSql, const std::vector<Row>& removed, const char* insertSql,
                             const std::vector<Row>& added) {
  if (removed.empty() && added.empty()) return true;
  SqliteTransaction transaction(*db_);
  if (!transaction.begun()) {
    std::fprintf(stderr, "local-backend: push socket store: %s\n", db_->message().c_str());
    return false;
  }
  // Deletes come first, so a row in both lists is replaced and moves to the end; inserted first,
  // it would be ignored as a duplicate and then deleted. Any failure returns before the commit.
  for (const Row& row : removed)
    if (!run(deleteSql, row, false)) return false;
  for (const Row& row : added)
    if (!run(insertSql, row, true)) return false;
  if (!transaction.commit()) {
    std::fprintf(stderr, "local-backend: push socket store: %s\n", db_->message().c_str());
    return false;
  }
  return true;
}

bool PushSocketStore::changeDownstream(const std::vector<Row>& removed, const std::vector<Row>& added) {
  return change(kDeleteDownstream, removed, kInsertDownstream, added);
}

bool PushSocketStore::removeDownstream(int64_t deviceId, const std::vector<std::string>& persistentIds) {
  bool ok = true;
  // `run` stands before `&& ok` so that one failure does not skip the rest: if the second of three
  // ids fails, the third is still tried and the result is false.
  for (const std::string& id : persistentIds) ok = run(kDeleteDownstream, Row{deviceId, id, {}}, false) && ok;
  return ok;
}

bool PushSocketStore::addUpstream(const Row& row, const std::vector<Row>& dropped) {
  // Sharing one transaction keeps the new message and the removal of those it pushes out from
  // being committed separately.
  return change(kDeleteUpstream, dropped, kInsertUpstream, {row});
}

bool PushSocketStore::removeUpstream(const std::vector<Row>& rows) {
  return change(kDeleteUpstream, rows, kInsertUpstream, {});
}

std::vector<PushSocketStore::Row> PushSocketStore::rows(const char* sql) const {
  std::vector<Row> result;
  SqliteStatement statement = db_->prepare(sql);
  while (statement.step() == SqliteStep::row) {
    Row row;
    row.deviceId = statement.columnInt64(0);
    row.persistentId = statement.columnText(1);
    row.stanza = statement.columnText(2);
    result.push_back(std::move(row));
  }
  return result;
}

std::vector<PushSocketStore::Row> PushSocketStore::downstream() const {
  return rows("SELECT device, persistent_id, stanza FROM downstream ORDER BY seq");
}

std::vector<PushSocketStore::Row> PushSocketStore::upstream() const {
  return rows("SELECT device, persistent_id, stanza FROM upstream ORDER BY seq");
}

} // namespace vod::backend
