// The persistent connection against a database server played by the test (the local backend's
// websocket endpoint in scripted mode): exact request order, replies, pushes and faults.
#include "PersistentConnectionTestSupport.h"
#include "TransportTestSupport.h"
#include "core/VODLogger.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/model/FUtilities.h"
#include "database/sync_types/FQueryParams.h"
#include "database/sync_types/VODDatabaseConfig.h"
#include "database/transport/FDatabaseVersion.h"
#include "platform/text/Strings.h"
#include "platform/threads/LogSink.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vod::testing {
namespace f_persistent_connection_test {

// Plays the server's side of the wire by hand to pin down what the connection sends, in which
// order, and how it reacts to replies, pushes and drops. A test calls make(), issues requests on
// the queue, opens, takes the accepted peer from nextServer(), then alternates expect() and
// reply(). Completions and delegate events are recorded as they come, and barrier() tells the test
// when earlier server messages have been handled. With the manual scheduler no attempt starts
// until the test fires it, so delays can be read without waiting for them.
class FPersistentConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FHostCache::setShared(hostCache_);
    backend::WebSocketBehaviour behaviour; // scripted: the handshake, then the test answers
    server_.endpoint().setBehaviour(behaviour);
    queue_ = DispatchQueue::serial("test.database.worker");
    tokens_ = std::make_shared<ScriptedTokenProvider>(queue_);
    config_ = std::make_shared<VODDatabaseConfig>("", nullptr);
    config_->setAuthTokenProvider(tokens_);
    host_ = "localhost:" + std::to_string(server_.backend().httpPort());
    repoInfo_ = std::make_shared<FRepoInfo>(host_, false, "vod-local");
    scheduler_ = std::make_unique<ManualScheduler>(queue_);
  }

  // The check on conn_ covers a test that never calls make(), such as the one for the platform
  // monitors. Interrupting before the release stops new attempts, and the empty sync lets queued
  // work end before the shared host cache is cleared.
  void TearDown() override {
    if (conn_) {
      onQueue([&] { conn_->interruptForReason("test_over"); });
      conn_.reset();
    }
    queue_->sync([] {});
    FHostCache::setShared(nullptr);
  }

  // The connection under test; with `manualTimer` the test fires every attempt (delays recorded).
  void make(bool manualTimer = false, double random = 0.5, bool observeForeground = false) {
    // Must run before open(): the scheduler and random source are put in place here so that even
    // the first attempt, with delay 0, goes through them. Changes to repoInfo_ or config_ also
    // belong before this call, as the connection is built from them.
    FPersistentConnectionOptions options;
    options.monitorReachability = false;
    options.observeForeground = observeForeground;
    // A clock the test moves by hand, starting at 1000 seconds. Connection lifetimes and the
    // server time offset can then be checked with exact numbers.
    options.clock = clock_;
    conn_ = FPersistentConnection::initWithRepoInfo(repoInfo_, queue_, config_, options);
    conn_->setDelegate(delegate_);
    if (manualTimer) {
      conn_->retryHelper()->setScheduler(scheduler_->scheduler());
      conn_->retryHelper()->setRandomSource([random] { return random; });
    }
  }

  void onQueue(const std::function<void()>& task) { queue_->sync(task); }

  // On a timeout this records a failure and returns null, so callers assert on the pointer before
  // using it.
  std::unique_ptr<ScriptedServer> nextServer() {
    auto peer = server_.endpoint().waitForPeer(kConnWait);
    EXPECT_TRUE(peer) << "no connection came";
    return peer ? std::make_unique<ScriptedServer>(peer) : nullptr;
  }

  // Opens and answers the first connection's statistics; no token.
  std::unique_ptr<ScriptedServer> connectWithoutToken() {
    onQueue([&] { conn_->open(); });
    auto server = nextServer();
    // Answering the statistics request leaves no reply pending, so the next requests a test sees
    // are its own.
    if (server) server->reply(server->expect("s"), "ok");
    EXPECT_TRUE(waitUntil([&] { return canSendWrites(); }, kConnWait));
    return server;
  }

  bool canSendWrites() {
    bool result = false;
    onQueue([&] { result = conn_->canSendWrites(); });
    return result;
  }

  // A completion that records "name:status[:reason]".
  FCompletionStatusBlock record(const std::string& name) {
    // The reason is appended only when there is one: a refusal with reason "no" gives
    // "put1:permission_denied:no", a plain success gives "put1:ok".
    return [this, name](const std::string& status, const std::optional<std::string>& reason) {
      std::lock_guard<std::mutex> guard(lock_);
      completions_.push_back(name + ":" + status + (reason ? ":" + *reason : ""));
    };
  }
  FStatusCompletion recordListen(const std::string& name) {
    return [this, name](const std::string& status) {
      std::lock_guard<std::mutex> guard(lock_);
      completions_.push_back(name + ":" + status);
    };
  }
  // Returns a copy made under the lock, because completions arrive on the queue while the test
  // thread compares the list.
  std::vector<std::string> completions() {
    std::lock_guard<std::mutex> guard(lock_);
    return completions_;
  }
  bool waitForCompletions(size_t n) {
    // Waits for at least n entries, not exactly n; the tests compare the full list afterwards,
    // which shows any extra call.
    return waitUntil([&] { return completions().size() >= n; }, kConnWait);
  }

  // A push that arrives after everything the server sent before it: once the delegate has it,
  // the earlier messages have been handled. Each barrier carries a number of its own, so that an
  // earlier push still on its way is never taken for it.
  void barrier(ScriptedServer& server) {
    // Works because messages of one connection are handled in the order they were sent. Each
    // barrier leaves a "data" event behind, which tests counting data events must include. A
    // failed ASSERT here returns from this method only, and the calling test goes on.
    int64_t mark = ++barriers_;
    server.push("d", Dictionary{{"p", "/barrier"}, {"d", mark}});
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const auto& event : delegate_->events()) {
            if (event.kind == "data" && event.path == "/barrier" && event.value == Value(mark)) return true;
          }
          return false;
        },
        kConnWait));
  }

  // Declared first so that it outlives the connection, the queue and the other members, which are
  // destroyed in reverse order.
  LocalBackend server_;
  std::shared_ptr<InMemoryHostCache> hostCache_ = std::make_shared<InMemoryHostCache>();
  std::shared_ptr<DispatchQueue> queue_;
  std::shared_ptr<ScriptedTokenProvider> tokens_;
  std::shared_ptr<VODDatabaseConfig> config_;
  std::string host_;
  std::shared_ptr<FRepoInfo> repoInfo_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(1000.0);
  std::unique_ptr<ManualScheduler> scheduler_;
  std::shared_ptr<RecordingConnectionDelegate> delegate_ = std::make_shared<RecordingConnectionDelegate>();
  std::shared_ptr<FPersistentConnection> conn_;
  // Guards completions_, which is written from the queue and read from the test thread.
  std::mutex lock_;
  std::vector<std::string> completions_;
  int64_t barriers_ = 0;
};

