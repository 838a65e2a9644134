/*
 * Keeps one JSON tree per namespace in a SQLite file, as a snapshot plus a log of the writes made
 * since. open() prepares the file, the tables and the statements; load() rebuilds the trees by
 * replaying the log over the snapshots; recordWrite() appends a batch and, once the log is large
 * enough, folds it into a new snapshot. The caller holds the trees and passes the new root in.
 * load() also refills the log sizes by which recordWrite() decides when to fold, so it belongs
 * before the first write.
 */
#include "backend/DatabaseStore.h"

#include "backend/Files.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Json.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::backend {
namespace {

// A floor for folding: a small snapshot is not rewritten until its log holds 1 MiB (1u << 20 =
// 1048576 bytes), unless the row limit is met first.
constexpr uint64_t kMinCompactionBytes = 1u << 20;
constexpr uint64_t kMaxLogRows = 20000;

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

} // namespace

struct DatabaseStore::Impl {
  // Running size of one namespace's log, kept in memory so that a write need not query the table.
  // bytes counts the JSON data without the paths; snapshotBytes is the JSON length of the current
  // snapshot, 0 when there is none.
  struct Log {
    uint64_t bytes = 0;
    uint64_t rows = 0;
    uint64_t snapshotBytes = 0;
  };

  sqlite3* db = nullptr;
  std::filesystem::path file;
  Statement insertWrite;
  Statement upsertSnapshot;
  Statement deleteWrites;
  std::map<std::string, Log> logs;

  // The statements are finalized by hand because members are destroyed only after this body, and
  // sqlite3_close refuses a connection that still has open statements.
  ~Impl() {
    insertWrite.reset();
    upsertSnapshot.reset();
    deleteWrites.reset();
    if (db) sqlite3_close(db);
  }

  Error error(const std::string& what) const {
    return backendError(what + " (" + file.string() + "): " + (db ? sqlite3_errmsg(db) : "cannot open"));
  }

  bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  Statement prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    return Statement(statement);
  }

  // Runs a prepared statement that returns no rows, then resets it.
  bool step(sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    // Resetting whatever the outcome leaves the statement reusable after a failure too; clearing
    // the bindings keeps one call's values out of the next.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc == SQLITE_DONE;
  }
};

DatabaseStore::DatabaseStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DatabaseStore::~DatabaseStore() = default;

