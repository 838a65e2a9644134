/*
 * Checks a view as its observers meet it: the events a new registration gets, the events an
 * operation produces, and what removing registrations returns. Registrations are told apart by a
 * handle, shown as h1 or h2 in the described events, and child registrations list the event types
 * they want. The later tests cover the hashes a listen container derives from a view, and the
 * raiser that runs the resulting events on a callback queue. A registration has to be added to the
 * view before an operation can raise events for it.
 */
#include "database/sync/FView.h"

#include "EventTestUtil.h"
#include "database/model/FCompoundHash.h"
#include "database/sync/FEventRaiser.h"
#include "database/sync/FListenProvider.h"
#include "database/sync/FWriteTree.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"

#include <gtest/gtest.h>
#include <mutex>

namespace vod {
namespace f_view_test {

using synctest::cacheNode;
using synctest::childRegistration;
using synctest::describe;
using synctest::json;
using synctest::node;
using synctest::valueRegistration;
using synctest::viewCache;

// Seeds the event and server caches with the same data and the same completeness, both sorted by
// the query's index. The caches are marked unfiltered even for limited queries, so narrowing the
// event cache to the window is left to the view.
std::shared_ptr<FView> makeView(const FQuerySpec& query, const char* data, bool complete) {
  return std::make_shared<FView>(query, viewCache(cacheNode(node(data), complete, false, query.index()),
                                                  cacheNode(node(data), complete, false, query.index())));
}

// Children already known can be announced, but a value event would claim the whole location is
// known, so the value observer gets nothing. The order follows TimeStamp: b with 1 comes first,
// then a with 5 naming b as its predecessor.
TEST(FViewTest, InitialEventsOfIncompleteCacheHaveNoValue) {
  auto view = makeView(synctest::orderedQuery("list"), R"({"a":{"TimeStamp":5},"b":{"TimeStamp":1}})", false);
  auto child = childRegistration(1, {0});
  auto value = valueRegistration(2);
  view->addEventRegistration(child);
  view->addEventRegistration(value);
  EXPECT_EQ(describe(view->initialEvents(child)), "h1 added b; h1 added a prev=b");
  EXPECT_EQ(describe(view->initialEvents(value)), "");
}

// Known to be empty differs from unknown: the value observer is told null once, while the child
// observer has no child to hear about.
TEST(FViewTest, InitialEventsOfCompleteEmptyCacheAreOneValue) {
  auto view = makeView(synctest::defaultQuery("list"), "null", true);
  auto child = childRegistration(1, {0});
  auto value = valueRegistration(2);
  view->addEventRegistration(child);
  view->addEventRegistration(value);
  EXPECT_EQ(describe(view->initialEvents(value)), "h2 value /list null");
  EXPECT_EQ(describe(view->initialEvents(child)), "");
}

// Both registrations want the same types, yet only h2 may appear, because the first observer would
// otherwise hear of children it already knows.
TEST(FViewTest, InitialEventsGoToTheNewObserverOnly) {
  auto view = makeView(synctest::defaultQuery("list"), R"({"a":1,"b":2})", true);
  auto first = childRegistration(1, {0, 4});
  auto second = childRegistration(2, {0, 4});
  view->addEventRegistration(first);
  view->addEventRegistration(second);
  EXPECT_EQ(describe(view->initialEvents(second)),
            R"(h2 added a; h2 added b prev=a; h2 value /list {"a":1,"b":2})");
}

// The initial events equal what the generator makes of one added change per child (in key order)
// and a value change, for complete and limited views with ties in the sort value.
TEST(FViewTest, InitialEventsEqualGeneratedEvents) {
  // The keys are distinct because 37 and the prime 61 share no factor, and they come out of
  // numeric order. The sort values repeat every 13 steps, so ties must be broken by key: i = 1
  // gives k37 and i = 14 gives k30, both with TimeStamp 7.
  std::string data = "{";
  for (int i = 0; i < 60; ++i) {
    if (i) data += ",";
    data += "\"k" + std::to_string((i * 37) % 61) + "\":{\"TimeStamp\":" + std::to_string((i * 7) % 13) + "}";
  }
  data += "}";
  for (const FQuerySpec& query :
       {synctest::orderedQuery("list"), synctest::limitedQuery("list", 9), synctest::defaultQuery("list")}) {
    SCOPED_TRACE(query.description());
    auto view = makeView(query, data.c_str(), true);
    auto registration = childRegistration(1, {0, 4});
    view->addEventRegistration(registration);
    const FCacheNodePtr& eventSnap = view->viewCache()->cachedEventSnap();
    std::vector<FChange> changes;
    // Reading from the event cache rather than from the seed data keeps children outside the
    // limited window from being expected.
    eventSnap->node()->enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
      changes.emplace_back(FChange::ChildAdded, FIndexedNode::indexedNodeWithNode(child), key);
    });
    changes.emplace_back(FChange::ValueChange, eventSnap->indexedNode());
    std::string expected =
        describe(view->generateEventsForChanges(changes, eventSnap->indexedNode(), registration));
    EXPECT_EQ(describe(view->initialEvents(registration)), expected);
    // Keeps the comparison meaningful: two empty results would be equal as well.
    EXPECT_NE(expected.find("prev="), std::string::npos);
  }
}

