/*
 * Drives a server sync tree through its public calls and checks, step by step, which listens it
 * starts or stops and which events it returns. Most cases are rows of a scenario table: each step
 * is a callable run on a fresh fixture, followed by the listen log and the event text expected
 * from that step alone. The fixture joins the tree to a recording listen provider, whose kept
 * completions let a step play the server's answer later. The log is emptied after each step, so a
 * row depends on the steps before it for state but not for text. The separate tests after the
 * table look at stored data, write acknowledgement, range merges and the tree's lifetime.
 */
#include "database/sync/FSyncTree.h"

#include "EventTestUtil.h"
#include "database/persistence/FInMemoryStorageEngine.h"
#include "database/persistence/FPersistenceManager.h"
#include "database/sync_types/FClock.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace vod {
namespace f_sync_tree_test {

using synctest::childRegistration;
using synctest::defaultQuery;
using synctest::describe;
using synctest::json;
using synctest::limitedQuery;
using synctest::node;
using synctest::orderedQuery;
using synctest::valueRegistration;
using synctest::writes;

// "default /a", "ordered /a", "limited /a".
std::string queryName(const FQuerySpec& query) {
  // The default test comes first because a default query would otherwise fall under "ordered". The
  // name holds just kind and path, so two limited queries at one path that differ only in their
  // limit get the same name.
  const char* kind = query.isDefault() ? "default" : query.loadsAllData() ? "ordered" : "limited";
  return std::string(kind) + " " + query.path().toString();
}

// A listen provider that records every start and stop and keeps the completions.
struct ListenRecorder {
  // Entries are in call order, so the expected texts also check whether a start comes before a
  // stop.
  std::vector<std::string> log;
  // Keyed by query name without the tag. When a listen is started again, its new completion
  // replaces the old one under the same key.
  std::map<std::string, FListenCompletion> completions;
  std::map<std::string, std::shared_ptr<const FSyncTreeHash>> hashes;

  // Both callbacks capture the recorder's address, so the recorder must stay in place and outlive
  // every use of the provider.
  FListenProvider provider() {
    FListenProvider provider;
    provider.startListening = [this](const FQuerySpec& query, std::optional<int64_t> tag,
                                     std::shared_ptr<const FSyncTreeHash> hash,
                                     FListenCompletion onComplete) {
      log.push_back("start " + queryName(query) + tagText(tag));
      completions[queryName(query)] = std::move(onComplete);
      hashes[queryName(query)] = std::move(hash);
      // No events come back from the start itself. What a listen leads to shows up only when a
      // test later runs the kept completion or applies data.
      return FEventList{};
    };
    provider.stopListening = [this](const FQuerySpec& query, std::optional<int64_t> tag) {
      log.push_back("stop " + queryName(query) + tagText(tag));
    };
    return provider;
  }
  // Gives " tag=1" with its leading space, or nothing for an untagged listen, so that "start
  // default /a" and "start limited /a tag=1" come from the same concatenation.
  static std::string tagText(std::optional<int64_t> tag) { return tag ? " tag=" + std::to_string(*tag) : ""; }
  // Joins the entries with "; " and clears the log, so a second call right after gives an empty
  // string. This is what limits each step's expectation to its own listens.
  std::string take() {
    std::string text;
    for (const std::string& entry : log) text += (text.empty() ? "" : "; ") + entry;
    log.clear();
    return text;
  }
};

// A constant time makes resolved server timestamps predictable. The fraction shows what happens to
// part of a millisecond: 1000.0001 seconds is stored as 1000000.
class FixedClock : public FClock {
 public:
  double currentTime() const override { return 1000.0001; }
};

// A server sync tree over the real persistence manager and an in-memory store, or without
// persistence (`persisted` false).
struct TreeFixture {
  // With `persisted` false the tree gets a null persistence manager, while the engine and manager
  // members are still built and simply stay unconnected.
  explicit TreeFixture(bool persisted = true)
      : tree(FSyncTree::make(persisted ? persistence : nullptr, listens.provider())) {}

