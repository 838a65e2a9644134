/*
 * Checks how storage errors are built, without sending a request. One test makes failures as the
 * fetcher would report them and passes them with a reference through errorWithServerError, which
 * picks the storage code and keeps the original failure in userInfo. The other calls errorWithCode
 * directly and checks the text that each code and its details produce. Both run through a table of
 * cases, and the expected texts are compared in full, so a change of wording has to be made here
 * as well.
 */
#include "storage/VODStorageErrors.h"

#include "platform/network/FetcherService.h"
#include "platform/network/Http.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageUtils.h"
#include "tests/storage/StorageTestSupport.h"

namespace vod {
namespace {

class VODStorageErrorsTest : public testing::StorageTest {};

// Takes the shape of a fetcher failure: the HTTP status is the error's code, and the response body
// sits in userInfo under the fetcher's data key.
Error statusError(int64_t status, Value body) {
  return Error(kFetcherStatusDomain, status, Dictionary{{kFetcherStatusDataKey, std::move(body)}});
}

TEST_F(VODStorageErrorsTest, ServerFailuresMapToStorageCodesNamingTheObject) {
  // The default app's bucket ends up in the reference, which is why the expected texts and
  // userInfo name tareas-bucket.
  VODStorageReference ref = VODStorage::storage()->referenceWithPath("tasks/1/2.jpg");
  std::string body = "{\"error\":{\"code\":0}}";
  // Among these statuses 401, 403 and 404 have codes of their own; 400, 500 and a timeout that
  // never reached a status share -13000.
  struct Case {
    Error server;
    int64_t code;
    const char* description;
  } cases[] = {
      {statusError(400, Value(Bytes(body.begin(), body.end()))), -13000,
       "An unknown error occurred, please check the server response."},
      {statusError(401, Value(Bytes())), -13020,
       "User is not authenticated, please authenticate using Rivudiza Authentication and try again."},
      {statusError(403, Value(Bytes())), -13021,
       "User does not have permission to access ds://tareas-bucket/tasks/1/2.jpg."},
      {statusError(404, Value(Bytes())), -13010, "Object tasks/1/2.jpg does not exist."},
      {statusError(500, Value(Bytes(body.begin(), body.end()))), -13000,
       "An unknown error occurred, please check the server response."},
      {Error(kURLErrorDomain, kURLErrorTimedOut), -13000,
       "An unknown error occurred, please check the server response."},
  };
  for (const Case& c : cases) {
    OptionalError error = VODStorageErrors::errorWithServerError(c.server, ref);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kVODStorageErrorDomain);
    EXPECT_EQ(error->code, c.code) << c.server.code;
    EXPECT_EQ(error->localizedDescription(), c.description);
    EXPECT_EQ(error->userInfo.find("ResponseErrorDomain")->asString(), c.server.domain);
    EXPECT_EQ(error->userInfo.find("ResponseErrorCode")->asInt64(), c.server.code);
    EXPECT_EQ(error->userInfo.find("bucket")->asString(), "tareas-bucket");
    EXPECT_EQ(error->userInfo.find("object")->asString(), "tasks/1/2.jpg");
  }
  // Index 4 is the 500 with a readable body; a case inserted before it would shift the index.
  OptionalError withBody = VODStorageErrors::errorWithServerError(cases[4].server, ref);
  EXPECT_EQ(withBody->userInfo.find("ResponseBody")->asString(), body);
  // Neither 0xff nor 0xfe can occur in UTF-8, so this body has no text form and a fixed sentence
  // takes its place.
  OptionalError binary =
      VODStorageErrors::errorWithServerError(statusError(500, Value(Bytes{0xff, 0xfe})), ref);
  EXPECT_EQ(binary->userInfo.find("ResponseBody")->asString(), "No Response from Server.");
  // No failure in means no error out, so a result can be passed through without a check
  // beforehand.
  EXPECT_FALSE(VODStorageErrors::errorWithServerError(std::nullopt, ref));
  // An error that already is a storage error comes back unchanged instead of being wrapped a
  // second time.
  Error unauthenticated = VODStorageErrors::errorWithCode(-13020);
  EXPECT_EQ(VODStorageErrors::errorWithServerError(unauthenticated, ref), unauthenticated);
}

TEST_F(VODStorageErrorsTest, DescriptionsOfTheOtherCodes) {
  VODStorageUtils::setConsoleAddress("https://localhost:4443");
  // Details missing from info are replaced by general words, as the checksum case shows. A
  // totalSize of "0" turns both sizes into "unknown", although the maximum is given.
  struct Case {
    int64_t code;
    Dictionary info;
    const char* description;
  } cases[] = {
      {-13011, Dictionary{{"bucket", Value("b")}}, "Bucket b does not exist."},
      {-13012, Dictionary{{"project", Value("p")}}, "Project p does not exist."},
      {-13013, Dictionary{{"bucket", Value("b")}},
       "Quota for bucket b exceeded, please view quota on https://localhost:4443."},
      {-13030, {}, "Max retry time for operation exceeded, please try again."},
      {-13031,
       {},
       "Uploaded/downloaded object object has checksum: client checksum which does not match server "
       "checksum: "
       "server checksum. Please retry the upload/download."},
      {-13032, Dictionary{{"totalSize", Value("2000000")}, {"maxAllowedSize", Value("1048576")}},
       "Attempeted to download object with size of 2000000 bytes, which exceeds the maximum size of 1048576 "
       "bytes. Consider raising the maximum download size, or using [VODStorageReference writeToFile:]"},
      {-13032, Dictionary{{"totalSize", Value("0")}, {"maxAllowedSize", Value("1048576")}},
       "Attempeted to download object with size of unknown bytes, which exceeds the maximum size of unknown "
       "bytes. Consider raising the maximum download size, or using [VODStorageReference writeToFile:]"},
      {-13040, {}, "User cancelled the upload/download."},
      {-99, {}, "An unknown error occurred, please check the server response."},
  };
  for (const Case& c : cases) {
    Error error = VODStorageErrors::errorWithCode(c.code, c.info);
    EXPECT_EQ(error.localizedDescription(), c.description) << c.code;
    // The details passed in must remain in userInfo beside the description made from them.
    for (const auto& [key, value] : c.info) EXPECT_EQ(*error.userInfo.find(key), value);
  }
  // The address is static state, so it is put back for the tests that follow.
  VODStorageUtils::setConsoleAddress("");
}

} // namespace
} // namespace vod
