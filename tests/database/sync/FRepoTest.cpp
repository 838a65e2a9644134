// The repo over a connection whose replies the test scripts: local events before replies, reverts
// on refusal, empty updates, ".info" values, the server time offset, purges, restored writes and
// on-disconnect values.
#include "RepoTestSupport.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/persistence/FInMemoryStorageEngine.h"
#include "database/sync/FSparseSnapshotTree.h"
#include "database/sync/VODServerValue.h"
#include "database/transport/FServerDataPush.h"
#include "platform/threads/Clock.h"

#include <gtest/gtest.h>

namespace vod::repotest {
namespace f_repo_test {

// Drives a repo through the public reference API while the test plays the server: it delivers data
// through the connection delegate, looks up a sent request by its action and replies to it by
// index. Work passes from the worker queue to the callback queue, so an empty onWorker task lets
// queued repo work finish, waitFor blocks until events have arrived, and drain(callbacks_) comes
// before checks that nothing more was raised. A set is sent as "p" and an update as "m"; their
// on-disconnect forms are "o" and "om".
class FRepoTest : public RepoTest {
 protected:
  // Records "<json of the value>" for every value event at `path`.
  VODDatabaseHandle recordValues(const VODDatabaseQuery& query, Recorder& recorder) {
    return query.observeEventType(VODDataEventTypeValue, [&recorder](const VODDataSnapshot& snapshot) {
      recorder.add(json(snapshot.value()));
    });
  }
  // Records "ok" or "<domain> <code> <description>" and the reference's path for each completion.
  static VODDatabaseCompletionBlock recordCompletion(Recorder& recorder) {
    return [&recorder](const OptionalError& error, const VODDatabaseReference& ref) {
      recorder.add(
          (error ? error->domain + " " + std::to_string(error->code) + " " + error->localizedDescription()
                 : std::string("ok")) +
          " " + ref.path().toString());
    };
  }
  // Index of the n-th request with the action. The repo sends a request right after raising the
  // events of the same change, so the request is waited for.
  size_t indexOf(const std::string& action, size_t n = 0) {
    // The result of the wait is not looked at: after a timeout the loop below finds no match and
    // the failure is reported there.
    waitUntil([&] { return connection()->count(action) > n; }, kWait);
    auto requests = connection()->requests();
    for (size_t i = 0; i < requests.size(); ++i) {
      // n goes down only on requests with this action, because the left side is tested first. For
      // ("o", 1) the first "o" takes n from 1 to 0 and the second one is returned.
      if (requests[i].action == action && n-- == 0) return i;
    }
    ADD_FAILURE() << "no request " << action;
    // ADD_FAILURE does not leave the function, so the caller goes on with index 0 after the
    // failure is recorded.
    return 0;
  }
};

TEST_F(FRepoTest, ASetsLocalEventComesBeforeAnyReply) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("a"));
  Recorder values, completions;
  ref.setValue(Value(Dictionary{{"b", Value(1)}}), recordCompletion(completions));
  // The observer is attached after the set and the server has sent nothing, so its first event can
  // only come from the pending local write.
  recordValues(ref, values);
  ASSERT_TRUE(values.waitFor(1));
  drain(callbacks_);
  EXPECT_EQ(values.entries(), std::vector<std::string>{"{\"b\":1}"});
  EXPECT_EQ(completions.size(), 0u);
  auto requests = connection()->requests();
  size_t put = indexOf("p");
  EXPECT_EQ(requests[put].path, "/a");
  EXPECT_EQ(json(requests[put].data), "{\"b\":1}");

  connection()->reply(put, "ok");
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(completions.entries()[0], "ok /a");
  drain(callbacks_);
  EXPECT_EQ(values.size(), 1u); // the acknowledgement changes nothing visible
}