// Has to agree with the version the connection puts in its statistics key. Dashes take the place
// of dots, which a database key may not contain.
std::string dashedSdkVersion() {
  return "4-0-3";
}

TEST_F(FPersistentConnectionTest, NothingConnectsBeforeOpen) {
  make();
  onQueue([&] {
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/a")), std::nullopt, std::make_shared<TestHash>(""),
                  nullptr);
    conn_->putData(Value(1), "/a", std::nullopt, nullptr);
  });
  // Requests made before open() are kept, not lost: the put is outstanding and the listen is
  // registered, while the "waiting_for_open" reason holds the connection back.
  onQueue([&] {
    EXPECT_TRUE(conn_->isInterruptedForReason("waiting_for_open"));
    EXPECT_EQ(conn_->connectionState(), FPersistentConnection::ConnectionState::Disconnected);
    EXPECT_EQ(conn_->outstandingPuts().size(), 1u);
    EXPECT_EQ(conn_->dumpListens(), FQuerySpec::defaultQueryAtPath(FPath("/a")).description());
  });
  // Not even a token was asked for, so the hold applies before the first step of connecting and
  // not merely to the socket.
  EXPECT_TRUE(tokens_->forced().empty());
  EXPECT_EQ(server_.endpoint().upgradeCount(), 0u);
}

TEST_F(FPersistentConnectionTest, FirstConnectionSendsStatsAuthListensPutsThenOnDisconnects) {
  // Makes the statistics carry the persistence entry next to the SDK version; without it that key
  // could not be checked below.
  config_->setPersistenceEnabled(true);
  tokens_->setToken("token-1");
  make();
  FQuerySpec query(FPath("/tasks"), FQueryParams::defaultInstance()->limitToFirst(2));
  // One path with two hashes. On the wire they become "ps" and "hs", and the path loses its
  // leading slash: "/a/b" is sent as "a/b".
  auto compound =
      std::make_shared<FCompoundHash>(std::vector<FPath>{FPath("/a/b")}, std::vector<std::string>{"x", ""});
  // Everything is issued before open(), so the whole batch has to be kept and then sent by the
  // restore step after authentication.
  onQueue([&] {
    conn_->listen(query, 7, std::make_shared<TestHash>("abc", compound), recordListen("listen"));
    conn_->putData(Value(1), "/a", std::nullopt, record("put1"));
    conn_->mergeData(Dictionary{{"x", 2}}, "/b", record("merge2"));
    conn_->putData(Value("v"), "/c", std::string("h3"), record("put3"));
    conn_->onDisconnectPutData(Value("gone"), FPath("/presence/me"), record("od"));
    conn_->onDisconnectCancelPath(FPath("/other"), record("oc"));
    conn_->open();
  });
  auto server = nextServer();
  ASSERT_TRUE(server);
  EXPECT_NE(server->peer().target().find("ns=vod-local"), std::string::npos);

  Value stats = server->expect("s");
  // Request numbers start at 1 and rise by one: statistics 1, auth 2, listen 3, the three writes 4
  // to 6, and the two on-disconnect requests 7 and 8. The check for 8 at the end shows that
  // nothing else was sent in between.
  EXPECT_EQ(stats["r"], Value(1));
  EXPECT_EQ(stats["b"], Value(Dictionary{{"c", Dictionary{{"persistence.ios.enabled", 1},
                                                          {"sdk.objc." + dashedSdkVersion(), 1}}}}));
  Value auth = server->expect("auth");
  EXPECT_EQ(auth["r"], Value(2));
  EXPECT_EQ(auth["b"], Value(Dictionary{{"cred", "token-1"}}));
  // Checked before the auth reply goes out, since that reply ends the authenticating state.
  onQueue(
      [&] { EXPECT_EQ(conn_->connectionState(), FPersistentConnection::ConnectionState::Authenticating); });
  server->reply(stats, "ok");
  server->reply(auth, "ok", Dictionary{{"auth", Dictionary{{"uid", "u1"}}}});

  Value listen = server->expect("q");
  // The tag, the simple hash and the compound hash each have a field of their own. A listen
  // without a tag or a compound hash leaves those fields out, as the next test shows.
  EXPECT_EQ(listen["b"], Value(Dictionary{{"p", "/tasks"},
                                          {"q", query.params()->wireProtocolParams()},
                                          {"t", 7},
                                          {"h", "abc"},
                                          {"ch", Dictionary{{"ps", Array{"a/b"}}, {"hs", Array{"x", ""}}}}}));
  Value put1 = server->expect("p");
  EXPECT_EQ(put1["b"], Value(Dictionary{{"p", "/a"}, {"d", 1}}));
  Value merge2 = server->expect("m");
  EXPECT_EQ(merge2["b"], Value(Dictionary{{"p", "/b"}, {"d", Dictionary{{"x", 2}}}}));
  Value put3 = server->expect("p");
  // A put with a hash is the same request as a plain one plus "h"; put1 above has no such field.
  EXPECT_EQ(put3["b"], Value(Dictionary{{"p", "/c"}, {"d", "v"}, {"h", "h3"}}));
  Value od = server->expect("o");
  EXPECT_EQ(od["b"], Value(Dictionary{{"p", "/presence/me"}, {"d", "gone"}}));
  Value oc = server->expect("oc");
  // Cancelling carries no value of its own, yet the request still has a "d" holding null.
  EXPECT_EQ(oc["b"], Value(Dictionary{{"p", "/other"}, {"d", Value()}}));
  EXPECT_EQ(oc["r"], Value(8));

  ASSERT_TRUE(delegate_->waitForCount("connect", 1));
  auto info = delegate_->last("info");
  ASSERT_TRUE(info);
  // Only the type is checked here, because the server's handshake supplies the time. The exact
  // arithmetic has its own test with a handwritten handshake.
  EXPECT_TRUE(info->value["serverTimeOffset"].isNumber());
}

TEST_F(FPersistentConnectionTest, WithoutTokenStatsAreFollowedByTheRestoredRequests) {
  make();
  // The put is issued first but the listen is sent first: restoring goes by kind of request, not
  // by the order of the calls.
  onQueue([&] {
    conn_->putData(Value(1), "/a", std::nullopt, record("put1"));
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/l")), std::nullopt, std::make_shared<TestHash>("h"),
                  recordListen("listen"));
    conn_->open();
  });
  auto server = nextServer();
  ASSERT_TRUE(server);
  server->expect("s");
  Value listen = server->expect("q");
  EXPECT_EQ(listen["b"], Value(Dictionary{{"p", "/l"}, {"h", "h"}}));
  server->expect("p");
}

