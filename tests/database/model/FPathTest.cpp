/*
 * Checks how slash-separated paths are parsed, walked, joined, ordered and hashed. A path is
 * backed by an array of keys that several paths can share, together with the range of that array
 * it covers. Many checks therefore reach the same path in two ways, once parsed from a string and
 * once popped or cut from a longer array, and expect equal results. Tables of cases drive the
 * broader rules and print the inputs that failed.
 */
#include "database/model/FPath.h"

#include "platform/text/Error.h"

#include <gtest/gtest.h>
#include <unordered_set>

namespace vod {
namespace f_path_test {

// Reads through length() and at(), so the two have to agree on the parsed keys; a path without
// keys gives an empty vector.
std::vector<std::string> keysOf(const FPath& path) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < path.length(); ++i) keys.push_back(path.at(i));
  return keys;
}

TEST(FPathTest, ParsingAndStringForms) {
  struct Case {
    std::string input;
    std::vector<std::string> keys;
    // The three forms differ only in their slashes: keys a and b give "/a/b", "/a/b/" and "a/b". A
    // path without keys is "/" in all three, never an empty or doubled slash.
    std::string string, trailing, wire;
  } cases[] = {
      {"/a//b/", {"a", "b"}, "/a/b", "/a/b/", "a/b"},
      {"", {}, "/", "/", "/"},
      {"/", {}, "/", "/", "/"},
      {"///", {}, "/", "/", "/"},
      {"a", {"a"}, "/a", "/a/", "a"},
      {"x/y z/.info", {"x", "y z", ".info"}, "/x/y z/.info", "/x/y z/.info/", "x/y z/.info"},
  };
  for (const auto& c : cases) {
    FPath path(c.input);
    EXPECT_EQ(keysOf(path), c.keys) << c.input;
    EXPECT_EQ(path.toString(), c.string) << c.input;
    EXPECT_EQ(path.description(), c.string) << c.input;
    EXPECT_EQ(path.toStringWithTrailingSlash(), c.trailing) << c.input;
    EXPECT_EQ(path.wireFormat(), c.wire) << c.input;
    EXPECT_EQ(path.length(), c.keys.size());
  }
}

TEST(FPathTest, EmptyPath) {
  const FPath& empty = FPath::empty();
  EXPECT_TRUE(empty.isEmpty());
  // Compares addresses, not values: repeated calls must hand back the same object.
  EXPECT_EQ(&empty, &FPath::empty());
  EXPECT_EQ(empty.length(), 0u);
  // The hash is folded from the keys, so with no keys it stays at 0.
  EXPECT_EQ(empty.hash(), 0u);
  EXPECT_FALSE(empty.getFront().has_value());
  EXPECT_FALSE(empty.getBack().has_value());
  EXPECT_FALSE(empty.parent().has_value());
  // Popping an empty path yields an empty path again, so a loop may pop once too often without
  // failing.
  EXPECT_TRUE(empty.popFront().isEmpty());
  EXPECT_EQ(FPath(), empty);
  EXPECT_EQ(FPath("/"), empty);
}

TEST(FPathTest, FrontBackParentPopFront) {
  FPath path("/a/b/c");
  EXPECT_EQ(path.getFront(), "a");
  EXPECT_EQ(path.getBack(), "c");
  EXPECT_EQ(*path.parent(), FPath("/a/b"));
  // A single key still has a parent, the empty path; only the empty path itself has none.
  EXPECT_EQ(*FPath("/a").parent(), FPath::empty());
  EXPECT_TRUE(FPath("/a").parent()->isEmpty());

  FPath rest = path.popFront();
  EXPECT_EQ(rest, FPath("b/c"));
  EXPECT_EQ(rest.pieces(), path.pieces()); // shares the array
  // pieceNum() is the index in the shared array where this path starts, so one pop moves it from 0
  // to 1.
  EXPECT_EQ(rest.pieceNum(), 1);
  EXPECT_EQ(rest.getBack(), "c");
  // Only two keys are left, so the third pop runs on an already empty path.
  EXPECT_EQ(rest.popFront().popFront().popFront(), FPath::empty());
  // The parent drops the last key of the remaining path; the popped "a" must not come back from
  // the shared array.
  EXPECT_EQ(*rest.parent(), FPath("/b"));
}

