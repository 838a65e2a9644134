// The repo and public interface under load:
//  - a local three-path update observed by three lists of 10k children, next to the baseline of a
//    single set observed by one list of 10k children (the connection acknowledges at once);
//  - a write on one client to the event on another through the local realtime database, next to
//    the baseline of two Boost.Beast clients making the same put and push through the same backend,
//    the same with the path's thread hops, and a Boost.Beast client's websocket echo round trip
//    through it;
//  - server data of 10k tasks arriving as one "d" push (4.9 MB of JSON) to the value event of an
//    observer: through the websocket from a scripted server; handed straight to the repo on its
//    queue (read into nodes, and through a value as every push went before); and the message read
//    into nodes alone; all next to the baseline of a simdjson DOM parse of the same message text.
#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "bench/support/BackendEcho.h"
#include "bench/support/EventCounter.h"
#include "bench/support/RawPutToPush.h"
#include "bench/support/TaskData.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/model/FRepoInfo.h"
#include "database/sync/FRepo.h"
#include "database/sync/FRepoManager.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "database/sync/VODDatabaseReference.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FAuthTokenProvider.h"
#include "database/transport/FDatabaseQueue.h"
#include "database/transport/FRepoConnection.h"
#include "database/transport/FServerDataPush.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/NotificationCenter.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <simdjson.h>

namespace vod {
namespace {

using Counter = bench::EventCounter;

// A connection that acknowledges every write at once and never answers listens.
class AckingConnection final : public FRepoConnection {
 public:
  void setDelegate(std::weak_ptr<FRepoConnectionDelegate>) override {}
  void open() override {}
  void listen(const FQuerySpec&, std::optional<int64_t>, std::shared_ptr<const FSyncTreeHash>,
              ListenCallback) override {}
  void unlisten(const FQuerySpec&, std::optional<int64_t>) override {}
  void putData(const Value&, const std::string&, std::optional<std::string>,
               FCompletionStatusBlock callback) override {
    if (callback) callback("ok", std::nullopt);
  }
  void mergeData(const Dictionary&, const std::string&, FCompletionStatusBlock callback) override {
    if (callback) callback("ok", std::nullopt);
  }
  void onDisconnectPutData(const Value&, const FPath&, FCompletionStatusBlock) override {}
  void onDisconnectMergeData(const Dictionary&, const FPath&, FCompletionStatusBlock) override {}
  void onDisconnectCancelPath(const FPath&, FCompletionStatusBlock) override {}
  void purgeOutstandingWrites() override {}
  void refreshAuthToken(std::optional<std::string>) override {}
  void interruptForReason(const std::string&) override {}
  void resumeForReason(const std::string&) override {}
  std::string dumpListens() const override { return ""; }
};

Value children(int count) {
  Dictionary values;
  for (int i = 0; i < count; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "c%06d", i);
    values.set(key, Value(Dictionary{{"TimeStamp", Value(i)}, {"Title", Value("task")}}));
  }
  return Value(std::move(values));
}

// A repo over the acking connection with `lists` lists of 10k children observed for child_added.
struct LocalRepo {
  explicit LocalRepo(int lists) {
    static int counter = 0;
    config = std::make_shared<VODDatabaseConfig>("bench-" + std::to_string(counter++),
                                                 std::make_shared<VODNoopAuthTokenProvider>());
    config->setCallbackQueue(callbacks);
    config->setConnectionFactory(
        [](std::shared_ptr<FRepoInfo>, std::shared_ptr<DispatchQueue>, std::shared_ptr<VODDatabaseConfig>) {
          return std::make_shared<AckingConnection>();
        });
    repo = FRepoManager::getRepo(std::make_shared<FRepoInfo>("bench.db.localhost", true, "bench"), config);
    Value data = children(10000);
    for (int list = 0; list < lists; ++list) {
      std::string path = "list" + std::to_string(list);
      databaseWorkerQueue()->sync([&] { repo->onDataUpdate(path, data, false, std::nullopt); });
      VODDatabaseReference(repo, FPath(path))
          .queryOrderedByChild("TimeStamp")
          .observeEventType(VODDataEventTypeChildAdded, [this](const VODDataSnapshot&) { events.add(); });
    }
    databaseWorkerQueue()->sync([] {});
    callbacks->sync([] {});
  }
  ~LocalRepo() {
    FRepoManager::disposeRepos(config);
    callbacks->sync([] {});
  }
  std::shared_ptr<DispatchQueue> callbacks = DispatchQueue::serial("bench.database.callbacks");
  std::shared_ptr<VODDatabaseConfig> config;
  std::shared_ptr<FRepo> repo;
  Counter events;
};

void BM_ThreePathUpdateObservedByThreeLists(benchmark::State& state) {
  LocalRepo local(3);
  VODDatabaseReference root(local.repo, FPath::empty());
  uint64_t expected = local.events.count();
  int64_t n = 10000;
  for (auto _ : state) {
    std::string key = "n" + std::to_string(++n);
    Value task(Dictionary{{"TimeStamp", Value(n)}, {"Title", Value("new")}});
    root.updateChildValues(
        Dictionary{{"list0/" + key, task}, {"list1/" + key, task}, {"list2/" + key, task}});
    expected += 3;
    if (!local.events.waitFor(expected)) return state.SkipWithError("no events");
  }
}
BENCHMARK(BM_ThreePathUpdateObservedByThreeLists)->Unit(benchmark::kMicrosecond);

void BM_Baseline_SingleSetObservedByOneList(benchmark::State& state) {
  LocalRepo local(1);
  VODDatabaseReference list(local.repo, FPath("list0"));
  uint64_t expected = local.events.count();
  int64_t n = 10000;
  for (auto _ : state) {
    list.child("n" + std::to_string(++n))
        .setValue(Value(Dictionary{{"TimeStamp", Value(n)}, {"Title", Value("new")}}));
    if (!local.events.waitFor(++expected)) return state.SkipWithError("no events");
  }
}
BENCHMARK(BM_Baseline_SingleSetObservedByOneList)->Unit(benchmark::kMicrosecond);

struct Server {
  // With `database` the realtime database serves "/.ws"; without, the endpoint is scriptable.
  explicit Server(bool database) {
    root = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root);
    backend::BackendOptions options;
    options.dataDir = root / "backend";
    options.realtimeDatabase = database;
    backend = std::make_unique<backend::Backend>(options);
    if (backend->start()) std::abort();
  }
  ~Server() {
    backend->stop();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path root;
  std::unique_ptr<backend::Backend> backend;
};

std::shared_ptr<VODDatabase> client(Server& server, const std::string& name, const std::string& uid,
                                    const std::shared_ptr<DispatchQueue>& callbacks) {
  std::string url = "http://vod-local.db.localhost:" + std::to_string(server.backend->httpPort());
  auto options = VODOptions::initWithDuziveAppID(
      std::string("1:123456789012:ios:abcdef"), std::string("com.vod.test"), std::string("123456789012"),
      std::string("key"), std::nullopt, std::nullopt, std::nullopt, url, std::nullopt, std::nullopt);
  auto app = VODApp::initInstanceWithName(name, *options);
  if (!uid.empty()) { // none: the client connects without a token
    std::string token = server.backend->database().mintIdToken(uid);
    app->setGetTokenImplementation(
        [token](bool, VODApp::TokenCallback callback) { callback(token, std::nullopt); });
  }
  auto database = VODDatabase::databaseForApp(app);
  database->setCallbackQueue(callbacks);
  return database;
}

void deleteApp(const std::string& name) {
  NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                           Dictionary{{kVODAppNameKey, Value(name)}});
}