TEST_F(FPersistentConnectionTest, StaleTokenAnswerIsIgnored) {
  // Held answers let the test decide when, and in which order, each token request completes.
  tokens_->setHold(true);
  make();
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil([&] { return tokens_->heldCount() == 1; }, kConnWait));
  // The interrupt abandons the attempt that waits for request 0, and the resume starts another
  // that makes request 1. Both are now open at the same time.
  onQueue([&] {
    conn_->interruptForReason("pause");
    conn_->resumeForReason("pause");
  });
  ASSERT_TRUE(waitUntil([&] { return tokens_->heldCount() == 2; }, kConnWait));
  // The outdated answer is given first on purpose: if it were accepted, the connection would open
  // with "stale" before "fresh" arrived.
  tokens_->answer(0, std::string("stale"));
  tokens_->answer(1, std::string("fresh"));
  auto server = nextServer();
  ASSERT_TRUE(server);
  server->expect("s");
  EXPECT_EQ(server->expect("auth")["b"]["cred"], Value("fresh"));
  onQueue([] {});
  // One upgrade in total means the abandoned attempt did not open a socket of its own.
  EXPECT_EQ(server_.endpoint().upgradeCount(), 1u);
}

TEST_F(FPersistentConnectionTest, TokenAnswerAfterInterruptOpensNothing) {
  tokens_->setHold(true);
  make();
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil([&] { return tokens_->heldCount() == 1; }, kConnWait));
  // No resume follows, so the token that arrives next belongs to no attempt and must leave the
  // connection disconnected, without a realtime object or an upgrade request.
  onQueue([&] { conn_->interruptForReason("pause"); });
  tokens_->answer(0, std::string("late"));
  // Lets whatever the answer placed on the queue run before the state is read; checking earlier
  // could pass only because nothing had happened yet.
  onQueue([] {});
  onQueue([&] {
    EXPECT_EQ(conn_->connectionState(), FPersistentConnection::ConnectionState::Disconnected);
    EXPECT_FALSE(conn_->realtime());
  });
  EXPECT_EQ(server_.endpoint().upgradeCount(), 0u);
}

TEST_F(FPersistentConnectionTest, RejectedAuthForcesRefreshAndReconnect) {
  tokens_->setToken("old");
  tokens_->setRefreshedToken("new");
  make();
  onQueue([&] { conn_->open(); });
  auto first = nextServer();
  ASSERT_TRUE(first);
  first->reply(first->expect("s"), "ok");
  // A refused token ends the connection from the client's side, which is why the test waits for
  // the close and does not drop the peer itself.
  first->reply(first->expect("auth"), "invalid_token", "bad signature");
  EXPECT_TRUE(first->peer().waitUntilClosed(kConnWait));

  auto second = nextServer();
  ASSERT_TRUE(second);
  Value auth = second->expect("auth"); // no statistics after the first connection
  EXPECT_EQ(auth["b"]["cred"], Value("new"));
  // The first attempt takes the token as it is, and the attempt after the refusal forces a
  // refresh. That is how "new" and not "old" reaches the second connection.
  EXPECT_EQ(tokens_->forced(), (std::vector<bool>{false, true}));
}

TEST_F(FPersistentConnectionTest, WriteCompletionIsHeldWhileAListenIsUnanswered) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  onQueue([&] {
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/l")), std::nullopt, std::make_shared<TestHash>(""),
                  recordListen("listen"));
    conn_->putData(Value(1), "/a", std::nullopt, record("put1"));
    conn_->putData(Value(2), "/b", std::nullopt, record("put2"));
  });
  Value listen = server->expect("q");
  Value put1 = server->expect("p");
  Value put2 = server->expect("p");
  // Replied in the opposite order to the requests, so the final list tells reply order from
  // request order.
  server->reply(put2, "ok");
  server->reply(put1, "permission_denied", "no");
  // Without this the empty list below would prove nothing, as the two replies might not have been
  // read yet.
  barrier(*server);
  EXPECT_TRUE(completions().empty());
  // Both replies have been taken in and wait here until no listen is unanswered.
  onQueue([&] { EXPECT_EQ(conn_->putsToAck().size(), 2u); });
  server->reply(listen, "ok");
  ASSERT_TRUE(waitForCompletions(3));
  // The listen's own completion comes first, then the held writes in the order their replies came:
  // put2 before put1, each with its original status and reason.
  EXPECT_EQ(completions(), (std::vector<std::string>{"listen:ok", "put2:ok", "put1:permission_denied:no"}));
}

TEST_F(FPersistentConnectionTest, ReplacedListenReplyCallsNothingButCountsDown) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  FQuerySpec query = FQuerySpec::defaultQueryAtPath(FPath("/l"));
  onQueue([&] { conn_->listen(query, std::nullopt, std::make_shared<TestHash>(""), recordListen("old")); });
  Value oldListen = server->expect("q");
  // The same query is listened to again while the first request is unanswered, so two replies are
  // due but only the newer listen is registered.
  onQueue([&] { conn_->listen(query, std::nullopt, std::make_shared<TestHash>(""), recordListen("new")); });
  Value newListen = server->expect("q");
  server->reply(oldListen, "permission_denied");
  barrier(*server);
  // The old reply lowers the count from 2 to 1. Although it is a refusal, it must not remove the
  // newer listen for the same query or call either completion.
  onQueue([&] {
    EXPECT_EQ(conn_->unackedListensCount(), 1u);
    EXPECT_EQ(conn_->dumpListens(), query.description());
  });
  EXPECT_TRUE(completions().empty());
  server->reply(newListen, "ok");
  ASSERT_TRUE(waitForCompletions(1));
  EXPECT_EQ(completions(), (std::vector<std::string>{"new:ok"}));
}

TEST_F(FPersistentConnectionTest, PurgeBeforeConnectingFailsPutsInIdOrderThenOnDisconnects) {
  make();
  onQueue([&] {
    conn_->putData(Value(1), "/a", std::nullopt, record("put1"));
    // Placed between the two writes to show that the grouping matters: the purge reports both
    // writes first, although this request was made before the merge.
    conn_->onDisconnectPutData(Value(1), FPath("/o"), record("od"));
    conn_->mergeData(Dictionary{{"k", 1}}, "/b", record("merge2"));
    conn_->purgeOutstandingWrites();
    EXPECT_TRUE(conn_->outstandingPuts().empty());
    EXPECT_TRUE(conn_->onDisconnectQueue().empty());
  });
  // Read without waiting, so the purge has to call the completions before its block on the queue
  // ends.
  EXPECT_EQ(completions(),
            (std::vector<std::string>{"put1:write_canceled", "merge2:write_canceled", "od:write_canceled"}));
}

TEST_F(FPersistentConnectionTest, PurgeDeliversHeldRepliesFirstAndIgnoresLaterReplies) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  onQueue([&] {
    // This listen is left unanswered so that the reply to put1 is held back and is still
    // undelivered when the purge comes.
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/l")), std::nullopt, std::make_shared<TestHash>(""),
                  nullptr);
    conn_->putData(Value(1), "/a", std::nullopt, record("put1"));
    conn_->putData(Value(2), "/b", std::nullopt, record("put2"));
    conn_->putData(Value(3), "/c", std::nullopt, record("put3"));
  });
  server->expect("q");
  Value put1 = server->expect("p");
  Value put2 = server->expect("p");
  Value put3 = server->expect("p");
  server->reply(put1, "ok");
  barrier(*server);
  // put1 already has its answer and must report "ok", while put2 and put3 have none and are
  // cancelled. Calling put1 cancelled would deny a write the server has accepted.
  onQueue([&] { conn_->purgeOutstandingWrites(); });
  EXPECT_EQ(completions(),
            (std::vector<std::string>{"put1:ok", "put2:write_canceled", "put3:write_canceled"}));
  // Replies to purged writes still arrive, here in reverse order. The count staying at 3 shows
  // that no completion is called twice.
  server->reply(put3, "ok");
  server->reply(put2, "ok");
  barrier(*server);
  EXPECT_EQ(completions().size(), 3u);
}

