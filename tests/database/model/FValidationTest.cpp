/*
 * Pins down which keys, paths, leaf values and priorities are accepted, and the exact exception
 * raised for refused ones. One large table triggers failures through stored callables and compares
 * name and reason; the later tests walk the border between accepted and refused input. A call that
 * should pass is often made bare, since an exception escaping it fails the test. Where a boolean
 * check and a throwing check cover the same rule, both are run on the same inputs so that they
 * cannot drift apart.
 */
#include "database/model/FValidation.h"

#include "database/model/FParsedUrl.h"
#include "database/model/FPath.h"
#include "database/model/FUtilities.h"
#include "platform/text/Error.h"
#include "platform/text/Json.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace vod {
namespace f_validation_test {

// Appears in the reasons joined by dots, as `users.u1.name`.
const std::vector<std::string> kPath = {"users", "u1", "name"};
// Exactly as long as the limit allows, so one appended byte makes it too long.
const std::string kBigString(FValidation::kMaxLeafSizeBytes, 'x');
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds the placeholder {".sv":"timestamp"}, which is accepted, or the same with an extra key x,
// which is refused.
Value serverValue(bool withOtherKey) {
  Dictionary d{{".sv", Value("timestamp")}};
  if (withOtherKey) d.set("x", Value(1));
  return Value(d);
}

// The calls are wrapped in lambdas so that they throw inside the loop's try block and not while
// the table is being built. Where a reason starts with text in parentheses, that is the method
// name the caller passed in.
TEST(FValidationTest, FailuresRaiseNamedExceptionsWithExactReasons) {
  struct Case {
    std::string label;
    std::function<void()> call;
    std::string name, reason;
  } cases[] = {
      {"writable path", [] { FValidation::validateFromWritablePath("setValue:", FPath(".info/x")); },
       "WritablePathValidation", "(setValue:) failed to path /.info/x: Can't modify data under .info"},
      {"event type 5", [] { FValidation::validateFromKnownEventType("observeEventType:withBlock:", 5); },
       "KnownEventTypeValidation", "(observeEventType:withBlock:) Unknown event type: 5"},
      {"event type -1", [] { FValidation::validateFromKnownEventType("observe", -1); },
       "KnownEventTypeValidation", "(observe) Unknown event type: -1"},
      {"path string", [] { FValidation::validateFromValidPathString("child:", "a.b"); },
       "InvalidPathValidation", "(child:) Must be a non-empty string and not contain '.' '#' '$' '[' or ']'"},
      {"root path string",
       [] { FValidation::validateFromValidRootPathString("referenceWithPath:", "/a/.info"); },
       "InvalidPathValidation",
       "(referenceWithPath:) Must be a non-empty string and not contain '.' '#' '$' '[' or ']'"},
      {"url",
       [] {
         // The host has three labels, so parsing succeeds and the failure comes from the dot in
         // the path `x.y`.
         FValidation::validateFromValidURL("referenceFromURL:", FUtilities::parseUrl("https://a.b.c/x.y"));
       },
       "InvalidPathValidation",
       "(referenceFromURL:) Must be a non-empty string and not contain '.' '#' '$' '[' or ']'"},
      {"key", [] { FValidation::validateFromValidKey("childByAutoId:", "a/b"); }, "InvalidKeyValidation",
       "(childByAutoId:) Must be a non-empty string and not contain '/' '.' '#' '$' '[' or ']'"},
      {"string too long",
       [] { FValidation::validateFromIsValidLeafValue("setValue:", Value(kBigString + "y"), kPath); },
       "InvalidRivudizaData", "(setValue:) String exceeds max size of 10485760 utf8 bytes: users.u1.name"},
      {"NaN leaf", [] { FValidation::validateFromIsValidLeafValue("setValue:", Value(kNaN), kPath); },
       "InvalidRivudizaData", "(setValue:) Cannot store NaN at path: users.u1.name."},
      {"Infinity leaf", [] { FValidation::validateFromIsValidLeafValue("setValue:", Value(-kInf), kPath); },
       "InvalidRivudizaData", "(setValue:) Cannot store Infinity at path: users.u1.name."},
      {"invalid UTF-8 leaf",
       [] { FValidation::validateFromIsValidLeafValue("setValue:", Value("a\xff"), kPath); },
       "InvalidRivudizaData", "(setValue:) String is not valid UTF-8 at path: users.u1.name."},
      {"server value with other keys",
       [] { FValidation::validateFromIsValidLeafValue("setValue:", serverValue(true), kPath); },
       "InvalidRivudizaData", "(setValue:) Cannot store other keys with server value keys.users.u1.name."},
      {"non-string key", [] { FValidation::parseAndValidateKey(Value(5), "setValue:", kPath); },
       "InvalidRivudizaData", "(setValue:) Non-string keys are not allowed in object at path: users.u1.name"},
      {"dictionary key", [] { FValidation::validateFromValidDictionaryKey("setValue:", ".other", kPath); },
       "InvalidRivudizaData",
       "(setValue:) Invalid key in object at path: users.u1.name. Keys must be non-empty and cannot contain "
       "'/' '.' "
       "'#' '$' '[' or ']'"},
      {"update key",
       [] {
         // `.priority` may end an update path but not stand in the middle of one.
         FValidation::validateFromValidUpdateDictionaryKey("updateChildValues:", "a/.priority/b", Value(1));
       },
       "InvalidRivudizaData",
       "(updateChildValues:) Invalid key in object. Keys must be non-empty and cannot contain '.' '#' '$' "
       "'[' or ']'"},
      {"update key boolean priority",
       [] {
         // The key is valid here, so the value is then checked as a priority and its type is
         // refused. The update check reports an empty path, which leaves `at path: .`.
         FValidation::validateFromValidUpdateDictionaryKey("updateChildValues:", "a/b/.priority",
                                                           Value(true));
       },
       "InvalidRivudizaData", "(updateChildValues:) Cannot store true/false as priority at path: ."},
      {"NaN priority",
       [] { FValidation::validateFromIsValidPriorityValue("setPriority:", Value(kNaN), kPath); },
       "InvalidRivudizaData", "(setPriority:) Cannot store NaN as priority at path: users.u1.name."},
      {"Infinity priority",
       [] { FValidation::validateFromIsValidPriorityValue("setPriority:", Value(kInf), kPath); },
       "InvalidRivudizaData", "(setPriority:) Cannot store Infinity as priority at path: users.u1.name."},
      {"boolean priority",
       [] { FValidation::validateFromIsValidPriorityValue("setPriority:", Value(false), kPath); },
       "InvalidRivudizaData", "(setPriority:) Cannot store true/false as priority at path: users.u1.name."},
      {"server value priority with other keys",
       [] { FValidation::validateFromIsValidPriorityValue("setPriority:", serverValue(true), kPath); },
       "InvalidRivudizaData",
       "(setPriority:) Cannot store other keys with server value keys as priority at path: users.u1.name."},
      {"dictionary priority",
       [] {
         FValidation::validateFromIsValidPriorityValue("setPriority:", Value(Dictionary{{"a", Value(1)}}),
                                                       kPath);
       },
       "InvalidRivudizaData",
       "(setPriority:) Cannot store an NSDictionary as priority at path: users.u1.name."},
      {"array priority",
       [] { FValidation::validateFromIsValidPriorityValue("setPriority:", Value(Array{Value(1)}), kPath); },
       "InvalidRivudizaData", "(setPriority:) Cannot store an NSArray as priority at path: users.u1.name."},
      {"invalid UTF-8 priority",
       [] { FValidation::validateFromIsValidPriorityValue("setPriority:", Value("\xc0\xaf"), kPath); },
       "InvalidRivudizaData",
       "(setPriority:) Cannot store a string that is not valid UTF-8 as priority at path: users.u1.name."},
      {"empty token", [] { FValidation::validateToken(Value("")); }, "NSInvalidArgumentException",
       "Can't have empty string or nil for custom token"},
      {"null token", [] { FValidation::validateToken(Value()); }, "NSInvalidArgumentException",
       "Can't have empty string or nil for custom token"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no exception: " << c.label;
    } catch (const Exception& e) {
      EXPECT_EQ(e.name(), c.name) << c.label;
      EXPECT_EQ(e.reason(), c.reason) << c.label;
    }
  }
}

// A key forbids the slash that a path allows, and neither takes an empty string. A root path may
// also begin with `.info`, after leading slashes if any; the rest must still be valid, so
// `.info/a.b` fails. The match covers a whole first segment: `/.infox` and `x/.info` are refused
// for their dots. Non-ASCII text passes when it is valid UTF-8.
TEST(FValidationTest, PathStringsAndKeys) {
  struct Case {
    std::string text;
    bool path, rootPath, key;
  } cases[] = {
      {"/", true, true, false},           {"/a/b", true, true, false},
      {"a/b", true, true, false},         {"", false, false, false},
      {"a.b", false, false, false},       {"a[0]", false, false, false},
      {"a#", false, false, false},        {"a$", false, false, false},
      {"abc", true, true, true},          {"/.info/connected", false, true, false},
      {".info", false, true, false},      {"//.info", false, true, false},
      {".info/a.b", false, false, false}, {"/.infox", false, false, false},
      {"/a/.info", false, false, false},  {"x/.info", false, false, false},
      {"caf\xc3\xa9", true, true, true},  {"a\xff", false, false, false},
  };
  // Turns raising into a boolean that can be compared with the table. Other exception types pass
  // through and fail the test.
  auto raises = [](const std::function<void()>& f) {
    try {
      f();
      return false;
    } catch (const Exception&) {
      return true;
    }
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FValidation::isValidPathString(c.text), c.path) << c.text;
    EXPECT_EQ(!raises([&] { FValidation::validateFromValidPathString("f", c.text); }), c.path) << c.text;
    EXPECT_EQ(!raises([&] { FValidation::validateFromValidRootPathString("f", c.text); }), c.rootPath)
        << c.text;
    EXPECT_EQ(FValidation::isValidKey(c.text), c.key) << c.text;
    EXPECT_EQ(!raises([&] { FValidation::validateFromValidKey("f", c.text); }), c.key) << c.text;
  }
}

