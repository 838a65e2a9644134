#include "storage/VODStoragePath.h"

#include "platform/text/Error.h"
#include "storage/VODStorageUtils.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

class VODStoragePathTest : public ::testing::Test {
 protected:
  void SetUp() override { VODStorageUtils::setStorageHost("storage.localhost:4443"); }
};

// The reason of the exception `body` raises, or "" when it does not.
template <typename F> std::string raisedReason(F body, std::string* name = nullptr) {
  try {
    body();
  } catch (const Exception& e) {
    // `name` is written only when something was raised, so it stays empty if the body returns
    // normally.
    if (name) *name = e.name();
    return e.reason();
  }
  return "";
}

TEST_F(VODStoragePathTest, NavigationKeepsObjectsStandardized) {
  VODStoragePath root("b", std::nullopt);
  struct Case {
    // Empty parts vanish: "a//b/" splits into a, b and two empty parts and becomes "a/b". An empty
    // child of the root leaves the object unset, while a path built straight from "//" holds an
    // empty object.
    VODStoragePath path;
    std::optional<std::string> object;
    std::string stringValue;
  } cases[] = {
      {root.child("a//b/"), "a/b", "ds://b/a/b"},
      {root.child(""), std::nullopt, "ds://b/"},
      {root.child("x"), "x", "ds://b/x"},
      {root.child("x").child("/y//z/"), "x/y/z", "ds://b/x/y/z"},
      {VODStoragePath("b", "//"), "", "ds://b/"},
      // Names are opaque: dots are plain parts, never resolved.
      {root.child("../../x"), "../../x", "ds://b/../../x"},
      {root.child("a/./b"), "a/./b", "ds://b/a/./b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.object(), c.object) << c.stringValue;
    EXPECT_EQ(c.path.stringValue(), c.stringValue);
  }
  EXPECT_EQ(root.child("a").child(""), root.child("a"));
}

TEST_F(VODStoragePathTest, ParentsAndRoots) {
  VODStoragePath one("b", "a");
  ASSERT_TRUE(one.parent());
  // Going up from a single part gives the empty object, not an absent one. Code that climbs until
  // parent() is empty therefore meets this extra step, and the step above it has no parent.
  EXPECT_EQ(one.parent()->object(), std::optional<std::string>(""));
  EXPECT_FALSE(VODStoragePath("b", std::nullopt).parent());
  EXPECT_FALSE(VODStoragePath("b", "").parent());
  EXPECT_EQ(VODStoragePath("b", "tasks/1/2.jpg").parent()->object(), std::optional<std::string>("tasks/1"));
  // root() drops the object altogether, so it equals the nullopt path and, by the next line but
  // one, not the "" path.
  EXPECT_EQ(VODStoragePath("b", "tasks/1").root(), VODStoragePath("b", std::nullopt));
  EXPECT_NE(VODStoragePath("b", ""), VODStoragePath("b", std::nullopt));
}

TEST_F(VODStoragePathTest, ParsesTheThreeForms) {
  // In the http forms the object is what follows /o/, percent-decoded, so "a%2Fb.jpg" and a name
  // with plain slashes are both read. The query is not part of it. A bare bucket, with or without
  // the final slash, has no object.
  struct Case {
    const char* text;
    const char* bucket;
    std::optional<std::string> object;
  } cases[] = {
      {"ds://b", "b", std::nullopt},
      {"ds://b/", "b", std::nullopt},
      {"ds://bkt/tasks/a.jpg", "bkt", "tasks/a.jpg"},
      {"https://storage.localhost:4443/v0/b/bkt/o/a%2Fb.jpg", "bkt", "a/b.jpg"},
      {"http://storage.localhost:4443/v0/b/bkt/o/a%2Fb.jpg?alt=media&token=t", "bkt", "a/b.jpg"},
      {"https://storage.localhost:4443/v0/b/bkt/o", "bkt", std::nullopt},
      {"https://storage.localhost:4443/v0/b/bkt/o/tasks/1/2.jpg", "bkt", "tasks/1/2.jpg"},
  };
  for (const Case& c : cases) {
    VODStoragePath path = VODStoragePath::pathFromString(c.text);
    EXPECT_EQ(path.bucket(), c.bucket) << c.text;
    EXPECT_EQ(path.object(), c.object) << c.text;
  }
}

TEST_F(VODStoragePathTest, RefusedFormsRaiseTheirTexts) {
  // A missing bucket, another scheme, another host and an http path that stops before /o each
  // raise the text for their form. The texts are compared whole, including the space that ends the
  // scheme message.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"ds://", "URI must be in the form of ds://<bucket>/<path/to/object>"},
      {"ds:///x", "URI must be in the form of ds://<bucket>/<path/to/object>"},
      {"ftp://b/x", "URL scheme must be one of ds://, http://, or https:// "},
      {"b/x", "URL scheme must be one of ds://, http://, or https:// "},
      {"https://elsewhere.localhost/v0/b/bkt/o/x",
       "URL must be in the form of http[s]://storage.localhost:4443/v0/b/<bucket>/o/<path/to/object>"
       "[?token=signed_url_params]"},
      {"https://storage.localhost:4443/v0/b",
       "URL must be in the form of http[s]://storage.localhost:4443/v0/b/<bucket>/o/<path/to/object>"
       "[?token=signed_url_params]"},
  };
  for (const Case& c : cases) {
    std::string name;
    EXPECT_EQ(raisedReason([&] { VODStoragePath::pathFromString(c.text); }, &name), c.reason) << c.text;
    // All the refusals share one exception name, so only the reason tells them apart.
    EXPECT_EQ(name, kInternalInconsistencyException) << c.text;
  }
}

} // namespace
} // namespace vod