TEST_F(FPersistentConnectionTest, ConditionalPutInFlightFailsOnDropAndPlainPutIsResent) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  onQueue([&] {
    // The two writes differ in the hash, and that decides their fate when the connection drops in
    // flight: the conditional one fails, the plain one stays outstanding.
    conn_->putData(Value(1), "/tx", std::string("hash"), record("tx"));
    conn_->putData(Value(2), "/plain", std::nullopt, record("plain"));
  });
  server->expect("p");
  server->expect("p");
  server->peer().drop();
  ASSERT_TRUE(waitForCompletions(1));
  EXPECT_EQ(completions()[0], "tx:disconnect:Client was disconnected while running a transaction");

  auto second = nextServer();
  ASSERT_TRUE(second);
  Value resent = second->expect("p");
  // The first write on the new connection is the plain put with its original body. The conditional
  // one has already failed and must not run again.
  EXPECT_EQ(resent["b"], Value(Dictionary{{"p", "/plain"}, {"d", 2}}));
  second->reply(resent, "ok");
  ASSERT_TRUE(waitForCompletions(2));
  EXPECT_EQ(completions()[1], "plain:ok");
}

TEST_F(FPersistentConnectionTest, HeldAcknowledgementsAreDeliveredOnDisconnect) {
  // With the manual scheduler the reconnect stays pending after the drop, so only the disconnect
  // itself can deliver the held acknowledgement.
  make(/*manualTimer=*/true);
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 1; }, kConnWait));
  scheduler_->fire(0);
  auto server = nextServer();
  ASSERT_TRUE(server);
  server->expect("s");
  onQueue([&] {
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/l")), std::nullopt, std::make_shared<TestHash>(""),
                  nullptr);
    conn_->putData(Value(1), "/a", std::nullopt, record("put1"));
  });
  server->expect("q");
  server->reply(server->expect("p"), "ok");
  // Makes sure the reply was read and held before the drop; otherwise the put would count as
  // unanswered and would wait to be sent again.
  barrier(*server);
  EXPECT_TRUE(completions().empty());
  server->peer().drop();
  // No reconnect is fired: the acknowledgement must not wait for one.
  ASSERT_TRUE(waitForCompletions(1));
  EXPECT_EQ(completions(), (std::vector<std::string>{"put1:ok"}));
}

TEST_F(FPersistentConnectionTest, UnansweredOnDisconnectRequestIsSentAgainAfterReconnect) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  onQueue([&] {
    conn_->onDisconnectMergeData(Dictionary{{"state", "offline"}}, FPath("/presence"), record("om"));
  });
  Value first = server->expect("om");
  // Dropped before any reply, so the client cannot tell whether the server stored the operation
  // and has to keep it queued.
  server->peer().drop();

  auto second = nextServer();
  ASSERT_TRUE(second);
  Value again = second->expect("om");
  EXPECT_EQ(again["b"], first["b"]);
  // Same body, new number: a reply is matched by its request number, so sending the operation
  // again needs a number of its own.
  EXPECT_NE(again["r"], first["r"]);
  second->reply(again, "ok");
  ASSERT_TRUE(waitForCompletions(1));
  // Waits a little past the completion, so that a second call of it would show up in the list
  // below.
  barrier(*second);
  EXPECT_EQ(completions(), (std::vector<std::string>{"om:ok"}));
}

TEST_F(FPersistentConnectionTest, RejectedAndRevokedListensReportTheirStatus) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  onQueue([&] {
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/denied")), std::nullopt,
                  std::make_shared<TestHash>(""), recordListen("denied"));
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/revoked")), std::nullopt,
                  std::make_shared<TestHash>(""), recordListen("revoked"));
  });
  // The requests are answered by arrival: the first "q" is for /denied and the second for
  // /revoked.
  server->reply(server->expect("q"), "permission_denied");
  server->reply(server->expect("q"), "ok");
  ASSERT_TRUE(waitForCompletions(2));
  // Revokes by path a listen that was already accepted. Its completion runs a second time, now
  // with the denial.
  server->push("c", Dictionary{{"p", "/revoked"}});
  ASSERT_TRUE(waitForCompletions(3));
  EXPECT_EQ(completions(), (std::vector<std::string>{"denied:permission_denied", "revoked:ok",
                                                     "revoked:permission_denied"}));
  // Refused and revoked listens are both forgotten, so neither would be restored after a
  // reconnect.
  onQueue([&] { EXPECT_TRUE(conn_->dumpListens().empty()); });
}

TEST_F(FPersistentConnectionTest, PushesReachTheDelegate) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  // A null value is a real update, saying there is nothing at the path, and must not be dropped
  // like the empty merge below.
  server->push("d", Dictionary{{"p", "/a"}, {"d", Value()}});
  server->push("m", Dictionary{{"p", "/b"}, {"d", Dictionary()}}); // empty merge: ignored
  server->push("m", Dictionary{{"p", "/b"}, {"d", Dictionary{{"x", 1}}}, {"t", 4}});
  // The first range has only an end, "k1", and the second only a start, "k1". Together they cover
  // all keys, and a missing bound has to arrive as no value and not as an empty path.
  server->push("rm", Dictionary{{"p", "/r"},
                                {"d", Array{Dictionary{{"e", "k1"}, {"m", Dictionary{{"k1", 1}}}},
                                            Dictionary{{"s", "k1"}, {"m", 2}}}},
                                {"t", 5}});
  // The range merge was sent last, so its arrival means the earlier pushes are done and the count
  // of one merge below is final.
  ASSERT_TRUE(delegate_->waitForCount("range", 1));
  auto data = delegate_->last("data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->path, "/a");
  EXPECT_TRUE(data->value.isNull());
  EXPECT_EQ(delegate_->count("merge"), 1u);
  auto merge = delegate_->last("merge");
  EXPECT_EQ(merge->tag, std::optional<int64_t>(4));
  EXPECT_EQ(merge->value, Value(Dictionary{{"x", 1}}));
  auto range = delegate_->last("range");
  ASSERT_EQ(range->ranges.size(), 2u);
  EXPECT_FALSE(range->ranges[0].optExclusiveStart());
  EXPECT_EQ(range->ranges[0].optInclusiveEnd(), std::optional<FPath>(FPath("k1")));
  EXPECT_EQ(range->ranges[1].optExclusiveStart(), std::optional<FPath>(FPath("k1")));
  EXPECT_FALSE(range->ranges[1].optInclusiveEnd());
  EXPECT_EQ(range->tag, std::optional<int64_t>(5));
}

