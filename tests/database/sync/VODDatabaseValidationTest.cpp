// The public interface's argument checks: every query builder rule, the path, key and writable-path
// checks of references, snapshots and databases, and the configuration's bounds, each with its
// exception name and exact reason, thrown on the caller's thread before anything is queued.
#include "RepoTestSupport.h"
#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "database/model/FChildrenNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync/VODServerValue.h"
#include "platform/threads/NotificationCenter.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace vod::repotest {
namespace vod_database_validation_test {

// One row of a check table. `label` goes into the failure messages, so a failing row can be told
// from its neighbours; `name` and `reason` are compared for equality with what the exception
// carries, so a change to one character of a message fails its row.
struct ExceptionCase {
  const char* label;
  // Takes the reference as const because the rows of a table share one. Each row begins its chain
  // from it again instead of building on the row before.
  std::function<void(const VODDatabaseReference& root)> call;
  const char* name;
  // A std::string, unlike the other texts, so that a row can join a method prefix to a shared
  // sentence, as PathKeyAndWritablePathChecks does with `pathReason`.
  std::string reason;
};

class ValidationTest : public RepoTest {
 protected:
  // Each call runs makeRepo() again. A test that wants several references on one repo has to keep
  // the first result and derive the others from it with child().
  VODDatabaseReference root() { return VODDatabaseReference(makeRepo(), FPath::empty()); }

  // Runs one row and checks the exception's name and reason. Failures are recorded without leaving
  // the function, so the loop over the table goes on to the next row. Only Exception is caught;
  // another exception type would leave the helper and cut the table short.
  void expectThrows(const ExceptionCase& c, const VODDatabaseReference& ref) {
    try {
      c.call(ref);
      // Reached only when the call returned normally, since a throw jumps straight to the handler.
      ADD_FAILURE() << c.label << ": nothing thrown";
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), c.name) << c.label;
      EXPECT_EQ(e.reason(), c.reason) << c.label;
    }
  }
};

// The exception name most query rules share. Rows for a bad path, a bad key, an unknown event type
// or the .info tree spell out their own name instead.
const char* kQ = "InvalidQueryParameter";

