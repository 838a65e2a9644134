// The realtime database service driven over the wire by raw protocol clients: handshake, listens,
// hashes, tagged queries, writes and their fan-out, conditional puts, server timestamps and
// on-disconnect operations.
#include "database/model/FSnapshotUtilities.h"
#include "platform/text/Json.h"
#include "tests/backend/DatabaseFixture.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace {

// Computes the hash through the snapshot model instead of asking the service, so a matching answer
// shows that the two agree on how data is hashed.
std::string hashOf(const Value& value) {
  return FSnapshotUtilities::nodeFrom(value)->dataHash();
}

class DatabaseProtocolTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    openRules();
  }
};

TEST_F(DatabaseProtocolTest, HandshakeNamesTheHostReachedTheTimeAndASession) {
  // Reading the service's clock on both sides of the handshake bounds its timestamp without any
  // guessed tolerance.
  int64_t before = db().serverTimeMillis();
  DatabaseClient client(port(), kNamespace, "vod-local.db.localhost");
  Value handshake = client.handshake();
  int64_t after = db().serverTimeMillis();
  EXPECT_EQ(handshake["h"], Value("vod-local.db.localhost:" + std::to_string(port())));
  EXPECT_EQ(handshake["v"], Value("5"));
  EXPECT_GE(handshake["ts"].asInt64(), before);
  EXPECT_LE(handshake["ts"].asInt64(), after);
  ASSERT_TRUE(handshake["s"].isString());
  // Comparing with a one-element list also proves that no other session is open, so this has to
  // run before the second client connects.
  EXPECT_EQ(db().sessions(), std::vector<std::string>{handshake["s"].asString()});

  // A second connection gets its own session.
  DatabaseClient second(port(), kNamespace);
  EXPECT_NE(second.handshake()["s"], handshake["s"]);
}

TEST_F(DatabaseProtocolTest, NamespaceComesFromTheHostWhenNotGiven) {
  // The value goes into the namespace "other" directly. The client gives no namespace, so it can
  // see the value only if the service takes the first label of the host name.
  ASSERT_FALSE(db().write("other", "/x", 1));
  DatabaseClient client(port(), "", "other.db.localhost");
  client.handshake();
  std::vector<Value> pushes;
  EXPECT_EQ(status(client.call("q", Dictionary{{"p", "/x"}, {"h", ""}}, &pushes)), Value("ok"));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushBody(pushes[0], "d")["d"], Value(1));
}

TEST_F(DatabaseProtocolTest, MissingNamespaceShutsTheConnectionDown) {
  DatabaseClient client(port(), "", "localhost");
  // Reads the raw first message instead of calling handshake(), because a control message of type
  // "s" comes in place of the greeting, and then the connection ends.
  std::optional<Value> message = client.next();
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["t"], Value("c"));
  EXPECT_EQ((*message)["d"]["t"], Value("s"));
  EXPECT_TRUE(client.waitClosed());
}

TEST_F(DatabaseProtocolTest, ListenGetsItsDataBeforeOk) {
  Value tasks = parse(R"({"a":{"title":"x","n":1},"b":{"title":"y",".priority":2}})");
  ASSERT_FALSE(db().write(kNamespace, "/tasks", tasks));
  auto client = connect();
  // Sending and then collecting up to the reply keeps the arrival order visible: the data push has
  // to be messages[0] and the "ok" messages[1].
  int64_t r = client->send("q", Dictionary{{"p", "/tasks"}, {"h", ""}});
  std::vector<Value> messages = client->untilReply(r);
  ASSERT_EQ(messages.size(), 2u);
  const Value& data = pushBody(messages[0], "d");
  EXPECT_EQ(data["p"], Value("/tasks"));
  EXPECT_EQ(data["d"], tasks);
  // The listen carried no tag, so its push must not have the key at all.
  EXPECT_EQ(data.find("t"), nullptr);
  EXPECT_EQ(messages[1]["d"]["b"]["s"], Value("ok"));

  // An empty location pushes null.
  std::vector<Value> pushes;
  // The hash sent does not match an empty location, so the client is told explicitly that nothing
  // is there.
  EXPECT_EQ(status(client->call("q", Dictionary{{"p", "/nothing/here"}, {"h", "x"}}, &pushes)), Value("ok"));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_TRUE(pushBody(pushes[0], "d")["d"].isNull());
}