// Data pushes reach the delegate as nodes read from the message text, also when the message came
// in counted pieces; the nodes are those of the data as values.
TEST_F(FPersistentConnectionTest, DataPushesArriveAsNodesReadFromTheirText) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  Dictionary many;
  // A thousand children make the message long, for the case where it travels in several frames.
  for (int i = 0; i < 1000; ++i) many.set("task" + std::to_string(i), Dictionary{{"Title", "t"}, {"n", i}});
  const Dictionary bodies[] = {
      Dictionary{{"p", "/big"}, {"d", many}},
      Dictionary{
          {"p", "/p"}, {"d", Dictionary{{"x", Dictionary{{".value", "v"}, {".priority", 2}}}}}, {"t", 3}},
  };
  for (const Dictionary& body : bodies) {
    std::string text = writeJson(Dictionary{{"t", "d"}, {"d", Dictionary{{"a", "d"}, {"b", body}}}}).value();
    std::vector<std::string> pieces = splitUtf16(text, FWebSocketConnection::kMaxFrameSize);
    // A message of several frames is preceded by a frame holding just their number, so the
    // receiver knows how many to join. A message that fits in one frame goes without a count.
    if (pieces.size() > 1) server->peer().sendText(std::to_string(pieces.size()));
    for (std::string& piece : pieces) server->peer().sendText(std::move(piece));
  }
  server->push("m", Dictionary{{"p", "/m"}, {"d", Dictionary{{"a/b", 1}, {"c", Value()}}}});
  ASSERT_TRUE(delegate_->waitForCount("merge", 1));
  std::vector<RecordingConnectionDelegate::Event> events;
  for (auto& event : delegate_->events()) {
    // Only pushes of data are kept, which drops events such as "connect" and "info" and lets the
    // index match expected[].
    if (event.kind == "data" || event.kind == "merge") events.push_back(std::move(event));
  }
  ASSERT_EQ(events.size(), 3u);
  const Value expected[] = {bodies[0].find("d")->asDictionary(), *bodies[1].find("d"),
                            Dictionary{{"a/b", 1}, {"c", Value()}}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(events[i].path);
    EXPECT_TRUE(events[i].asNodes);
    // A merge is compared as it was sent, since "a/b" must stay a path and the null must stay as a
    // deletion. Full data is compared as nodes, so two ways of writing the same tree count as
    // equal.
    if (events[i].kind == "merge") {
      EXPECT_EQ(events[i].value, expected[i]);
    } else {
      EXPECT_TRUE(
          FSnapshotUtilities::nodeFrom(events[i].value)->isEqual(*FSnapshotUtilities::nodeFrom(expected[i])));
    }
  }
  EXPECT_EQ(events[1].tag, std::optional<int64_t>(3));
  EXPECT_EQ(events[1].value, Value(Dictionary{{"x", Dictionary{{".value", "v"}, {".priority", 2}}}}));
}

TEST_F(FPersistentConnectionTest, MalformedServerMessagesAreDroppedAndTheConnectionGoesOn) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  // A put left unanswered through the whole list, so that a bad reply cannot pass unnoticed by
  // completing it.
  onQueue([&] { conn_->putData(Value(1), "/a", std::nullopt, record("put")); });
  Value put = server->expect("p");
  // Each entry breaks one expectation: a request number that is not whole, an action of the wrong
  // type or unknown, a missing or mistyped body, path, data, tag or range bound, a forbidden key,
  // or no usable field at all.
  const std::vector<Dictionary> bad = {
      Dictionary{{"r", "x"}, {"b", Dictionary{{"s", "ok"}}}},
      Dictionary{{"r", 1.5}},
      Dictionary{{"a", 5}, {"b", Dictionary()}},
      Dictionary{{"a", "d"}},
      Dictionary{{"a", "d"}, {"b", 3}},
      Dictionary{{"a", "d"}, {"b", Dictionary{{"p", "/x"}}}},
      Dictionary{{"a", "d"}, {"b", Dictionary{{"d", 1}}}},
      Dictionary{{"a", "d"}, {"b", Dictionary{{"p", 7}, {"d", 1}}}},
      Dictionary{{"a", "d"}, {"b", Dictionary{{"p", "/x"}, {"d", 1}, {"t", "tag"}}}},
      Dictionary{{"a", "m"}, {"b", Dictionary{{"p", "/x"}, {"d", Array{1}}}}},
      Dictionary{{"a", "rm"}, {"b", Dictionary{{"p", "/x"}, {"d", "ranges"}}}},
      Dictionary{{"a", "rm"}, {"b", Dictionary{{"p", "/x"}, {"d", Array{Dictionary{{"s", "a"}}}}}}},
      Dictionary{{"a", "rm"}, {"b", Dictionary{{"p", "/x"}, {"d", Array{Dictionary{{"s", 1}, {"m", 1}}}}}}},
      Dictionary{{"a", "rm"},
                 {"b", Dictionary{{"p", "/x"}, {"d", Array{Dictionary{{"m", Dictionary{{"a.b", 1}}}}}}}}},
      Dictionary{{"a", "c"}, {"b", Dictionary{{"p", 1}}}},
      Dictionary{{"a", "ac"}, {"b", Dictionary{{"s", 1}}}},
      Dictionary{{"a", "sd"}, {"b", Dictionary{{"msg", 3}}}},
      Dictionary{{"a", "zz"}, {"b", Dictionary()}},
      Dictionary{{"error", "something broke"}},
      Dictionary{{"error", Dictionary{{"x", 1}}}},
      Dictionary(),
  };
  for (const Dictionary& message : bad) server->sendData(message);
  // A reply whose body is not a dictionary still completes the write, never as success.
  server->sendData(Dictionary{{"r", put["r"]}, {"b", "junk"}});
  barrier(*server);
  // The single data event is the barrier's own; none of the bad pushes left one.
  EXPECT_EQ(delegate_->count("data"), 1u);
  EXPECT_EQ(delegate_->count("merge") + delegate_->count("range"), 0u);
  EXPECT_EQ(completions(), (std::vector<std::string>{"put:error"}));
  onQueue([&] { EXPECT_TRUE(conn_->canSendWrites()); });
}