// A child's snapshot kept from the initial events stays whole after the events, the view and its
// data are gone (the snapshots of one call share their storage).
TEST(FViewTest, KeptInitialSnapshotOutlivesItsEventsAndView) {
  // Declared outside the block so that the snapshot is the one thing left when the view, the
  // registration and the event list are destroyed.
  std::optional<FEventSnapshot> kept;
  {
    auto view = makeView(synctest::orderedQuery("list/items"),
                         R"({"a":{"TimeStamp":5},"b":{"TimeStamp":1},"c":{"TimeStamp":3}})", true);
    auto registration = childRegistration(1, {0});
    view->addEventRegistration(registration);
    FEventList events = view->initialEvents(registration);
    ASSERT_EQ(events.size(), 3u);
    // The order by TimeStamp is b:1, c:3, a:5, so the middle event is c with b before it. Taking a
    // middle one checks a snapshot that has neighbours on both sides in the shared storage.
    const auto& middle = static_cast<const FDataEvent&>(*events[1]);
    EXPECT_EQ(middle.prevName(), "b");
    kept = middle.snapshot();
  }
  EXPECT_EQ(kept->path(), FPath("/list/items/c"));
  EXPECT_EQ(kept->key(), "c");
  EXPECT_EQ(*kept->path().parent(), FPath("/list/items"));
  EXPECT_EQ(writeJson(kept->node()->node()->valForExport(false)).value(), R"({"TimeStamp":3})");
}

// One server write to "b" yields two changes, a child added and a value change, and each goes to
// the registration that asked for it. The operation's path is relative to the view, so "b" means
// /list/b.
TEST(FViewTest, OperationsRaiseEventsForEveryRegistration) {
  auto view = makeView(synctest::defaultQuery("list"), R"({"a":1})", true);
  view->addEventRegistration(childRegistration(1, {0}));
  view->addEventRegistration(valueRegistration(2));
  auto writes = std::make_shared<FWriteTree>();
  auto set = std::make_shared<const FOverwrite>(FOperationSource::serverInstance(), FPath("b"), node("2"));
  FViewOperationResult result =
      view->applyOperation(*set, writes->childWritesForPath(FPath("list")), nullptr);
  EXPECT_EQ(describe(result.events), R"(h1 added b prev=a; h2 value /list {"a":1,"b":2})");
  EXPECT_EQ(result.changes.size(), 2u);
  EXPECT_EQ(json(view->eventCache()), R"({"a":1,"b":2})");
}

