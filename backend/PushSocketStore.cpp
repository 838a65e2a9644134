/*
 * Keeps two tables of stanzas, downstream and upstream, in one SQLite database so that they
 * outlive the process. Writes go through run(), which binds a Row to fixed parameter positions,
 * and reads go through rows(), which turns a three-column SELECT back into Rows, oldest first.
 * open() creates the tables both paths depend on and hands out a store only once they exist. A
 * device and persistent id pair occurs at most once per table, so adding it again keeps the first
 * stanza.
 */
#include "backend/PushSocketStore.h"

#include "backend/Files.h"

#include <cstdio>
#include <sqlite3.h>

namespace vod::backend {

std::unique_ptr<PushSocketStore> PushSocketStore::open(const std::filesystem::path& dataDir,
                                                       OptionalError* error) {
  std::filesystem::path folder = dataDir / "pushsocket";
  if (OptionalError failure = ensurePrivateDirectory(folder, 0700)) {
    *error = failure;
    return nullptr;
  }
  std::unique_ptr<PushSocketStore> store(new PushSocketStore);
  std::filesystem::path file = folder / "messages.sqlite";
  // SQLite can hand back a handle even when opening fails. The store already owns db_ here, so the
  // early returns close it through the destructor.
  if (sqlite3_open_v2(file.c_str(), &store->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    *error = backendError("Cannot open the push socket store (" + file.string() + ")");
    return nullptr;
  }
  sqlite3_busy_timeout(store->db_, 5000);
  // AUTOINCREMENT never reuses a seq, so ordering by it stays insertion order after deletes. The
  // UNIQUE pair is what INSERT OR IGNORE tests.
  if (sqlite3_exec(
          store->db_,
          "PRAGMA journal_mode=WAL;"
          "CREATE TABLE IF NOT EXISTS downstream (seq INTEGER PRIMARY KEY AUTOINCREMENT, device INTEGER "
          "NOT NULL, persistent_id TEXT NOT NULL, stanza BLOB NOT NULL, UNIQUE (device, persistent_id));"
          "CREATE TABLE IF NOT EXISTS upstream (seq INTEGER PRIMARY KEY AUTOINCREMENT, device INTEGER "
          "NOT NULL, persistent_id TEXT NOT NULL, stanza BLOB NOT NULL, UNIQUE (device, persistent_id))",
          nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = backendError("Cannot prepare the push socket store (" + file.string() +
                          "): " + sqlite3_errmsg(store->db_));
    return nullptr;
  }
  return store;
}

PushSocketStore::~PushSocketStore() {
  if (db_) sqlite3_close(db_);
}

// Expects ?1 to be the device, ?2 the persistent id and ?3, if present, the stanza. True means the
// statement ran, not that a row changed: an ignored duplicate or a DELETE without a match also
// ends in SQLITE_DONE.
bool PushSocketStore::run(const char* sql, const Row& row) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "local-backend: push socket store: %s\n", sqlite3_errmsg(db_));
    return false;
  }
  sqlite3_bind_int64(statement, 1, row.deviceId);
  sqlite3_bind_text(statement, 2, row.persistentId.data(), static_cast<int>(row.persistentId.size()),
                    SQLITE_TRANSIENT);
  // The DELETE has two parameters, so there is no third one to bind.
  if (sqlite3_bind_parameter_count(statement) >= 3)
    sqlite3_bind_blob(statement, 3, row.stanza.data(), static_cast<int>(row.stanza.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(statement);
  sqlite3_finalize(statement);
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "local-backend: push socket store: %s\n", sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

bool PushSocketStore::addDownstream(const Row& row) {
  return run("INSERT OR IGNORE INTO downstream (device, persistent_id, stanza) VALUES (?1, ?2, ?3)", row);
}

bool PushSocketStore::removeDownstream(int64_t deviceId, const std::vector<std::string>& persistentIds) {
  bool ok = true;
  // run() stands before "&& ok" so that one failed id doesn't keep the later ones from being
  // deleted. An empty list returns true.
  for (const std::string& id : persistentIds)
    ok = run("DELETE FROM downstream WHERE device = ?1 AND persistent_id = ?2", Row{deviceId, id, {}}) && ok;
  return ok;
}

bool PushSocketStore::addUpstream(const Row& row) {
  return run("INSERT OR IGNORE INTO upstream (device, persistent_id, stanza) VALUES (?1, ?2, ?3)", row);
}

std::vector<PushSocketStore::Row> PushSocketStore::rows(const char* sql) const {
  std::vector<Row> result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return result;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    Row row;
    row.deviceId = sqlite3_column_int64(statement, 0);
    const unsigned char* id = sqlite3_column_text(statement, 1);
    // The pointer may be null for an empty value; the byte count is then 0 and the literal only
    // gives assign() something valid to point at.
    row.persistentId.assign(id ? reinterpret_cast<const char*>(id) : "",
                            static_cast<size_t>(sqlite3_column_bytes(statement, 1)));
    const void* stanza = sqlite3_column_blob(statement, 2);
    row.stanza.assign(stanza ? static_cast<const char*>(stanza) : "",
                      static_cast<size_t>(sqlite3_column_bytes(statement, 2)));
    result.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return result;
}

std::vector<PushSocketStore::Row> PushSocketStore::downstream() const {
  return rows("SELECT device, persistent_id, stanza FROM downstream ORDER BY seq");
}

std::vector<PushSocketStore::Row> PushSocketStore::upstream() const {
  return rows("SELECT device, persistent_id, stanza FROM upstream ORDER BY seq");
}

} // namespace vod::backend
