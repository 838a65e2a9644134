/*
 * Keeps a namespace as one snapshot row plus the log rows numbered after it; all namespaces share
 * one sequence of numbers. Opening prepares the statements, and loading rebuilds both the trees
 * and the counters in Impl::logs. Recording a write adds to those counters and compares them with
 * the size of the last snapshot to decide when to fold. Load before recording, or the counters
 * start from zero and ignore what the file already holds. Counters change after a commit, so a
 * failed write leaves them as they were.
 */
#include "backend/database/DatabaseStore.h"

#include "backend/datafolder/Files.h"
#include "backend/sqlite/Sqlite.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::backend {
namespace {

// The floor keeps a small namespace from being rewritten after nearly every write.
constexpr uint64_t kMinCompactionBytes = 1u << 20;
// Bounds the replay when values are tiny: 20000 values of 5 bytes are 100000 bytes, far below the
// byte limit.
constexpr uint64_t kMaxLogRows = 20000;
// Rows of one write inserted by one statement: a merge of many children costs fewer steps.
constexpr size_t kRowsPerInsert = 64;

} // namespace

struct DatabaseStore::Impl {
  // What the namespace's log has gathered since its last fold: `bytes` counts the values' JSON
  // without the paths, and `snapshotBytes` is the size the log is measured against.
  struct Log {
    uint64_t bytes = 0;
    uint64_t rows = 0;
    uint64_t snapshotBytes = 0;
  };

  // Declared before the statements so that it is destroyed after them.
  std::unique_ptr<SqliteDatabase> db;
  SqliteStatement insertWrite;
  SqliteStatement insertWrites; // kRowsPerInsert rows: ns ?1, then path and data of each
  SqliteStatement upsertSnapshot;
  SqliteStatement deleteWrites;
  std::map<std::string, Log> logs;

  Error error(const std::string& what) const { return db->error(what); }

  // Stores `text` as the snapshot of `ns` after the write `seq` and folds the log up to it (the
  // stored one is kept when it is later). REQUIRES: a transaction begun.
  OptionalError storeSnapshot(const std::string& ns, int64_t seq, const std::string& text) {
    upsertSnapshot.bindText(1, ns);
    upsertSnapshot.bindInt64(2, seq);
    upsertSnapshot.bindText(3, text);
    if (!step(upsertSnapshot)) return error("Cannot store a snapshot");
    // Runs even when the upsert kept a later stored snapshot: that one covers the rows up to `seq`
    // too.
    deleteWrites.bindText(1, ns);
    deleteWrites.bindInt64(2, seq);
    if (!step(deleteWrites)) return error("Cannot fold the write log");
    return std::nullopt;
  }