  // The members are initialized in the order they are declared. The tree's initializer reads both
  // `listens` and `persistence`, so `tree` has to stay below them; it is then also released first,
  // while the recorder its provider points to still exists.
  ListenRecorder listens;
  std::shared_ptr<FInMemoryStorageEngine> engine = std::make_shared<FInMemoryStorageEngine>();
  std::shared_ptr<FPersistenceManager> persistence =
      std::make_shared<FPersistenceManager>(engine, std::make_shared<FNoCachePolicy>());
  std::shared_ptr<FSyncTree> tree;

  // Plays the server's answer to a listen. A query without a recorded listen gives no events
  // instead of failing, so a mistyped query shows up only as a missing event text.
  FEventList complete(const FQuerySpec& query, const std::string& status) {
    // The lookup goes through the query that is really listened to. For example, an ordered query
    // at /o is listened to as the default query, so its completion is stored under "default /o".
    auto found = listens.completions.find(queryName(FSyncTree::queryForListening(query)));
    if (found == listens.completions.end()) return {};
    return found->second(status);
  }
  // Zero stands both for a path without a sync point and for a sync point without views, so
  // callers can check that a view is gone without caring which of the two is left.
  size_t viewCount(std::string_view path) {
    auto syncPoint = tree->syncPointTree()->valueAtPath(FPath(path));
    return syncPoint ? (*syncPoint)->views().size() : 0;
  }
};

// `listens` and `events` are exact texts, so an empty string is a check in itself: the action must
// cause no listen change or no event.
struct Step {
  std::function<FEventList(TreeFixture&)> action;
  std::string listens;
  std::string events;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Comes after the steps and defaults to true, so a row turns persistence off by adding a
  // trailing `false` and other rows can leave it out.
  bool persisted = true;
};

// Registration and query are captured by value because the table is built long before the step
// runs.
auto observe(FEventRegistrationPtr registration, FQuerySpec query) {
  return [registration, query](TreeFixture& f) { return f.tree->addEventRegistration(registration, query); };
}
// Builds a new registration carrying only the handle. Removal goes by that handle and not by
// object or kind: a child observer with handle 1 is also removed through the value registration
// made here, as the stop in the ordered query scenario shows.
auto unobserve(int64_t handle, FQuerySpec query) {
  return [handle, query](TreeFixture& f) {
    return f.tree->removeEventRegistration(valueRegistration(handle), query, std::nullopt);
  };
}
// Only the pointers are captured, so path and data must outlive the table. String literals do.
auto serverSet(const char* path, const char* data) {
  return [path, data](TreeFixture& f) { return f.tree->applyServerOverwriteAtPath(FPath(path), node(data)); };
}
// The status is handed on unchanged: "ok" ends the initial load, while "permission_denied" cancels
// the observers of the query.
auto completeListen(FQuerySpec query, std::string status) {
  return [query, status](TreeFixture& f) { return f.complete(query, status); };
}
// With `visible` false the write is kept in the tree but its value is not shown to observers, so
// the step expects no events.
auto userSet(const char* path, const char* data, int64_t writeId, bool visible) {
  return [=](TreeFixture& f) {
    return f.tree->applyUserOverwriteAtPath(FPath(path), node(data), writeId, visible);
  };
}
// A merge of `data` (a JSON object of paths and values) at `path`, like a multi-path update.
auto userMerge(const char* path, const char* data, int64_t writeId) {
  return [=](TreeFixture& f) { return f.tree->applyUserMergeAtPath(FPath(path), writes(data), writeId); };
}
auto serverMerge(const char* path, const char* data) {
  return [=](TreeFixture& f) { return f.tree->applyServerMergeAtPath(FPath(path), writes(data)); };
}
// The tag is spelled out rather than looked up, so a row can also send data for a tag that has
// already been released.
auto taggedSet(const char* path, const char* data, int64_t tag) {
  return
      [=](TreeFixture& f) { return f.tree->applyTaggedQueryOverwriteAtPath(FPath(path), node(data), tag); };
}
// Without `revert` the write is confirmed. With it the write is undone and observers fall back to
// server data: after {"x":1} from the server and a local 3 at a/x, the revert gives {"x":1} again.
auto ack(int64_t writeId, bool revert = false) {
  return [=](TreeFixture& f) { return f.tree->ackUserWriteWithWriteId(writeId, revert, true, FixedClock()); };
}
// Returns an empty list so that it fits the step signature; the effect is visible in the listen
// log, as with a second identical call, which must start nothing.
auto keep(FQuerySpec query, bool synced) {
  return [=](TreeFixture& f) {
    f.tree->keepQuery(query, synced);
    return FEventList{};
  };
}
// Checks a condition of the tree; no events.
auto check(std::function<void(TreeFixture&)> condition) {
  return [condition](TreeFixture& f) {
    condition(f);
    return FEventList{};
  };
}

// The table is a function-local static, built on first use, so it is ready whenever the
// parameterized suite asks for its values during static initialization. Rows are only read;
// changing state lives in the fixture that each run creates.
const std::vector<Scenario>& scenarios() {
  // Step order matters, since tags and views build on earlier steps. Take the default listen at /a
  // placed over limited listens with tags 1 and 2: it starts before the two are stopped, so the
  // data is covered throughout. When its observer leaves, the limited listens start again before
  // the default one stops, and they carry tags 1 and 2 as before because their views were kept. If
  // a limited view is really removed and made again, it gets a new tag: after tags 1 and 2, the
  // next one is 3.
  static const std::vector<Scenario> table = {
      {"SameQueryTwiceGivesOneViewAndOneListen",
       {
           {observe(valueRegistration(1), defaultQuery("a")), "start default /a", ""},
           {observe(valueRegistration(2), defaultQuery("a")), "", ""},
           {check([](TreeFixture& f) { EXPECT_EQ(f.viewCount("a"), 1u); }), "", ""},
           {serverSet("a", R"({"x":1})"), "", R"(h1 value /a {"x":1}; h2 value /a {"x":1})"},
           // A third observer gets its initial value from the existing view.
           {observe(valueRegistration(3), defaultQuery("a")), "", R"(h3 value /a {"x":1})"},
           {unobserve(1, defaultQuery("a")), "", ""},
           {unobserve(2, defaultQuery("a")), "", ""},
           {unobserve(3, defaultQuery("a")), "stop default /a", ""},
       }},
      {"LimitedQueryUnderDefaultListenGetsTagButNoListen",
       {
           {observe(valueRegistration(1), defaultQuery("a")), "start default /a", ""},
           {observe(childRegistration(2, {0}), limitedQuery("a/b")), "", ""},
           {check([](TreeFixture& f) { EXPECT_EQ(f.tree->tagForQuery(limitedQuery("a/b")), 1); }), "", ""},
           // Data of the default listen reaches the limited view below it, deeper events first.
           {serverSet("a", R"({"b":{"k":{"TimeStamp":1}}})"), "",
            R"(h2 added k; h1 value /a {"b":{"k":{"TimeStamp":1}}})"},
           {unobserve(2, limitedQuery("a/b")), "", ""},
       }},
      {"DefaultListenStopsLimitedBelowAndRestoresItWithSameTag",
       {
           {observe(valueRegistration(1), limitedQuery("a")), "start limited /a tag=1", ""},
           {observe(valueRegistration(2), limitedQuery("a/b")), "start limited /a/b tag=2", ""},
           {observe(valueRegistration(3), defaultQuery("a")),
            "start default /a; stop limited /a tag=1; stop limited /a/b tag=2", ""},
           {unobserve(3, defaultQuery("a")),
            "start limited /a tag=1; start limited /a/b tag=2; stop default /a", ""},
           {unobserve(2, limitedQuery("a/b")), "stop limited /a/b tag=2", ""},
       }},
      {"OrderedByChildAloneListensToDefaultUntagged",
       {
           {observe(childRegistration(1, {0}), orderedQuery("a")), "start default /a", ""},
           {check([](TreeFixture& f) { EXPECT_EQ(f.tree->tagForQuery(orderedQuery("a")), std::nullopt); }),
            "", ""},
           {serverSet("a", R"({"x":{"TimeStamp":2},"y":{"TimeStamp":1}})"), "",
            "h1 added y; h1 added x prev=y"},
           {unobserve(1, orderedQuery("a")), "stop default /a", ""},
       }},
      {"PermissionDeniedCancelsObserversAndSendsNoStop",
       {
           {observe(valueRegistration(1, [](const Error&) {}), limitedQuery("a")), "start limited /a tag=1",
            ""},
           {observe(childRegistration(2, {0}), limitedQuery("a")), "", ""},
           {completeListen(limitedQuery("a"), "permission_denied"), "", "cancel h1 /a"},
           {check([](TreeFixture& f) {
              // The denial removes the whole view, including the child observer with handle 2.
              // That observer has no cancel callback, so only h1 appears in the event text.
              EXPECT_EQ(f.viewCount("a"), 0u);
              // The tag must be released together with the view. Otherwise the next step, which
              // sends data under tag 1, would still find a query to apply it to.
              EXPECT_EQ(f.tree->queryForTag(1), std::nullopt);
            }),
            "", ""},
           // Data for the released tag is ignored.
           {[](TreeFixture& f) { return f.tree->applyTaggedQueryOverwriteAtPath(FPath("a"), node("1"), 1); },
            "", ""},
       }},
      {"ListenCompleteOkGivesValueOfEmptyLocation",
       {
           {observe(valueRegistration(1), defaultQuery("a")), "start default /a", ""},
           {completeListen(defaultQuery("a"), "ok"), "", "h1 value /a null"},
       }},
      {"HiddenSetAndItsAckGiveNoEvents",
       {
           {observe(valueRegistration(1), defaultQuery("a")), "start default /a", ""},
           {serverSet("a", R"({"x":1})"), "", R"(h1 value /a {"x":1})"},
           {userSet("a/x", "2", 1, false), "", ""},
           {ack(1), "", ""},
           // A visible set is heard at once and its revert restores the server data.
           {userSet("a/x", "3", 2, true), "", R"(h1 value /a {"x":3})"},
           {ack(2, true), "", R"(h1 value /a {"x":1})"},
       }},
      {"TagsCountUpAndAreNeverReused",
       {
           {observe(valueRegistration(1), limitedQuery("a")), "start limited /a tag=1", ""},
           {observe(valueRegistration(2), limitedQuery("b")), "start limited /b tag=2", ""},
           {unobserve(1, limitedQuery("a")), "stop limited /a tag=1", ""},
           {observe(valueRegistration(3), limitedQuery("a")), "start limited /a tag=3", ""},
       }},
      {"KeepSyncedKeepsListenWithoutObserver",
       {
           {keep(defaultQuery("a"), true), "start default /a", ""},
           {keep(defaultQuery("a"), true), "", ""},
           {serverSet("a", "1"), "", ""},
           {observe(valueRegistration(1), defaultQuery("a")), "", "h1 value /a 1"},
           {unobserve(1, defaultQuery("a")), "", ""},
           {check([](TreeFixture& f) { EXPECT_EQ(f.viewCount("a"), 1u); }), "", ""},
           {keep(defaultQuery("a"), false), "stop default /a", ""},
           {check([](TreeFixture& f) { EXPECT_EQ(f.viewCount("a"), 0u); }), "", ""},
       }},
      // A list reloading after a delete, without a disk cache: its new views are made while the
      // delete (one merge at the root) is unacknowledged, then the server's data, its listen
      // completion and the merge's acknowledgement arrive, in the orders a connection may give
      // them. The new view's one-time value read answers with the server's data.
      {"NewOrderedViewUnderAPendingRootMergeAnswersWithTheServerData",
       {
           {observe(childRegistration(1, {FChange::ChildAdded, FChange::ChildRemoved}), orderedQuery("o")),
            "start default /o", ""},
           {serverSet("o", R"({"A":{"TimeStamp":1},"D":{"TimeStamp":3}})"), "",
            "h1 added A; h1 added D prev=A"},
           {completeListen(orderedQuery("o"), "ok"), "", ""},
           {userMerge("", R"({"o/A":null,"g/A":null})", 2), "", "h1 removed A"},
           {unobserve(1, orderedQuery("o")), "stop default /o", ""},
           {observe(childRegistration(3, {FChange::ChildAdded}), orderedQuery("o")), "start default /o", ""},
           {observe(valueRegistration(4), orderedQuery("o")), "", ""},
           // What the server sent the old listen before it saw the stop.
           {serverMerge("o", R"({"A":null})"), "", ""},
           {serverSet("o", R"({"D":{"TimeStamp":3}})"), "",
            R"(h3 added D; h4 value /o {"D":{"TimeStamp":3}})"},
           {completeListen(orderedQuery("o"), "ok"), "", ""},
           {ack(2), "", ""},
       },
       false},
      {"NewOrderedViewUnderARootMergeAcknowledgedBeforeTheData",
       {
           {observe(childRegistration(1, {FChange::ChildAdded}), orderedQuery("o")), "start default /o", ""},
           {serverSet("o", R"({"A":{"TimeStamp":1},"D":{"TimeStamp":3}})"), "",
            "h1 added A; h1 added D prev=A"},
           {userMerge("", R"({"o/A":null,"g/A":null})", 2), "", ""},
           {unobserve(1, orderedQuery("o")), "stop default /o", ""},
           {observe(valueRegistration(4), orderedQuery("o")), "start default /o", ""},
           {ack(2), "", ""},
           {serverSet("o", R"({"D":{"TimeStamp":3}})"), "", R"(h4 value /o {"D":{"TimeStamp":3}})"},
       },
       false},
      {"NewLimitedViewUnderAPendingRootMergeAnswersWithItsTaggedData",
       {
           {observe(childRegistration(1, {FChange::ChildAdded}), limitedQuery("o")), "start limited /o tag=1",
            ""},
           {taggedSet("o", R"({"A":{"TimeStamp":1},"D":{"TimeStamp":3}})", 1), "",
            "h1 added A; h1 added D prev=A"},
           {userMerge("", R"({"o/A":null,"g/A":null})", 2), "", ""},
           {unobserve(1, limitedQuery("o")), "stop limited /o tag=1", ""},
           {observe(valueRegistration(4), limitedQuery("o")), "start limited /o tag=2", ""},
           {taggedSet("o", R"({"D":{"TimeStamp":3}})", 2), "", R"(h4 value /o {"D":{"TimeStamp":3}})"},
           {completeListen(limitedQuery("o"), "ok"), "", ""},
           {ack(2), "", ""},
       },
       false},
      {"RemovingAllObserversWithNotFoundHandleKeepsKeepSynced",
       {
           {keep(defaultQuery("a"), true), "start default /a", ""},
           {observe(valueRegistration(1), defaultQuery("a")), "", ""},
           {observe(childRegistration(2, {0}), defaultQuery("a")), "", ""},
           {unobserve(FEventRegistration::kAllHandles, defaultQuery("a")), "", ""},
           {check([](TreeFixture& f) { EXPECT_EQ(f.viewCount("a"), 1u); }), "", ""},
       }},
  };
  return table;
}

class FSyncTreeScenarioTest : public ::testing::TestWithParam<Scenario> {};

// Runs one row. Each step is checked with EXPECT, so a wrong step is reported and the later ones
// still run; as they build on its state, the first reported step is the one to look at.
TEST_P(FSyncTreeScenarioTest, ListensAndEvents) {
  const Scenario& scenario = GetParam();
  // A new fixture per scenario gives an empty store and restarts tag numbering, which is why each
  // row can count from tag 1.
  TreeFixture fixture(scenario.persisted);
  for (size_t i = 0; i < scenario.steps.size(); ++i) {
    // Counts from 1, matching the position of the step within its row.
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& step = scenario.steps[i];
    // The action has to run before `take`, because the listens are logged while it runs.
    FEventList events = step.action(fixture);
    EXPECT_EQ(fixture.listens.take(), step.listens);
    EXPECT_EQ(describe(events), step.events);
  }
}

// The scenario name becomes part of the test name, so it must be unique in the table and consist
// of letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Scenarios, FSyncTreeScenarioTest, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- persistence and tagged data ----

TEST(FSyncTreeTest, TaggedOverwriteUpdatesQueryCacheOrDefaultCacheBelow) {
  // The tag leads from server data to the query it was sent for. At the query's own path the data
  // replaces the query's stored cache; below that path it is stored as default data for the deeper
  // location.
  TreeFixture f;
  FQuerySpec query = limitedQuery("list", 5);
  f.tree->addEventRegistration(childRegistration(1, {0, 2}), query);
  ASSERT_EQ(f.tree->tagForQuery(query), 1);
  FEventList events =
      f.tree->applyTaggedQueryOverwriteAtPath(FPath("list"), node(R"({"a":{"TimeStamp":1}})"), 1);
  EXPECT_EQ(describe(events), "h1 added a");
  EXPECT_EQ(json(f.engine->serverCacheAtPath(FPath("list"))), R"({"a":{"TimeStamp":1}})");
  // Completing the listen gives no text, since the only observer asks for child events and no
  // child changes.
  EXPECT_EQ(describe(f.tree->applyTaggedListenCompleteAtPath(FPath("list"), 1)), "");
  // Below the query's location: the default query there is written.
  events = f.tree->applyTaggedQueryOverwriteAtPath(FPath("list/a/TimeStamp"), node("2"), 1);
  EXPECT_EQ(describe(events), "h1 changed a");
  // Only the timestamp was sent, so the stored {"TimeStamp":2} shows that the write landed on the
  // existing child and replaced 1.
  EXPECT_EQ(json(f.engine->serverCacheAtPath(FPath("list/a"))), R"({"TimeStamp":2})");
  // Untagged observers elsewhere do not hear tagged data; unknown tags are ignored.
  EXPECT_EQ(describe(f.tree->applyTaggedQueryOverwriteAtPath(FPath("list"), node("1"), 9)), "");
  // A path outside the query's location is dropped.
  EXPECT_EQ(describe(f.tree->applyTaggedQueryOverwriteAtPath(FPath("other"), node("1"), 1)), "");
}

TEST(FSyncTreeTest, NewViewStartsFromPersistedCompleteData) {
  // The "ok" completion has to come before the observer is removed: it marks the stored data as
  // complete. Without complete data a new value observer would have to wait for the server.
  TreeFixture f;
  f.tree->addEventRegistration(valueRegistration(1), defaultQuery("a"));
  f.tree->applyServerOverwriteAtPath(FPath("a"), node(R"({"x":1})"));
  f.complete(defaultQuery("a"), "ok");
  f.tree->removeEventRegistration(nullptr, defaultQuery("a"), std::nullopt);
  // Drops the start and stop logged so far; this test is about the events and not the listens.
  f.listens.take();
  // The stored data is complete: the new observer hears the value at once.
  EXPECT_EQ(describe(f.tree->addEventRegistration(valueRegistration(2), defaultQuery("a"))),
            R"(h2 value /a {"x":1})");
}

TEST(FSyncTreeTest, NewChildViewUsesCompleteDataOfViewAbove) {
  // The view at /a holds complete data, so a new view at /a/b can take its part, {"c":1}, from
  // there without asking the server.
  TreeFixture f;
  f.tree->addEventRegistration(valueRegistration(1), defaultQuery("a"));
  f.tree->applyServerOverwriteAtPath(FPath("a"), node(R"({"b":{"c":1}})"));
  EXPECT_EQ(describe(f.tree->addEventRegistration(valueRegistration(2), defaultQuery("a/b"))),
            R"(h2 value /a/b {"c":1})");
  // The log is read once for both registrations, so this also proves that /a/b started no listen
  // of its own.
  EXPECT_EQ(f.listens.take(), "start default /a");
}

TEST(FSyncTreeTest, AckStoresResolvedServerValuesInTheCache) {
  // The write is put into the tree and into the store under the same id 1, because the
  // acknowledgement has to settle both: the resolved value moves to the server cache and the
  // stored write disappears.
  TreeFixture f;
  f.tree->applyUserOverwriteAtPath(FPath("t"), node(R"({"at":{".sv":"timestamp"}})"), 1, true);
  f.persistence->saveUserOverwrite(node(R"({"at":{".sv":"timestamp"}})"), FPath("t"), 1);
  EXPECT_EQ(describe(f.tree->ackUserWriteWithWriteId(1, false, true, FixedClock())), "");
  // The placeholder is resolved with the clock given to the acknowledgement: 1000.0001 seconds is
  // 1000000.1 milliseconds, and the whole number is what gets cached.
  EXPECT_EQ(json(f.engine->serverCacheAtPath(FPath("t"))), R"({"at":1000000})");
  EXPECT_TRUE(f.persistence->userWrites().empty());
}

TEST(FSyncTreeTest, RemoveAllWritesRevertsAndClearsStoredWrites) {
  // Write 7 is known only to the store and not to the tree, yet it must be cleared too.
  TreeFixture f;
  f.persistence->saveUserOverwrite(node("1"), FPath("x"), 7);
  EXPECT_EQ(describe(f.tree->removeAllWrites()), "");
  EXPECT_TRUE(f.persistence->userWrites().empty());

  // The second half has a pending write in the tree: the server value 1 is covered by the local 2,
  // and removing the writes brings 1 back as an event.
  f.tree->addEventRegistration(valueRegistration(1), defaultQuery("a"));
  f.tree->applyServerOverwriteAtPath(FPath("a"), node("1"));
  EXPECT_EQ(describe(f.tree->applyUserOverwriteAtPath(FPath("a"), node("2"), 1, true)), "h1 value /a 2");
  EXPECT_EQ(describe(f.tree->removeAllWrites()), "h1 value /a 1");
}

TEST(FSyncTreeTest, RangeMergeNeedsACompleteView) {
  // A range merge replaces what lies between its bounds. Both bounds are open here, so {"b":2}
  // replaces the entire content.
  TreeFixture f;
  std::vector<FRangeMerge> merges = {FRangeMerge(std::nullopt, std::nullopt, node(R"({"b":2})"))};
  // Without a view at /a there is no data to merge into, so the call has no effect.
  EXPECT_EQ(describe(f.tree->applyServerRangeMergeAtPath(FPath("a"), merges)), "");
  f.tree->addEventRegistration(childRegistration(1, {0, 1}), defaultQuery("a"));
  f.tree->applyServerOverwriteAtPath(FPath("a"), node(R"({"a":1})"));
  // The same merge on the complete {"a":1} drops "a" because it lies in the range but not in the
  // new data. The removal is reported before the addition.
  EXPECT_EQ(describe(f.tree->applyServerRangeMergeAtPath(FPath("a"), merges)), "h1 removed a; h1 added b");
}

TEST(FSyncTreeTest, InfoTreeWithoutPersistence) {
  // Uses the `make` overload that takes only a provider. Such a tree still starts listens and
  // delivers events like the others.
  ListenRecorder listens;
  auto tree = FSyncTree::make(listens.provider());
  EXPECT_EQ(describe(tree->addEventRegistration(valueRegistration(1), defaultQuery(".info/connected"))), "");
  EXPECT_EQ(describe(tree->applyServerOverwriteAtPath(FPath(".info/connected"), node("true"))),
            "h1 value /.info/connected true");
  EXPECT_EQ(listens.take(), "start default /.info/connected");
}

TEST(FSyncTreeTest, CompletionAfterTreeIsGoneDoesNothing) {
  ListenRecorder listens;
  auto tree = FSyncTree::make(listens.provider());
  tree->addEventRegistration(valueRegistration(1), defaultQuery("a"));
  // Copies the completion out of the recorder so it can be called after the tree has been
  // released.
  FListenCompletion completion = listens.completions.at("default /a");
  tree.reset();
  // The empty result depends on the completion not keeping the tree alive. On a living tree, "ok"
  // for an unknown location gives its value observer a null value, as the scenario for an empty
  // location shows.
  EXPECT_TRUE(completion("ok").empty());
}

TEST(FSyncTreeTest, CompleteEventCacheForTransactionsIncludesHiddenWrites) {
  // A hidden write does not reach observers, but a transaction must compute from it, or it would
  // start from a stale value.
  TreeFixture f;
  f.tree->addEventRegistration(valueRegistration(1), defaultQuery("a"));
  f.tree->applyServerOverwriteAtPath(FPath("a"), node(R"({"n":1})"));
  f.tree->applyUserOverwriteAtPath(FPath("a/n"), node("2"), 1, false);
  EXPECT_EQ(json(f.tree->calcCompleteEventCacheAtPath(FPath("a/n"), std::nullopt)), "2");
  // The list names writes to leave out. Without write 1 the server's value 1 shows through again,
  // where the call above gives 2.
  EXPECT_EQ(json(f.tree->calcCompleteEventCacheAtPath(FPath("a/n"), std::vector<int64_t>{1})), "1");
  // With hidden writes included the writes are laid over empty data where nothing is known.
  EXPECT_EQ(json(f.tree->calcCompleteEventCacheAtPath(FPath("b"), std::nullopt)), "null");
}

} // namespace f_sync_tree_test
} // namespace vod