TEST_F(DatabaseProtocolTest, MatchingHashGetsOnlyOk) {
  Value tasks = parse(R"({"a":{"title":"x"},"b":{"title":"y",".priority":2}})");
  ASSERT_FALSE(db().write(kNamespace, "/tasks", tasks));
  auto client = connect();
  // The priority case differs from the stored data only in b's missing priority, so it shows that
  // priorities count towards the hash.
  struct Case {
    const char* name;
    std::string path;
    std::string hash;
    bool expectData;
  } cases[] = {
      {"same data", "/tasks", hashOf(tasks), false},
      {"same leaf", "/tasks/a/title", hashOf("x"), false},
      {"empty location, empty hash", "/none", "", false},
      {"priority differs", "/tasks", hashOf(parse(R"({"a":{"title":"x"},"b":{"title":"y"}})")), true},
      {"stale", "/tasks", hashOf(parse(R"({"a":{"title":"z"}})")), true},
  };
  // All cases share one connection, so /tasks is listened to three times. A repeated listen is
  // still answered according to the hash it brings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> pushes;
    // The same compound hash goes with each request, so the expected outcomes differ by path and
    // plain hash alone.
    Value compound(Dictionary{{"ps", Array{}}, {"hs", Array{""}}});
    EXPECT_EQ(status(client->call("q", Dictionary{{"p", c.path}, {"h", c.hash}, {"ch", compound}}, &pushes)),
              Value("ok"));
    EXPECT_EQ(pushes.size(), c.expectData ? 1u : 0u);
  }
}

TEST_F(DatabaseProtocolTest, TaggedLimitToLastTwoIsWindowedAndFollowsWrites) {
  ASSERT_FALSE(db().write(kNamespace, "/scores", parse(R"({"a":5,"b":1,"c":9,"d":3})")));
  auto client = connect();
  // Asks for the last two children in value order. The order is b 1, d 3, a 5, c 9, so the first
  // window holds a and c.
  Value query(Dictionary{{"l", 2}, {"vf", "r"}, {"i", ".value"}});
  std::vector<Value> pushes;
  ASSERT_EQ(
      status(client->call("q", Dictionary{{"p", "/scores"}, {"q", query}, {"t", 7}, {"h", ""}}, &pushes)),
      Value("ok"));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushBody(pushes[0], "d")["t"], Value(7));
  EXPECT_EQ(pushBody(pushes[0], "d")["d"], parse(R"({"a":5,"c":9})"));

  // The steps build on each other, so their order matters. After e = 7 the order is b 1, d 3, a 5,
  // e 7, c 9 and the window is e and c; b = 2 stays outside; deleting c brings a back beside e; a
  // = 6 changes a value within the window; the replacement leaves y and z as the last two.
  struct Step {
    const char* name;
    std::string path;
    Value value;
    std::optional<std::string> window; // the window pushed; nullopt: no push
  } steps[] = {
      {"a child enters the window", "/scores/e", 7, R"({"c":9,"e":7})"},
      {"a child outside the window changes", "/scores/b", 2, std::nullopt},
      {"a child leaves the window", "/scores/c", Value(), R"({"a":5,"e":7})"},
      {"a child moves inside the window", "/scores/a", 6, R"({"a":6,"e":7})"},
      {"the whole location is replaced", "/scores", parse(R"({"x":1,"y":2,"z":3})"), R"({"y":2,"z":3})"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    pushes.clear();
    // The writer is also the listener, and its push arrives before its own reply, so `pushes` is
    // complete once the call returns. That makes the empty check for a silent step reliable.
    ASSERT_EQ(status(client->call("p", Dictionary{{"p", step.path}, {"d", step.value}}, &pushes)),
              Value("ok"));
    if (!step.window) {
      EXPECT_TRUE(pushes.empty());
      continue;
    }
    ASSERT_EQ(pushes.size(), 1u);
    const Value& body = pushBody(pushes[0], "d");
    // Although most steps write a child, the push names the query's location and carries the whole
    // window, not the changed child alone.
    EXPECT_EQ(body["p"], Value("/scores"));
    EXPECT_EQ(body["t"], Value(7));
    EXPECT_EQ(body["d"], parse(*step.window));
  }

  // Its hash is that of the window: listening again with it sends nothing.
  pushes.clear();
  // The hash covers y and z only. If the service hashed the full location, x included, it would
  // not match and a push would follow.
  ASSERT_EQ(
      status(client->call(
          "q", Dictionary{{"p", "/scores"}, {"q", query}, {"t", 7}, {"h", hashOf(parse(R"({"y":2,"z":3})"))}},
          &pushes)),
      Value("ok"));
  EXPECT_TRUE(pushes.empty());
  // The same query twice on one connection is one listen.
  EXPECT_EQ(db().listenCount(kNamespace, "/scores", 7), 1u);
  client->call("n", Dictionary{{"p", "/scores"}, {"q", query}, {"t", 7}});
  EXPECT_EQ(db().listenCount(kNamespace, "/scores", 7), 0u);
}