// Each row breaks one rule. In the chained rows the first call is meant to succeed and the last to
// throw, and the reason tells which one did: for queryLimitedToFirst(1).queryLimitedToLast(2) it
// names queryLimitedToLast. Several rules are tested from both directions, for example key order
// before and after a numeric bound, because the conflict has to be noticed whichever call comes
// second.
TEST_F(ValidationTest, QueryBuilderRules) {
  const std::vector<ExceptionCase> cases = {
      {"limit first twice", [](auto& r) { r.queryLimitedToFirst(1).queryLimitedToFirst(2); }, kQ,
       "Can't call queryLimitedToFirst: if a limit was previously set"},
      {"limit last after first", [](auto& r) { r.queryLimitedToFirst(1).queryLimitedToLast(2); }, kQ,
       "Can't call queryLimitedToLast: if a limit was previously set"},
      {"limit zero", [](auto& r) { r.queryLimitedToLast(0); }, kQ, "Limit can't be zero"},
      {"limit first zero", [](auto& r) { r.queryLimitedToFirst(0); }, kQ, "Limit can't be zero"},
      {"limit 2^31", [](auto& r) { r.queryLimitedToLast(2147483648ULL); }, kQ,
       "Limit must be less than 2,147,483,648"},
      {"two orderings key/value", [](auto& r) { r.queryOrderedByKey().queryOrderedByValue(); }, kQ,
       "Cannot use multiple queryOrderedBy calls!"},
      {"two orderings priority/key", [](auto& r) { r.queryOrderedByPriority().queryOrderedByKey(); }, kQ,
       "Cannot use multiple queryOrderedBy calls!"},
      {"two orderings value/priority", [](auto& r) { r.queryOrderedByValue().queryOrderedByPriority(); }, kQ,
       "Cannot use multiple queryOrderedBy calls!"},
      {"two orderings child/child", [](auto& r) { r.queryOrderedByChild("a").queryOrderedByChild("b"); }, kQ,
       "Cannot use multiple queryOrderedBy calls!"},
      {"child $key", [](auto& r) { r.queryOrderedByChild("$key"); }, kQ,
       "(queryOrderedByChild:) $key is invalid.  Use queryOrderedByKey: instead."},
      {"child .key", [](auto& r) { r.queryOrderedByChild(".key"); }, kQ,
       "(queryOrderedByChild:) .key is invalid.  Use queryOrderedByKey: instead."},
      {"child $priority", [](auto& r) { r.queryOrderedByChild("$priority"); }, kQ,
       "(queryOrderedByChild:) $priority is invalid.  Use queryOrderedByPriority: instead."},
      {"child .priority", [](auto& r) { r.queryOrderedByChild(".priority"); }, kQ,
       "(queryOrderedByChild:) .priority is invalid.  Use queryOrderedByPriority: instead."},
      {"child $value", [](auto& r) { r.queryOrderedByChild("$value"); }, kQ,
       "(queryOrderedByChild:) $value is invalid.  Use queryOrderedByValue: instead."},
      {"child .value", [](auto& r) { r.queryOrderedByChild(".value"); }, kQ,
       "(queryOrderedByChild:) .value is invalid.  Use queryOrderedByValue: instead."},
      {"child $value after ordering", [](auto& r) { r.queryOrderedByKey().queryOrderedByChild("$value"); },
       kQ, "(queryOrderedByChild:) $value is invalid.  Use queryOrderedByValue: instead."},
      {"child slash", [](auto& r) { r.queryOrderedByChild("/"); }, kQ,
       "(queryOrderedByChild:) with an empty path is invalid.  Use queryOrderedByValue: instead."},
      {"child invalid path", [](auto& r) { r.queryOrderedByChild("a#b"); }, "InvalidPathValidation",
       "(queryOrderedByChild:) Must be a non-empty string and not contain '.' '#' '$' '[' or ']'"},
      {"start dictionary",
       [](auto& r) {
         // The reason names the method form that was called: this one-argument call expects
         // queryStartingAtValue:, while the queryEqualToValue call with a key below expects the
         // name ending in childKey:.
         r.queryStartingAtValue(Value(Dictionary{{"a", Value(1)}}));
       },
       kQ, "You can only pass nil, NSString or NSNumber to queryStartingAtValue:"},
      {"end array", [](auto& r) { r.queryEndingAtValue(Value(Array{Value(1)})); }, kQ,
       "You can only pass nil, NSString or NSNumber to queryEndingAtValue:"},
      {"equal dictionary key", [](auto& r) { r.queryEqualToValue(Value(Dictionary{}), std::string("k")); },
       kQ, "You can only pass nil, NSString or NSNumber to queryEqualToValue:childKey:"},
      {"start twice", [](auto& r) { r.queryStartingAtValue(Value(1)).queryStartingAtValue(Value(2)); }, kQ,
       "Can't call queryStartingAtValue: after queryStartingAtValue or queryEqualToValue was previously "
       "called"},
      {"start after equal",
       [](auto& r) { r.queryEqualToValue(Value(1)).queryStartingAtValue(Value(2), "k"); }, kQ,
       "Can't call queryStartingAtValue:childKey: after queryStartingAtValue or queryEqualToValue was "
       "previously "
       "called"},
      {"end twice", [](auto& r) { r.queryEndingAtValue(Value(1)).queryEndingAtValue(Value(2)); }, kQ,
       "Can't call queryEndingAtValue: after queryEndingAtValue or queryEqualToValue was previously called"},
      {"equal after end", [](auto& r) { r.queryEndingAtValue(Value(1)).queryEqualToValue(Value(2)); }, kQ,
       "Can't call queryEqualToValue: after queryStartingAtValue, queryEndingAtValue or queryEqualToValue "
       "was "
       "previously called"},
      {"start bad key", [](auto& r) { r.queryStartingAtValue(Value(1), std::string("a/b")); },
       "InvalidKeyValidation",
       "(queryStartingAtValue:childKey:) Must be a non-empty string and not contain '/' '.' '#' '$' '[' or "
       "']'"},
      {"start childKey with key index",
       [](auto& r) { r.queryOrderedByKey().queryStartingAtValue(Value("a"), "b"); }, kQ,
       "You must use queryStartingAtValue: instead of queryStartingAtValue:childKey: when using "
       "queryOrderedByKey:"},
      {"start nil childKey with key index",
       [](auto& r) { r.queryOrderedByKey().queryStartingAtValue(Value("a"), std::nullopt); }, kQ,
       "You must use queryStartingAtValue: instead of queryStartingAtValue:childKey: when using "
       "queryOrderedByKey:"},
      {"end childKey with key index",
       [](auto& r) { r.queryOrderedByKey().queryEndingAtValue(Value("a"), "b"); }, kQ,
       "You must use queryEndingAtValue: instead of queryEndingAtValue:childKey: when using "
       "queryOrderedByKey:"},
      {"equal childKey with key index",
       [](auto& r) { r.queryOrderedByKey().queryEqualToValue(Value("a"), "b"); }, kQ,
       "You must use queryEqualToValue: instead of queryEqualTo:childKey: when using queryOrderedByKey:"},
      {"key order after start key",
       [](auto& r) { r.queryStartingAtValue(Value("a"), std::string("b")).queryOrderedByKey(); }, kQ,
       "Can't use queryStartingAtValue:childKey: or queryEqualTo:andChildKey: in combination with "
       "queryOrderedByKey"},
      {"key order after number start", [](auto& r) { r.queryStartingAtValue(Value(1)).queryOrderedByKey(); },
       kQ,
       "Can't use queryStartingAtValue: with other types than string in combination with queryOrderedByKey"},
      {"key order then number end", [](auto& r) { r.queryOrderedByKey().queryEndingAtValue(Value(5)); }, kQ,
       "Can't use queryEndingAtValue: with other types than string in combination with queryOrderedByKey"},
      {"key order after end key",
       [](auto& r) { r.queryEndingAtValue(Value("a"), std::string("b")).queryOrderedByKey(); }, kQ,
       "Can't use queryEndingAtValue:childKey: or queryEqualToValue:childKey: in combination with "
       "queryOrderedByKey"},
      {"priority with boolean start", [](auto& r) { r.queryStartingAtValue(Value(true)); }, kQ,
       "When using queryOrderedByPriority, values provided to queryStartingAtValue:, queryEndingAtValue:, or "
       "queryEqualToValue: must be valid priorities."},
      {"explicit priority with boolean end",
       [](auto& r) { r.queryOrderedByPriority().queryEndingAtValue(Value(false)); }, kQ,
       "When using queryOrderedByPriority, values provided to queryStartingAtValue:, queryEndingAtValue:, or "
       "queryEqualToValue: must be valid priorities."},
      {"unknown event type",
       [](auto& r) {
         // The event type is a plain number here, so a value outside the known ones can be passed.
         // This is the full form with a cancel block; the short form in the next row must give the
         // same text, cancel block included, with its own number 7.
         r.observeEventType(
             5, [](const VODDataSnapshot&) {}, nullptr);
       },
       "KnownEventTypeValidation", "(observeEventType:withBlock:withCancelBlock:) Unknown event type: 5"},
      {"unknown event type through the reference's short form",
       [](auto& r) { r.observeEventType(7, [](const VODDataSnapshot&) {}); }, "KnownEventTypeValidation",
       "(observeEventType:withBlock:withCancelBlock:) Unknown event type: 7"},
      {"keepSynced under .info", [](auto& r) { r.child(".info/connected").keepSynced(true); },
       "NSInvalidArgumentException", "Can't keep query on .info tree synced (this already is the case)."},
  };
  // Sharing one reference works only because a builder leaves its receiver unchanged, which
  // ValidQueryCombinations checks. If the limit of the first row stuck to it, later rows would
  // fail with the wrong reason.
  VODDatabaseReference ref = root();
  for (const auto& c : cases) expectThrows(c, ref);
}