// Server data is held to the keys and paths a caller could write, and every number to its range:
// a push that fails is dropped whole and logged with its action and path, never its data.
TEST_F(FPersistentConnectionTest, ServerDataACallerCouldNotWriteIsDroppedWhole) {
  // Every line is needed for the check of what is logged. The flush comes before the capture
  // starts, so that lines still waiting from earlier work do not count.
  FUtilities::setLoggingEnabled(true);
  VODLoggerSetLevel(7);
  VODLoggerFlushForTesting();
  LogSink::startCapture();
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  // Sent as raw text so the numbers reach the parser exactly as written. A tag is a signed 64-bit
  // integer, at most 9223372036854775807, so 1e19 and 18446744073709551615 are too large and -1e19
  // too small. The other pushes hide a forbidden key or path at various depths, and the marker
  // text shows whether any of their data gets logged.
  const char* bad[] = {
      R"({"t":"d","d":{"a":"m","b":{"p":"a","d":{"b.c":1}}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"","d":0,"t":1e19}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"","d":0,"t":-1e19}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"","d":0,"t":18446744073709551615}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"x","d":{"y":{"$z":"marker-data-1"}}}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"x","d":{"[MIN_NAME]":"marker-data-2"}}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"x","d":[{"#":"marker-data-3"}]}}})",
      R"({"t":"d","d":{"a":"d","b":{"p":"a.b","d":"marker-data-4"}}})",
      R"({"t":"d","d":{"a":"m","b":{"p":"x","d":{"ok":1,"y/z]":"marker-data-5"}}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"x","d":[{"s":"a$","m":{"k":"marker-data-6"}}]}}})",
      R"({"t":"d","d":{"a":"rm","b":{"p":"x","d":[{"m":{"k":{"[MAX_KEY]":"marker-data-7"}}}]}}})",
      R"({"t":"d","d":{"a":"c","b":{"p":"x/.info"}}})",
      R"({"t":"d","d":{"r":1e19,"b":{"s":"ok","d":"marker-data-8"}}})",
  };
  for (const char* message : bad) server->peer().sendText(message);
  // Well-formed pushes still arrive: a whole tag written as a double, and a priority by path.
  server->peer().sendText(R"({"t":"d","d":{"a":"d","b":{"p":"ok","d":{"x":1,".priority":2},"t":3.0}}})");
  server->peer().sendText(R"({"t":"d","d":{"a":"m","b":{"p":"ok","d":{"x/.priority":5}}}})");
  barrier(*server);
  EXPECT_EQ(delegate_->count("data"), 2u); // and the barrier's
  EXPECT_EQ(delegate_->count("merge"), 1u);
  EXPECT_EQ(delegate_->count("range"), 0u);
  size_t ok = 0;
  // The barrier's event is also of kind "data", so the path picks out the one real push. Its tag,
  // written 3.0, must arrive as the integer 3.
  for (const auto& event : delegate_->events()) {
    if (event.kind != "data" || event.path != "ok") continue;
    ++ok;
    EXPECT_EQ(event.tag, std::optional<int64_t>(3));
  }
  EXPECT_EQ(ok, 1u);
  onQueue([&] { EXPECT_TRUE(conn_->canSendWrites()); });
  onQueue([] {});
  // Log lines may still be on their way to the sink. Flushing first makes the captured list
  // complete before capture stops and the default levels return.
  VODLoggerFlushForTesting();
  std::vector<LogSink::Line> lines = LogSink::captured();
  LogSink::stopCapture();
  FUtilities::setLoggingEnabled(false);
  VODLoggerSetLevel(5);
  VODLoggerFlushForTesting();
  constexpr const char* kDropCodes[] = {"I-RDB034046", "I-RDB034049", "I-RDB034050", "I-RDB034051",
                                        "I-RDB034052"};
  size_t dropped = 0;
  for (const auto& line : lines) {
    // Each kind of malformed message has its own code: push, range merge, reply number, reply body.
    const bool isDropLine = std::any_of(std::begin(kDropCodes), std::end(kDropCodes), [&](const char* code) {
      return line.text.find(code) != std::string::npos;
    });
    // Other log lines are left out of both the count and the marker check, and a line is counted
    // once whichever code it holds.
    if (!isDropLine) continue;
    ++dropped;
    EXPECT_EQ(line.text.find("marker-data"), std::string::npos) << line.text;
  }
  // Thirteen bad messages must give thirteen lines: a missing line would be a silent drop, an
  // extra one a message reported twice.
  EXPECT_EQ(dropped, std::size(bad));
}

TEST_F(FPersistentConnectionTest, TokenAndAuthReplyAreNeverLogged) {
  tokens_->setToken("secret-token-8f3a");
  FUtilities::setLoggingEnabled(true);
  VODLoggerSetLevel(7);
  VODLoggerFlushForTesting();
  LogSink::startCapture();
  make();
  // Three texts are followed through the log: the token sent on connecting, the claims in the
  // reply to it, and the token passed in later by a refresh.
  onQueue([&] { conn_->open(); });
  auto server = nextServer();
  ASSERT_TRUE(server);
  server->expect("s");
  Value auth = server->expect("auth");
  server->reply(auth, "ok", Dictionary{{"auth", Dictionary{{"uid", "claims-marker-51c2"}}}});
  ASSERT_TRUE(waitUntil([&] { return canSendWrites(); }, kConnWait));
  onQueue([&] { conn_->refreshAuthToken(std::string("second-secret-77aa")); });
  // Also takes the path of a refusal, where an error is reported and the connection closes.
  // Waiting for the close gets those lines into the capture.
  server->reply(server->expect("auth"), "invalid_token", "nope");
  ASSERT_TRUE(server->peer().waitUntilClosed(kConnWait));
  onQueue([] {});
  VODLoggerFlushForTesting();
  std::vector<LogSink::Line> lines = LogSink::captured();
  LogSink::stopCapture();
  FUtilities::setLoggingEnabled(false);
  VODLoggerSetLevel(5);
  VODLoggerFlushForTesting();
  // Guards against an empty pass: if nothing had been captured, every search for a secret would
  // succeed. One line must show that a send was logged with its contents hidden.
  bool sawHidden = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.text.find("secret-token-8f3a"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("second-secret-77aa"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("claims-marker-51c2"), std::string::npos) << line.text;
    sawHidden = sawHidden || line.text.find("Sending data (contents hidden)") != std::string::npos;
  }
  EXPECT_TRUE(sawHidden);
}

TEST_F(FPersistentConnectionTest, ResetReconnectsAtOnceToTheNewHostAndRemembersIt) {
  make(/*manualTimer=*/true);
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 1; }, kConnWait));
  scheduler_->fire(0);
  auto first = nextServer();
  ASSERT_TRUE(first);
  first->expect("s");
  // Another name for the same server and port. It still counts as a loopback host, which a
  // connection without TLS requires.
  std::string newHost = "db.localhost:" + std::to_string(server_.backend().httpPort());
  first->sendControl("r", newHost);
  // Being moved is not a failure, so the second attempt is scheduled with delay 0 and not with a
  // back-off.
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 2; }, kConnWait));
  EXPECT_EQ(scheduler_->delays()[1], 0.0);
  EXPECT_EQ(repoInfo_->internalHost(), newHost);
  // The entry is keyed by the original host, not the new one, so that a later lookup under the
  // configured name finds where to go.
  EXPECT_EQ(hostCache_->stringForKey("rivudiza:host:" + host_), std::optional<std::string>(newHost));
  scheduler_->fire(1);
  auto second = nextServer();
  ASSERT_TRUE(second);
  // Both names reach the same server, so only the Host header tells which one was used. Header
  // names do not depend on case, hence the lowering.
  std::string hostField;
  for (const auto& header : second->peer().requestHeaders()) {
    if (toLower(header.first) == "host") hostField = header.second;
  }
  EXPECT_EQ(hostField, newHost);
}

