/*
 * Checks the operations sent through the sync tree and the sources that tell where they came from.
 * The central behaviour is operationForChild, which narrows an operation by one path step: a
 * remaining path is shortened, and at the operation's own location the payload is split instead. A
 * table runs this for overwrites, merges, write acknowledgements and listen completions, and
 * compares type, path, source and payload. The other tests cover shared instances, the original
 * staying unchanged, and the description texts.
 */
#include "database/sync/FOperation.h"

#include "SyncTestUtil.h"
#include "platform/text/Error.h"

#include <gtest/gtest.h>

namespace vod {
namespace f_operation_test {

using synctest::json;
using synctest::node;
using synctest::writes;

using Tree = FAckUserWrite::AffectedTree;

TEST(FOperationSourceTest, SharedAndTaggedSources) {
  // The user and server sources are shared instances, so they can be compared by pointer.
  const FOperationSourcePtr& user = FOperationSource::userInstance();
  const FOperationSourcePtr& server = FOperationSource::serverInstance();
  EXPECT_EQ(user.get(), FOperationSource::userInstance().get());
  EXPECT_EQ(server.get(), FOperationSource::serverInstance().get());
  EXPECT_TRUE(user->fromUser());
  EXPECT_FALSE(user->fromServer());
  EXPECT_FALSE(user->isTagged());
  EXPECT_EQ(user->queryParams(), nullptr);
  EXPECT_FALSE(server->fromUser());
  EXPECT_TRUE(server->fromServer());
  EXPECT_FALSE(server->isTagged());

  FQueryParamsPtr params = FQueryParams::defaultInstance()->limitToFirst(2);
  FOperationSourcePtr tagged1 = FOperationSource::forServerTaggedQuery(params);
  FOperationSourcePtr tagged2 = FOperationSource::forServerTaggedQuery(params);
  // Each call creates a new tagged source, even for the same parameters, so pointer equality does
  // not show that two tagged sources match.
  EXPECT_NE(tagged1.get(), tagged2.get());
  EXPECT_TRUE(tagged1->isTagged());
  EXPECT_TRUE(tagged1->fromServer());
  EXPECT_FALSE(tagged1->fromUser());
  EXPECT_EQ(tagged1->queryParams(), params);
  // Flags print as 0 or 1, and absent query parameters as "(null)".
  EXPECT_EQ(user->description(), "FOperationSource { fromUser=1, fromServer=0, queryId=(null), tagged=0 }");
  EXPECT_EQ(tagged1->description(),
            "FOperationSource { fromUser=0, fromServer=1, queryId=" + params->description() + ", tagged=1 }");
}

// Narrowing of every operation kind to a child.
struct NarrowCase {
  const char* name;
  // Builds the operation only when its row runs, inside that row's trace. The lambdas hold the
  // test's locals by reference, so they must run before the test returns.
  std::function<FOperationPtr()> make;
  const char* child;
  // Expected: type (-1 for no operation), path, and the payload as text.
  int64_t type;
  // The path left after one step down; "/" means the operation now applies at the child itself.
  const char* path;
  // The text in the form payloadOf gives for the resulting operation, which may be of another kind
  // than the original.
  const char* payload;
};

// Turns the part of an operation that type, path and source don't show into text. Listen
// completions carry nothing more and give an empty string.
std::string payloadOf(const FOperation& op) {
  if (auto* overwrite = dynamic_cast<const FOverwrite*>(&op)) return json(overwrite->snap());
  if (auto* merge = dynamic_cast<const FMerge*>(&op)) {
    return writeJson(merge->children().valForExport(true), JsonWriteOptions{true}).value();
  }
  if (auto* ack = dynamic_cast<const FAckUserWrite*>(&op)) {
    std::string text;
    // Lists the marked paths only, each closed by a semicolon, followed by the outcome: a marker
    // at m with revert set reads "/m;revert".
    ack->affectedTree()->forEach([&](const FPath& path, const bool&) { text += path.toString() + ";"; });
    return text + (ack->revert() ? "revert" : "ack");
  }
  return "";
}

TEST(FOperationTest, NarrowingTable) {
  auto user = FOperationSource::userInstance();
  auto server = FOperationSource::serverInstance();
  // The merge rows show three outcomes: no entry for the child gives no operation, an entry
  // exactly at the child becomes an overwrite, and deeper entries stay a merge with their first
  // key removed. An overwrite of a leaf still reaches the child, as null, because the leaf removes
  // whatever was below it.
  const NarrowCase cases[] = {
      {"merge giving nothing",
       [&] { return std::make_shared<const FMerge>(server, FPath(), writes(R"({"a":1})")); }, "b", -1, "",
       ""},
      {"merge setting the child",
       [&] { return std::make_shared<const FMerge>(server, FPath(), writes(R"({"k":5,"n":1})")); }, "k",
       FOperationTypeOverwrite, "/", "5"},
      {"merge for a deeper child",
       [&] { return std::make_shared<const FMerge>(user, FPath(), writes(R"({"k/m":2,"n":1})")); }, "k",
       FOperationTypeMerge, "/", R"({"m":2})"},
      {"merge with a path keeps children",
       [&] { return std::make_shared<const FMerge>(user, FPath("k/x"), writes(R"({"m":2})")); }, "k",
       FOperationTypeMerge, "/x", R"({"m":2})"},
      {"overwrite at its location",
       [&] { return std::make_shared<const FOverwrite>(server, FPath(), node(R"({"a":1,"b":2})")); }, "b",
       FOperationTypeOverwrite, "/", "2"},
      {"overwrite of a leaf", [&] { return std::make_shared<const FOverwrite>(server, FPath(), node("7")); },
       "a", FOperationTypeOverwrite, "/", "null"},
      {"overwrite below", [&] { return std::make_shared<const FOverwrite>(user, FPath("a/b"), node("1")); },
       "a", FOperationTypeOverwrite, "/b", "1"},
      {"ack with root marker",
       [&] {
         // A marker at the root covers everything below, so it still stands at the root after the
         // step to q.
         return std::make_shared<const FAckUserWrite>(FPath(), Tree::empty()->setValue(true, FPath()), false);
       },
       "q", FOperationTypeAckUserWrite, "/", "/;ack"},
      {"ack with markers, child k",
       [&] {
         // Stepping to k keeps the marker under k as m and drops the one at n; the revert flag is
         // carried along.
         return std::make_shared<const FAckUserWrite>(
             FPath(), Tree::empty()->setValue(true, FPath("k/m"))->setValue(true, FPath("n")), true);
       },
       "k", FOperationTypeAckUserWrite, "/", "/m;revert"},
      {"ack with markers, third child",
       [&] {
         // No marker lies at or under z, yet the acknowledgement survives with an empty tree,
         // unlike a merge with no entry for the child.
         return std::make_shared<const FAckUserWrite>(
             FPath(), Tree::empty()->setValue(true, FPath("k/m"))->setValue(true, FPath("n")), false);
       },
       "z", FOperationTypeAckUserWrite, "/", "ack"},
      {"ack below",
       [&] {
         // The operation lies deeper than the child, so only the path shrinks, from a/b to b, and
         // the tree stays whole.
         return std::make_shared<const FAckUserWrite>(FPath("a/b"), Tree::empty()->setValue(true, FPath()),
                                                      false);
       },
       "a", FOperationTypeAckUserWrite, "/b", "/;ack"},
      {"listen complete", [&] { return std::make_shared<const FListenComplete>(server, FPath()); }, "a",
       FOperationTypeListenComplete, "/", ""},
      {"listen complete below", [&] { return std::make_shared<const FListenComplete>(server, FPath("a/b")); },
       "a", FOperationTypeListenComplete, "/b", ""},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    FOperationPtr op = c.make();
    FOperationPtr child = op->operationForChild(c.child);
    // A negative type marks a row that expects no operation; continue skips the checks that would
    // dereference the null result.
    if (c.type < 0) {
      EXPECT_EQ(child, nullptr);
      continue;
    }
    // Stops the whole test on a null result, so the rows after a failing one are not run.
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->type(), c.type);
    EXPECT_EQ(child->path().toString(), c.path);
    // Narrowing must pass on the same source object, not an equal one.
    EXPECT_EQ(child->source().get(), op->source().get());
    EXPECT_EQ(payloadOf(*child), c.payload);
  }
}

TEST(FOperationTest, AckWithRootMarkerIsSharedByEveryChild) {
  auto ack = std::make_shared<const FAckUserWrite>(FPath(), Tree::empty()->setValue(true, FPath()), false);
  // The root marker applies to every child alike, so narrowing can return the same object instead
  // of building a new one.
  EXPECT_EQ(ack->operationForChild("a").get(), ack.get());
  EXPECT_EQ(ack->operationForChild("b").get(), ack.get());
  // The constructor takes no source; an acknowledgement belongs to the user source.
  EXPECT_EQ(ack->source().get(), FOperationSource::userInstance().get());
}

TEST(FOperationTest, NarrowingLeavesTheOperationUnchanged) {
  auto merge =
      std::make_shared<const FMerge>(FOperationSource::serverInstance(), FPath("a"), writes(R"({"b":1})"));
  // The result is dropped on purpose: narrowing to a shortens the path to "/" in a new operation,
  // while this one must keep "/a".
  merge->operationForChild("a");
  EXPECT_EQ(merge->path().toString(), "/a");
  EXPECT_EQ(merge->type(), FOperationTypeMerge);
}

TEST(FOperationTest, Descriptions) {
  auto user = FOperationSource::userInstance();
  FOverwrite overwrite(user, FPath("a"), node("1"));
  EXPECT_EQ(
      overwrite.description(),
      "FOverwrite { path=/a, source=FOperationSource { fromUser=1, fromServer=0, queryId=(null), tagged=0 }, "
      "snapshot=1 }");
  FListenComplete complete(FOperationSource::serverInstance(), FPath());
  EXPECT_EQ(complete.description(),
            "FListenComplete { path=/, source=FOperationSource { fromUser=0, fromServer=1, queryId=(null), "
            "tagged=0 } }");
  FMerge merge(user, FPath("a"), writes(R"({"b":1})"));
  // rfind from position 0 returns 0 only if the text starts with the given prefix, so the form of
  // the children after it is left open.
  EXPECT_EQ(merge.description().rfind("FMerge { path=/a, soruce=FOperationSource {", 0), 0u);
  FAckUserWrite ack(FPath("a"), Tree::empty()->setValue(true, FPath()), true);
  // Only the start is compared here too, leaving the printed form of the tree unchecked.
  EXPECT_EQ(ack.description().rfind("FAckUserWrite { path=/a, revert=1, affectedTree=", 0), 0u);
}

} // namespace f_operation_test
} // namespace vod