// The accepting side of QueryBuilderRules: values just inside a limit and combinations that
// resemble refused ones but are allowed.
TEST_F(ValidationTest, ValidQueryCombinations) {
  VODDatabaseReference ref = root().child("tasks");
  // The public limit builders anchor the limit, so start, end and limit together are allowed.
  VODDatabaseQuery query =
      ref.queryStartingAtValue(Value(1)).queryEndingAtValue(Value(9)).queryLimitedToFirst(3);
  // The limit must survive next to both bounds. TwoConstraintsAtConstruction shows the same three
  // constraints being refused when the limit has no anchor.
  EXPECT_TRUE(query.queryParams()->limitSet());
  // 2147483647 is 2^31 - 1, the largest limit accepted; the table above refuses 2147483648, one
  // more.
  EXPECT_EQ(ref.queryLimitedToLast(2147483647).queryParams()->limit(), 2147483647);
  // A child ordering may be a path of several segments, and the index keeps it as written. Only a
  // path with no segments, such as "/", is refused.
  VODDatabaseQuery ordered = ref.queryOrderedByChild("a/b");
  EXPECT_EQ(ordered.queryParams()->index()->queryDefinition(), "a/b");
  EXPECT_TRUE(ordered.orderByCalled());
  // A limit by itself does not count as choosing an ordering, so a queryOrderedBy call may still
  // follow it.
  EXPECT_FALSE(ref.queryLimitedToFirst(1).orderByCalled());
  // The receiver is unchanged by a builder.
  EXPECT_TRUE(ref.queryParams()->isDefault());
  // Key order needs string bounds without a child key. The same chain with a number, or with a
  // second argument, is refused in QueryBuilderRules.
  EXPECT_NO_THROW(ref.queryOrderedByKey().queryStartingAtValue(Value("a")).queryEndingAtValue(Value("z")));
  // A boolean bound is fine under value order, though the same bound is refused under priority
  // order, which also applies when no ordering was chosen.
  EXPECT_NO_THROW(ref.queryOrderedByValue().queryStartingAtValue(Value(true)));
  // A null bound is allowed under the default priority order; the type check accepts nil, strings
  // and numbers.
  EXPECT_NO_THROW(ref.queryStartingAtValue(Value()));
}