TEST_F(FRepoTest, APermissionDeniedSetIsReverted) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("a"));
  Recorder values, completions;
  recordValues(ref, values);
  onWorker([] {});
  // This gives the location a server value under the coming set; without it there would be nothing
  // to return to when the set is refused.
  connection()->deliver(
      [](FRepoConnectionDelegate& d) { d.onDataUpdate("a", Value("old"), false, std::nullopt); });
  ASSERT_TRUE(values.waitFor(1));
  ref.setValue(Value("new"), recordCompletion(completions));
  ASSERT_TRUE(values.waitFor(2));
  connection()->reply(indexOf("p"), "permission_denied");
  ASSERT_TRUE(completions.waitFor(1));
  ASSERT_TRUE(values.waitFor(3));
  // The first "old" is the server's, "new" is the local set, and the second "old" is raised when
  // the refused write is taken back.
  EXPECT_EQ(values.entries(), (std::vector<std::string>{"\"old\"", "\"new\"", "\"old\""}));
  EXPECT_EQ(completions.entries()[0], "com.rivudiza 1 Permission Denied /a");
}

TEST_F(FRepoTest, AnEmptyUpdateCompletesOkAndSendsNothing) {
  auto repo = makeRepo();
  Recorder completions;
  VODDatabaseReference(repo, FPath("a")).updateChildValues(Dictionary{}, recordCompletion(completions));
  VODDatabaseReference(repo, FPath("b"))
      .onDisconnectUpdateChildValues(Dictionary{}, recordCompletion(completions));
  // The test sends no reply here, so both completions must come from the repo itself. Once they
  // are in, the counts of "m" and "om" below are final.
  ASSERT_TRUE(completions.waitFor(2));
  EXPECT_EQ(completions.entries(), (std::vector<std::string>{"ok /a", "ok /b"}));
  EXPECT_EQ(connection()->count("m"), 0u);
  EXPECT_EQ(connection()->count("om"), 0u);
}

TEST_F(FRepoTest, AMultiPathUpdateIsOneMergeAndLocalAtOnce) {
  auto repo = makeRepo();
  Recorder global, byUser, byOwner, completions;
  VODDatabaseReference root(repo, FPath::empty());
  // Each recorder is a pointer copied into its block, so the block can go on using it after the
  // loop's temporary pairs are gone.
  for (auto [path, recorder] : {std::pair{"tasks/global", &global}, std::pair{"tasks/by-user/u", &byUser},
                                std::pair{"tasks/by-owner/o", &byOwner}}) {
    root.child(path).observeEventType(VODDataEventTypeChildAdded,
                                      [recorder](const VODDataSnapshot& snapshot) {
                                        recorder->add(*snapshot.key() + "=" + json(snapshot.value()));
                                      });
  }
  // The keys are whole paths below the root, not child names, so one update adds k1 in three
  // separate places and each observer hears one added child.
  root.updateChildValues(Dictionary{{"tasks/global/k1", Value(Dictionary{{"Title", Value("t")}})},
                                    {"tasks/by-user/u/k1", Value(Dictionary{{"Title", Value("t")}})},
                                    {"tasks/by-owner/o/k1", Value(Dictionary{{"Title", Value("t")}})}},
                         recordCompletion(completions));
  ASSERT_TRUE(global.waitFor(1));
  ASSERT_TRUE(byUser.waitFor(1));
  ASSERT_TRUE(byOwner.waitFor(1));
  EXPECT_EQ(global.entries()[0], "k1={\"Title\":\"t\"}");
  // The merge is sent right after the events are raised: waited for, then counted.
  size_t merge = indexOf("m");
  EXPECT_EQ(connection()->count("m"), 1u);
  connection()->reply(merge, "ok");
  ASSERT_TRUE(completions.waitFor(1));
  // The completion carries the reference the update was called on, the root, and not one of the
  // three paths.
  EXPECT_EQ(completions.entries()[0], "ok /");
}

TEST_F(FRepoTest, InfoConnectedGoesFalseTrueFalse) {
  auto repo = makeRepo();
  Recorder values;
  recordValues(VODDatabaseReference(repo, FPath(".info/connected")), values);
  ASSERT_TRUE(values.waitFor(1));
  connection()->deliver([](FRepoConnectionDelegate& d) { d.onConnect(); });
  ASSERT_TRUE(values.waitFor(2));
  connection()->deliver([](FRepoConnectionDelegate& d) { d.onDisconnect(); });
  ASSERT_TRUE(values.waitFor(3));
  // The texts differ because the starting value is a boolean while the later ones are numbers: 1
  // after the connect and 0 after the drop.
  EXPECT_EQ(values.entries(), (std::vector<std::string>{"false", "1", "0"}));
  EXPECT_TRUE(connection()->opened());
  EXPECT_EQ(connection()->count("listen"), 0u); // ".info" never reaches the server
}