TEST_F(DatabaseProtocolTest, QueryWindowsFollowTheClientsRules) {
  ASSERT_FALSE(
      db().write(kNamespace, "/q",
                 parse(R"({"a":{"age":30,".priority":2},"b":{"age":20,".priority":1},"c":{"age":20},)"
                       R"("d":{"age":40,".priority":1}})")));
  auto client = connect();
  // By priority the order is c (none), b 1, d 1, a 2, with ties broken by key. By age it is b 20,
  // c 20, a 30, d 40. So starting at age 20 and key c skips b but keeps c, a and d, while an end
  // of 30 without a key includes a. By value the children are all objects and tie, which leaves
  // key order and makes the last three b, c and d.
  struct Case {
    const char* name;
    std::string query;
    std::string keys; // the window's keys in key order
  } cases[] = {
      {"priority, first 2", R"({"l":2,"vf":"l"})", "bc"},
      {"priority, last 1", R"({"l":1,"vf":"r"})", "a"},
      {"child age, start 20 at key c", R"({"sp":20,"sn":"c","i":"age"})", "acd"},
      {"child age, end 30", R"({"ep":30,"i":"age"})", "abc"},
      {"child age, start 20 limit 2 unanchored", R"({"sp":20,"l":2,"i":"age"})", "bc"},
      {"key, start b end c", R"({"sp":"b","ep":"c","i":".key"})", "bc"},
      {"value index, no bounds but limit", R"({"l":3,"vf":"r","i":".value"})", "bcd"},
  };
  // A fresh tag for each case keeps its query a separate listen on the shared connection.
  int64_t tag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> pushes;
    ASSERT_EQ(status(client->call(
                  "q", Dictionary{{"p", "/q"}, {"q", parse(c.query)}, {"t", tag++}, {"h", ""}}, &pushes)),
              Value("ok"));
    ASSERT_EQ(pushes.size(), 1u);
    std::string keys;
    for (const auto& [key, value] : pushBody(pushes[0], "d")["d"].asDictionary()) keys += key;
    // The dictionary's iteration order is not relied on. Sorting characters works as sorting keys
    // only because each key here is a single letter.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(DatabaseProtocolTest, PutFansOutToEveryListenBeforeTheWritersOk) {
  auto writer = connect();
  auto reader = connect();
  ASSERT_EQ(status(writer->call("q", Dictionary{{"p", "/items"}, {"h", ""}})), Value("ok"));
  ASSERT_EQ(status(reader->call("q", Dictionary{{"p", "/items"}, {"h", ""}})), Value("ok"));
  ASSERT_EQ(status(reader->call("q", Dictionary{{"p", "/items/x/name"}, {"h", ""}})), Value("ok"));
  ASSERT_EQ(status(reader->call("q", Dictionary{{"p", "/other"}, {"h", ""}})), Value("ok"));

  db().holdReplies(); // the writer's "ok" stays back: the reader's pushes cannot wait for it
  int64_t r = writer->send("p", Dictionary{{"p", "/items/x"}, {"d", Dictionary{{"name", "n"}, {"qty", 2}}}});
  // With replies held back, these reads can succeed only if pushes go out independently of the
  // writer's "ok".
  std::optional<Value> first = reader->next();
  std::optional<Value> second = reader->next();
  ASSERT_TRUE(first && second);
  // The listen at /items lies above the write and gets the written path with its full value. The
  // listen at /items/x/name lies below it and gets just its own part, "n". The listen at /other
  // gets nothing.
  EXPECT_EQ(pushBody(*first, "d")["p"], Value("/items/x"));
  EXPECT_EQ(pushBody(*first, "d")["d"], parse(R"({"name":"n","qty":2})"));
  EXPECT_EQ(pushBody(*second, "d")["p"], Value("/items/x/name"));
  EXPECT_EQ(pushBody(*second, "d")["d"], Value("n"));
  db().releaseReplies();

  // The writer's own listen gets the push, then the reply.
  std::vector<Value> messages = writer->untilReply(r);
  // Exactly two messages: the push for the writer's own listen on /items, then the reply.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(pushBody(messages[0], "d")["p"], Value("/items/x"));
  EXPECT_EQ(messages[1]["d"]["b"]["s"], Value("ok"));
  EXPECT_EQ(db().read(kNamespace, "/items/x/qty"), Value(2));
}

