/*
 * Pins down how query parameters are built, compared and turned into their wire form. Small
 * helpers turn JSON text into nodes and parameters into wire text, and a table of builders paired
 * with expected text drives the round trip through wireProtocolParams and fromQueryObject. Further
 * tests cover refused wire members, validity, and equality together with its hash. The last test
 * joins parameters to a path in FQuerySpec and uses the result as a map key. The cases start from
 * the shared default instance, so a builder that altered its receiver would disturb the others.
 */
#include "database/model/FChildrenNode.h"
#include "database/model/FLeafNode.h"
#include "database/model/FSnapshotUtilities.h"
#include "database/sync_types/FQueryParams.h"
#include "database/sync_types/FQuerySpec.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <functional>
#include <gtest/gtest.h>
#include <unordered_map>

namespace vod {
namespace query_params_test {

// Fragments are allowed because many cases pass a bare scalar such as 5, "a" or null, which is not
// a complete JSON document under the strict top-level rule.
Value json(const char* text) {
  return parseJson(text, JsonReadOptions{.allowFragments = true}).value();
}
FNodePtr node(const char* text) {
  return FSnapshotUtilities::nodeFrom(json(text));
}
// Keys are not sorted here, so the text shows the order in which wireProtocolParams put its
// members, and a changed order fails the comparison.
std::string wire(const FQueryParamsPtr& params) {
  return writeJson(Value(params->wireProtocolParams())).value();
}
const FQueryParamsPtr& defaults() {
  return FQueryParams::defaultInstance();
}

// The wire table: each row builds parameters and names the exact wire text (member order included).
struct WireCase {
  const char* name;
  // Held as a function so that the parameters are built inside the test loop, under the trace that
  // names the row, and not while the table is being set up.
  std::function<FQueryParamsPtr()> build;
  const char* expected;
};

// The table is a function-local static, so it is built on the first call and not during start-up,
// when objects of other translation units might not exist yet.
const std::vector<WireCase>& wireCases() {
  static const std::vector<WireCase> cases = {
      {"default", [] { return defaults(); }, "{}"},
      {"limitToLast", [] { return defaults()->limitToLast(1); }, R"({"l":1,"vf":"r"})"},
      {"limitToFirst", [] { return defaults()->limitToFirst(25); }, R"({"l":25,"vf":"l"})"},
      {"unanchored limit with start", [] { return defaults()->startAt(node("5"))->limitTo(1); },
       R"({"sp":5,"l":1,"vf":"l"})"},
      {"unanchored limit without start", [] { return defaults()->endAt(node("5"))->limitTo(1); },
       R"({"ep":5,"l":1,"vf":"r"})"},
      {"start key only when given", [] { return defaults()->startAt(node(R"("a")")); }, R"({"sp":"a"})"},
      {"start and end keys", [] { return defaults()->startAt(node("1"), "k1")->endAt(node("9"), "k9"); },
       R"({"sp":1,"sn":"k1","ep":9,"en":"k9"})"},
      {"bound with priority exported",
       [] { return defaults()->startAt(node(R"({".value":true,".priority":3})")); },
       R"({"sp":{".value":true,".priority":3}})"},
      {"null start bound", [] { return defaults()->orderBy(FKeyIndex::keyIndex())->startAt(node("null")); },
       R"({"sp":null,"i":".key"})"},
      {"key index", [] { return defaults()->orderBy(FKeyIndex::keyIndex()); }, R"({"i":".key"})"},
      {"value index", [] { return defaults()->orderBy(FValueIndex::valueIndex()); }, R"({"i":".value"})"},
      {"priority index is not written", [] { return defaults()->orderBy(FPriorityIndex::priorityIndex()); },
       "{}"},
      {"child path index", [] { return defaults()->orderBy(FPathIndex::make(FPath("a/b")))->limitToLast(3); },
       R"({"l":3,"vf":"r","i":"a/b"})"},
      {"everything",
       [] {
         // The builders are called in a different order from the wire: orderBy comes first here,
         // yet "i" is written last. The end bound has no key, so "ep" appears without "en".
         return defaults()
             ->orderBy(FPathIndex::make(FPath("TimeStamp")))
             ->startAt(node("1712345678.5"), "t1")
             ->endAt(node(R"("z")"))
             ->limitToFirst(10);
       },
       R"({"sp":1712345678.5,"sn":"t1","ep":"z","l":10,"vf":"l","i":"TimeStamp"})"},
  };
  return cases;
}

// Takes each row through both directions: built parameters must give the exact text, and
// parameters read from that text must match the built ones. The row with an unanchored limit and a
// start shows why equality looks at the effective view: it is built without one, but its text says
// "vf":"l", so the copy read back has an explicit anchor and must still be equal with the same
// hash.
TEST(FQueryParamsWireTest, TableHoldsAndRoundTrips) {
  for (const WireCase& c : wireCases()) {
    SCOPED_TRACE(c.name);
    FQueryParamsPtr params = c.build();
    EXPECT_EQ(wire(params), c.expected);

    // Read back from the wire text (as it arrives from disk): equal, same hash, same wire.
    Value parsed = json(c.expected);
    FQueryParamsPtr back = FQueryParams::fromQueryObject(parsed.asDictionary());
    EXPECT_TRUE(back->isEqual(*params)) << back->description() << " vs " << params->description();
    EXPECT_EQ(back->hash(), params->hash());
    EXPECT_EQ(wire(back), c.expected);
    // These are derived from the parameters and not written on the wire, so they are compared
    // separately from the text.
    EXPECT_EQ(back->loadsAllData(), params->loadsAllData());
    EXPECT_EQ(back->isDefault(), params->isDefault());
  }
}

TEST(FQueryParamsWireTest, EmptyDictionaryIsTheSharedDefault) {
  // Compares pointers, not values: an empty dictionary must yield the very instance that
  // defaults() returns.
  EXPECT_EQ(FQueryParams::fromQueryObject(Dictionary()), defaults());
  EXPECT_TRUE(defaults()->wireProtocolParams().empty());
  EXPECT_TRUE(defaults()->isDefault());
  EXPECT_TRUE(defaults()->loadsAllData());
}

// A key has meaning only beside its bound value. With neither "sp" nor "ep" present, "sn" and "en"
// are both dropped, while the index is still read.
TEST(FQueryParamsWireTest, StartKeyWithoutStartValueIsIgnored) {
  FQueryParamsPtr params =
      FQueryParams::fromQueryObject(json(R"({"sn":"k","en":"e","i":".key"})").asDictionary());
  EXPECT_FALSE(params->hasStart());
  // The stored key stays empty, whereas indexStartKey answers with the lowest name as a fallback.
  // Code that must tell a given key from the fallback has to ask for the stored one.
  EXPECT_FALSE(params->storedIndexStartKey().has_value());
  EXPECT_EQ(params->indexStartKey(), "[MIN_NAME]");
  EXPECT_EQ(params->indexEndKey(), "[MAX_NAME]");
  EXPECT_EQ(wire(params), R"({"i":".key"})");
}

// Each row holds one member that cannot be accepted: an unknown or empty view, a limit that is not
// a whole number, a key or index of the wrong type, an index path or a bound value that does not
// parse. Refusal must come as an Exception; another exception type would escape the catch and fail
// the test.
TEST(FQueryParamsWireTest, BadMembersAreRefused) {
  struct Case {
    const char* wire;
    const char* reason; // nullptr: any reason
  } cases[] = {
      {R"({"l":1,"vf":"x"})", "Unknown view from paramter: x"},
      {R"({"vf":""})", "Unknown view from paramter: "},
      {R"({"l":"5"})", nullptr},
      {R"({"l":1.5})", nullptr},
      {R"({"l":true})", nullptr},
      {R"({"sp":1,"sn":7})", nullptr},
      {R"({"i":3})", nullptr},
      {R"({"i":".priority/x"})", nullptr},
      {R"({"sp":{"a$":1}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    try {
      FQueryParams::fromQueryObject(json(c.wire).asDictionary());
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      // The name and the text are compared just for the rows that give a reason; the others are
      // satisfied by the throw itself.
      if (c.reason) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_EQ(e.reason(), c.reason);
      }
    }
  }
}

// Every builder returns new parameters, so an instance can be shared and extended in several ways.
// Here limited is extended twice and keeps its own wire text.
TEST(FQueryParamsTest, BuildersLeaveTheReceiverUnchanged) {
  FQueryParamsPtr limited = defaults()->limitToFirst(2);
  FQueryParamsPtr ordered = limited->orderBy(FKeyIndex::keyIndex());
  EXPECT_TRUE(defaults()->isDefault());
  EXPECT_EQ(wire(limited), R"({"l":2,"vf":"l"})");
  EXPECT_EQ(wire(ordered), R"({"l":2,"vf":"l","i":".key"})");
  // limitTo clears a view that was set before: limited has "l" as its view, and the result has
  // none.
  EXPECT_EQ(limited->limitTo(3)->viewFrom(), std::nullopt);
}

// The refused combination is a start, an end and a limit without an anchor, since nothing then
// says which end the limit counts from. Naming a side, or dropping one bound, makes it valid
// again.
TEST(FQueryParamsTest, Validity) {
  FQueryParamsPtr bounded = defaults()->startAt(node("1"))->endAt(node("2"));
  EXPECT_TRUE(bounded->isValid());
  EXPECT_FALSE(bounded->limitTo(3)->isValid());
  EXPECT_TRUE(bounded->limitToFirst(3)->isValid());
  EXPECT_TRUE(bounded->limitToLast(3)->isValid());
  EXPECT_TRUE(defaults()->startAt(node("1"))->limitTo(3)->isValid());
}

// A limit without an anchor counts from the left when a start is present, so it equals
// limitToFirst and differs from limitToLast. The hash must follow the same rule, or equal
// parameters could land in different map buckets.
TEST(FQueryParamsTest, UnanchoredLimitWithStartEqualsLeftAnchor) {
  FQueryParamsPtr unanchored = defaults()->startAt(node("1"))->limitTo(5);
  FQueryParamsPtr left = defaults()->startAt(node("1"))->limitToFirst(5);
  FQueryParamsPtr right = defaults()->startAt(node("1"))->limitToLast(5);
  EXPECT_TRUE(unanchored->isEqual(*left));
  EXPECT_EQ(unanchored->hash(), left->hash());
  EXPECT_FALSE(unanchored->isEqual(*right));
  // Equality does not erase the difference: hasAnchoredLimit still reports whether the view was
  // named explicitly.
  EXPECT_FALSE(unanchored->hasAnchoredLimit());
  EXPECT_TRUE(left->hasAnchoredLimit());
}

// Numbers are compared by value, so 1 equals 1.0, but 1 and true stay different. A bound key
// counts as part of the value, and two path indexes built separately are equal when their paths
// are.
TEST(FQueryParamsTest, EqualityByValue) {
  struct Case {
    std::function<FQueryParamsPtr()> a, b;
    bool equal;
  } cases[] = {
      {[] { return defaults()->limitToLast(2); }, [] { return defaults()->limitToLast(2); }, true},
      {[] { return defaults()->limitToLast(2); }, [] { return defaults()->limitToLast(3); }, false},
      {[] { return defaults()->startAt(node("1")); }, [] { return defaults()->startAt(node("1.0")); }, true},
      {[] { return defaults()->startAt(node("1")); }, [] { return defaults()->startAt(node("true")); },
       false},
      {[] { return defaults()->startAt(node("1"), "a"); }, [] { return defaults()->startAt(node("1")); },
       false},
      {[] { return defaults()->orderBy(FPathIndex::make(FPath("a"))); },
       [] { return defaults()->orderBy(FPathIndex::make(FPath("a"))); }, true},
      {[] { return defaults()->orderBy(FPathIndex::make(FPath("a"))); },
       [] { return defaults()->orderBy(FPathIndex::make(FPath("b"))); }, false},
      {[] { return defaults()->orderBy(FKeyIndex::keyIndex()); }, [] { return defaults(); }, false},
  };
  for (const Case& c : cases) {
    FQueryParamsPtr a = c.a(), b = c.b();
    EXPECT_EQ(a->isEqual(*b), c.equal) << a->description() << " vs " << b->description();
    // Hashes are checked for equal pairs alone, because unequal parameters are allowed to collide.
    if (c.equal) {
      EXPECT_EQ(a->hash(), b->hash());
    }
  }
}

// The keys a and b are made by different routes, one with a builder and one from wire text, and
// their paths differ in the outer slashes. They must still be equal and hash alike, or a lookup
// with b would miss the entry stored under a.
TEST(FQuerySpecTest, ValueIdentityServesAsMapKey) {
  FQuerySpec a(FPath("tasks/global"), defaults()->orderBy(FPathIndex::make(FPath("TimeStamp"))));
  FQuerySpec b(FPath("/tasks/global/"),
               FQueryParams::fromQueryObject(json(R"({"i":"TimeStamp"})").asDictionary()));
  // Shares its parameters with a, so the path is the sole reason for it to differ.
  FQuerySpec other(FPath("tasks"), a.params());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  std::unordered_map<FQuerySpec, int> tags;
  tags[a] = 1;
  EXPECT_EQ(tags.count(b), 1u);
  EXPECT_EQ(tags.count(other), 0u);

  FQuerySpec def = FQuerySpec::defaultQueryAtPath(FPath("a"));
  EXPECT_TRUE(def.isDefault());
  EXPECT_TRUE(def.loadsAllData());
  EXPECT_EQ(def.params(), defaults());
  EXPECT_FALSE(a.isDefault());
  // Ordering by a child is not the default, but without bounds or a limit it still covers the
  // whole location.
  EXPECT_TRUE(a.loadsAllData());
  EXPECT_EQ(a.index()->queryDefinition(), "TimeStamp");
  EXPECT_EQ(FQuerySpec(FPath("a/b"), defaults()->limitToLast(1)).description(),
            R"(FQuerySpec (path: /a/b, params: {l = 1, vf = "r"}))");
}

} // namespace query_params_test
} // namespace vod