TEST_F(FRepoTest, ServerTimeOffsetShiftsServerTimeAndTimestamps) {
  // The fake clock is installed before the repo is made and taken off at the end, because it
  // replaces the time source for the whole process.
  auto clock = std::make_shared<FakeClock>(1000.0001);
  Clock::setForTesting(clock);
  auto repo = makeRepo();
  EXPECT_DOUBLE_EQ(repo->serverTime(), 1000.0001);
  Recorder offsets, values;
  recordValues(VODDatabaseReference(repo, FPath(".info/serverTimeOffset")), offsets);
  connection()->deliver([](FRepoConnectionDelegate& d) {
    d.onServerInfoUpdate(Dictionary{{"serverTimeOffset", Value(2500.0)}});
  });
  ASSERT_TRUE(offsets.waitFor(1));
  EXPECT_EQ(offsets.entries().back(), "2500");
  // The offset is in milliseconds and the clock in seconds: 1000.0001 + 2500 / 1000 = 1002.5001.
  EXPECT_DOUBLE_EQ(repo->serverTime(), 1002.5001);

  VODDatabaseReference ref(repo, FPath("stamped"));
  recordValues(ref, values);
  ref.setValue(Value(Dictionary{{"at", Value(VODServerValue::timestamp())}}));
  ASSERT_TRUE(values.waitFor(1));
  // The local event already holds a resolved time: 1002.5001 seconds are 1002500.1 milliseconds,
  // kept as the whole number 1002500.
  EXPECT_EQ(values.entries()[0], "{\"at\":1002500}");
  // The wire keeps the placeholder.
  size_t put = indexOf("p");
  EXPECT_EQ(json(connection()->requests()[put].data), "{\"at\":{\".sv\":\"timestamp\"}}");
  Clock::setForTesting(nullptr);
}

TEST_F(FRepoTest, PurgeRevertsEverythingAndEachCompletionRunsOnce) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("p"));
  Recorder values, completions;
  recordValues(ref, values);
  onWorker([] {});
  connection()->deliver(
      [](FRepoConnectionDelegate& d) { d.onDataUpdate("p", Value("server"), false, std::nullopt); });
  ASSERT_TRUE(values.waitFor(1));
  ref.setValue(Value(Dictionary{{"a", Value("one")}}), recordCompletion(completions));
  ref.child("b").setValue(Value("two"), recordCompletion(completions));
  // The three events are "server", then {"a":"one"}, then the same with "b":"two" added, as the
  // second set lies below the first and builds on its result.
  ASSERT_TRUE(values.waitFor(3));
  repo->database()->purgeOutstandingWrites();
  ASSERT_TRUE(completions.waitFor(2));
  // Both writes go in one step: the fourth event already shows "server", and the size check at the
  // end proves that no event for a half-purged state came with it.
  ASSERT_TRUE(values.waitFor(4));
  EXPECT_EQ(values.entries().back(), "\"server\"");
  // A late reply to a purged write changes nothing and calls nothing again.
  connection()->reply(indexOf("p", 0), "ok");
  // Draining first gives a wrongly repeated completion or event the time to show up before the
  // lists are compared.
  drain(callbacks_);
  EXPECT_EQ(completions.entries(), (std::vector<std::string>{"com.rivudiza 3 Write cancelled by user /p",
                                                             "com.rivudiza 3 Write cancelled by user /p/b"}));
  EXPECT_EQ(values.size(), 4u);
}