TEST_F(DatabaseProtocolTest, MergesReachListensAboveBelowAndBesideTheirPaths) {
  ASSERT_FALSE(
      db().write(kNamespace, "/", parse(R"({"tasks":{"global":{"old":1},"by-user":{"u1":{"old":1}}}})")));
  auto reader = connect();
  for (const char* path : {"/tasks/global", "/tasks", "/tasks/by-user/u1/k1", "/tasks/by-user/u2"}) {
    // The hash "-" matches no data, so each listen starts with a push. call() consumes it along
    // with the reply, and later reads see only the effects of the merge.
    ASSERT_EQ(status(reader->call("q", Dictionary{{"p", path}, {"h", "-"}})), Value("ok"));
  }
  auto writer = connect();
  Value update = parse(R"({"tasks/global/k1":{"t":"x"},"tasks/by-user/u1/k1":{"t":"x"}})");
  ASSERT_EQ(status(writer->call("m", Dictionary{{"p", "/"}, {"d", update}})), Value("ok"));

  // Keyed by action and path, so the test does not depend on the order in which the three listens
  // are served.
  std::map<std::string, Value> received; // path -> body
  for (int i = 0; i < 3; ++i) {
    std::optional<Value> message = reader->next();
    ASSERT_TRUE(message);
    const Value& body = (*message)["d"]["b"];
    received[(*message)["d"]["a"].asString() + " " + body["p"].asString()] = body["d"];
  }
  // Paths are rewritten relative to each listen. /tasks/global sees only k1, /tasks sees both
  // changes, and the listen exactly at a merged path gets a plain "d" push because its whole value
  // was replaced.
  EXPECT_EQ(received["m /tasks/global"], parse(R"({"k1":{"t":"x"}})"));
  EXPECT_EQ(received["m /tasks"], parse(R"({"global/k1":{"t":"x"},"by-user/u1/k1":{"t":"x"}})"));
  EXPECT_EQ(received["d /tasks/by-user/u1/k1"], parse(R"({"t":"x"})"));
  // /tasks/by-user/u2 is untouched: the next message is the reply to a later request.
  int64_t r = reader->send("s", Dictionary{{"c", Dictionary{}}});
  EXPECT_EQ(reader->untilReply(r).size(), 1u);
  // The old child survives, which a put at /tasks/global would have removed.
  EXPECT_EQ(db().read(kNamespace, "/tasks/global"), parse(R"({"old":1,"k1":{"t":"x"}})"));
}

TEST_F(DatabaseProtocolTest, ConditionalPutComparesTheHash) {
  auto client = connect();
  // An empty location has the empty hash.
  ASSERT_EQ(status(client->call("p", Dictionary{{"p", "/counter"}, {"d", 1}, {"h", ""}})), Value("ok"));
  // The location holds 1, so the hash of 7 does not match: the put is refused and the value stays
  // 1. The next put brings the hash of 1 and succeeds.
  Value stale = client->call("p", Dictionary{{"p", "/counter"}, {"d", 5}, {"h", hashOf(7)}});
  EXPECT_EQ(status(stale), Value("datastale"));
  EXPECT_EQ(db().read(kNamespace, "/counter"), Value(1));
  EXPECT_EQ(status(client->call("p", Dictionary{{"p", "/counter"}, {"d", 2}, {"h", hashOf(1)}})),
            Value("ok"));
  EXPECT_EQ(db().read(kNamespace, "/counter"), Value(2));
}