TEST_F(FPersistentConnectionTest, ShutdownStopsReconnectionForGood) {
  make(/*manualTimer=*/true);
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 1; }, kConnWait));
  scheduler_->fire(0);
  auto server = nextServer();
  ASSERT_TRUE(server);
  server->expect("s");
  // After this message the connection interrupts itself with "server_kill", a reason that none of
  // the calls below removes.
  server->sendControl("s", "quota exceeded");
  ASSERT_TRUE(delegate_->waitForCount("disconnect", 1));
  onQueue([&] {
    EXPECT_TRUE(conn_->isInterruptedForReason("server_kill"));
    // Three events that could otherwise bring a retry. Resuming "repo_interrupt" lifts only that
    // reason, so "server_kill" still holds and no retry is scheduled.
    conn_->enteringForeground();
    conn_->reachabilityChanged(kReachabilityFlagReachable);
    conn_->resumeForReason("repo_interrupt");
    EXPECT_FALSE(conn_->retryHelper()->scheduledRetry());
    EXPECT_EQ(conn_->connectionState(), FPersistentConnection::ConnectionState::Disconnected);
  });
  // Only the first attempt was ever scheduled, and only one socket was opened.
  EXPECT_EQ(scheduler_->count(), 1u);
  EXPECT_EQ(server_.endpoint().upgradeCount(), 1u);
}

TEST_F(FPersistentConnectionTest, BackOffDelaysGrowWithJitterUpToThirtySeconds) {
  backend::WebSocketBehaviour refuse;
  // Each attempt reaches the server and is turned away, so every failure raises the next delay.
  refuse.refuseWithStatus = 503;
  server_.endpoint().setBehaviour(refuse);
  make(/*manualTimer=*/true, /*random=*/0.5);
  onQueue([&] { conn_->open(); });
  // Each base is the one before times 1.3, limited to 30: 23.2981 times 1.3 would be 30.29 and
  // becomes 30. The values are rounded, hence the relative tolerance below.
  const std::vector<double> bases = {1.0,    1.3,     1.69,    2.197,   2.8561,  3.71293, 4.826809, 6.2748517,
                                     8.1573, 10.6045, 13.7858, 17.9216, 23.2981, 30.0,    30.0};
  // Runs one step past the bases, because the first attempt has delay 0 and no base. The last
  // attempt is waited for but not fired, which leaves 16 delays for 15 bases.
  for (size_t i = 0; i <= bases.size(); ++i) {
    ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == i + 1; }, kConnWait)) << i;
    if (i < bases.size()) scheduler_->fire(i);
  }
  std::vector<double> delays = scheduler_->delays();
  EXPECT_EQ(delays[0], 0.0);
  for (size_t i = 0; i < bases.size(); ++i) {
    // The jitter keeps 30 percent of the base and scales the rest by the random number. With 0.5
    // the factor is 0.65, so base 1.69 gives about 1.0985 seconds.
    EXPECT_NEAR(delays[i + 1], bases[i] * (0.3 + 0.7 * 0.5), bases[i] * 1e-3) << i;
  }
}

TEST_F(FPersistentConnectionTest, LongLivedConnectionReconnectsAtOnceShortLivedBacksOff) {
  make(/*manualTimer=*/true);
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 1; }, kConnWait));
  scheduler_->fire(0);
  auto first = nextServer();
  ASSERT_TRUE(first);
  first->expect("s");
  // The clock may move only once the connection is established; advanced earlier, the 31 seconds
  // would not count as time connected.
  ASSERT_TRUE(delegate_->waitForCount("connect", 1));
  clock_->advance(31);
  first->peer().drop();
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 2; }, kConnWait));
  // After 31 seconds connected, a drop is treated as a fresh start with no delay.
  EXPECT_EQ(scheduler_->delays()[1], 0.0);

  scheduler_->fire(1);
  auto second = nextServer();
  ASSERT_TRUE(second);
  ASSERT_TRUE(delegate_->waitForCount("connect", 2));
  clock_->advance(5);
  second->peer().drop();
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 3; }, kConnWait));
  // After only 5 seconds connected the drop counts as a failure. The back-off begins at its first
  // step, 1.0 times 0.65, so nothing was carried over from the earlier connection.
  EXPECT_NEAR(scheduler_->delays()[2], 1.0 * (0.3 + 0.7 * 0.5), 1e-9);
}

TEST_F(FPersistentConnectionTest, HandshakeGivesServerTimeOffsetAndNextSessionId) {
  backend::WebSocketBehaviour manual;
  // Turns off the automatic handshake so the test can choose the timestamp and the session id
  // itself.
  manual.sendHandshake = false;
  server_.endpoint().setBehaviour(manual);
  make();
  onQueue([&] { conn_->open(); });
  auto first = nextServer();
  ASSERT_TRUE(first);
  // The timestamp is in milliseconds and the test clock stands at 1000 seconds, which is 1000000
  // ms. The offset is therefore 1500000 - 1000000 = 500000. The host is the one already in use, so
  // no move follows.
  first->sendControl("h", Dictionary{{"ts", 1500000}, {"h", host_}, {"s", "session-42"}});
  // The request leaves after the handshake has been taken in, so the info event can be read next
  // without a wait of its own.
  first->expect("s");
  auto info = delegate_->last("info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value, Value(Dictionary{{"serverTimeOffset", 500000.0}}));
  first->peer().drop();
  auto second = nextServer();
  ASSERT_TRUE(second);
  // The session id from the handshake is handed back as "ls" when the next connection is opened.
  EXPECT_NE(second->peer().target().find("ls=session-42"), std::string::npos) << second->peer().target();
}

TEST_F(FPersistentConnectionTest, PlainConnectionsGoOnlyToLoopbackHosts) {
  // Replaces the local repo info before make(), with TLS off and a host that is not loopback. The
  // connection must interrupt itself with "insecure_host".
  repoInfo_ = std::make_shared<FRepoInfo>("db.example.com", false, "vod-local");
  make();
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil(
      [&] {
        bool interrupted = false;
        onQueue([&] { interrupted = conn_->isInterruptedForReason("insecure_host"); });
        return interrupted;
      },
      kConnWait));
  // The refusal comes before a token is requested, so no credential is fetched for a connection
  // that may not be made.
  EXPECT_TRUE(tokens_->forced().empty());

  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {{"localhost", true},
                        {"localhost:8080", true},
                        {"db.localhost:1", true},
                        {"LOCALHOST", true},
                        {"127.0.0.1:9000", true},
                        {"127.8.9.10", true},
                        {"[::1]:443", true},
                        {"::1", true},
                        {"example.com", false},
                        {"localhost.evil.com", false},
                        {"127.0.0.1.evil.com", false},
                        {"128.0.0.1", false},
                        {"127.0.0.256", false},
                        {"10.0.0.1", false},
                        {"", false}};
  for (const Case& c : cases) EXPECT_EQ(FPersistentConnection::isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST_F(FPersistentConnectionTest, RequestsToAHostWithoutTlsFailFastInsteadOfWaiting) {
  repoInfo_ = std::make_shared<FRepoInfo>("db.example.com", false, "vod-local");
  make();
  onQueue([&] {
    // Made before the refusal: they wait, then fail with it.
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/early")), std::nullopt,
                  std::make_shared<TestHash>(""), recordListen("listen-early"));
    conn_->putData(Value(1), "/early", std::nullopt, record("put-early"));
    conn_->open();
  });
  // These two were accepted before the refusal was known and have to be failed when it comes; left
  // waiting, their callers would never hear back.
  ASSERT_TRUE(waitForCompletions(2));
  // Once refused, new requests of each kind are answered with the same status and are not stored
  // for a connection that will not come.
  onQueue([&] {
    conn_->listen(FQuerySpec::defaultQueryAtPath(FPath("/late")), std::nullopt,
                  std::make_shared<TestHash>(""), recordListen("listen-late"));
    conn_->mergeData(Dictionary{{"a", Value(1)}}, "/late", record("merge-late"));
    conn_->onDisconnectPutData(Value(2), FPath("/late"), record("ondisconnect-late"));
  });
  ASSERT_TRUE(waitForCompletions(5));
  std::vector<std::string> seen = completions();
  // Sorted because this test does not fix the order in which the different kinds of request fail;
  // it checks only that each fails exactly once.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"listen-early:tls_required", "listen-late:tls_required",
                                            "merge-late:tls_required", "ondisconnect-late:tls_required",
                                            "put-early:tls_required"}));
  onQueue([&] {
    EXPECT_TRUE(conn_->dumpListens().empty());
    EXPECT_TRUE(conn_->outstandingPuts().empty());
  });
  EXPECT_EQ(server_.endpoint().upgradeCount(), 0u);
  OptionalError error = FUtilities::errorForStatus("tls_required", std::nullopt);
  ASSERT_TRUE(error);
  // rfind with position 0 matches only at the start, so this asks whether the message begins with
  // the given words.
  EXPECT_EQ(error->localizedDescription().rfind("TLS is required", 0), 0u) << error->localizedDescription();
}