// Serves the stored writes in the order the test gives, as a damaged store might.
class ReorderedWritesEngine : public FInMemoryStorageEngine {
 public:
  // When empty, the stored writes are served as the base engine gives them. Otherwise only the
  // listed ids are served, in this order, and a stored id that is not listed is left out.
  std::vector<int64_t> order;
  std::vector<FWriteRecord> userWrites() override {
    std::vector<FWriteRecord> all = FInMemoryStorageEngine::userWrites();
    if (order.empty()) return all;
    std::vector<FWriteRecord> result;
    for (int64_t id : order) {
      for (const auto& record : all) {
        if (record.writeId() == id) result.push_back(record);
      }
    }
    return result;
  }
};

TEST_F(FRepoTest, RestoredWritesAreResentInIdOrder) {
  auto engine = std::make_shared<ReorderedWritesEngine>();
  // The ids are saved as 5, 2, 7 and have to be sent as 2, 5, 7, so the order of saving cannot
  // pass for the order of ids.
  engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(Value("five")), FPath("w/five"), 5);
  engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(Value("two")), FPath("w/two"), 2);
  engine->saveUserMerge(FCompoundWrite::compoundWriteWithValueDictionary(Dictionary{{"x", Value(7)}}),
                        FPath("w/m"), 7);
  auto repo = makeRepo([&](VODDatabaseConfig& config) {
    config.setPersistenceEnabled(true);
    config.setForceStorageEngine(engine);
  });
  ASSERT_TRUE(repo->persistenceManager());
  // The requests are read without a wait: resending belongs to the start of the repo, which is
  // over when makeRepo returns.
  auto requests = connection()->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].action + requests[0].path, "p/w/two");
  EXPECT_EQ(requests[1].action + requests[1].path, "p/w/five");
  EXPECT_EQ(requests[2].action + requests[2].path, "m/w/m");
  EXPECT_EQ(json(requests[2].data), "{\"x\":7}");

  // The restored writes are visible locally, and new ids continue after the last one.
  Recorder added;
  VODDatabaseReference(repo, FPath("w"))
      .observeEventType(VODDataEventTypeChildAdded,
                        [&added](const VODDataSnapshot& s) { added.add(*s.key() + "=" + json(s.value())); });
  // This set takes id 8, one after the highest restored id, 7.
  VODDatabaseReference(repo, FPath("w/new")).setValue(Value(1));
  // The merge at w/m does not make w/m complete, so only the sets show as children.
  ASSERT_TRUE(added.waitFor(3));
  drain(callbacks_);
  // The restored children come first and in key order, five before two, although their ids are 5
  // and 2. The later set raises its own event, so new comes last even though its key sorts between
  // them.
  EXPECT_EQ(added.entries(), (std::vector<std::string>{"five=\"five\"", "two=\"two\"", "new=1"}));
  std::vector<int64_t> ids;
  onWorker([&] {
    // The qualified call reads what the engine really holds, past the reordering override, and it
    // runs on the worker queue, where the repo uses the engine.
    for (const auto& record : engine->FInMemoryStorageEngine::userWrites()) ids.push_back(record.writeId());
  });
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 5, 7, 8}));

  // An acknowledged restored write leaves the store.
  connection()->reply(0, "ok");
  ids.clear();
  onWorker([&] {
    for (const auto& record : engine->FInMemoryStorageEngine::userWrites()) ids.push_back(record.writeId());
  });
  // Request 0 was the set of w/two, so id 2 is the one that goes while the unanswered writes stay
  // stored.
  EXPECT_EQ(ids, (std::vector<int64_t>{5, 7, 8}));
}

TEST_F(FRepoTest, AStoredWriteOutOfOrderIsSkippedInsteadOfStoppingTheStart) {
  auto engine = std::make_shared<ReorderedWritesEngine>();
  for (int64_t id : {1, 3, 4}) {
    engine->saveUserOverwrite(FSnapshotUtilities::nodeFrom(Value(id)), FPath("o/" + std::to_string(id)), id);
  }
  // Write 3 is taken, 1 is skipped because it is lower than the id just taken, and 4 is taken.
  // That leaves two requests out of three stored writes.
  engine->order = {3, 1, 4};
  auto repo = makeRepo([&](VODDatabaseConfig& config) {
    config.setPersistenceEnabled(true);
    config.setForceStorageEngine(engine);
  });
  ASSERT_TRUE(repo->started());
  auto requests = connection()->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/o/3");
  EXPECT_EQ(requests[1].path, "/o/4");
  int64_t next = 0;
  // New ids go on from the last restored write: after 4 comes 5, so a new write cannot share an id
  // with a resent one.
  onWorker([&] { next = repo->nextWriteId(); });
  EXPECT_EQ(next, 5);
}

