// The persistent connection end to end against the local backend's realtime database over TLS:
// fan-out of writes between two connections, conditional puts, on-disconnect operations, revoked
// listens and expired tokens.
#include "PersistentConnectionTestSupport.h"
#include "TransportTestSupport.h"
#include "backend/database/DatabaseService.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "platform/network/SocketStream.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace f_persistent_connection_backend_test {

// Runs real connections over TLS against a local realtime database, so what the server stores and
// what the clients are told can both be checked. The fixture owns one server, one serial queue and
// the connected clients. A test calls connect() for each user, issues requests on the queue, and
// waits on two records: completions written as "name:status" and the events each delegate
// collected. Connection state is touched on the queue while the test thread polls, which is why
// every wait goes through waitUntil with a time limit.
struct Client {
  std::shared_ptr<ScriptedTokenProvider> tokens;
  std::shared_ptr<RecordingConnectionDelegate> delegate = std::make_shared<RecordingConnectionDelegate>();
  std::shared_ptr<FPersistentConnection> connection;
};

class FPersistentConnectionBackendTest : public ::testing::Test {
 protected:
  // The CA file has to be set before any client opens, because the repo info asks for a secure
  // connection and the local server's certificate must verify against it. The shared host cache is
  // replaced too, so hosts remembered by one test do not reach another.
  void SetUp() override {
    FHostCache::setShared(hostCache_);
    setExtraTrustedCAFile(server_.caFile());
    queue_ = DispatchQueue::serial("test.database.e2e");
    repoInfo_ = std::make_shared<FRepoInfo>("localhost:" + std::to_string(server_.backend().httpsPort()),
                                            true, "vod-local");
  }
  // Clients are interrupted on the queue first, so none reconnects while the vector is being
  // emptied. The empty sync then lets work already on the queue finish before the CA file and the
  // host cache are taken away.
  void TearDown() override {
    for (auto& client : clients_) {
      queue_->sync([&] { client->connection->interruptForReason("test_over"); });
    }
    clients_.clear();
    queue_->sync([] {});
    setExtraTrustedCAFile("");
    FHostCache::setShared(nullptr);
  }

  backend::DatabaseService& database() { return server_.backend().database(); }

  // A connected client signed in as `uid`.
  Client& connect(const std::string& uid) {
    // Held by unique_ptr so that the returned reference stays valid when clients_ grows: a test
    // keeps `a` while it connects `b`, and the vector may move its elements then.
    auto client = std::make_unique<Client>();
    client->tokens = std::make_shared<ScriptedTokenProvider>(queue_);
    client->tokens->setToken(database().mintIdToken(uid));
    auto config = std::make_shared<VODDatabaseConfig>("", nullptr);
    config->setAuthTokenProvider(client->tokens);
    FPersistentConnectionOptions options;
    // Network changes and foreground notifications can trigger retries of their own, so both are
    // off and only the test decides when a connection starts or ends.
    options.monitorReachability = false;
    options.observeForeground = false;
    client->connection = FPersistentConnection::initWithRepoInfo(repoInfo_, queue_, config, options);
    client->connection->setDelegate(client->delegate);
    queue_->sync([&] { client->connection->open(); });
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. On a timeout the
    // failure is recorded and the client is still returned.
    EXPECT_TRUE(waitUntil([&] { return writable(*client); }, kConnWait));
    clients_.push_back(std::move(client));
    return *clients_.back();
  }

  // Reads the state on the queue the connection runs on and carries the answer out by reference;
  // sync has finished the block before result is returned.
  bool writable(Client& client) {
    bool result = false;
    queue_->sync([&] { result = client.connection->canSendWrites(); });
    return result;
  }

  // A completion recording "name:status".
  FCompletionStatusBlock record(const std::string& name) {
    return [this, name](const std::string& status, const std::optional<std::string>&) {
      add(name + ":" + status);
    };
  }
  FStatusCompletion recordListen(const std::string& name) {
    return [this, name](const std::string& status) { add(name + ":" + status); };
  }
  void add(std::string entry) {
    std::lock_guard<std::mutex> guard(lock_);
    completions_.push_back(std::move(entry));
  }
  bool waitForCompletion(const std::string& entry) {
    // Looks for an exact entry anywhere in the list and removes nothing. Waiting again for an
    // entry already seen returns at once, so this checks neither order nor repeats.
    return waitUntil(
        [&] {
          std::lock_guard<std::mutex> guard(lock_);
          return std::find(completions_.begin(), completions_.end(), entry) != completions_.end();
        },
        kConnWait);
  }
  // Waits for a data push at `path` (relative to the listen root or absolute) with `value`.
  bool waitForData(Client& client, const Value& value) {
    // Searches the delegate's whole history and compares the value alone. The path of an event
    // plays no part, so each test needs values that identify the write it is waiting for.
    return waitUntil(
        [&] {
          for (const auto& event : client.delegate->events()) {
            if ((event.kind == "data" || event.kind == "merge") && event.value == value) return true;
          }
          return false;
        },
        kConnWait);
  }
  void listen(Client& client, const std::string& path, const std::string& name) {
    queue_->sync([&] {
      // The completion may run more than once for one listen: "ok" when accepted, and a later
      // "permission_denied" if the server revokes it.
      client.connection->listen(FQuerySpec::defaultQueryAtPath(FPath(path)), std::nullopt,
                                std::make_shared<TestHash>(""), recordListen(name));
    });
  }