std::variant<std::unique_ptr<DatabaseStore>, Error> DatabaseStore::open(const std::filesystem::path& file) {
  if (OptionalError error = ensurePrivateDirectory(file.parent_path(), 0700)) return *error;
  // SQLite gives its journal files the database file's mode: make that the owner's alone.
  if (int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  auto impl = std::make_unique<Impl>();
  impl->file = file;
  // SQLite usually hands back a handle even when opening fails: error() reads the message from it
  // and Impl's destructor closes it.
  if (sqlite3_open_v2(file.c_str(), &impl->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    return impl->error("Cannot open the database store");
  }
  sqlite3_busy_timeout(impl->db, 5000);
  // AUTOINCREMENT keeps seq numbers from being reused once folding has emptied the table. If a
  // snapshot covered seq 40 and the next write were numbered 1 again, load() would skip it as
  // already folded.
  if (!impl->exec("PRAGMA journal_mode=WAL") || !impl->exec("PRAGMA synchronous=NORMAL") ||
      !impl->exec("CREATE TABLE IF NOT EXISTS snapshots (ns TEXT PRIMARY KEY, seq INTEGER NOT NULL, "
                  "data TEXT NOT NULL)") ||
      !impl->exec(
          "CREATE TABLE IF NOT EXISTS writes (seq INTEGER PRIMARY KEY AUTOINCREMENT, ns TEXT NOT NULL, "
          "path TEXT NOT NULL, data TEXT NOT NULL)") ||
      !impl->exec("CREATE INDEX IF NOT EXISTS writes_by_ns ON writes (ns, seq)")) {
    return impl->error("Cannot prepare the database store");
  }
  impl->insertWrite = impl->prepare("INSERT INTO writes (ns, path, data) VALUES (?1, ?2, ?3)");
  impl->upsertSnapshot =
      impl->prepare("INSERT INTO snapshots (ns, seq, data) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (ns) DO UPDATE SET seq = excluded.seq, data = excluded.data");
  impl->deleteWrites = impl->prepare("DELETE FROM writes WHERE ns = ?1 AND seq <= ?2");
  if (!impl->insertWrite || !impl->upsertSnapshot || !impl->deleteWrites) {
    return impl->error("Cannot prepare the database store's statements");
  }
  return std::unique_ptr<DatabaseStore>(new DatabaseStore(std::move(impl)));
}

std::variant<DatabaseStore::Trees, Error> DatabaseStore::load() {
  Trees trees;
  std::map<std::string, int64_t> snapshotSeq;
  impl_->logs.clear();
  // Turns stored JSON into a node; a null column, malformed JSON or a value the node builder
  // rejects all come back as nullptr, which the callers report as an error.
  auto nodeOf = [](const unsigned char* text, int length) -> FNodePtr {
    if (!text) return nullptr;
    Result<Value> value =
        parseJson(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(length)), {true});
    if (!value.ok()) return nullptr;
    try {
      return FSnapshotUtilities::nodeFrom(value.value());
    } catch (const Exception&) {
      return nullptr;
    }
  };

  Statement snapshots = impl_->prepare("SELECT ns, seq, data FROM snapshots");
  if (!snapshots) return impl_->error("Cannot read the database store");
  int rc;
  while ((rc = sqlite3_step(snapshots.get())) == SQLITE_ROW) {
    std::string ns(reinterpret_cast<const char*>(sqlite3_column_text(snapshots.get(), 0)));
    int length = sqlite3_column_bytes(snapshots.get(), 2);
    FNodePtr root = nodeOf(sqlite3_column_text(snapshots.get(), 2), length);
    if (!root) return backendError("The stored snapshot of namespace \"" + ns + "\" is unreadable.");
    trees[ns] = root;
    snapshotSeq[ns] = sqlite3_column_int64(snapshots.get(), 1);
    impl_->logs[ns].snapshotBytes = static_cast<uint64_t>(length);
  }
  // The loop also ends on an error, so only SQLITE_DONE shows that the rows were read to the end.
  if (rc != SQLITE_DONE) return impl_->error("Cannot read the database store");

  // Replay must follow seq, because a later write may overlap the path of an earlier one.
  Statement writes = impl_->prepare("SELECT seq, ns, path, data FROM writes ORDER BY seq");
  if (!writes) return impl_->error("Cannot read the database store");
  while ((rc = sqlite3_step(writes.get())) == SQLITE_ROW) {
    int64_t seq = sqlite3_column_int64(writes.get(), 0);
    std::string ns(reinterpret_cast<const char*>(sqlite3_column_text(writes.get(), 1)));
    auto found = snapshotSeq.find(ns);
    // A snapshot with seq 40 already contains its namespace's writes up to 40, so replay there
    // resumes above 40. Other namespaces draw from the same sequence but have their own limit.
    if (found != snapshotSeq.end() && seq <= found->second) continue;
    const unsigned char* pathText = sqlite3_column_text(writes.get(), 2);
    int length = sqlite3_column_bytes(writes.get(), 3);
    FNodePtr node = nodeOf(sqlite3_column_text(writes.get(), 3), length);
    if (!node || !pathText) {
      return backendError("The stored write " + std::to_string(seq) + " of namespace \"" + ns +
                          "\" is unreadable.");
    }
    FNodePtr& root = trees[ns];
    if (!root) root = FEmptyNode::emptyNode();
    root = root->updateChild(FPath(reinterpret_cast<const char*>(pathText)), node);
    Impl::Log& log = impl_->logs[ns];
    log.bytes += static_cast<uint64_t>(length);
    log.rows += 1;
  }
  if (rc != SQLITE_DONE) return impl_->error("Cannot read the database store");
  return trees;
}

// Stores all of the sets or none of them. newRoot must already include them, since it becomes the
// snapshot when the log is folded.
OptionalError DatabaseStore::recordWrite(const std::string& ns, const Sets& sets, const FNodePtr& newRoot) {
  if (sets.empty()) return std::nullopt;
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through the batch.
  if (!impl_->exec("BEGIN IMMEDIATE")) return impl_->error("Cannot begin a write");
  Impl::Log& log = impl_->logs[ns];
  // Counts go into a copy that replaces the entry only after COMMIT, so a rolled back batch leaves
  // the sizes matching the table.
  Impl::Log updated = log;
  auto fail = [&](const std::string& what) {
    impl_->exec("ROLLBACK");
    return impl_->error(what);
  };
  sqlite3_stmt* insert = impl_->insertWrite.get();
  for (const auto& [path, node] : sets) {
    Result<std::string> json = writeJson(node->valForExport(true));
    if (!json.ok()) {
      impl_->exec("ROLLBACK");
      return backendError("A write cannot be stored: " + json.error().localizedDescription());
    }
    std::string pathText = path.toString();
    sqlite3_bind_text(insert, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, pathText.data(), static_cast<int>(pathText.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, json.value().data(), static_cast<int>(json.value().size()),
                      SQLITE_TRANSIENT);
    if (!impl_->step(insert)) return fail("Cannot store a write");
    updated.bytes += json.value().size();
    updated.rows += 1;
  }
  // With a 5 MiB snapshot the log is folded at 5 MiB, with a 10 KB one at 1 MiB. Letting the log
  // grow as large as the snapshot keeps the cost of rewriting the tree in proportion to the data
  // written.
  if (updated.bytes >= std::max(kMinCompactionBytes, updated.snapshotBytes) || updated.rows >= kMaxLogRows) {
    // This is the seq of the batch's last insert, and has to be read before anything else is
    // inserted on the connection.
    int64_t lastSeq = sqlite3_last_insert_rowid(impl_->db);
    Result<std::string> json = writeJson(newRoot->valForExport(true));
    if (!json.ok()) {
      impl_->exec("ROLLBACK");
      return backendError("A snapshot cannot be stored: " + json.error().localizedDescription());
    }
    sqlite3_stmt* upsert = impl_->upsertSnapshot.get();
    sqlite3_bind_text(upsert, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(upsert, 2, lastSeq);
    sqlite3_bind_text(upsert, 3, json.value().data(), static_cast<int>(json.value().size()),
                      SQLITE_TRANSIENT);
    if (!impl_->step(upsert)) return fail("Cannot store a snapshot");
    sqlite3_stmt* remove = impl_->deleteWrites.get();
    sqlite3_bind_text(remove, 1, ns.data(), static_cast<int>(ns.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(remove, 2, lastSeq);
    if (!impl_->step(remove)) return fail("Cannot fold the write log");
    updated = Impl::Log{0, 0, json.value().size()};
  }
  if (!impl_->exec("COMMIT")) return fail("Cannot commit a write");
  log = updated;
  return std::nullopt;
}

} // namespace vod::backend