// A limited view knows a window, not the whole location. It can answer for "b", which it holds,
// but not for the root, nor can it say that "z" does not exist, so both give a null pointer.
TEST(FViewTest, CompleteServerCacheOfLimitedView) {
  FQuerySpec query = synctest::limitedQuery("list", 2);
  auto view = makeView(query, R"({"a":{"TimeStamp":1},"b":{"TimeStamp":2},"c":{"TimeStamp":3}})", true);
  EXPECT_EQ(view->completeServerCacheFor(FPath()), nullptr);
  EXPECT_EQ(view->completeServerCacheFor(FPath("z")), nullptr);
  ASSERT_NE(view->completeServerCacheFor(FPath("b")), nullptr);
  EXPECT_EQ(json(view->completeServerCacheFor(FPath("b"))), R"({"TimeStamp":2})");
  // The event cache keeps the last two only.
  EXPECT_EQ(json(view->eventCache()), R"({"b":{"TimeStamp":2},"c":{"TimeStamp":3}})");

  auto incomplete = makeView(synctest::defaultQuery("list"), R"({"a":1})", false);
  // The child "a" is present, but an incomplete cache of this kind may not vouch for it.
  EXPECT_EQ(incomplete->completeServerCacheFor(FPath("a")), nullptr);
  auto complete = makeView(synctest::defaultQuery("list"), R"({"a":1})", true);
  EXPECT_EQ(json(complete->completeServerCacheFor(FPath())), R"({"a":1})");
  // With everything known, a missing child is a definite answer: an empty node, not a null
  // pointer.
  EXPECT_EQ(json(complete->completeServerCacheFor(FPath("z"))), "null");
}

// A null registration stands for all of them. Cancel events come in the order of registration and
// skip h2, which has no cancel block, but h2 is removed like the others.
TEST(FViewTest, RemovingWithErrorCancelsThoseWithCancelBlocksInOrder) {
  auto view = makeView(synctest::defaultQuery("list"), "null", true);
  view->addEventRegistration(valueRegistration(1, [](const Error&) {}));
  view->addEventRegistration(childRegistration(2, {0}));
  view->addEventRegistration(childRegistration(3, {0}, [](const Error&) {}));
  FEventList events = view->removeEventRegistration(nullptr, Error("com.rivudiza", 1));
  EXPECT_EQ(describe(events), "cancel h1 /list; cancel h3 /list");
  EXPECT_TRUE(view->isEmpty());
}

TEST(FViewTest, RemovingByHandleAndRemovingAll) {
  auto view = makeView(synctest::defaultQuery("list"), "null", true);
  view->addEventRegistration(valueRegistration(1));
  view->addEventRegistration(childRegistration(2, {0}));
  view->addEventRegistration(FKeepSyncedEventRegistration::instance());
  // The handle alone decides the match: this value registration with handle 2 removes the child
  // registration of the same handle, leaving two. The result is empty because no error was given,
  // so there is nobody to cancel.
  EXPECT_TRUE(view->removeEventRegistration(valueRegistration(2), std::nullopt).empty());
  ASSERT_EQ(view->eventRegistrations().size(), 2u);
  // All handles: everything but the keep-synced registration.
  view->removeEventRegistration(valueRegistration(FEventRegistration::kAllHandles), std::nullopt);
  ASSERT_EQ(view->eventRegistrations().size(), 1u);
  EXPECT_EQ(view->eventRegistrations()[0], FKeepSyncedEventRegistration::instance());
  // A null registration goes further than the all-handles one: it also removes the keep-synced
  // registration.
  EXPECT_TRUE(view->removeEventRegistration(nullptr, std::nullopt).empty());
  EXPECT_TRUE(view->isEmpty());
}