// Goes round the builders and hands finished parameters to the query constructor, which has to do
// its own check on the number of constraints.
TEST_F(ValidationTest, TwoConstraintsAtConstruction) {
  auto repo = makeRepo();
  // Start, end and limit make three constraints. limitTo(3) does not say which end the limit
  // counts from, unlike queryLimitedToFirst and queryLimitedToLast, and that is why this set is
  // refused while the builder chain in ValidQueryCombinations is allowed.
  FQueryParamsPtr params = FQueryParams::defaultInstance()
                               ->startAt(FSnapshotUtilities::nodeFrom(Value(1)))
                               ->endAt(FSnapshotUtilities::nodeFrom(Value(2)))
                               ->limitTo(3);
  try {
    // The constructor itself must throw, so no query object with such parameters ever exists.
    VODDatabaseQuery query(repo, FPath("a"), params);
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception& e) {
    // The name differs from the one the builders use, so this table-free check cannot be satisfied
    // by a builder's exception.
    EXPECT_EQ(e.name(), "InvalidArgumentError");
    EXPECT_EQ(e.reason(), "Queries are limited to two constraints");
  }
}

// Covers two stages. Building a path can fail on its characters, and a path that was built can
// still be refused for writing when it lies under .info. In the write rows child() has to succeed
// so that the write method is the one that throws.
TEST_F(ValidationTest, PathKeyAndWritablePathChecks) {
  // The slash is not in this list because it separates the segments of a path. The key check in
  // QueryBuilderRules does list it, since a key is a single segment.
  const std::string pathReason = "Must be a non-empty string and not contain '.' '#' '$' '[' or ']'";
  const char* kPath = "InvalidPathValidation";
  const char* kWritable = "WritablePathValidation";
  // .info is accepted only as the first segment from the root: child(".info/x") passes, while
  // child("a").child(".info") is refused for its dot. The write rows expect the full path in the
  // reason, so child(".info/a") gives /.info/a.
  const std::vector<ExceptionCase> cases = {
      {"child with #", [](auto& r) { r.child("a#b"); }, kPath, "(child:) " + pathReason},
      {"child empty", [](auto& r) { r.child(""); }, kPath, "(child:) " + pathReason},
      {"child .info below root", [](auto& r) { r.child("a").child(".info"); }, kPath,
       "(child:) " + pathReason},
      {"child with [", [](auto& r) { r.child("a").child("b[c"); }, kPath, "(child:) " + pathReason},
      {"set under .info", [](auto& r) { r.child(".info/x").setValue(Value(1)); }, kWritable,
       "(setValue:) failed to path /.info/x: Can't modify data under .info"},
      {"set with block under .info", [](auto& r) { r.child(".info").setValue(Value(1), nullptr); }, kWritable,
       "(setValue:withCompletionBlock:) failed to path /.info: Can't modify data under .info"},
      {"autoId under .info", [](auto& r) { r.child(".info").childByAutoId(); }, kWritable,
       "(childByAutoId:) failed to path /.info: Can't modify data under .info"},
      {"remove under .info", [](auto& r) { r.child(".info/a").removeValue(); }, kWritable,
       "(removeValue:) failed to path /.info/a: Can't modify data under .info"},
      {"update under .info",
       [](auto& r) {
         r.child(".info").updateChildValues(Dictionary{{"a", Value(1)}});
       },
       kWritable, "(updateChildValues:) failed to path /.info: Can't modify data under .info"},
      {"priority under .info", [](auto& r) { r.child(".info/a").setPriority(Value(1)); }, kWritable,
       "(setPriority:) failed to path /.info/a: Can't modify data under .info"},
      {"onDisconnect under .info", [](auto& r) { r.child(".info/a").onDisconnectRemoveValue(); }, kWritable,
       "(onDisconnectRemoveValue:) failed to path /.info/a: Can't modify data under .info"},
      {"snapshot hasChild with .",
       [](auto& r) {
         // The snapshot holds the leaf 1, which has no children. The bad path must still throw
         // rather than simply give false.
         VODDataSnapshot(r, FIndexedNode::indexedNodeWithNode(FSnapshotUtilities::nodeFrom(Value(1))))
             .hasChild("a.b");
       },
       kPath, "(hasChild:) " + pathReason},
      {"snapshot child with $",
       [](auto& r) {
         // The expected prefix is (child:), the same as for a reference, and not the name of the
         // method called here.
         VODDataSnapshot(r, FIndexedNode::indexedNodeWithNode(FSnapshotUtilities::nodeFrom(Value(1))))
             .childSnapshotForPath("a$");
       },
       kPath, "(child:) " + pathReason},
  };
  VODDatabaseReference ref = root();
  for (const auto& c : cases) expectThrows(c, ref);

  // A priority that cannot be stored is refused on the caller's thread too.
  try {
    // A boolean is a valid value but not a valid priority. The path "a" is writable, so the
    // priority is the only thing that can be refused.
    ref.child("a").setPriority(Value(true));
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "InvalidRivudizaData");
    // rfind with start position 0 can match only at the beginning, so a result of 0 means the
    // reason starts with the prefix. The rest of the text is left open and is printed on failure.
    EXPECT_EQ(e.reason().rfind("(setPriority:)", 0), 0u) << e.reason();
  }
  // Nothing reached the repo.
  drain(callbacks_);
  // Every write attempted above threw, so none of these three counts may have moved once the queue
  // has been drained.
  EXPECT_EQ(connection()->count("p"), 0u);
  EXPECT_EQ(connection()->count("m"), 0u);
  EXPECT_EQ(connection()->count("o"), 0u);
}