  // Declared first and so destroyed last: the members that may still talk to the server are gone
  // before it is.
  LocalBackend server_{/*realtimeDatabase=*/true};
  std::shared_ptr<InMemoryHostCache> hostCache_ = std::make_shared<InMemoryHostCache>();
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<FRepoInfo> repoInfo_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::mutex lock_;
  std::vector<std::string> completions_;
};

TEST_F(FPersistentConnectionBackendTest, PutOnOneConnectionReachesTheListenOfAnother) {
  Client& a = connect("alice");
  Client& b = connect("bob");
  listen(b, "/items", "listen");
  ASSERT_TRUE(waitForCompletion("listen:ok"));
  queue_->sync([&] {
    a.connection->putData(Value(Dictionary{{"n", 1}}), "/items/x", std::nullopt, record("put"));
  });
  ASSERT_TRUE(waitForCompletion("put:ok"));
  // The push may carry the child alone, {"n": 1}, or the whole listened node, {"x": {"n": 1}}. The
  // second form is tried only after the first has waited out its time limit.
  EXPECT_TRUE(waitForData(b, Value(Dictionary{{"n", 1}})) ||
              waitForData(b, Value(Dictionary{{"x", Dictionary{{"n", 1}}}})));
  queue_->sync([&] { a.connection->mergeData(Dictionary{{"y", 2}}, "/items", record("merge")); });
  ASSERT_TRUE(waitForCompletion("merge:ok"));
  // Reading the server's own copy shows that the merge added y and left x in place, where a put at
  // /items would have replaced both.
  EXPECT_EQ(database().read("vod-local", "/items"), Value(Dictionary{{"x", Dictionary{{"n", 1}}}, {"y", 2}}));
}

TEST_F(FPersistentConnectionBackendTest, ConditionalPutWithAStaleHashIsRefused) {
  Client& a = connect("alice");
  queue_->sync(
      [&] { a.connection->putData(Value(5), "/counter", std::string("not-the-hash"), record("tx")); });
  ASSERT_TRUE(waitForCompletion("tx:datastale"));
  EXPECT_TRUE(database().read("vod-local", "/counter").isNull());
}

TEST_F(FPersistentConnectionBackendTest, OnDisconnectWriteRunsWhenTheConnectionEnds) {
  Client& a = connect("alice");
  Client& b = connect("bob");
  listen(b, "/presence", "listen");
  ASSERT_TRUE(waitForCompletion("listen:ok"));
  // The acknowledgement has to arrive before the interrupt below; otherwise the connection could
  // end before the server has stored the operation.
  queue_->sync(
      [&] { a.connection->onDisconnectPutData(Value("offline"), FPath("/presence/alice"), record("od")); });
  ASSERT_TRUE(waitForCompletion("od:ok"));
  queue_->sync([&] { a.connection->interruptForReason("repo_interrupt"); });
  EXPECT_TRUE(waitForData(b, Value("offline")) || waitForData(b, Value(Dictionary{{"alice", "offline"}})));
  EXPECT_TRUE(waitUntil([&] { return database().read("vod-local", "/presence/alice") == Value("offline"); },
                        kConnWait));
}

TEST_F(FPersistentConnectionBackendTest, ListenThatMayNoLongerReadIsRevoked) {
  Client& b = connect("bob");
  listen(b, "/private", "listen");
  ASSERT_TRUE(waitForCompletion("listen:ok"));
  // The new rules mention only /public, so nothing grants reading /private any longer. The server
  // then revokes the running listen, and the completion that already reported "ok" is called a
  // second time.
  ASSERT_FALSE(database().setRules({backend::DatabaseRule{"/public", "true", "true"}}));
  ASSERT_TRUE(waitForCompletion("listen:permission_denied"));
  queue_->sync([&] { EXPECT_TRUE(b.connection->dumpListens().empty()); });
}

TEST_F(FPersistentConnectionBackendTest, ExpiredTokenIsRefreshedAndTheConnectionAuthenticates) {
  // Set up by hand and not with connect(), which would mint a valid token and has no refreshed one
  // to offer.
  auto tokens = std::make_shared<ScriptedTokenProvider>(queue_);
  // A lifetime of minus sixty seconds makes a token that has expired by the time it is first sent.
  tokens->setToken(database().mintIdToken("carol", std::chrono::seconds(-60)));
  tokens->setRefreshedToken(database().mintIdToken("carol"));
  auto config = std::make_shared<VODDatabaseConfig>("", nullptr);
  config->setAuthTokenProvider(tokens);
  FPersistentConnectionOptions options;
  options.monitorReachability = false;
  options.observeForeground = false;
  auto delegate = std::make_shared<RecordingConnectionDelegate>();
  auto connection = FPersistentConnection::initWithRepoInfo(repoInfo_, queue_, config, options);
  connection->setDelegate(delegate);
  queue_->sync([&] { connection->open(); });
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const std::string& session : database().sessions()) {
          if (database().sessionUid(session) == std::optional<std::string>("carol")) return true;
        }
        return false;
      },
      kConnWait));
  // The first request for a token is not forced and yields the expired one; after the server
  // refuses it, the second request forces a refresh. A third entry would mean an extra round.
  EXPECT_EQ(tokens->forced(), (std::vector<bool>{false, true}));
  // This connection is not in clients_, so TearDown would not interrupt it.
  queue_->sync([&] { connection->interruptForReason("test_over"); });
}

} // namespace f_persistent_connection_backend_test
} // namespace vod::testing
