/*
 * Checks how storages are made from apps and bucket URLs, and what they share. A storage is a
 * light object made on each call, while the fetcher service behind it, with its callback queue and
 * authorizer, is kept per app and bucket. A change made through one storage is therefore seen by
 * others, and the tests undo the ones they make. The rest covers the references a storage hands
 * out, the rule that decides on a retry and the escaping of request URLs.
 */
#include "storage/VODStorage.h"

#include "platform/network/Http.h"
#include "storage/VODStorageReference.h"
#include "storage/VODStorageTokenAuthorizer.h"
#include "storage/VODStorageUtils.h"
#include "tests/storage/StorageTestSupport.h"

namespace vod {
namespace {

using testing::kStorageTestBucket;

class VODStorageTest : public testing::StorageTest {};

// Gives the name and reason of the exception, or two empty strings when the body returns, so a
// case that wrongly succeeds fails on the comparison.
template <typename F> std::pair<std::string, std::string> raised(F body) {
  try {
    body();
  } catch (const Exception& e) {
    return {e.name(), e.reason()};
  }
  return {"", ""};
}

TEST_F(VODStorageTest, StoragesAreNewObjectsSharingOneServicePerAppAndBucket) {
  auto first = VODStorage::storage();
  auto second = VODStorage::storage();
  // Compares pointers: two distinct objects, which the equality below still finds equal.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->storageBucket(), kStorageTestBucket);
  EXPECT_EQ(first->fetcherServiceForApp(), second->fetcherServiceForApp());
  EXPECT_TRUE(first->isEqualToVODStorage(*second));

  auto other = VODStorage::storageForAppURL(app_, std::string("ds://other-bucket"));
  EXPECT_EQ(other->storageBucket(), "other-bucket");
  EXPECT_NE(other->fetcherServiceForApp(), first->fetcherServiceForApp());

  // The callback queue belongs to the shared service.
  first->setCallbackQueue(queue_);
  EXPECT_EQ(second->callbackQueue(), queue_);
  // The service lasts beyond this storage, so the queue is removed again.
  first->setCallbackQueue(nullptr);

  auto copy = first->copy();
  EXPECT_NE(copy, first);
  EXPECT_EQ(copy->fetcherServiceForApp(), first->fetcherServiceForApp());
  EXPECT_EQ(first->maxUploadRetryTime(), 600.0);
  EXPECT_EQ(first->maxDownloadRetryTime(), 600.0);
  EXPECT_EQ(first->maxOperationRetryTime(), 120.0);
}

TEST_F(VODStorageTest, AServiceOfAnAppConfiguredAgainAuthorizesForTheNewApp) {
  // Holding the old service lets the test compare it with the one found after the app is
  // configured again.
  auto before = VODStorage::storage()->fetcherServiceForApp();
  VODApp::resetApps();
  auto options =
      VODOptions::initWithDuziveAppID(std::string("1:123456789012:ios:ffff"), std::string("123456789012"));
  options->setStorageBucket(std::string(kStorageTestBucket));
  // The new default app has the same bucket and app name but another app ID.
  VODApp::configureWithOptions(options);
  auto app = VODApp::defaultApp();
  auto after = VODStorage::storage()->fetcherServiceForApp();
  EXPECT_EQ(before, after);
  auto authorizer = std::dynamic_pointer_cast<VODStorageTokenAuthorizer>(after->authorizer());
  ASSERT_TRUE(authorizer);
  // The service is reused, so its authorizer has to be pointed at the new app; with the old one,
  // requests would go on carrying the old app's ID.
  EXPECT_EQ(authorizer->app(), app);
}

TEST_F(VODStorageTest, BucketResolutionFailuresRaise) {
  struct Case {
    // No URL and an empty URL are different inputs: nullopt raises for want of a default bucket,
    // while "" gives a storage whose bucket is empty, as checked after the loop.
    std::optional<std::string> url;
    const char* name;
    const char* reason;
  } cases[] = {
      {std::nullopt, kInvalidArgumentException,
       "No default Storage bucket found. Did you configure Rivudiza Storage properly?"},
      {std::string("gs://b"), kInternalInconsistencyException, "URI must be in the form of ds://<bucket>/"},
      {std::string("ds://"), kInternalInconsistencyException, "URI must be in the form of ds://<bucket>/"},
      {std::string("ds://b/x"), kInternalInconsistencyException,
       "Storage bucket cannot be initialized with a path"},
  };
  for (const Case& c : cases) {
    auto [name, reason] = raised([&] { VODStorage::storageForAppURL(app_, c.url); });
    EXPECT_EQ(name, c.name) << c.url.value_or("nil");
    EXPECT_EQ(reason, c.reason) << c.url.value_or("nil");
  }
  EXPECT_EQ(VODStorage::storageForAppURL(app_, std::string(""))->storageBucket(), "");
  EXPECT_EQ(VODStorage::storageForAppURL(app_, std::string("ds://b/"))->storageBucket(), "b");

  // An app without a bucket.
  auto options = VODOptions::initWithDuziveAppID(std::string(testing::kStorageTestAppID), std::string("1"));
  // These options never get a bucket, so it is storageForApp that raises, not the configuring of
  // the app.
  VODApp::configureWithName("sinbucket", options);
  auto [name, reason] = raised([&] { VODStorage::storageForApp(VODApp::appNamed("sinbucket")); });
  EXPECT_EQ(reason, "No default Storage bucket found. Did you configure Rivudiza Storage properly?");
}

TEST_F(VODStorageTest, ReferencesForURLsMustNameTheStoragesBucket) {
  auto storage = VODStorage::storage();
  VODStorageReference ref = storage->referenceForURL("ds://tareas-bucket/tasks/1.jpg");
  EXPECT_EQ(ref.fullPath(), "tasks/1.jpg");
  EXPECT_EQ(ref.name(), "1.jpg");
  // The URL itself is well formed; it is refused because its bucket, "otro", is not this
  // storage's.
  auto [name, reason] = raised([&] { storage->referenceForURL("ds://otro/x"); });
  EXPECT_EQ(name, kInvalidArgumentException);
  EXPECT_EQ(reason,
            "Provided bucket: otro does not match the Storage bucket of the current instance: tareas-bucket");
  // A storage of the empty bucket takes any bucket.
  EXPECT_EQ(VODStorage::storageForAppURL(app_, std::string(""))->referenceForURL("ds://otro/x").bucket(),
            "otro");

  VODStorageReference root = storage->reference();
  // The root has no object, which shows as an empty path and an empty name, not as an error.
  EXPECT_EQ(root.fullPath(), "");
  EXPECT_EQ(root.name(), "");
  EXPECT_EQ(root.stringValue(), "ds://tareas-bucket/");
  EXPECT_FALSE(root.parent());
  EXPECT_EQ(storage->referenceWithPath("a//b/"), root.child("a").child("b"));
  // A reference made without arguments stands for the root of the default app's storage.
  EXPECT_EQ(VODStorageReference(), root);
}

TEST_F(VODStorageTest, BackgroundTaskOperationsAreNotProvided) {
  auto storage = VODStorage::storage();
  EXPECT_EQ(
      raised([] { VODStorage::enableBackgroundTasks(true); }),
      std::make_pair(std::string(kGenericException), std::string("enableBackgroundTasks not implemented")));
  // The two accessors raise texts that begin with "get", unlike their own names, so the texts have
  // to be matched as they are.
  EXPECT_EQ(raised([&] { storage->uploadTasks(); }).second, "getUploadTasks not implemented");
  EXPECT_EQ(raised([&] { storage->downloadTasks(); }).second, "getDownloadTasks not implemented");
}

TEST_F(VODStorageTest, TheRetryRuleRetriesOnlyAnUnsuggestedLostInternet) {
  // The answer is yes when the fetcher suggested a retry, whatever the code, or when there is no
  // internet connection. A timeout or a 503 that was not suggested is not retried.
  struct Case {
    bool suggested;
    int64_t code;
    bool retry;
  } cases[] = {
      {false, kURLErrorNotConnectedToInternet, true},
      {false, kURLErrorTimedOut, false},
      {true, kURLErrorTimedOut, true},
      {false, 503, false},
      {true, 503, true},
  };
  for (const Case& c : cases) {
    // Starts empty, so a rule that never calls back fails the comparison instead of passing as
    // false.
    std::optional<bool> answer;
    VODStorage::retryBlock()(c.suggested, Error(kURLErrorDomain, c.code),
                             [&](bool retry) { answer = retry; });
    EXPECT_EQ(answer, std::optional<bool>(c.retry)) << c.code << " suggested " << c.suggested;
  }
}

TEST_F(VODStorageTest, RequestURLsEscapeTheWholeObjectNameAsOneSegment) {
  VODStoragePath path("b", "tasks/1/2/3.jpg");
  // The slashes inside the name are escaped to %2F; left plain, they would split the name into
  // several path segments.
  EXPECT_EQ(VODStorageUtils::encodedURLForPath(path), "/v0/b/b/o/tasks%2F1%2F2%2F3.jpg");
  EXPECT_EQ(VODStorageUtils::defaultRequestForPath(path).url,
            "https://storage.localhost:4443/v0/b/b/o/tasks%2F1%2F2%2F3.jpg");
  // Without an object the URL ends at /o, with no slash after it.
  EXPECT_EQ(VODStorageUtils::encodedURLForPath(VODStoragePath("b", std::nullopt)), "/v0/b/b/o");
  // The question mark and hash are escaped, so they cannot begin a query or a fragment. The dots
  // stay, but with their slashes escaped they do not form path steps.
  EXPECT_EQ(VODStorageUtils::encodedURLForPath(VODStoragePath("b", "../../x?y#z")),
            "/v0/b/b/o/..%2F..%2Fx%3Fy%23z");
}

} // namespace
} // namespace vod