TEST_F(DatabaseProtocolTest, ServerTimestampsResolveToTheSkewedServerClock) {
  // The skew is set before the clock is first read, so both bounds below already include it.
  db().setClockSkew(std::chrono::hours(1));
  auto client = connect();
  int64_t before = db().serverTimeMillis();
  Value stamp(Dictionary{{".sv", "timestamp"}});
  // The placeholder is used both as a child and as a priority, since both have to be resolved. The
  // merge below covers the third place.
  ASSERT_EQ(status(client->call("p", Dictionary{{"p", "/stamps/put"},
                                                {"d", Dictionary{{"at", stamp}, {".priority", stamp}}}})),
            Value("ok"));
  ASSERT_EQ(status(client->call("m", Dictionary{{"p", "/stamps"}, {"d", Dictionary{{"merged", stamp}}}})),
            Value("ok"));
  int64_t after = db().serverTimeMillis();
  int64_t local = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The skew is 3,600 seconds and the check asks for more than 3,000, which leaves 600 seconds for
  // the time that passes between the two clock readings.
  EXPECT_GT(before, local + 3000 * 1000); // the skew applies
  for (const char* path : {"/stamps/put/at", "/stamps/put/.priority", "/stamps/merged"}) {
    SCOPED_TRACE(path);
    Value value = db().read(kNamespace, path);
    ASSERT_TRUE(value.isInteger());
    EXPECT_GE(value.asInt64(), before);
    EXPECT_LE(value.asInt64(), after);
  }
  // A server value other than the timestamp is refused instead of being stored as ordinary data.
  EXPECT_EQ(
      status(client->call("p", Dictionary{{"p", "/stamps/bad"}, {"d", Dictionary{{".sv", "increment"}}}})),
      Value("invalid_request"));
}

TEST_F(DatabaseProtocolTest, OnDisconnectOperationsRunWhenTheConnectionEnds) {
  enum class End { kDrop, kClose, kServerDrop };
  // The connection ends in three ways: two started by the client, one by the server. The outcome
  // must be the same each time.
  for (End end : {End::kDrop, End::kClose, End::kServerDrop}) {
    SCOPED_TRACE(static_cast<int>(end));
    // Resets what the previous pass left behind, where a was "offline" and b a timestamp.
    ASSERT_FALSE(db().write(kNamespace, "/presence", parse(R"({"a":"online","b":"online","c":"online"})")));
    auto watcher = connect();
    ASSERT_EQ(status(watcher->call("q", Dictionary{{"p", "/presence"}, {"h", "-"}})), Value("ok"));

    DatabaseClient leaving(port(), kNamespace);
    std::string session = leaving.handshake()["s"].asString();
    ASSERT_EQ(status(leaving.call("o", Dictionary{{"p", "/presence/a"}, {"d", "offline"}})), Value("ok"));
    ASSERT_EQ(
        status(leaving.call("om", Dictionary{{"p", "/presence"},
                                             {"d", Dictionary{{"b", Dictionary{{".sv", "timestamp"}}}}}})),
        Value("ok"));
    // A deletion is registered for c and then cancelled, so c must still be "online" at the end.
    ASSERT_EQ(status(leaving.call("o", Dictionary{{"p", "/presence/c"}, {"d", Value()}})), Value("ok"));
    ASSERT_EQ(status(leaving.call("oc", Dictionary{{"p", "/presence/c"}, {"d", Value()}})), Value("ok"));
    // Registering an operation must not carry it out while the connection is still open.
    EXPECT_EQ(db().read(kNamespace, "/presence/a"), Value("online"));

    // Taken after the merge was registered. Since b must not be earlier than this, its timestamp
    // has to be resolved when the operation runs, not when it was requested.
    int64_t before = db().serverTimeMillis();
    switch (end) {
    case End::kDrop:
      leaving.drop();
      break;
    case End::kClose:
      leaving.close();
      break;
    case End::kServerDrop:
      ASSERT_TRUE(db().dropConnection(session));
      break;
    }
    // Waiting for both pushes shows that the operations have run before the data is read. They
    // arrive in the order of registration: the put on a, then the merge on /presence.
    std::optional<Value> first = watcher->next();
    std::optional<Value> second = watcher->next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(pushBody(*first, "d")["p"], Value("/presence/a"));
    EXPECT_EQ(pushBody(*first, "d")["d"], Value("offline"));
    EXPECT_EQ(pushBody(*second, "m")["p"], Value("/presence"));
    EXPECT_EQ(db().read(kNamespace, "/presence/a"), Value("offline"));
    EXPECT_GE(db().read(kNamespace, "/presence/b").asInt64(), before);
    EXPECT_EQ(db().read(kNamespace, "/presence/c"), Value("online")); // cancelled
  }
}

TEST_F(DatabaseProtocolTest, LargeMessagesTravelInCountedFrames) {
  auto client = connect();
  std::string big(100000, 'x');
  // Each replacement swaps three ASCII bytes for one three-byte character, so the text stays at
  // 100,000 bytes but has only 99,800 characters. Counting bytes where characters are meant, or
  // cutting a character in two, would spoil the comparison below.
  for (size_t i = 0; i < big.size(); i += 1000) big.replace(i, 3, "\xE2\x82\xAC"); // multi-byte characters
  ASSERT_EQ(status(client->call("q", Dictionary{{"p", "/big"}, {"h", ""}})), Value("ok"));
  std::vector<Value> pushes;
  // The text crosses the wire twice, up in the put and back in the push to this client's own
  // listen, so both directions are tested.
  ASSERT_EQ(status(client->call("p", Dictionary{{"p", "/big"}, {"d", big}}, &pushes)), Value("ok"));
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushBody(pushes[0], "d")["d"], Value(big));
}