TEST_F(FPersistentConnectionTest, TokenErrorBacksOffAndTriesAgain) {
  tokens_->setError(Error("TestDomain", 1));
  make(/*manualTimer=*/true);
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 1; }, kConnWait));
  scheduler_->fire(0);
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 2; }, kConnWait));
  // A failed token request counts as a failed attempt: the next one waits, and no socket was
  // opened for it.
  EXPECT_GT(scheduler_->delays()[1], 0.0);
  onQueue([&] { EXPECT_EQ(conn_->connectionState(), FPersistentConnection::ConnectionState::Disconnected); });
  EXPECT_EQ(server_.endpoint().upgradeCount(), 0u);
}

TEST_F(FPersistentConnectionTest, RefreshAuthTokenWhileConnectedSendsAuthOrUnauth) {
  make();
  auto server = connectWithoutToken();
  ASSERT_TRUE(server);
  // Connected without a token at first, so this checks that a token arriving later is sent on the
  // open connection, without reconnecting.
  onQueue([&] { conn_->refreshAuthToken(std::string("t2")); });
  Value auth = server->expect("auth");
  EXPECT_EQ(auth["b"]["cred"], Value("t2"));
  server->reply(auth, "ok");
  // No token means signed out: the server gets "unauth" with an empty body, not "auth" with an
  // empty credential.
  onQueue([&] { conn_->refreshAuthToken(std::nullopt); });
  Value unauth = server->expect("unauth");
  EXPECT_EQ(unauth["b"], Value(Dictionary()));
}

TEST_F(FPersistentConnectionTest, RevokedAuthForgetsTokenAndReconnectsWithRefresh) {
  tokens_->setToken("first");
  tokens_->setRefreshedToken("refreshed");
  make();
  onQueue([&] { conn_->open(); });
  auto first = nextServer();
  ASSERT_TRUE(first);
  first->expect("s");
  first->reply(first->expect("auth"), "ok");
  ASSERT_TRUE(waitUntil([&] { return canSendWrites(); }, kConnWait));
  // The token had been accepted, so this is a withdrawal and not a refused request. The client has
  // to close by itself and ask for a refreshed token, since sending "first" again would fail the
  // same way.
  first->push("ac", Dictionary{{"s", "expired_token"}, {"d", "token expired"}});
  ASSERT_TRUE(first->peer().waitUntilClosed(kConnWait));
  auto second = nextServer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->expect("auth")["b"]["cred"], Value("refreshed"));
}

TEST_F(FPersistentConnectionTest, ForegroundAndReachabilityRetryAtOnce) {
  // Every attempt fails at the token, so there is always a back-off pending for the events below
  // to cut short.
  tokens_->setError(Error("TestDomain", 1));
  make(/*manualTimer=*/true, 0.5, /*observeForeground=*/true);
  onQueue([&] { conn_->open(); });
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 1; }, kConnWait));
  scheduler_->fire(0);
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 2; }, kConnWait));
  EXPECT_GT(scheduler_->delays()[1], 0.0);
  // Coming to the foreground schedules attempt 2 with delay 0 in place of attempt 1, whose delay
  // was still running. The test therefore goes on with fire(2) and never fires 1.
  NotificationCenter::defaultCenter().post(FPersistentConnection::kForegroundNotification);
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 3; }, kConnWait));
  EXPECT_EQ(scheduler_->delays()[2], 0.0);
  scheduler_->fire(2);
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 4; }, kConnWait));
  // Flags of 0 mean the network is not reachable; retrying would be pointless, so the count stays
  // at 4.
  onQueue([&] { conn_->reachabilityChanged(0); });
  EXPECT_EQ(scheduler_->count(), 4u);
  // With the reachable flag set, the waiting back-off is replaced by an attempt with delay 0, the
  // fifth to be scheduled.
  onQueue([&] { conn_->reachabilityChanged(kReachabilityFlagReachable); });
  ASSERT_TRUE(waitUntil([&] { return scheduler_->count() == 5; }, kConnWait));
  EXPECT_EQ(scheduler_->delays()[4], 0.0);
}

TEST_F(FPersistentConnectionTest, PlatformMonitorsComeAndGoWithTheConnection) {
  for (int i = 0; i < 3; ++i) {
    // Made without options, unlike in make(), so the default monitoring applies. Each connection
    // is released at the end of its round, without having been opened.
    auto connection = FPersistentConnection::initWithRepoInfo(repoInfo_, queue_, config_);
    queue_->sync([&] { EXPECT_TRUE(connection->isInterruptedForReason("waiting_for_open")); });
  }
  // Nothing is observed any more once they are gone.
  NotificationCenter::defaultCenter().post(FPersistentConnection::kForegroundNotification);
  queue_->sync([] {});
  // A connection that still observed the notification could start an attempt and ask for a token.
  // The empty sync above gives such work the chance to run before this check.
  EXPECT_TRUE(tokens_->forced().empty());
}

} // namespace f_persistent_connection_test
} // namespace vod::testing
