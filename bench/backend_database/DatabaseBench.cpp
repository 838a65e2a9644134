// The realtime database under load: 10k acknowledged puts from one connection, each fanned out to
// 10 listening connections, against the baseline of the same number of raw websocket echo round
// trips through the same backend (same server, same client, same message size). The ratio is what
// matters: it is the cost of the database work (validation, the tree, the SQLite commit, the 10
// pushes) over the bare transport.
// Beside them, 10k task creations (one three-path update each, as the app makes them) by a signed-in
// manager with the app's access rules judging every one, and the same with the rules off: their
// ratio is the cost of the judge.
// And 1k statistics round trips by one client while another, not signed in, keeps sending writes
// of nearly the largest message under the app's rules, against the same round trips with nobody
// else connected: their ratio is how much one client's large refused writes delay the others.
// And the longest a put in one namespace waits while a signed-in client's merge of 30,000 children
// lands in another (its rows stored, its snapshot folded), beside the floor of that work: the same
// 30,000 rows inserted and folded by SQLite alone, in a file of the same form.
#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "backend/http/WebSocketEndpoint.h"
#include "bench/support/Smoke.h"
#include "platform/text/Json.h"
#include "tests/support/DatabaseClient.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>
#include <stdlib.h>
#include <thread>

namespace {

using namespace vod;
using vod::backend::DatabaseClient;

const int kOperations = bench::fullOrSmoke(10000, 100);
constexpr int kListeners = 10;
constexpr const char* kNamespace = "vod-local";

class BenchBackend {
 public:
  explicit BenchBackend(bool appRules = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-db-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    backend::BackendOptions options;
    options.dataDir = dir_ / "data";
    options.realtimeDatabase = true;
    options.appRules = appRules;
    backend_ = std::make_unique<backend::Backend>(options);
    if (backend_->start()) throw std::runtime_error("the backend did not start");
    backend_->database().setLogSink([](const std::string&) {});
    if (!appRules && backend_->database().setRules({{"/", "true", "true"}}))
      throw std::runtime_error("rules");
  }
  ~BenchBackend() {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  backend::Backend& get() { return *backend_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<backend::Backend> backend_;
};

Value putBody(int i) {
  return Value(Dictionary{{"p", "/bench/item" + std::to_string(i % 100)},
                          {"d", Dictionary{{"n", i}, {"title", "a task title of ordinary length"}}}});
}

void BM_DatabasePutsFannedOutTo10Listeners(benchmark::State& state) {
  BenchBackend server;
  uint16_t port = server.get().httpPort();
  std::vector<std::unique_ptr<DatabaseClient>> listeners;
  for (int i = 0; i < kListeners; ++i) {
    listeners.push_back(std::make_unique<DatabaseClient>(port, kNamespace));
    listeners.back()->handshake();
    listeners.back()->call("q", Dictionary{{"p", "/bench"}, {"h", ""}});
  }
  DatabaseClient writer(port, kNamespace);
  writer.handshake();
  for (auto _ : state) {
    for (int i = 0; i < kOperations; ++i) {
      Value reply = writer.call("p", putBody(i));
      if (reply["s"] != Value("ok")) {
        state.SkipWithError("a put was not acknowledged");
        return;
      }
    }
    // Every listener has every push.
    for (auto& listener : listeners) {
      for (int received = 0; received < kOperations; ++received) {
        if (!listener->next()) {
          state.SkipWithError("a push did not arrive");
          return;
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_DatabasePutsFannedOutTo10Listeners)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineWebSocketEchoRoundTrips(benchmark::State& state) {
  BenchBackend server;
  backend::WebSocketBehaviour echo;
  echo.echo = true;
  echo.sendHandshake = false;
  server.get().webSocketEndpoint().setBehaviour(echo);
  DatabaseClient client(server.get().httpPort(), kNamespace);
  for (auto _ : state) {
    for (int i = 0; i < kOperations; ++i) {
      Value request(Dictionary{{"t", "d"}, {"d", Dictionary{{"r", i}, {"a", "p"}, {"b", putBody(i)}}}});
      client.sendFrame(writeJson(request).value());
      if (!client.next()) {
        state.SkipWithError("an echo did not arrive");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_BaselineWebSocketEchoRoundTrips)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10k task creations by the manager "mgr" for the seller "ana", each one merge of the three copies.
void runTaskCreations(benchmark::State& state, bool appRules) {
  BenchBackend server(appRules);
  auto& database = server.get().database();
  for (auto [uid, level] : {std::pair{"mgr", 5}, std::pair{"ana", 10}}) {
    Value record(Dictionary{
        {"Correo", std::string(uid) + "@t.mx"}, {"Nombre", uid}, {"Type", "x"}, {"TypeID", level}});
    if (database.write(kNamespace, std::string("/us3r1nf0/") + uid, record)) throw std::runtime_error("seed");
  }
  DatabaseClient writer(server.get().httpPort(), kNamespace);
  writer.handshake();
  if (writer.call("auth", Dictionary{{"cred", database.mintIdToken("mgr")}})["s"] != Value("ok"))
    throw std::runtime_error("auth");
  int next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kOperations; ++i) {
      std::string id = "task" + std::to_string(next++);
      Dictionary record{{"Owner", "mgr"},     {"User", "ana"},
                        {"Title", "Reponer"}, {"Date", "d"},
                        {"Updated", "d"},     {"ID", id},
                        {"Status", 0},        {"TimeStamp", Dictionary{{".sv", "timestamp"}}}};
      Value body(Dictionary{{"p", "/"},
                            {"d", Dictionary{{"tasks/global/" + id, record},
                                             {"tasks/by-owner/mgr/" + id, record},
                                             {"tasks/by-user/ana/" + id, record}}}});
      if (writer.call("m", body)["s"] != Value("ok")) {
        state.SkipWithError("a task creation was not acknowledged");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}

void BM_TaskCreationsWithTheAppsRules(benchmark::State& state) {
  runTaskCreations(state, true);
}
BENCHMARK(BM_TaskCreationsWithTheAppsRules)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaskCreationsWithRulesOff(benchmark::State& state) {
  runTaskCreations(state, false);
}
BENCHMARK(BM_TaskCreationsWithRulesOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1k statistics round trips; with `flood`, a second connection keeps sending unsigned writes of
// nearly 1 MiB (the message bound) meanwhile, each one answered before the next.
void runRoundTripsBeside(benchmark::State& state, bool flood) {
  BenchBackend server(true);
  uint16_t port = server.get().httpPort();
  DatabaseClient client(port, kNamespace);
  client.handshake();
  std::atomic<bool> done{false};
  std::thread flooder;
  if (flood) {
    flooder = std::thread([&] {
      DatabaseClient attacker(port, kNamespace);
      attacker.handshake();
      Value body(Dictionary{{"p", "/tasks/global/x"}, {"d", std::string(1000000, 'x')}});
      while (!done) attacker.call("p", body);
    });
  }
  const int kRoundTrips = bench::fullOrSmoke(1000, 20);
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      if (client.call("s", Dictionary{{"c", Dictionary{}}})["s"] != Value("ok")) {
        state.SkipWithError("a round trip was not answered");
        break;
      }
    }
  }
  done = true;
  if (flooder.joinable()) flooder.join();
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_RoundTripsBesideRefusedLargeWrites(benchmark::State& state) {
  runRoundTripsBeside(state, true);
}
BENCHMARK(BM_RoundTripsBesideRefusedLargeWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineRoundTripsAlone(benchmark::State& state) {
  runRoundTripsBeside(state, false);
}
BENCHMARK(BM_BaselineRoundTripsAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const int kMergeChildren = bench::fullOrSmoke(30000, 1000);

// The children of the large merge: about 12 bytes each, as a hostile client would make them.
Value manyChildren() {
  Dictionary children;
  for (int i = 0; i < kMergeChildren; ++i)
    children.set("k" + std::to_string(100000 + i), "v" + std::to_string(i));
  return Value(std::move(children));
}

// Puts by a client in namespace "other" while a client in namespace "scratch" merges 30,000
// children: the counter "longest_put_ms" is the longest any put waited (the time is the merge's).
void BM_PutsBesideA30000ChildMergeInAnotherNamespace(benchmark::State& state) {
  BenchBackend server;
  auto& database = server.get().database();
  uint16_t port = server.get().httpPort();
  auto signedIn = [&](const char* ns, const char* uid) {
    auto client = std::make_unique<DatabaseClient>(port, ns);
    client->handshake();
    if (client->call("auth", Dictionary{{"cred", database.mintIdToken(uid)}})["s"] != Value("ok"))
      throw std::runtime_error("auth");
    return client;
  };
  auto bystander = signedIn("other", "seller");
  auto attacker = signedIn("scratch", "anonymous-1");
  const Value merge(Dictionary{{"p", "/scratch"}, {"d", manyChildren()}});
  double longest = 0;
  int round = 0;
  for (auto _ : state) {
    std::atomic<bool> merging{true};
    bool merged = false;
    std::thread writer([&] {
      merged = attacker->call("m", merge)["s"] == Value("ok");
      merging = false;
    });
    for (int i = 0; i < 3 || merging; ++i) {
      auto start = std::chrono::steady_clock::now();
      Value reply = bystander->call(
          "p", Dictionary{{"p", "/bystander"}, {"d", Dictionary{{"round", round}, {"i", i}}}});
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      longest = std::max(longest, took.count());
      if (reply["s"] != Value("ok")) {
        merging = false;
        writer.join();
        state.SkipWithError("a put was not acknowledged");
        return;
      }
    }
    writer.join();
    if (!merged) {
      state.SkipWithError("the merge was not acknowledged");
      return;
    }
    ++round;
  }
  state.counters["longest_put_ms"] = longest;
}
BENCHMARK(BM_PutsBesideA30000ChildMergeInAnotherNamespace)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor of the merge's storing: 30,000 rows of the same sizes inserted in one transaction
// into a write-ahead-log file with the same tables, then folded into one snapshot row.
void BM_BaselineSqliteInsertsAndFolds30000Rows(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vod-sqlite-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path dir = pattern;
  sqlite3* db = nullptr;
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  };
  if (sqlite3_open((dir / "raw.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
       "CREATE TABLE snapshots (ns TEXT PRIMARY KEY, seq INTEGER NOT NULL, data TEXT NOT NULL);"
       "CREATE TABLE writes (seq INTEGER PRIMARY KEY AUTOINCREMENT, ns TEXT NOT NULL, path TEXT NOT NULL, "
       "data TEXT NOT NULL);"
       "CREATE INDEX writes_by_ns ON writes (ns, seq)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* snapshot = nullptr;
  sqlite3_stmt* fold = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO writes (ns, path, data) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO snapshots (ns, seq, data) VALUES (?1, ?2, ?3)", -1,
                     &snapshot, nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM writes WHERE ns = ?1 AND seq <= ?2", -1, &fold, nullptr);
  if (!insert || !snapshot || !fold) throw std::runtime_error("prepare");
  std::string tree = "{";
  for (int i = 0; i < kMergeChildren; ++i)
    tree += (i ? ",\"k" : "\"k") + std::to_string(100000 + i) + "\":\"v" + std::to_string(i) + "\"";
  tree += "}";
  for (auto _ : state) {
    exec("BEGIN");
    for (int i = 0; i < kMergeChildren; ++i) {
      std::string path = "/scratch/k" + std::to_string(100000 + i);
      std::string value = "\"v" + std::to_string(i) + "\"";
      sqlite3_bind_text(insert, 1, "scratch", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
      sqlite3_reset(insert);
    }
    exec("COMMIT");
    sqlite3_int64 last = sqlite3_last_insert_rowid(db);
    exec("BEGIN");
    sqlite3_bind_text(snapshot, 1, "scratch", -1, SQLITE_STATIC);
    sqlite3_bind_int64(snapshot, 2, last);
    sqlite3_bind_text(snapshot, 3, tree.data(), static_cast<int>(tree.size()), SQLITE_STATIC);
    if (sqlite3_step(snapshot) != SQLITE_DONE) throw std::runtime_error("snapshot");
    sqlite3_reset(snapshot);
    sqlite3_bind_text(fold, 1, "scratch", -1, SQLITE_STATIC);
    sqlite3_bind_int64(fold, 2, last);
    if (sqlite3_step(fold) != SQLITE_DONE) throw std::runtime_error("fold");
    sqlite3_reset(fold);
    exec("COMMIT");
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(snapshot);
  sqlite3_finalize(fold);
  sqlite3_close(db);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_BaselineSqliteInsertsAndFolds30000Rows)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