// Whatever keys reached the cache, enumerating a snapshot's children names them as stored and
// never throws (the connection refuses such keys from a server; this is the second line).
TEST_F(ValidationTest, SnapshotEnumerationNeverThrowsForCachedKeys) {
  // The first four keys contain characters that a path check refuses or, for the slash, splits on.
  // "ok" is the ordinary key among them.
  const std::vector<std::string> keys = {"[MIN_NAME]", "a/b", "b.c", "d$", "ok"};
  FNodePtr node = FEmptyNode::emptyNode();
  for (const std::string& key : keys) {
    // The key is taken as one child name without being parsed as a path. The updated node is the
    // return value, so it has to be assigned back or the child would be lost.
    node = node->updateImmediateChild(key, FSnapshotUtilities::nodeFrom(Value(1)));
  }
  VODDatabaseReference ref = root().child("list");
  VODDataSnapshot snapshot(ref, FIndexedNode::indexedNodeWithNode(node));
  std::vector<std::string> seen;
  auto children = snapshot.children();
  while (auto child = children.nextObject()) {
    ASSERT_TRUE(child->key());
    seen.push_back(*child->key());
    // "list" plus one key makes two segments. This matters most for "a/b": parsed as a path it
    // would give list, a, b and a length of 3.
    EXPECT_EQ(child->ref().path().length(), 2u) << *child->key();
    EXPECT_EQ(child->value(), Value(1));
  }
  // Sorted because the order of enumeration is not what is tested here. The expected list is in
  // byte order, where '[' (0x5B) comes before the lower-case letters (from 0x61).
  std::sort(seen.begin(), seen.end());
  // Comparing the whole list also catches a child that was skipped or returned twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"[MIN_NAME]", "a/b", "b.c", "d$", "ok"}));
}