TEST_F(FRepoTest, PersistenceFolderPartsMustBeSingleSegments) {
  struct Case {
    std::string session;
    std::string host;
    std::string ns;
  };
  // Each case spoils one part of the folder name: "a/b" would add a level, ".." would climb out of
  // the parent folder, and "../x" does both, this time in the namespace. The host is plain in all
  // of them.
  const Case cases[] = {
      {"a/b", "h.db.localhost", "h"}, {"..", "h.db.localhost", "h"}, {"s", "h.db.localhost", "../x"}};
  for (const Case& c : cases) {
    auto config = makeConfig();
    config->setSessionIdentifier(c.session);
    config->setPersistenceEnabled(true);
    auto repo = FRepoManager::getRepo(std::make_shared<FRepoInfo>(c.host, true, c.ns), config);
    // The repo starts on the worker queue, so this empty task makes sure the start has run before
    // started() is read.
    onWorker([] {});
    EXPECT_TRUE(repo->started()) << c.session << " " << c.ns;
    // A refused folder shows as a missing persistence manager, not as an exception or a repo that
    // fails to start.
    EXPECT_FALSE(repo->persistenceManager()) << c.session << " " << c.ns;
    // It still works, without persistence.
    Recorder values;
    VODDatabaseReference ref(repo, FPath("x"));
    recordValues(ref, values);
    ref.setValue(Value(1));
    ASSERT_TRUE(values.waitFor(1));
    // Each case has its own configuration, so its repo is taken out of the table here before the
    // next case makes another.
    FRepoManager::disposeRepos(config);
  }
}

TEST_F(FRepoTest, OnDisconnectValuesApplyLocallyWhenTheConnectionDrops) {
  auto clock = std::make_shared<FakeClock>(2000.0);
  Clock::setForTesting(clock);
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("presence"));
  Recorder values, completions;
  recordValues(ref, values);
  onWorker([] {});
  connection()->deliver([](FRepoConnectionDelegate& d) {
    d.onDataUpdate("presence", Value(Dictionary{{"a", Value(true)}, {"b", Value(true)}}), false,
                   std::nullopt);
  });
  ASSERT_TRUE(values.waitFor(1));
  // The removal and both sets go out as "o", the update as "om". In sending order "o" 0 is the
  // removal at a, "o" 1 the timestamp at b and "o" 2 the set at c that is refused below.
  ref.child("a").onDisconnectRemoveValue(recordCompletion(completions));
  ref.child("b").onDisconnectSetValue(Value(VODServerValue::timestamp()), recordCompletion(completions));
  ref.child("c").onDisconnectUpdateChildValues(Dictionary{{"d", Value(1)}}, recordCompletion(completions));
  ref.child("c").onDisconnectSetValue(Value("refused"), recordCompletion(completions));
  onWorker([] {});
  connection()->reply(indexOf("o", 0), "ok");
  connection()->reply(indexOf("o", 1), "ok");
  connection()->reply(indexOf("om", 0), "ok");
  connection()->reply(indexOf("o", 2), "permission_denied");
  ASSERT_TRUE(completions.waitFor(4));
  // This refused set covers the same location as the update accepted just before it. It must not
  // replace that update, which still has to apply at the drop.
  EXPECT_EQ(completions.entries()[3], "com.rivudiza 1 Permission Denied /presence/c");
  size_t onDisconnect = indexOf("o", 1);
  EXPECT_EQ(json(connection()->requests()[onDisconnect].data), "{\".sv\":\"timestamp\"}");
  drain(callbacks_);
  EXPECT_EQ(values.size(), 1u); // nothing local until the drop

  connection()->deliver([](FRepoConnectionDelegate& d) { d.onDisconnect(); });
  ASSERT_TRUE(values.waitFor(2));
  drain(callbacks_);
  // At the drop a is removed, b becomes the clock's 2000.0 seconds in milliseconds, and c gets
  // only the accepted d. The timestamp is resolved now and not when it was registered.
  EXPECT_EQ(values.entries().back(), "{\"b\":2000000,\"c\":{\"d\":1}}");
  // The tree was emptied: a second drop applies nothing.
  size_t before = values.size();
  // If the values were kept after the first drop, this one would apply them again, so the event
  // count is compared after a drain.
  connection()->deliver([](FRepoConnectionDelegate& d) { d.onDisconnect(); });
  drain(callbacks_);
  EXPECT_EQ(values.size(), before);
  Clock::setForTesting(nullptr);
}

