// The reliable message queue's store beside raw SQLite running the same statements on a database
// of the same schema and size, in the same run: saving an outgoing message with 1k and 10k already
// queued, acknowledging 250 ids, and looking a sync message up among 100 and 10k records (the raw
// lookup also with an index on rmq_id, to show whether one is worth adding).
#include "messaging/VODMessagingRmqManager.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "platform/stores/Sandbox.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace vod {
namespace {

namespace fs = std::filesystem;

// Times queue store operations in pairs, one benchmark going through VODMessagingRmqManager and
// its partner calling SQLite directly. Each benchmark first creates a BenchSandbox, since that
// sets the root behind Sandbox::documents(), then has fill build and close the database file
// before the manager or the raw connection starts on it. The manager side fills rmq2.sqlite and
// passes the name "rmq2", while the raw side opens a file directly under the sandbox root. Setup
// stays outside the measured loop, or between PauseTiming and ResumeTiming where rows must be
// restored. Every table uses IF NOT EXISTS, so the schema can be run again on a file that already
// has it.
constexpr const char* kSchema =
    "create TABLE IF NOT EXISTS outgoingRmqMessages (_id INTEGER PRIMARY KEY, rmq_id INTEGER, type INTEGER, "
    "ts "
    "INTEGER, data BLOB);"
    "create TABLE IF NOT EXISTS lastrmqid (_id INTEGER PRIMARY KEY, rmq_id INTEGER);"
    "create TABLE IF NOT EXISTS s2dRmqIds_1 (_id INTEGER PRIMARY KEY, rmq_id TEXT);"
    "create TABLE IF NOT EXISTS incomingSyncMessages (_id INTEGER PRIMARY KEY, rmq_id TEXT, expiration_ts "
    "INTEGER, apns_recv INTEGER, mcs_recv INTEGER);";

// A sandbox of its own for one benchmark, removed afterwards.
class BenchSandbox {
 public:
  BenchSandbox() : root_(Sandbox::makeTemporaryRoot()) { Sandbox::setRoot(root_); }
  // The root is reset before the directory goes, so Sandbox stops pointing at a deleted path. The
  // error_code overload keeps a failed removal from throwing out of the destructor. Benchmarks
  // declare the sandbox first, so it is destroyed last, after a manager declared below it.
  ~BenchSandbox() {
    Sandbox::setRoot({});
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path file(const char* name) const { return root_ / name; }

 private:
  fs::path root_;
};

// Uses sqlite3_exec because it runs every statement in a semicolon-separated string, which kSchema
// needs; sqlite3_prepare_v2 would compile only the first.
void exec(sqlite3* db, const std::string& sql) {
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// Fills the tables in one transaction: `outgoing` messages with ids from 1, `sync` sync records
// named "sync-<n>".
void fill(const fs::path& file, int64_t outgoing, int64_t sync, bool indexSync = false) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  exec(db, kSchema);
  exec(db, "BEGIN");
  // The recursive query counts from 1 to the requested number. With 0 it still yields its seed row
  // i = 1, so the trailing "WHERE 0 > 0" is what keeps the table empty.
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(outgoing) +
               ") INSERT INTO outgoingRmqMessages (rmq_id, type, data) SELECT i, 8, randomblob(120) FROM n "
               "WHERE " +
               std::to_string(outgoing) + " > 0");
  exec(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(sync) +
          ") INSERT INTO incomingSyncMessages (rmq_id, expiration_ts, apns_recv, mcs_recv) SELECT 'sync-' || "
          "i, 2000000000, 1, 0 FROM n WHERE " +
          std::to_string(sync) + " > 0");
  // Built after the rows are inserted and inside the same transaction. It has no IF NOT EXISTS, so
  // ask for it only once per file.
  if (indexSync) exec(db, "CREATE INDEX sync_rmq_id ON incomingSyncMessages (rmq_id)");
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// Appends an app_data entry to the caller's stanza as well as returning the bytes, so calling it
// again on the same stanza makes it grow unless app_data is cleared in between.
std::string stanzaBytes(DtalkDataMessageStanza& stanza) {
  stanza.set_from("sender");
  stanza.set_category("com.example.app");
  auto* data = stanza.add_app_data();
  data->set_key("text");
  data->set_value(std::string(80, 'x'));
  return stanza.SerializeAsString();
}

void BM_Rmq_SaveRmqMessage(benchmark::State& state) {
  BenchSandbox sandbox;
  fill(Sandbox::documents() / "rmq2.sqlite", state.range(0), 0);
  VODMessagingRmqManager manager("rmq2");
  manager.loadRmqId();
  DtalkDataMessageStanza stanza;
  // Called only to fill in the stanza; the returned bytes are not needed here.
  stanzaBytes(stanza);
  for (auto _ : state) {
    // Each save starts from a stanza without a persistent id, whatever the previous save left in
    // it.
    stanza.clear_persistent_id();
    benchmark::DoNotOptimize(manager.saveRmqMessage(stanza, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}

// The baseline: the same INSERT prepared, bound, stepped and finalised per message.
void BM_RawSqlite_SaveRmqMessage(benchmark::State& state) {
  BenchSandbox sandbox;
  fs::path file = sandbox.file("raw.sqlite");
  fill(file, state.range(0), 0);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  DtalkDataMessageStanza stanza;
  // Continues after the prefilled ids: with 1000 rows queued, the first insert uses 1001.
  int64_t id = state.range(0) + 1;
  for (auto _ : state) {
    stanza.set_persistent_id(std::to_string(id));
    std::string bytes = stanzaBytes(stanza);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO outgoingRmqMessages (rmq_id, type, data) VALUES (?, ?, ?)", -1,
                       &insert, nullptr);
    sqlite3_bind_int64(insert, 1, id++);
    sqlite3_bind_int(insert, 2, 8);
    sqlite3_bind_blob(insert, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    benchmark::DoNotOptimize(sqlite3_step(insert));
    sqlite3_finalize(insert);
    // Without this, the stanza would gain another 80-byte value per iteration and later inserts
    // would write ever larger blobs.
    stanza.clear_app_data();
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

std::vector<std::string> ids250() {
  std::vector<std::string> ids;
  for (int i = 1; i <= 250; ++i) ids.push_back(std::to_string(i));
  return ids;
}

void BM_Rmq_RemoveRmqMessagesWithRmqIds250(benchmark::State& state) {
  BenchSandbox sandbox;
  fs::path file = Sandbox::documents() / "rmq2.sqlite";
  fill(file, 0, 0);
  VODMessagingRmqManager manager("rmq2");
  manager.loadRmqId();
  std::vector<std::string> ids = ids250();
  for (auto _ : state) {
    state.PauseTiming();
    // The previous iteration deleted the rows, so ids 1 to 250 are put back off the clock. fill
    // uses its own connection and commits before timing resumes.
    fill(file, 250, 0);
    state.ResumeTiming();
    benchmark::DoNotOptimize(manager.removeRmqMessagesWithRmqIds(ids));
  }
  state.SetItemsProcessed(state.iterations() * 250);
}

// The baseline: the same statements: the floor, then three DELETEs of 100, 100 and 50 bound ids.
void BM_RawSqlite_DeleteRmqIds250(benchmark::State& state) {
  BenchSandbox sandbox;
  fs::path file = sandbox.file("raw.sqlite");
  fill(file, 0, 0);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::vector<std::string> ids = ids250();
  for (auto _ : state) {
    state.PauseTiming();
    fill(file, 250, 0);
    state.ResumeTiming();
    // The acknowledged floor first, as the manager writes it.
    sqlite3_stmt* floor = nullptr;
    // The fixed primary key 1 makes this replace the same row each time, so the table does not
    // grow.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO lastrmqid (_id, rmq_id) VALUES (?, ?)", -1, &floor,
                       nullptr);
    sqlite3_bind_int(floor, 1, 1);
    sqlite3_bind_int64(floor, 2, 251);
    sqlite3_step(floor);
    sqlite3_finalize(floor);
    int64_t deleted = 0;
    // For 250 ids, start takes 0, 100 and 200, giving counts of 100, 100 and 50. The SQL already
    // holds one placeholder, so the last batch appends 49 more.
    for (size_t start = 0; start < ids.size(); start += 100) {
      size_t count = std::min<size_t>(100, ids.size() - start);
      std::string sql = "DELETE FROM outgoingRmqMessages WHERE  rmq_id = ?";
      for (size_t i = 1; i < count; ++i) sql += " OR rmq_id = ?";
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
      for (size_t i = 0; i < count; ++i) {
        sqlite3_bind_int64(statement, static_cast<int>(i + 1), std::stoll(ids[start + i]));
      }
      // sqlite3_changes reports only the latest statement, hence the running sum over the batches.
      if (sqlite3_step(statement) == SQLITE_DONE) deleted += sqlite3_changes(db);
      sqlite3_finalize(statement);
    }
    benchmark::DoNotOptimize(deleted);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 250);
}

void BM_Rmq_QuerySyncMessage(benchmark::State& state) {
  BenchSandbox sandbox;
  fill(Sandbox::documents() / "rmq2.sqlite", 0, state.range(0));
  VODMessagingRmqManager manager("rmq2");
  // Picks a record from the middle: sync-50 of 100, sync-5000 of 10000.
  std::string id = "sync-" + std::to_string(state.range(0) / 2);
  for (auto _ : state) benchmark::DoNotOptimize(manager.querySyncMessageWithRmqID(id));
}

// The baseline: the same SELECT prepared, bound, stepped to the end and finalised per lookup; the
// second argument adds an index on rmq_id.
void BM_RawSqlite_QuerySyncMessage(benchmark::State& state) {
  BenchSandbox sandbox;
  fs::path file = sandbox.file("raw.sqlite");
  fill(file, 0, state.range(0), state.range(1) != 0);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string id = "sync-" + std::to_string(state.range(0) / 2);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT rmq_id, expiration_ts, apns_recv, mcs_recv FROM incomingSyncMessages WHERE rmq_id = ?",
        -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    // Stepping continues past the match until no row is left. As rmq_id is not declared unique,
    // the lookup without an index scans the whole table, wherever the match lies.
    int64_t expiry = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) expiry = sqlite3_column_int64(statement, 1);
    benchmark::DoNotOptimize(expiry);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

BENCHMARK(BM_Rmq_SaveRmqMessage)->Arg(1000)->Arg(10000);
BENCHMARK(BM_RawSqlite_SaveRmqMessage)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Rmq_RemoveRmqMessagesWithRmqIds250);
BENCHMARK(BM_RawSqlite_DeleteRmqIds250);
BENCHMARK(BM_Rmq_QuerySyncMessage)->Arg(100)->Arg(10000);
// The first argument is the record count, the second switches the index on when it is not 0.
BENCHMARK(BM_RawSqlite_QuerySyncMessage)->Args({100, 0})->Args({10000, 0})->Args({100, 1})->Args({10000, 1});

} // namespace
} // namespace vod