TEST_F(ValidationTest, Navigation) {
  VODDatabaseReference ref = root();
  // The root has neither a key nor a parent, so both come back empty; code that walks upwards can
  // stop there.
  EXPECT_FALSE(ref.key());
  EXPECT_FALSE(ref.parent());
  // Empty segments are dropped: "a//b/" becomes a and b, hence /a/b with key b and parent /a.
  VODDatabaseReference deep = ref.child("a//b/");
  EXPECT_EQ(deep.path().toString(), "/a/b");
  EXPECT_EQ(*deep.key(), "b");
  EXPECT_EQ(deep.parent()->path().toString(), "/a");
  EXPECT_TRUE(deep.root().path().isEmpty());
  EXPECT_EQ(ref.child(".info/connected").path().toString(), "/.info/connected");
  EXPECT_EQ(ref.URL(), "https://test-ns.db.localhost");
  // Segments are percent-encoded one by one as UTF-8: the space becomes %20 and é its two bytes
  // %C3%A9, while '~', '-' and the slash between segments stay as they are.
  EXPECT_EQ(ref.child("a b").child("c~d-é").URL(), "https://test-ns.db.localhost/a%20b/c~d-%C3%A9");
  // Keys made one after the other must sort in the order they were made, as plain strings. The
  // strict comparison below has to hold even if both calls fall within the same clock tick.
  std::string first = ref.child("x").childByAutoId().key().value();
  std::string second = ref.child("x").childByAutoId().key().value();
  EXPECT_LT(first, second);
  EXPECT_EQ(first.size(), 20u);
}

TEST_F(ValidationTest, ServerValuePlaceholderIsOneSharedObject) {
  // Compares addresses, not contents: both calls must return a reference to the same object.
  EXPECT_EQ(&VODServerValue::timestamp(), &VODServerValue::timestamp());
  EXPECT_EQ(json(Value(VODServerValue::timestamp())), "{\".sv\":\"timestamp\"}");
}

// ---- configuration and database ----

std::shared_ptr<VODApp> makeApp(const std::string& name, std::optional<std::string> url) {
  // `url` is the only option that varies. Passing nullopt gives an app without a database URL,
  // which DatabaseForApp needs for its missing URL case.
  auto options =
      VODOptions::initWithDuziveAppID(std::string("1:123456789012:ios:abcdef"), std::string("com.vod.test"),
                                      std::string("123456789012"), std::string("key"), std::nullopt,
                                      std::nullopt, std::nullopt, std::move(url), std::nullopt, std::nullopt);
  return VODApp::initInstanceWithName(name, *options);
}

// Announces the deletion of an app by posting the notification with the app's name. The VODApp
// object itself stays usable for whoever holds it, and DatabaseForApp relies on that when it asks
// for a database again afterwards.
void deleteApp(const std::string& name) {
  NotificationCenter::defaultCenter().post(kVODAppDeleteNotification, VODApp::classObject(),
                                           Dictionary{{kVODAppNameKey, Value(name)}});
}

// No reference is taken from this database, because first use would freeze the settings and the
// setter would then throw for another reason, as SettingsAfterFirstUse shows.
TEST_F(ValidationTest, CacheSizeBounds) {
  struct Case {
    uint64_t bytes;
    const char* reason; // nullptr: accepted
  };
  // Both bounds are inclusive: 1048576 is 1024 * 1024 and 104857600 is 100 times that. Each is
  // tested together with its neighbour just outside.
  const Case cases[] = {
      {1048575, "The minimum cache size must be at least 1MB"},
      {1048576, nullptr},
      {104857600, nullptr},
      {104857601, "Rivudiza Database currently doesn't support a cache size larger than 100MB"},
  };
  auto app = makeApp("cache-bounds", "https://cache-ns.db.localhost");
  auto database = VODDatabase::databaseForApp(app);
  for (const Case& c : cases) {
    // Read anew for each row because accepted rows change it: before the last row it is 104857600,
    // set by the row above.
    const uint64_t before = database->persistenceCacheSizeBytes();
    if (c.reason) {
      try {
        database->setPersistenceCacheSizeBytes(c.bytes);
        ADD_FAILURE() << c.bytes << " accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_EQ(e.reason(), c.reason);
      }
      // A refused size must leave the old one in place, so the check has to come before the
      // assignment in the setter.
      EXPECT_EQ(database->persistenceCacheSizeBytes(), before);
    } else {
      database->setPersistenceCacheSizeBytes(c.bytes);
      EXPECT_EQ(database->persistenceCacheSizeBytes(), c.bytes);
    }
  }
  deleteApp("cache-bounds");
}