TEST_F(FRepoTest, ACancelledListenReachesTheCancelBlock) {
  auto repo = makeRepo();
  Recorder cancels;
  VODDatabaseReference(repo, FPath("secret"))
      .observeEventType(
          VODDataEventTypeChildAdded, [](const VODDataSnapshot&) {},
          [&cancels](const Error& error) { cancels.add(error.domain + " " + std::to_string(error.code)); });
  onWorker([] {});
  // The listen is found by its action, as its place among the requests is not fixed by the test.
  connection()->replyListen(indexOf("listen"), "permission_denied");
  ASSERT_TRUE(cancels.waitFor(1));
  // A refused listen reports the same domain and code 1 as a refused set.
  EXPECT_EQ(cancels.entries()[0], "com.rivudiza 1");
}

TEST_F(FRepoTest, AOneShotObserverFiresOnceAndIsRemoved) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("once"));
  Recorder values;
  ref.observeSingleEventOfType(VODDataEventTypeValue, [&values](const VODDataSnapshot& snapshot) {
    values.add(json(snapshot.value()));
  });
  onWorker([] {});
  // Two value events back to back, before the removal can take effect.
  connection()->deliver([](FRepoConnectionDelegate& d) {
    d.onDataUpdate("once", Value(1), false, std::nullopt);
    // Both updates are in one delivered call, so no other worker task can come between them. The
    // observer is still registered for the second one and has to be held back by the one-shot rule
    // itself.
    d.onDataUpdate("once", Value(2), false, std::nullopt);
  });
  ASSERT_TRUE(values.waitFor(1));
  drain(callbacks_);
  EXPECT_EQ(values.entries(), std::vector<std::string>{"1"});
  // The observer is gone: its listen was stopped.
  ASSERT_TRUE(waitUntil([&] { return connection()->count("unlisten") == 1; }, kWait));
}

// Sends the same changes to two locations, as parsed values to v and as nodes read from the
// message text to n, and expects both to record the same events in the same order.
TEST_F(FRepoTest, ServerDataAsNodesRaisesTheEventsOfTheSameDataAsValues) {
  auto repo = makeRepo();
  Recorder asValues, asNodes;
  for (auto [path, recorder] : {std::pair{"v", &asValues}, std::pair{"n", &asNodes}}) {
    for (VODDataEventType type : {VODDataEventTypeChildAdded, VODDataEventTypeChildRemoved,
                                  VODDataEventTypeChildChanged, VODDataEventTypeValue}) {
      VODDatabaseReference(repo, FPath(path))
          .observeEventType(type, [recorder, type](const VODDataSnapshot& snapshot) {
            // A value event's key would be the location's own name, v or n, and would make the two
            // records differ, so it is left out.
            std::string key = type == VODDataEventTypeValue ? "" : *snapshot.key();
            // The export format includes priorities, so a priority lost on one of the two ways
            // shows up as a difference.
            recorder->add(std::to_string(type) + " " + key + "=" + json(snapshot.valueInExportFormat()));
          });
    }
  }
  onWorker([] {});
  // The merge mixes a deep removal, a list replaced by an object, a new nested path and a change
  // of priority alone. The third push replaces everything with d, and the last one empties the
  // location.
  const std::pair<std::string, std::string> pushes[] = {
      {"d", R"({"a":{"x":1,".priority":2},"b":[true,"s"],"c":{".value":"v",".priority":"p"}})"},
      {"m", R"({"a/x":null,"b":{"1":"t","2":2.5},"d/e":5,"c/.priority":3})"},
      {"d", R"({"d":{"e":5}})"},
      {"d", "null"},
  };
  for (const auto& [action, data] : pushes) {
    std::string text = R"({"t":"d","d":{"a":")" + action + R"(","b":{"p":"n","d":)" + data + "}}}";
    std::optional<FServerDataPush> push = FServerDataPush::read(text);
    ASSERT_TRUE(push) << text;
    // The last push is a bare null rather than an object or array, which the reader accepts only
    // with allowFragments.
    Value value = parseJson(data, JsonReadOptions{.allowFragments = true}).value();
    connection()->deliver([&](FRepoConnectionDelegate& d) {
      // The value form needs the action passed as a merge flag, while in the node form it is
      // already part of the data that was read.
      d.onDataUpdate("v", value, action == "m", std::nullopt);
      d.onServerDataUpdate("n", push->data, std::nullopt);
    });
  }
  drain(callbacks_);
  // Two empty records would also be equal, so this makes sure that events were raised at all.
  EXPECT_GE(asValues.size(), 10u);
  EXPECT_EQ(asNodes.entries(), asValues.entries());
}