// The limit itself stays on the small side: 1022 characters estimate at 1024 and get no compound
// hash, while 1023 estimate at 1025 and get one. Both hashes are checked against values computed
// directly from the server cache.
TEST(FListenContainerTest, CompoundHashIncludedAbove1024EstimatedBytes) {
  // A string leaf estimates at its length + 2.
  auto at1024 = makeView(synctest::defaultQuery("a"), ("\"" + std::string(1022, 'x') + "\"").c_str(), true);
  auto at1025 = makeView(synctest::defaultQuery("a"), ("\"" + std::string(1023, 'x') + "\"").c_str(), true);
  FListenContainer small(at1024, nullptr);
  FListenContainer large(at1025, nullptr);
  EXPECT_FALSE(small.includeCompoundHash());
  EXPECT_TRUE(large.includeCompoundHash());
  EXPECT_EQ(small.simpleHash(), at1024->serverCache()->dataHash());
  EXPECT_FALSE(small.simpleHash().empty());
  EXPECT_EQ(large.compoundHash()->hashes(), FCompoundHash::fromNode(*at1025->serverCache()).hashes());
}

// ---- raising on the callback queue ----

struct CallbackLog {
  // Entries are written on the callback queue and read by the test's thread, so both sides take
  // this lock.
  std::mutex lock;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back(std::move(entry));
  }
};

// Collects data events, cancel events and completions, raises them together, and expects the user
// blocks to run on the queue in exactly that order.
TEST(FEventRaiserTest, UserBlocksRunOnTheQueueInRaisedOrder) {
  auto queue = DispatchQueue::serial("test.callbacks");
  auto log = std::make_shared<CallbackLog>();
  FChildEventRegistration::Callbacks callbacks;
  for (int type : {0, 2, 3}) {
    callbacks[type] = [log, type, queue](const FEventSnapshot& snapshot,
                                         const std::optional<std::string>& prev) {
      // A block that runs anywhere but on the queue adds " off-queue" to its entry, which makes
      // the final comparison fail.
      log->add(std::string(synctest::eventTypeName(type)) + " " + snapshot.key().value_or("?") + " " +
               prev.value_or("-") + (queue->isCurrent() ? "" : " off-queue"));
    };
  }
  auto child = FChildEventRegistration::make(
      1, callbacks, [log](const Error& error) { log->add("cancel " + std::to_string(error.code)); });
  auto value = FValueEventRegistration::make(
      2, [log](const FEventSnapshot& snapshot) { log->add("value " + json(snapshot.node()->node())); },
      nullptr);
  // Has neither a value block nor a cancel block, so it must pass through raising and cancelling
  // without leaving an entry.
  auto silent = FValueEventRegistration::make(3, nullptr, nullptr);

  auto view = makeView(synctest::orderedQuery("list"), R"({"a":{"TimeStamp":1},"b":{"TimeStamp":2}})", true);
  view->addEventRegistration(child);
  view->addEventRegistration(value);
  view->addEventRegistration(silent);
  auto writes = std::make_shared<FWriteTree>();
  // Raising a's TimeStamp from 1 to 3 carries it past b at 2. One write therefore gives both a
  // moved and a changed event, each naming b as the predecessor.
  auto set =
      std::make_shared<const FOverwrite>(FOperationSource::serverInstance(), FPath("a/TimeStamp"), node("3"));
  FEventList events = view->applyOperation(*set, writes->childWritesForPath(FPath("list")), nullptr).events;
  FEventList cancels = view->removeEventRegistration(nullptr, Error("com.rivudiza", 1));
  events.insert(events.end(), cancels.begin(), cancels.end());

  FEventRaiser raiser(queue);
  raiser.raiseEvents(events);
  raiser.raiseCallbacks({[log] { log->add("completion 1"); }, [log] { log->add("completion 2"); }});
  // The queue is serial, so this empty block runs after the blocks queued before it, and the log
  // is complete once sync returns.
  queue->sync([] {});
  std::lock_guard<std::mutex> guard(log->lock);
  EXPECT_EQ(log->entries, (std::vector<std::string>{"moved a b", "changed a b",
                                                    R"(value {"a":{"TimeStamp":3},"b":{"TimeStamp":2}})",
                                                    "cancel 1", "completion 1", "completion 2"}));
}

} // namespace f_view_test
} // namespace vod