TEST(FPathTest, ChildAndChildFromString) {
  FPath a("/a");
  EXPECT_EQ(a.child(FPath("b/c")), FPath("/a/b/c"));
  EXPECT_EQ(FPath::empty().child(a), a);
  EXPECT_EQ(a.childFromString("x/y/"), FPath("/a/x/y"));
  // Neither "" nor "/" holds a key, so nothing is appended.
  EXPECT_EQ(a.childFromString(""), a);
  EXPECT_EQ(a.childFromString("/"), a);
  EXPECT_EQ(FPath("/q/a/b").popFront().child(FPath("c")), FPath("/a/b/c"));
  // Building on a popped path starts a fresh array.
  FPath popped = FPath("/q/a").popFront().childFromString("z");
  EXPECT_EQ(popped.pieceNum(), 0);
  EXPECT_EQ(popped.toString(), "/a/z");
}

TEST(FPathTest, Contains) {
  struct Case {
    std::string outer, inner;
    bool contains;
  } cases[] = {
      {"", "/a/b", true},    {"", "", true},      {"/a", "/a", true},      {"/a", "/a/b", true},
      {"/a/b", "/a", false}, {"/a", "/b", false}, {"/a/b", "/a/c", false}, {"/ab", "/a/b", false},
  };
  // Containment compares whole keys from the front, not characters: "/a" contains "/a/b", but
  // "/ab" does not contain "/a/b". A path contains itself, and the empty path contains every path
  // in the table.
  for (const auto& c : cases)
    EXPECT_EQ(FPath(c.outer).contains(FPath(c.inner)), c.contains) << c.outer << " " << c.inner;
  // The comparison has to begin at the popped path's own first key, "a", rather than at "x" in its
  // array.
  EXPECT_TRUE(FPath("/x/a").popFront().contains(FPath("/a/b")));
}