TEST_F(DatabaseProtocolTest, InvalidWritesAreRefusedWithoutEffect) {
  auto client = connect();
  struct Case {
    const char* name;
    const char* action;
    std::string body;
  } cases[] = {
      {"invalid key in data", "p", R"({"p":"/x","d":{"a.b":1}})"},
      {"invalid key in path", "p", R"({"p":"/x/a$b","d":1})"},
      {"path not a string", "p", R"({"p":5,"d":1})"},
      {"data missing", "p", R"({"p":"/x"})"},
      {"hash not a string", "p", R"({"p":"/x","d":1,"h":5})"},
      {"merge data not an object", "m", R"({"p":"/x","d":1})"},
      {"merge with overlapping paths", "m", R"({"p":"/x","d":{"a":1,"a/b":2}})"},
      {"merge with an invalid key", "m", R"({"p":"/x","d":{"a[0]":1}})"},
      {"listen with a bad query", "q", R"({"p":"/x","q":{"vf":"x","l":1},"t":1,"h":""})"},
      {"listen with an unknown index type", "q", R"({"p":"/x","q":{"i":5},"t":1,"h":""})"},
      {"on-disconnect without data", "o", R"({"p":"/x"})"},
      {"auth without a token", "auth", R"({})"},
      {"unknown action", "zz", R"({})"},
  };
  // One connection serves all cases, so each request after the first also shows that a refusal
  // leaves the connection usable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value reply = client->call(c.action, parse(c.body));
    EXPECT_EQ(status(reply), Value("invalid_request"));
    EXPECT_TRUE(reply["d"].isString());
  }
  // The cases that write aim at /x or below it, so a single read shows that none was applied, even
  // in part.
  EXPECT_TRUE(db().read(kNamespace, "/x").isNull());
}

TEST_F(DatabaseProtocolTest, DataMayNotReachDeeperThanAPathMay) {
  auto client = connect();
  // `levels` objects nested around 1: {"a":{"a":...1}}.
  auto nested = [](int levels) {
    Value value(1);
    for (int i = 0; i < levels; ++i) value = Value(Dictionary{{"a", value}});
    return value;
  };
  std::string deepPath;
  // 33 keys, one more than the deepest path accepted.
  for (int i = 0; i < 33; ++i) deepPath += "/a";
  struct Case {
    const char* name;
    const char* action;
    Value body;
    const char* status;
  };
  // The keys of the path and the levels of the data count together. /x is one key, so nested(32)
  // puts its leaf 33 keys down and is refused, while nested(31) reaches exactly 32 and is
  // accepted. The on-disconnect set is refused when it is registered, not when it would run.
  const Case cases[] = {
      {"a path of 33 keys", "p", Value(Dictionary{{"p", Value(deepPath)}, {"d", Value(1)}}),
       "invalid_request"},
      {"a leaf 33 keys down", "p", Value(Dictionary{{"p", Value("/x")}, {"d", nested(32)}}),
       "invalid_request"},
      {"a merge reaching 33 keys down", "m",
       Value(Dictionary{{"p", Value("/x")}, {"d", Value(Dictionary{{"b/c", nested(31)}})}}),
       "invalid_request"},
      {"an on-disconnect set 33 keys down", "o", Value(Dictionary{{"p", Value("/x")}, {"d", nested(32)}}),
       "invalid_request"},
      {"1,000 levels", "p", Value(Dictionary{{"p", Value("/x")}, {"d", nested(990)}}), "invalid_request"},
      {"a leaf 32 keys down", "p", Value(Dictionary{{"p", Value("/x")}, {"d", nested(31)}}), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value reply = client->call(c.action, c.body);
    EXPECT_EQ(status(reply), Value(c.status));
    if (std::string(c.status) != "ok") {
      // Checking the reason ensures that a request was refused for its depth and not for some
      // other fault in its body.
      EXPECT_EQ(reply["d"], Value("Path is too deep."));
    }
  }
  // Only the last case was accepted, so /x must hold exactly its data.
  EXPECT_EQ(db().read(kNamespace, "/x"), nested(31));
}

} // namespace
} // namespace vod::testing