  // Runs a prepared statement that returns no rows, then resets it.
  static bool step(SqliteStatement& statement) {
    bool done = statement.run();
    // Reset after a failure as well, since SQLite refuses new bindings on a statement that is
    // still under way.
    statement.reset();
    return done;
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
  // AUTOINCREMENT matters here: folding deletes rows, and a plain rowid could start again from a
  // low number. New writes would then be numbered at or below their snapshot's seq, and load would
  // skip them.
  auto opened = SqliteDatabase::open(
      file, "the database store",
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS snapshots (ns TEXT PRIMARY KEY, seq INTEGER NOT NULL, data TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS writes (seq INTEGER PRIMARY KEY AUTOINCREMENT, ns TEXT NOT NULL, "
      "path TEXT NOT NULL, data TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS writes_by_ns ON writes (ns, seq)");
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  impl->insertWrite = impl->db->prepare("INSERT INTO writes (ns, path, data) VALUES (?1, ?2, ?3)");
  std::string rows;
  for (size_t i = 0; i < kRowsPerInsert; ++i) {
    // Row 0 becomes (?1, ?2, ?3), row 1 (?1, ?4, ?5) and row 63 (?1, ?128, ?129); recordWrite
    // binds by the same arithmetic.
    rows += (i ? ", (?1, ?" : "(?1, ?") + std::to_string(2 + 2 * i) + ", ?" + std::to_string(3 + 2 * i) + ")";
  }
  impl->insertWrites = impl->db->prepare(("INSERT INTO writes (ns, path, data) VALUES " + rows).c_str());
  // The WHERE clause leaves the stored row alone when its seq is equal or later, so a snapshot
  // handed in late cannot take the tree back.
  impl->upsertSnapshot =
      impl->db->prepare("INSERT INTO snapshots (ns, seq, data) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT (ns) DO UPDATE SET seq = excluded.seq, data = excluded.data "
                        "WHERE excluded.seq > snapshots.seq");
  impl->deleteWrites = impl->db->prepare("DELETE FROM writes WHERE ns = ?1 AND seq <= ?2");
  if (!impl->insertWrite || !impl->insertWrites || !impl->upsertSnapshot || !impl->deleteWrites) {
    return impl->error("Cannot prepare the database store's statements");
  }
  return std::unique_ptr<DatabaseStore>(new DatabaseStore(std::move(impl)));
}

std::variant<DatabaseStore::Trees, Error> DatabaseStore::load() {
  Trees trees;
  std::map<std::string, int64_t> snapshotSeq;
  // The loops below add to the counters, so a second load must start them afresh.
  impl_->logs.clear();
  // Gives null both for text that does not parse and for a value that makes no node; the callers
  // turn either into an error.
  auto nodeOf = [](std::string_view text) -> FNodePtr {
    Result<Value> value = parseJson(text, {true});
    if (!value.ok()) return nullptr;
    try {
      return FSnapshotUtilities::nodeFrom(value.value());
    } catch (const Exception&) {
      return nullptr;
    }
  };

  SqliteStatement snapshots = impl_->db->prepare("SELECT ns, seq, data FROM snapshots");
  SqliteStep step;
  while ((step = snapshots.step()) == SqliteStep::row) {
    std::string ns = snapshots.columnText(0);
    std::string_view data = snapshots.columnView(2);
    FNodePtr root = snapshots.columnIsNull(2) ? nullptr : nodeOf(data);
    if (!root) return backendError("The stored snapshot of namespace \"" + ns + "\" is unreadable.");
    trees[ns] = root;
    snapshotSeq[ns] = snapshots.columnInt64(1);
    impl_->logs[ns].snapshotBytes = data.size();
  }
  if (step != SqliteStep::done) return impl_->error("Cannot read the database store");

  // Order decides the result, because a later set may replace a path that an earlier one wrote.
  SqliteStatement writes = impl_->db->prepare("SELECT seq, ns, path, data FROM writes ORDER BY seq");
  while ((step = writes.step()) == SqliteStep::row) {
    int64_t seq = writes.columnInt64(0);
    std::string ns = writes.columnText(1);
    auto found = snapshotSeq.find(ns);
    // The snapshot already holds these rows; replaying them over it could bring back older values.
    if (found != snapshotSeq.end() && seq <= found->second) continue;
    std::string_view data = writes.columnView(3);
    FNodePtr node = writes.columnIsNull(3) ? nullptr : nodeOf(data);
    if (!node || writes.columnIsNull(2)) {
      return backendError("The stored write " + std::to_string(seq) + " of namespace \"" + ns +
                          "\" is unreadable.");
    }
    FNodePtr& root = trees[ns];
    // A namespace that has not been folded yet has no snapshot and grows from the empty tree.
    if (!root) root = FEmptyNode::emptyNode();
    root = root->updateChild(FPath(writes.columnText(2)), node);
    Impl::Log& log = impl_->logs[ns];
    // Only replayed rows are counted, so folding comes due after a restart as it would have
    // without one.
    log.bytes += data.size();
    log.rows += 1;
  }
  if (step != SqliteStep::done) return impl_->error("Cannot read the database store");
  return trees;
}

Result<std::string> DatabaseStore::textOf(const FNodePtr& node) {
  return writeJson(node->valForExport(true));
}

OptionalError DatabaseStore::recordWrite(const std::string& ns, const Sets& sets, const FNodePtr& newRoot,
                                         std::optional<Snapshot>* due) {
  if (sets.empty()) return std::nullopt;
  SqliteTransaction transaction(*impl_->db);
  if (!transaction.begun()) return impl_->error("Cannot begin a write");
  Impl::Log& log = impl_->logs[ns];
  // Counted on a copy that replaces the entry once the commit succeeds; every error return before
  // that leaves the entry unchanged.
  Impl::Log updated = log;
  // In order (the rows of one statement take ascending numbers), whole batches first.
  for (size_t at = 0; at < sets.size();) {
    // 130 sets run as two statements of 64 rows and two of one row.
    bool batch = sets.size() - at >= kRowsPerInsert;
    SqliteStatement& insert = batch ? impl_->insertWrites : impl_->insertWrite;
    size_t count = batch ? kRowsPerInsert : 1;
    insert.bindText(1, ns);
    for (size_t i = 0; i < count; ++i) {
      const auto& [path, json] = sets[at + i];
      insert.bindText(static_cast<int>(2 + 2 * i), path);
      insert.bindText(static_cast<int>(3 + 2 * i), json);
      updated.bytes += json.size();
    }
    if (!Impl::step(insert)) return impl_->error("Cannot store a write");
    updated.rows += count;
    at += count;
  }
  // After a 5 MiB snapshot the next is due at 5 MiB of log, after a 10 KiB one at 1 MiB, so the
  // cost of rewriting a tree stays in proportion to what was written.
  bool snapshotDue =
      updated.bytes >= std::max(kMinCompactionBytes, updated.snapshotBytes) || updated.rows >= kMaxLogRows;
  if (snapshotDue && due) {
    int64_t lastSeq = impl_->db->lastInsertRowid();
    if (!transaction.commit()) return impl_->error("Cannot commit a write");
    // Counted from here on (a snapshot that is never stored leaves the log to the next one).
    log = Impl::Log{0, 0, updated.snapshotBytes};
    *due = Snapshot{ns, lastSeq, newRoot};
    return std::nullopt;
  }
  if (snapshotDue) {
    // Read before storeSnapshot, whose insert into the other table would change the last rowid. It
    // is the number of the last set, so the snapshot covers the entire write.
    int64_t lastSeq = impl_->db->lastInsertRowid();
    Result<std::string> json = textOf(newRoot);
    // The snapshot shares the write's transaction here, so failing to make or store it fails the
    // write too.
    if (!json.ok())
      return backendError("A snapshot cannot be stored: " + json.error().localizedDescription());
    if (OptionalError error = impl_->storeSnapshot(ns, lastSeq, json.value())) return error;
    updated = Impl::Log{0, 0, json.value().size()};
  }
  if (!transaction.commit()) return impl_->error("Cannot commit a write");
  log = updated;
  return std::nullopt;
}

OptionalError DatabaseStore::recordSnapshot(const Snapshot& snapshot, const std::string& text) {
  Impl::Log& log = impl_->logs[snapshot.ns];
  SqliteTransaction transaction(*impl_->db);
  if (!transaction.begun()) return impl_->error("Cannot begin a snapshot");
  if (OptionalError error = impl_->storeSnapshot(snapshot.ns, snapshot.seq, text)) return error;
  if (!transaction.commit()) return impl_->error("Cannot commit a snapshot");
  // The bytes and rows are left alone: recordWrite set them to zero when it handed the snapshot
  // out, and by now they may count later writes, whose rows have higher numbers and stay in the
  // log.
  log.snapshotBytes = text.size();
  return std::nullopt;
}

} // namespace vod::backend