TEST(FPathTest, Compare) {
  struct Case {
    std::string a, b;
    // Exact result of compare(). The first differing key decides, so "/b" sorts after "/a/z", and
    // a prefix sorts before the longer path. Integer keys come before other keys and go by value,
    // 2 before 10 and -1 before 0; on equal values the shorter text wins, so "1" precedes "01".
    int order;
  } cases[] = {
      {"/a", "/a/b", -1}, {"/2", "/10", -1}, {"/10", "/a", -1}, {"/1", "/01", -1},    {"/a/b", "/a/b", 0},
      {"", "", 0},        {"", "/a", -1},    {"/b", "/a/z", 1}, {"/a/10", "/a/9", 1}, {"/-1", "/0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FPath(c.a).compare(FPath(c.b)), c.order) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which ordered containers rely on.
    EXPECT_EQ(FPath(c.b).compare(FPath(c.a)), -c.order) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(FPath("/2") < FPath("/10"));
}

TEST(FPathTest, EqualityAndHash) {
  EXPECT_EQ(FPath("/a/b"), FPath("a/b/"));
  EXPECT_NE(FPath("/a/b"), FPath("/a"));
  EXPECT_NE(FPath("/a/b"), FPath("/a/c"));
  EXPECT_EQ(FPath("/z/a/b").popFront(), FPath("/a/b"));
  EXPECT_EQ(FPath("/z/a/b").popFront().hash(), FPath("/a/b").hash());
  std::hash<std::string> h;
  // Each step multiplies the running value by 37 and adds the next key's hash, so key order
  // matters. The arithmetic is unsigned 64-bit and wraps on overflow.
  uint64_t expected = static_cast<uint64_t>(h("a")) * 37 + static_cast<uint64_t>(h("b"));
  EXPECT_EQ(FPath("/a/b").hash(), expected);
  std::unordered_set<FPath> set{FPath("/a"), FPath("/a/"), FPath("/b")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(FPathTest, PiecesConstructor) {
  auto pieces = std::make_shared<const FPath::Pieces>(FPath::Pieces{"a", "b", "c"});
  // The second argument is the start index: 1 skips "a" and leaves "b" and "c".
  FPath path(pieces, 1);
  EXPECT_EQ(path.toString(), "/b/c");
  EXPECT_EQ(path.pieces(), pieces);
  EXPECT_TRUE(FPath(pieces, 3).isEmpty());
  // A start beyond the three keys gives an empty path instead of an error.
  EXPECT_TRUE(FPath(pieces, 7).isEmpty());
  EXPECT_EQ(FPath(pieces, 7).toString(), "/");

  // A range of the array: everything reads only the range, and walking or building on it keeps it.
  auto shared = std::make_shared<const FPath::Pieces>(FPath::Pieces{"a", "b", "x", "a", "c", "y"});
  // The end index is exclusive: [0, 3) covers a, b, x and [3, 6) covers a, c, y.
  FPath first(shared, 0, 3), second(shared, 3, 6);
  EXPECT_EQ(first, FPath("/a/b/x"));
  EXPECT_EQ(second.toString(), "/a/c/y");
  EXPECT_EQ(first.getBack(), "x");
  EXPECT_EQ(first.length(), 3u);
  EXPECT_EQ(*first.parent(), FPath("/a/b"));
  EXPECT_EQ(first.popFront(), FPath("/b/x"));
  EXPECT_EQ(first.popFront().popFront().popFront(), FPath::empty());
  // The new key must follow "x", the end of the range, and not the array's last key "y".
  EXPECT_EQ(first.childFromString("z"), FPath("/a/b/x/z"));
  EXPECT_EQ(FPath::relativePathFrom(FPath("/a"), first), FPath("/b/x"));
  EXPECT_LT(first.compare(second), 0);
  EXPECT_EQ(first.hash(), FPath("/a/b/x").hash());
  EXPECT_TRUE(FPath(shared, 2, 2).isEmpty());
  EXPECT_EQ(FPath(shared, 4, 9), FPath("/c/y")); // the end is clamped to the array
}

TEST(FPathTest, EnumerateComponentsStops) {
  std::vector<std::string> seen;
  // The key is recorded before the flag is set, so "b" is still seen and only "c" is skipped.
  FPath("/a/b/c").enumerateComponentsUsingBlock([&](const std::string& key, bool* stop) {
    seen.push_back(key);
    if (key == "b") *stop = true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(FPathTest, RelativePath) {
  EXPECT_EQ(FPath::relativePathFrom(FPath("/a"), FPath("/a/b/c")), FPath("/b/c"));
  EXPECT_TRUE(FPath::relativePathFrom(FPath("/a"), FPath("/a")).isEmpty());
  EXPECT_EQ(FPath::relativePathFrom(FPath::empty(), FPath("/x/y")), FPath("/x/y"));

  struct Case {
    // The reason shows what is left after the common leading keys are removed: for "/a/b" and
    // "/a/c/d" the shared "a" goes, leaving "/b" and "/c/d".
    std::string outer, inner, reason;
  } failures[] = {
      {"/a/b", "/a", "innerPath (/) is not within outerPath (/b)"},
      {"/a/b", "/a/c/d", "innerPath (/c/d) is not within outerPath (/b)"},
      {"/x", "/y", "innerPath (/y) is not within outerPath (/x)"},
  };
  for (const auto& c : failures) {
    try {
      FPath::relativePathFrom(FPath(c.outer), FPath(c.inner));
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no exception for " << c.outer << " " << c.inner;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), "RivudizaDatabaseInternalError");
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

} // namespace f_path_test
} // namespace vod