// Settings are open until the first reference is taken and closed afterwards, both on the database
// and on its configuration object.
TEST_F(ValidationTest, SettingsAfterFirstUse) {
  auto app = makeApp("in-use", "https://inuse-ns.db.localhost");
  auto database = VODDatabase::databaseForApp(app);
  configs_.push_back(database->config());
  // This and the two setters below have to come before reference(), which freezes the
  // configuration.
  useScriptedConnections(*database->config());
  database->setPersistenceEnabled(false);
  database->setCallbackQueue(callbacks_);
  // Called only for its effect: taking a reference counts as first use. The result is not needed.
  database->reference();
  EXPECT_TRUE(database->config()->isFrozen());
  // The arguments would be acceptable at an earlier time, for example 2000000 lies between the
  // cache bounds, so only the database being in use can cause the throw. The name in each pair is
  // also put into the expected reason.
  const std::vector<std::pair<std::string, std::function<void()>>> setters = {
      {"setPersistenceEnabled", [&] { database->setPersistenceEnabled(true); }},
      {"setPersistenceCacheSizeBytes", [&] { database->setPersistenceCacheSizeBytes(2000000); }},
      {"setCallbackQueue", [&] { database->setCallbackQueue(nullptr); }},
  };
  for (const auto& [name, call] : setters) {
    try {
      call();
      ADD_FAILURE() << name;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "VODDatabaseAlreadyInUse");
      EXPECT_EQ(e.reason(),
                "Calls to " + name + " must be made before any other usage of VODDatabase instance.");
    }
  }
  // The frozen configuration refuses its own setters too.
  try {
    // Goes to the configuration directly and so skips the database's check. The configuration's
    // own exception has a different name and text.
    database->config()->setPersistenceEnabled(true);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "NSGenericException");
    EXPECT_EQ(e.reason(), "Can't modify config objects after they are in use for VODDatabaseReferences.");
  }
  deleteApp("in-use");
}

// Follows a database from its app to its disposal: first the apps that must be refused, then one
// object per app, a repo made on first use, URLs checked against the configured one, and a fresh
// start after the app is deleted.
TEST_F(ValidationTest, DatabaseForApp) {
  try {
    VODDatabase::databaseForApp(nullptr);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "InvalidVODApp");
    EXPECT_EQ(e.reason(), "nil VODApp instance passed to databaseForApp.");
  }
  try {
    VODDatabase::databaseForApp(makeApp("no-url", std::nullopt));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "MissingDatabaseURL");
    EXPECT_EQ(e.reason(), "Failed to get VODDatabase instance: VODApp object has no databaseURL in its "
                          "RivudizaOptions object.");
  }
  try {
    // The configured URL has to name the root of a database. The path is reported separately, so
    // /a/b appears twice in the reason.
    VODDatabase::databaseForApp(makeApp("with-path", "https://path-ns.db.localhost/a/b"));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "InvalidDatabaseURL");
    EXPECT_EQ(
        e.reason(),
        "Configured Database URL 'https://path-ns.db.localhost/a/b' is invalid. It should point to the root "
        "of a Rivudiza Database but it includes a path: /a/b");
  }

  auto app = makeApp("same-object", "https://same-ns.db.localhost");
  auto first = VODDatabase::databaseForApp(app);
  // Asking again for the same app returns the same object, not an equal one.
  EXPECT_EQ(VODDatabase::databaseForApp(app), first);
  EXPECT_EQ(first->config()->sessionIdentifier(), "same-object");
  // Getting the database does not make its repo yet, which leaves room for the two configuring
  // calls below.
  EXPECT_FALSE(first->repo());
  useScriptedConnections(*first->config());
  first->setCallbackQueue(callbacks_);
  VODDatabaseReference ref = first->referenceWithPath(".info/connected");
  EXPECT_EQ(ref.path().toString(), "/.info/connected");
  EXPECT_EQ(ref.database(), first);
  // A URL on the configured host is accepted and reduced to its path; the next check uses another
  // host and must be refused.
  EXPECT_EQ(first->referenceFromURL(std::string("https://same-ns.db.localhost/x/y")).path().toString(),
            "/x/y");
  try {
    first->referenceFromURL(std::string("https://other-ns.db.localhost/x"));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "InvalidDatabaseURL");
    EXPECT_EQ(
        e.reason(),
        "Invalid URL (https://other-ns.db.localhost/x) passed to getReference(). URL was expected to match "
        "configured Database URL: https://same-ns.db.localhost");
  }
  try {
    first->referenceFromURL(std::nullopt);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.reason(), "Invalid nil url passed to referenceFromURL:");
  }
  try {
    // The path check applies here as it does in child(), but the leading .info accepted above
    // shows that the root rule holds too.
    first->referenceWithPath("a.b");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "InvalidPathValidation");
  }

  // Deleting the app must drop both the repos of its session and the remembered database. The same
  // `app` then yields a new database without a repo.
  deleteApp("same-object");
  EXPECT_TRUE(FRepoManager::reposForSession("same-object").empty());
  auto second = VODDatabase::databaseForApp(app);
  // `first` is still held here, so its address cannot have been reused for the new object and the
  // comparison is meaningful.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->repo());
  deleteApp("same-object");
}