TEST_F(FRepoTest, RemoveAllObserversRemovesChildAndValueObservers) {
  auto repo = makeRepo();
  VODDatabaseReference ref(repo, FPath("all"));
  Recorder events;
  ref.observeEventType(VODDataEventTypeValue, [&](const VODDataSnapshot&) { events.add("value"); });
  ref.observeEventType(VODDataEventTypeChildAdded, [&](const VODDataSnapshot&) { events.add("added"); });
  ref.removeAllObservers();
  onWorker([] {});
  // This data would raise both a value and a child event if either observer were still registered.
  connection()->deliver([](FRepoConnectionDelegate& d) {
    d.onDataUpdate("all", Value(Dictionary{{"x", Value(1)}}), false, std::nullopt);
  });
  drain(callbacks_);
  EXPECT_EQ(events.size(), 0u);
  // The two observers are at one location and shared its listen, so a single unlisten ends it.
  EXPECT_EQ(connection()->count("unlisten"), 1u);
}

TEST_F(FRepoTest, GoOfflineAndOnlineInterruptAndResume) {
  auto repo = makeRepo();
  repo->database()->goOffline();
  repo->database()->goOnline();
  onWorker([] {});
  EXPECT_EQ(connection()->interrupts(), std::vector<std::string>{"repo_interrupt"});
  EXPECT_EQ(connection()->resumes(), std::vector<std::string>{"repo_interrupt"});
}

// The queue checks are on in every test build: a worker-queue method of the repo called from another
// thread aborts instead of racing with the worker.
class FRepoDeathTest : public RepoTest {};

TEST_F(FRepoDeathTest, WorkerQueueMethodOffTheQueueAborts) {
  // The worker threads are already running by now, and a plain fork would not carry them over. The
  // "threadsafe" style runs the test binary afresh for each death check instead.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto repo = makeRepo();
  const auto callers = std::vector<std::pair<std::string, std::function<void()>>>{
      {"set", [&] { repo->set(FPath("/a"), FSnapshotUtilities::nodeFrom(Value(1)), nullptr); }},
      {"keepQuery", [&] { repo->keepQuery(FQuerySpec::defaultQueryAtPath(FPath("/a")), true); }},
      {"onDataUpdate", [&] { repo->onDataUpdate("/a", Value(1), false, std::nullopt); }},
  };
  for (const auto& [name, call] : callers) {
    // A new thread is certain not to be the worker queue. The abort ends only the child process,
    // so the repo of this process stays usable for the next caller and for the calls below.
    EXPECT_DEATH(
        {
          std::thread other(call);
          other.join();
        },
        "VOD_DCHECK_ON_QUEUE failed .*expected queue \"RivudizaWorker\"")
        << name;
  }
  // The same calls pass on the worker queue.
  onWorker([&] {
    // This is the control run: the arguments are valid, so the aborts above come from the calling
    // thread alone.
    for (const auto& [name, call] : callers) call();
  });
}

} // namespace f_repo_test
} // namespace vod::repotest