void BM_WriteOnAToEventOnB(benchmark::State& state) {
  Server server(true);
  auto callbacks = DispatchQueue::serial("bench.database.e2e.callbacks");
  auto a = client(server, "bench-a", "alice", callbacks);
  auto b = client(server, "bench-b", "bob", callbacks);
  if (server.backend->database().write("vod-local", "/bench/value", Value(0)))
    return state.SkipWithError("no write");
  Counter events;
  b->reference()
      .child("bench/value")
      .observeEventType(VODDataEventTypeValue, [&events](const VODDataSnapshot&) { events.add(); });
  if (!events.waitFor(1)) return state.SkipWithError("no initial value");
  auto target = a->reference().child("bench/value");
  uint64_t expected = events.count();
  int64_t value = 0;
  for (auto _ : state) {
    target.setValue(Value(++value));
    if (!events.waitFor(++expected)) return state.SkipWithError("no event");
  }
  deleteApp("bench-a");
  deleteApp("bench-b");
  callbacks->sync([] {});
}
BENCHMARK(BM_WriteOnAToEventOnB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline of the write on A to the event on B: the same put and push made by two Boost.Beast
// clients speaking the wire by hand, the one putting waiting for its reply too, so that the backend's
// own work per put (rules, storage, fan-out) lies between them as it does between the two clients.
void BM_Baseline_RawPutToPushThroughTheBackend(benchmark::State& state) {
  Server server(true);
  bench::rawPutToPushThroughTheBackend(state, *server.backend);
}
BENCHMARK(BM_Baseline_RawPutToPushThroughTheBackend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same pair with the thread hops of the path above: the put written from a worker thread (the
// repo's queue), the push read on a network thread and handed to the worker, then to a callback
// thread (the callback queue), which wakes the benchmark's thread. It shows what those hops cost
// on this machine at this moment, apart from the client's own work.
void BM_Baseline_RawPutToPushThroughTheSameHandOffs(benchmark::State& state) {
  Server server(true);
  bench::rawPutToPushThroughHandOffs(state, *server.backend, 2);
}
BENCHMARK(BM_Baseline_RawPutToPushThroughTheSameHandOffs)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Baseline_RawWebSocketEchoThroughTheBackend(benchmark::State& state) {
  Server server(false);
  bench::rawWebSocketEchoThroughTheBackend(state, *server.backend);
}
BENCHMARK(BM_Baseline_RawWebSocketEchoThroughTheBackend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The push of 10k tasks of generation `generation` at "tasks", as the realtime database sends it.
const std::string& tasksPush(int generation) {
  static const std::string texts[2] = {bench::dataPushText("tasks", bench::tasks(10000, 0)),
                                       bench::dataPushText("tasks", bench::tasks(10000, 1))};
  return texts[generation];
}

void BM_TasksPushToValueEvent(benchmark::State& state) {
  Server server(false); // scripted: the handshake, then only what the benchmark sends
  auto callbacks = DispatchQueue::serial("bench.database.push.callbacks");
  auto database = client(server, "bench-push", "", callbacks);
  Counter events;
  database->reference().child("tasks").observeEventType(VODDataEventTypeValue,
                                                        [&events](const VODDataSnapshot&) { events.add(); });
  auto peer = server.backend->webSocketEndpoint().waitForPeer(std::chrono::seconds(10));
  if (!peer) return state.SkipWithError("cannot connect");
  // In counted pieces of at most 16384 UTF-16 units, as the realtime database sends large messages.
  std::vector<std::string> pieces[2];
  for (int generation = 0; generation < 2; ++generation) {
    pieces[generation] = splitUtf16(tasksPush(generation), 16384);
    pieces[generation].insert(pieces[generation].begin(), std::to_string(pieces[generation].size()));
  }
  uint64_t expected = events.count();
  int generation = 0;
  for (auto _ : state) {
    for (const std::string& piece : pieces[generation]) peer->sendText(piece);
    generation ^= 1;
    if (!events.waitFor(++expected)) return state.SkipWithError("no event");
  }
  deleteApp("bench-push");
  callbacks->sync([] {});
}
BENCHMARK(BM_TasksPushToValueEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

// The repo's part alone: the message text handed to the repo on its queue as the connection does
// (read by FServerDataPush, its data straight into nodes), to the value event.
void BM_TasksPushIntoRepo(benchmark::State& state) {
  LocalRepo local(0);
  VODDatabaseReference(local.repo, FPath("tasks"))
      .observeEventType(VODDataEventTypeValue, [&local](const VODDataSnapshot&) { local.events.add(); });
  uint64_t expected = local.events.count();
  int generation = 0;
  for (auto _ : state) {
    std::string text = tasksPush(generation);
    generation ^= 1;
    databaseWorkerQueue()->async([&local, text = std::move(text)]() mutable {
      std::optional<FServerDataPush> push = FServerDataPush::read(text);
      const Value& body = push->message["d"]["b"];
      local.repo->onServerDataUpdate(body["p"].asString(), push->data, std::nullopt);
    });
    if (!local.events.waitFor(++expected)) return state.SkipWithError("no event");
  }
}
BENCHMARK(BM_TasksPushIntoRepo)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through a value parsed from the whole text, as every push went before.
void BM_TasksPushIntoRepoThroughValue(benchmark::State& state) {
  LocalRepo local(0);
  VODDatabaseReference(local.repo, FPath("tasks"))
      .observeEventType(VODDataEventTypeValue, [&local](const VODDataSnapshot&) { local.events.add(); });
  uint64_t expected = local.events.count();
  int generation = 0;
  for (auto _ : state) {
    const std::string& text = tasksPush(generation);
    generation ^= 1;
    databaseWorkerQueue()->async([&local, &text] {
      Result<Value> message = parseJson(text);
      const Value& body = message.value()["d"]["b"];
      local.repo->onDataUpdate(body["p"].asString(), body["d"], false, std::nullopt);
    });
    if (!local.events.waitFor(++expected)) return state.SkipWithError("no event");
  }
}
BENCHMARK(BM_TasksPushIntoRepoThroughValue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The connection's part alone: the message text read into its envelope and the data's nodes.
void BM_TasksPushReadIntoNodes(benchmark::State& state) {
  std::string text = tasksPush(0);
  for (auto _ : state) {
    std::optional<FServerDataPush> push = FServerDataPush::read(text);
    if (!push) return state.SkipWithError("not read");
    benchmark::DoNotOptimize(push->data.node);
  }
}
BENCHMARK(BM_TasksPushReadIntoNodes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_SimdjsonDomParseOfTheTasksPush(benchmark::State& state) {
  simdjson::dom::parser parser;
  simdjson::padded_string text(tasksPush(0));
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_Baseline_SimdjsonDomParseOfTheTasksPush)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace vod