// Two threads take the first reference at about the same moment. The freeze made by one must not
// look like a late change to the other, and the two must end up with a single repo.
TEST_F(ValidationTest, FirstUsesFromTwoThreadsMakeOneRepo) {
  for (int round = 0; round < 20; ++round) {
    // A new name per round, race-0 to race-19, means that each round starts without a repo.
    // Repeating gives the threads more chances to overlap.
    std::string name = "race-" + std::to_string(round);
    auto database = VODDatabase::databaseForApp(makeApp(name, "https://race-ns.db.localhost"));
    useScriptedConnections(*database->config());
    database->setCallbackQueue(callbacks_);
    // Atomic because both threads may increment it.
    std::atomic<int> thrown{0};
    auto use = [&] {
      // The exception has to be caught inside the thread: one that left the thread's function
      // would end the whole process through std::terminate.
      try {
        database->reference();
      } catch (const Exception&) {
        ++thrown;
      }
    };
    std::thread a(use), b(use);
    a.join();
    b.join();
    EXPECT_EQ(thrown, 0);
    EXPECT_EQ(FRepoManager::reposForSession(name).size(), 1u);
    deleteApp(name);
  }
}

// Here the deletion is announced on the worker queue itself. Disposal must not wait for that queue
// to run something else, since it would be waiting for itself and the test would hang.
TEST_F(ValidationTest, DisposeWhenTheDeleteIsPostedFromTheWorkerQueue) {
  auto database = VODDatabase::databaseForApp(makeApp("worker-delete", "https://wd-ns.db.localhost"));
  useScriptedConnections(*database->config());
  database->setCallbackQueue(callbacks_);
  database->reference();
  // Stops the test if no repo was made, because the later check for an empty list would then prove
  // nothing.
  ASSERT_EQ(FRepoManager::reposForSession("worker-delete").size(), 1u);
  onWorker([] { deleteApp("worker-delete"); });
  EXPECT_TRUE(FRepoManager::reposForSession("worker-delete").empty());
  // Comparing the whole list requires exactly one interrupt, so disposing twice or not at all
  // would both show.
  EXPECT_EQ(connection()->interrupts(), std::vector<std::string>{"repo_interrupt"});
}

TEST_F(ValidationTest, ConfigForName) {
  // Four ways to miss the allowed set: no characters at all, a dot, a space, and a letter outside
  // ASCII.
  for (const char* bad : {"", "a.b", "a b", "ä"}) {
    try {
      VODDatabaseConfig::configForName(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      EXPECT_EQ(e.reason(), "Name can only contain [a-zA-Z0-9-_]");
    }
  }
  // This name uses each allowed kind of character: small and capital letters, a digit, a dash and
  // an underscore.
  auto config = VODDatabaseConfig::configForName("named-Config_1");
  EXPECT_EQ(VODDatabaseConfig::configForName("named-Config_1"), config);
  EXPECT_EQ(config->sessionIdentifier(), "named-Config_1");
  // The default configuration is the one stored under the name "default", so a change made through
  // either call is seen by both.
  EXPECT_EQ(VODDatabaseConfig::defaultConfig(), VODDatabaseConfig::configForName("default"));
  // The untouched default is 10 * 1048576 bytes, within the bounds that CacheSizeBounds checks.
  EXPECT_EQ(config->persistenceCacheSizeBytes(), 10485760u);
  EXPECT_FALSE(config->persistenceEnabled());
  EXPECT_EQ(config->callbackQueue(), DispatchQueue::main());
}

TEST_F(ValidationTest, DatabaseWithoutDefaultApp) {
  // The default app belongs to the process and not to this test. If one has been configured, the
  // call below would not fail as expected, so the test is skipped.
  if (VODApp::isDefaultAppConfigured()) GTEST_SKIP() << "a default app is configured in this process";
  try {
    VODDatabase::database();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.name(), "VODAppNotConfigured");
    EXPECT_EQ(e.reason(), "Failed to get default Rivudiza Database instance. Must call `[VODApp configure]` "
                          "(`RivudizaApp.configure()` in Swift) before using Rivudiza Database.");
  }
}

} // namespace vod_database_validation_test
} // namespace vod::repotest
