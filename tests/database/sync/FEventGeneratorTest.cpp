/*
 * Feeds lists of changes to an event generator and compares the events it makes, written as text,
 * with the expected order, receivers and previous keys. A shared fixture supplies a query ordered
 * by "TimeStamp", the cache after the changes, and the changes themselves in a scrambled order, so
 * that a correct result can't come from the input order. The later tests cover the registrations
 * that the generator consults: which handles match, which event types they answer, and when they
 * make a cancel event.
 */
#include "database/sync/FEventGenerator.h"

#include "EventTestUtil.h"
#include "platform/text/Error.h"

#include <gtest/gtest.h>

namespace vod {
namespace f_event_generator_test {

using synctest::childRegistration;
using synctest::describe;
using synctest::node;
using synctest::valueRegistration;

// As the tests below show, 0 is added, 1 removed, 2 changed and 3 moved; 4, the value event, is
// left out here.
constexpr std::initializer_list<int> kAllChildTypes = {0, 1, 2, 3};

FIndexedNode::Ptr indexed(const char* data) {
  return FIndexedNode::indexedNodeWithNode(node(data));
}

FChange added(const char* key, const char* data) {
  return FChange(FChange::ChildAdded, indexed(data), key);
}
FChange removed(const char* key, const char* data) {
  return FChange(FChange::ChildRemoved, indexed(data), key);
}
// The old data is kept beside the new because a move shows only in comparing the two under the
// query's index.
FChange changed(const char* key, const char* data, const char* old) {
  return FChange(FChange::ChildChanged, indexed(data), key, indexed(old));
}

// Children ordered by "TimeStamp" after the change: e(0) b(2) d(4) c(10); a (1) was removed.
struct OrderedList {
  FQuerySpec query = synctest::orderedQuery("list");
  // Indexed like the query, since previous keys are read from this order: c (10) follows d (4),
  // although d comes after c by key. It is declared before `changes`, whose last entry uses it.
  FIndexedNode::Ptr cache = FIndexedNode::indexedNodeWithNode(
      node(R"({"b":{"TimeStamp":2,"x":9},"c":{"TimeStamp":10},"d":{"TimeStamp":4},"e":{"TimeStamp":0}})"),
      synctest::timeStampIndex());
  std::vector<FChange> changes = {
      changed("c", R"({"TimeStamp":10})", R"({"TimeStamp":3})"),
      added("e", R"({"TimeStamp":0})"),
      removed("a", R"({"TimeStamp":1})"),
      changed("b", R"({"TimeStamp":2,"x":9})", R"({"TimeStamp":2})"),
      FChange(FChange::ValueChange, cache),
  };
};

TEST(FEventGeneratorTest, OrderIsRemovedAddedMovedChangedValueWithPreviousKeysFromNewCache) {
  OrderedList list;
  FEventGenerator generator(list.query);
  // Within one type the index decides: b (2) is changed before c (10), though c was listed first.
  // Only c moves, as its "TimeStamp" went from 3 to 10, while b kept 2 and merely gained "x".
  FEventList events =
      generator.generateEventsForChanges(list.changes, list.cache, {childRegistration(1, kAllChildTypes)});
  // The moved event of c comes before its changed event, both after d; e is first (no previous key);
  // removed events carry no previous key.
  EXPECT_EQ(describe(events),
            "h1 removed a; h1 added e; h1 moved c prev=d; h1 changed b prev=e; h1 changed c prev=d");
}

TEST(FEventGeneratorTest, EventsAreGroupedPerChangeInRegistrationOrder) {
  OrderedList list;
  FEventGenerator generator(list.query);
  // Both registrations that answer a change get it before the next change is handled, hence h1 and
  // h3 for a, then h1 and h3 for e. No registration answers 2 or 3, so the changes of b and c
  // yield nothing, and h1 gets no value event because it lacks 4.
  FEventList events = generator.generateEventsForChanges(
      list.changes, list.cache,
      {childRegistration(1, {0, 1}), valueRegistration(2), childRegistration(3, {0, 1, 4})});
  EXPECT_EQ(
      describe(events),
      "h1 removed a; h3 removed a; h1 added e; h3 added e; "
      R"(h2 value /list {"b":{"TimeStamp":2,"x":9},"c":{"TimeStamp":10},"d":{"TimeStamp":4},"e":{"TimeStamp":0}}; )"
      R"(h3 value /list {"b":{"TimeStamp":2,"x":9},"c":{"TimeStamp":10},"d":{"TimeStamp":4},"e":{"TimeStamp":0}})");
}

TEST(FEventGeneratorTest, RemovedBeforeAddedAndRemovedSortedByRemovedData) {
  FQuerySpec query = synctest::orderedQuery("list");
  auto cache =
      FIndexedNode::indexedNodeWithNode(node(R"({"z":{"TimeStamp":1}})"), synctest::timeStampIndex());
  // The removed children are absent from the cache, so their order has to come from the data in
  // the changes: b (5) goes before a (7), against both key and input order. The added z has the
  // lowest value, 1, yet comes last, because type ranks above index.
  std::vector<FChange> changes = {
      added("z", R"({"TimeStamp":1})"),
      removed("a", R"({"TimeStamp":7})"),
      removed("b", R"({"TimeStamp":5})"),
  };
  FEventList events =
      FEventGenerator(query).generateEventsForChanges(changes, cache, {childRegistration(1, {0, 1})});
  EXPECT_EQ(describe(events), "h1 removed b; h1 removed a; h1 added z");
}

TEST(FEventGeneratorTest, MovedNeedsAnAnsweringRegistrationAndAnIndexChange) {
  OrderedList list;
  // Only changed: no moved event reaches it.
  FEventList events = FEventGenerator(list.query)
                          .generateEventsForChanges(list.changes, list.cache, {childRegistration(1, {2})});
  EXPECT_EQ(describe(events), "h1 changed b prev=e; h1 changed c prev=d");
  // By priority, a change of "TimeStamp" does not move the child.
  FQuerySpec byPriority = synctest::defaultQuery("list");
  auto cache = FIndexedNode::indexedNodeWithNode(node(R"({"a":{"TimeStamp":3},"b":1})"));
  // The registration answers moves here, so their absence comes from the index alone: "TimeStamp"
  // goes from 1 to 3, but the priority stays the same. There is no previous key because a is first
  // in the cache.
  events = FEventGenerator(byPriority)
               .generateEventsForChanges({changed("a", R"({"TimeStamp":3})", R"({"TimeStamp":1})")}, cache,
                                         {childRegistration(1, kAllChildTypes)});
  EXPECT_EQ(describe(events), "h1 changed a");
}

TEST(FEventGeneratorTest, ChildRegistrationForValueGetsSnapshotAtQueryPath) {
  OrderedList list;
  // A child registration that lists type 4 is served like a value registration: one event with the
  // whole list, whose snapshot and event paths are both the query's path.
  FEventList events =
      FEventGenerator(list.query)
          .generateEventsForChanges({list.changes.back()}, list.cache, {childRegistration(7, {4})});
  ASSERT_EQ(events.size(), 1u);
  const auto& event = static_cast<const FDataEvent&>(*events[0]);
  EXPECT_EQ(event.snapshot().path(), FPath("list"));
  EXPECT_EQ(event.path(), FPath("list"));
  EXPECT_EQ(event.description(), "event 4, data: {b = {TimeStamp = 2, x = 9}, c = {TimeStamp = 10}, d = "
                                 "{TimeStamp = 4}, e = {TimeStamp = 0}}");
}

TEST(FEventGeneratorTest, ChildEventPathIsTheParentOfItsSnapshot) {
  OrderedList list;
  // Entry 1 is the addition of e. Its snapshot sits at list/e, while the event reports list, the
  // location that was listened to.
  FEventList events =
      FEventGenerator(list.query)
          .generateEventsForChanges({list.changes[1]}, list.cache, {childRegistration(1, {0})});
  ASSERT_EQ(events.size(), 1u);
  const auto& event = static_cast<const FDataEvent&>(*events[0]);
  EXPECT_EQ(event.snapshot().path(), FPath("list/e"));
  EXPECT_EQ(event.path(), FPath("list"));
}

TEST(FEventGeneratorTest, ComparingAChangeWithoutKeyRaises) {
  OrderedList list;
  // Two entries are needed to make the sort compare anything; a single value change passes, as in
  // the tests above. Value changes carry no child key to order by, so comparing them raises.
  std::vector<FChange> twoValues = {list.changes.back(), list.changes.back()};
  try {
    FEventGenerator(list.query).generateEventsForChanges(twoValues, list.cache, {valueRegistration(1)});
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "InternalInconsistencyError");
    EXPECT_EQ(e.reason(), "Should only compare child_ events");
  }
}

TEST(FEventRegistrationTest, MatchingByHandle) {
  // This handle is a wildcard when passed to `matches`: registrations 5 and 6 both match it.
  // Otherwise equal handles are enough, even between a value and a child registration, as with the
  // two numbered 5.
  auto all = valueRegistration(FEventRegistration::kAllHandles);
  auto value5 = valueRegistration(5);
  auto child5 = childRegistration(5, {0});
  auto child6 = childRegistration(6, {0});
  const auto& keepSynced = *FKeepSyncedEventRegistration::instance();
  EXPECT_TRUE(value5->matches(*all));
  EXPECT_TRUE(child6->matches(*all));
  EXPECT_TRUE(value5->matches(*child5));
  EXPECT_FALSE(child6->matches(*value5));
  // The wildcard does not reach the keep-synced registration, which matches itself. Its handle is
  // one below the wildcard's, the largest 64-bit signed value, so the two stay distinct.
  EXPECT_FALSE(keepSynced.matches(*all));
  EXPECT_FALSE(value5->matches(keepSynced));
  EXPECT_TRUE(keepSynced.matches(keepSynced));
  EXPECT_EQ(keepSynced.handle(), 9223372036854775806);
  EXPECT_EQ(FEventRegistration::kAllHandles, 9223372036854775807);
}

TEST(FEventRegistrationTest, ResponsesAndCancelEvents) {
  Error error("com.rivudiza", 1);
  auto withCancel = valueRegistration(1, [](const Error&) {});
  auto withoutCancel = childRegistration(2, {0, 2});
  EXPECT_TRUE(withCancel->responseTo(4));
  EXPECT_FALSE(withCancel->responseTo(0));
  EXPECT_TRUE(withoutCancel->responseTo(2));
  EXPECT_FALSE(withoutCancel->responseTo(1));
  EXPECT_FALSE(withoutCancel->responseTo(4));
  // A cancel event is made only if the registration has a cancel callback. Callers must expect
  // null otherwise, as from the child registration below and from the keep-synced one.
  auto cancel = withCancel->createCancelEventFromError(error, FPath("a/b"));
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(cancel->isCancelEvent());
  EXPECT_EQ(cancel->description(), "/a/b: cancel");
  EXPECT_EQ(withoutCancel->createCancelEventFromError(error, FPath("a/b")), nullptr);
  EXPECT_EQ(FKeepSyncedEventRegistration::instance()->createCancelEventFromError(error, FPath("a")), nullptr);
}

TEST(FEventRegistrationTest, KeepSyncedNeverMakesOrRaisesEvents) {
  const auto& keepSynced = FKeepSyncedEventRegistration::instance();
  // Types 0 to 4 take in the four child events and the value event, so the generator finds nothing
  // to ask this registration for.
  for (int type = 0; type <= 4; ++type) EXPECT_FALSE(keepSynced->responseTo(type));
  FChange change(FChange::ValueChange, indexed("1"));
  try {
    keepSynced->createEventFrom(change, synctest::defaultQuery("a"));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), kInternalInconsistencyException);
    EXPECT_EQ(e.reason(), "Should never create event for FKeepSyncedEventRegistration");
  }
  // The event is built by hand, since `createEventFrom` raises. Firing it raises too, even with a
  // null queue.
  FDataEvent event(4, keepSynced, FEventSnapshot(FPath("a"), indexed("1")));
  try {
    keepSynced->fireEvent(event, nullptr);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.reason(), "Should never raise event for FKeepSyncedEventRegistration");
  }
}

} // namespace f_event_generator_test
} // namespace vod