// What a server sends is held to the same keys and paths as what a caller writes.
TEST(FValidationTest, ServerDataAndPaths) {
  // Keys are checked below the root too, also inside arrays, as the `$x` case shows. `.priority`
  // and `.value` pass, but `.sv` does not, although nodeFrom accepts it. `[MIN_NAME]` and
  // `[MAX_KEY]` contain brackets, which no key may have.
  const struct {
    std::string json;
    bool valid;
  } data[] = {
      {R"({"a":1,"b":{"c":[{"d":true}]}})", true},
      {R"({".priority":1,".value":"v"})", true},
      {R"({"a":{".priority":"p","b":2}})", true},
      {R"("leaf")", true},
      {R"({"b.c":1})", false},
      {R"({"a":{"b#":1}})", false},
      {R"({"a":[{"$x":1}]})", false},
      {R"({"[MIN_NAME]":1})", false},
      {R"({"[MAX_KEY]":1})", false},
      {R"({"a/b":1})", false},
      {R"({"":1})", false},
      {R"({".sv":"timestamp"})", false},
  };
  for (const auto& c : data) {
    auto value = parseJson(c.json, JsonReadOptions{.allowFragments = true});
    ASSERT_TRUE(value.ok()) << c.json;
    EXPECT_EQ(FValidation::isValidServerData(value.value()), c.valid) << c.json;
  }
  // The empty path and doubled slashes are fine, and `.priority` is allowed as the last segment.
  for (std::string_view path : {"", "/", "a", "a/b/c", "/a/b", "a//b/", "a/.priority", ".priority"}) {
    EXPECT_TRUE(FValidation::isValidServerPath(path)) << path;
  }
  // `.value` is refused in a path though it is accepted as a data key above, and so is `.priority`
  // once anything follows it.
  for (std::string_view path :
       {"a.b", "a/[MIN_NAME]", ".info/x", "a#", "a$b", "\xff", ".priority/a", "a/.value"}) {
    EXPECT_FALSE(FValidation::isValidServerPath(path)) << path;
  }
}

TEST(FValidationTest, WritablePathLooksAtFirstKeyOnly) {
  // `.info` matters as the first key and as a whole: further down it is ignored, the root has no
  // first key, and `.infox` is a different name.
  FValidation::validateFromWritablePath("f", FPath("x/.info"));
  FValidation::validateFromWritablePath("f", FPath::empty());
  FValidation::validateFromWritablePath("f", FPath(".infox"));
  EXPECT_THROW(FValidation::validateFromWritablePath("f", FPath(".info")), Exception);
  // The known types are 0 to 4; the failure table covers both neighbours, -1 and 5.
  for (int type = 0; type <= 4; ++type) FValidation::validateFromKnownEventType("f", type);
}

// True means the value is a complete leaf, null included; false means a plain dictionary or array
// and is not an error. The two-byte é shows how the limit counts: limit - 2 characters plus é is
// exactly the limit in bytes, while limit - 1 plus é is one byte too many even though its
// character count equals the limit.
TEST(FValidationTest, LeafValues) {
  struct Case {
    std::string label;
    Value value;
    bool leaf;
  } cases[] = {
      {"string at the limit", Value(kBigString), true},
      {"multibyte at the limit", Value(std::string(FValidation::kMaxLeafSizeBytes - 2, 'x') + "\xc3\xa9"),
       true},
      {"number", Value(5), true},
      {"double", Value(2.5), true},
      {"boolean", Value(true), true},
      {"null", Value(), true},
      {"server value", serverValue(false), true},
      {"dictionary", Value(Dictionary{{"a", Value(1)}}), false},
      {"array", Value(Array{Value(1)}), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FValidation::validateFromIsValidLeafValue("f", c.value, kPath), c.leaf) << c.label;
  // The limit counts UTF-8 bytes, not characters.
  EXPECT_THROW(FValidation::validateFromIsValidLeafValue(
                   "f", Value(std::string(FValidation::kMaxLeafSizeBytes - 1, 'x') + "\xc3\xa9"), kPath),
               Exception);
}

TEST(FValidationTest, DictionaryAndUpdateKeys) {
  // `.priority`, `.value` and `.sv` are exceptions to the ban on dots; `.other` shows that a
  // leading dot alone is not enough.
  for (std::string key : {".priority", ".value", ".sv", "name", "-Nx_1"}) {
    FValidation::validateFromValidDictionaryKey("f", key, kPath);
  }
  for (std::string key : {".other", "", "a/b", "a.b", "a]"}) {
    EXPECT_THROW(FValidation::validateFromValidDictionaryKey("f", key, kPath), Exception) << key;
  }
  EXPECT_EQ(FValidation::parseAndValidateKey(Value("k"), "f", kPath), "k");

  // Each path segment is checked, with empty ones skipped. The value is looked at as a priority
  // when the path ends in `.priority`, so `true` is fine at a/b but refused at a/b/.priority.
  FValidation::validateFromValidUpdateDictionaryKey("f", "a/b/.priority", Value(5));
  FValidation::validateFromValidUpdateDictionaryKey("f", ".priority", Value("p"));
  FValidation::validateFromValidUpdateDictionaryKey("f", "a/b", Value(true));
  FValidation::validateFromValidUpdateDictionaryKey("f", "/a//b/", Value());
  EXPECT_THROW(FValidation::validateFromValidUpdateDictionaryKey("f", "a/b/.priority", Value(true)),
               Exception);
  // `.value` is a valid dictionary key but not a valid segment of an update path.
  EXPECT_THROW(FValidation::validateFromValidUpdateDictionaryKey("f", "a/.value", Value(1)), Exception);
  EXPECT_THROW(FValidation::validateFromValidUpdateDictionaryKey("f", "a#/b", Value(1)), Exception);
}

// A placeholder is a valid priority when it stands alone; other dictionaries, arrays, booleans and
// non-finite numbers are not.
TEST(FValidationTest, PriorityValues) {
  struct Case {
    std::string label;
    Value value;
    bool valid;
  } cases[] = {
      {"string", Value("p"), true},
      {"null", Value(), true},
      {"int", Value(3), true},
      {"double", Value(-2.5), true},
      {"true", Value(true), false},
      {"false", Value(false), false},
      {"NaN", Value(kNaN), false},
      {"Infinity", Value(kInf), false},
      {"-Infinity", Value(-kInf), false},
      {"array", Value(Array{}), false},
      {"dictionary", Value(Dictionary{{"a", Value(1)}}), false},
      {"server value", serverValue(false), true},
      {"server value with others", serverValue(true), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FValidation::validatePriorityValue(c.value), c.valid) << c.label;
    // Passing false turns the exception into a false result, which must agree with the plain check
    // above.
    EXPECT_EQ(FValidation::validateFromIsValidPriorityValue("f", c.value, kPath, false), c.valid) << c.label;
  }
}

TEST(FValidationTest, PathTextShowsFirstFiftyKeys) {
  // Sixty keys are passed, and the reason names k0 to k49 and then ends with its usual dot, with
  // no sign that ten were left out.
  std::vector<std::string> longPath;
  std::string expected;
  for (int i = 0; i < 60; ++i) {
    longPath.push_back("k" + std::to_string(i));
    if (i < 50) expected += (i ? "." : "") + longPath.back();
  }
  try {
    FValidation::validateFromIsValidLeafValue("f", Value(kNaN), longPath);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.reason(), "(f) Cannot store NaN at path: " + expected + ".");
  }
}

// Null gives false without raising, whereas validateToken raises for the same two inputs that fail
// here.
TEST(FValidationTest, StringNonempty) {
  EXPECT_TRUE(FValidation::stringNonempty(Value("t")));
  EXPECT_FALSE(FValidation::stringNonempty(Value("")));
  EXPECT_FALSE(FValidation::stringNonempty(Value()));
  FValidation::validateToken(Value("token"));
}

} // namespace f_validation_test
} // namespace vod
