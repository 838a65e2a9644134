// The storage client against the local backend's storage service, in-process, over verified TLS.
#include "tests/storage/StorageEndToEndFixture.h"

namespace vod {
namespace {

using testing::lastHeader;
using testing::MetadataResult;
using testing::rawGet;
using testing::VODStorageEndToEndTest;

TEST_F(VODStorageEndToEndTest, RequestsCarryTheVersionTheAppAndTheUsersTokenOnlyWhenSignedIn) {
  seed("tasks/1/2/3.jpg");
  // The second child holds slashes itself, and the two steps together must give the same path as
  // "tasks/1/2/3.jpg" in one piece.
  VODStorageReference ref = storage_->reference().child("tasks").child("1/2/3.jpg");

  // Nobody signed in: the default rules refuse.
  MetadataResult anonymous = metadataOf(ref);
  ASSERT_TRUE(anonymous.second);
  EXPECT_EQ(anonymous.second->code, VODStorageErrorCodeUnauthorized)
      << Value(anonymous.second->userInfo).description();
  EXPECT_EQ(anonymous.second->localizedDescription(),
            "User does not have permission to access ds://" + bucket() + "/tasks/1/2/3.jpg.");
  backend::StorageService& service = backend_->storage();
  // The object's name travels as a single path segment, so its slashes are escaped as %2F;
  // unescaped, they would split the name into several segments of the URL.
  EXPECT_EQ(service.requests().back().path, "/v0/b/" + bucket() + "/o/tasks%2F1%2F2%2F3.jpg");
  EXPECT_EQ(lastHeader(service, "x-rivudiza-storage-version"), std::optional<std::string>("ios/2.0.2"));
  EXPECT_EQ(lastHeader(service, "x-rivudiza-dmpid"), app_->options()->duziveAppID());
  // The header must be missing altogether, not sent with an empty token.
  EXPECT_FALSE(lastHeader(service, "Authorization"));

  // The same reference is used again after signing in, so the token has to be looked up for each
  // request and not when the reference is made.
  signIn();
  MetadataResult signedIn = metadataOf(ref);
  ASSERT_FALSE(signedIn.second) << signedIn.second->description();
  EXPECT_EQ(lastHeader(service, "Authorization"), std::optional<std::string>("Rivudiza " + token_));
  const VODStorageMetadata& metadata = *signedIn.first;
  EXPECT_EQ(metadata.path(), std::optional<std::string>("tasks/1/2/3.jpg"));
  EXPECT_EQ(metadata.name(), std::optional<std::string>("3.jpg"));
  // The length of the content that seed() stores when it is given none.
  EXPECT_EQ(metadata.size(), 11);
  EXPECT_EQ(metadata.contentType(), std::optional<std::string>("image/jpeg"));
  EXPECT_TRUE(metadata.isFile());
  // The service assigns the generation, so the test compares with its record instead of a fixed
  // number.
  EXPECT_EQ(metadata.generation(), backend_->storage().object(bucket(), "tasks/1/2/3.jpg")->generation);
}

TEST_F(VODStorageEndToEndTest, FailuresArriveAsStorageErrors) {
  signIn();
  seed("tasks/x.jpg");
  VODStorageReference missing = storage_->referenceWithPath("tasks/missing.jpg");
  MetadataResult notFound = metadataOf(missing);
  ASSERT_TRUE(notFound.second);
  EXPECT_EQ(notFound.second->code, VODStorageErrorCodeObjectNotFound);
  EXPECT_EQ(notFound.second->localizedDescription(), "Object tasks/missing.jpg does not exist.");

  // A single failure is lined up, so a retry would have succeeded. That the error arrives shows
  // that a 500 is final, unlike the 503 answers that a later test sees retried.
  backend_->storage().failNext(1, 500);
  MetadataResult serverError = metadataOf(storage_->referenceWithPath("tasks/x.jpg"));
  ASSERT_TRUE(serverError.second);
  EXPECT_EQ(serverError.second->code, VODStorageErrorCodeUnknown);
  ASSERT_TRUE(serverError.second->userInfo.find("ResponseBody"));
  // The server's own words are kept beside the general description, which says nothing about the
  // cause.
  EXPECT_NE(serverError.second->userInfo.find("ResponseBody")->asString().find("Injected failure."),
            std::string::npos);
  EXPECT_EQ(serverError.second->userInfo.find("ResponseErrorCode")->asInt64(), 500);

  // Replaces the provider that signing in set up with one that fails, and answers at once on the
  // calling thread. The request must stop there instead of going out without a token.
  app_->setGetTokenImplementation([](bool, VODApp::TokenCallback callback) {
    callback(std::nullopt, Error("VODAuthErrorDomain", 17020));
  });
  size_t before = backend_->storage().requests().size();
  MetadataResult unauthenticated = metadataOf(storage_->referenceWithPath("tasks/x.jpg"));
  ASSERT_TRUE(unauthenticated.second);
  EXPECT_EQ(unauthenticated.second->code, VODStorageErrorCodeUnauthenticated);
  // The storage code replaces the provider's, but the original one stays readable in userInfo.
  EXPECT_EQ(unauthenticated.second->userInfo.find("ResponseErrorCode")->asInt64(), 17020);
  EXPECT_EQ(backend_->storage().requests().size(), before); // nothing went out
}

TEST_F(VODStorageEndToEndTest, DeletingTwiceGivesNothingThenNotFound) {
  signIn();
  seed("tasks/d.jpg");
  VODStorageReference ref = storage_->referenceWithPath("tasks/d.jpg");
  // An empty error means the delete succeeded; the second attempt then has to find the object
  // gone.
  EXPECT_FALSE(deleteOf(ref));
  OptionalError second = deleteOf(ref);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, VODStorageErrorCodeObjectNotFound);
  EXPECT_EQ(backend_->storage().objectCount(), 0u);
}

TEST_F(VODStorageEndToEndTest, TwoUnavailableAnswersThenSuccessCompleteOnce) {
  signIn();
  seed("tasks/r.jpg");
  backend_->storage().clearRequests();
  // Two refusals and the success make the three requests counted below, while the caller gets one
  // result.
  backend_->storage().failNext(2, 503);
  MetadataResult result = metadataOf(storage_->referenceWithPath("tasks/r.jpg"));
  EXPECT_FALSE(result.second) << result.second->description();
  EXPECT_EQ(backend_->storage().requests().size(), 3u);
  // A not-found answer is not retried.
  backend_->storage().clearRequests();
  EXPECT_TRUE(metadataOf(storage_->referenceWithPath("tasks/none.jpg")).second);
  EXPECT_EQ(backend_->storage().requests().size(), 1u);
}

TEST_F(VODStorageEndToEndTest, UpdatesChangeOnlyWhatChanged) {
  signIn();
  seed("tasks/u.jpg");
  VODStorageReference ref = storage_->referenceWithPath("tasks/u.jpg");
  // Starts from what the service holds, so that the two setters below are the only differences
  // from the stored metadata.
  VODStorageMetadata metadata = *metadataOf(ref).first;
  metadata.setContentType(std::string("image/png"));
  metadata.setCustomMetadata(Dictionary{{"estado", Value("hecho")}});
  testing::Outcome<MetadataResult> outcome;
  ref.updateMetadata(metadata, [&outcome](std::optional<VODStorageMetadata> m, OptionalError e) {
    outcome.set({std::move(m), std::move(e)}, true);
  });
  ASSERT_TRUE(outcome.wait());
  MetadataResult updated = outcome.value();
  ASSERT_FALSE(updated.second) << updated.second->description();
  EXPECT_EQ(updated.first->contentType(), std::optional<std::string>("image/png"));
  EXPECT_EQ(updated.first->customMetadata(),
            std::optional<Dictionary>(Dictionary{{"estado", Value("hecho")}}));
  // Both changes go out in one update, so the metageneration stands at 2. The size shows that the
  // content was left alone.
  EXPECT_EQ(updated.first->metageneration(), 2);
  EXPECT_EQ(updated.first->size(), 11);
}

TEST_F(VODStorageEndToEndTest, ADownloadURLWorksWithoutAUserAndAWrongTokenDoesNot) {
  signIn();
  // The space and the slashes make the URL's escaping visible: the name has to appear as
  // tasks%2Fu%2Ffoto%20final.jpg.
  seed("tasks/u/foto final.jpg", "the photo");
  testing::Outcome<std::pair<std::optional<std::string>, OptionalError>> outcome;
  auto queue = queue_;
  storage_->referenceWithPath("tasks/u/foto final.jpg")
      .downloadURLWithCompletion([&outcome, queue](std::optional<std::string> url, OptionalError error) {
        outcome.set({std::move(url), std::move(error)}, queue->isCurrent());
      });
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(outcome.onQueue());
  auto [url, error] = outcome.value();
  ASSERT_TRUE(url) << (error ? error->description() : "");
  // The port and the token differ from run to run, so the pattern checks their form and leaves
  // their values open.
  EXPECT_TRUE(
      std::regex_match(*url, std::regex("https://storage\\.localhost:[0-9]+/v0/b/" + bucket() +
                                        "/o/tasks%2Fu%2Ffoto%20final\\.jpg\\?alt=media&token=[0-9a-f-]+")))
      << *url;
  // Fetched outside the storage client, with the URL and the certificate file alone, so the token
  // in the URL has to be what grants access.
  auto [status, body] = rawGet(*url, backend_->caFile());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "the photo");
  // Replaces everything from "token=" to the end and leaves the rest, so the object is still found
  // and the 403 can be due to the token alone.
  std::string wrong =
      std::regex_replace(*url, std::regex("token=.*$"), "token=00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(rawGet(wrong, backend_->caFile()).first, 403);
}

TEST_F(VODStorageEndToEndTest, DotNamesRoundTripAndNeverBecomePaths) {
  signIn();
  // Each name would mean something else if it were resolved as a file path: "../../x" would climb
  // out of the folder, and "a/./b" would shrink to "a/b".
  for (const char* name : {"../../x", "a/./b", "..", "."}) {
    std::string path(name);
    // The service takes the name as given; the client standardizes only empty parts away.
    seed(path, "bytes of " + path);
    VODStorageReference ref(storage_, VODStoragePath(bucket(), path));
    MetadataResult result = metadataOf(ref);
    ASSERT_FALSE(result.second) << name << ": " << result.second->description();
    EXPECT_EQ(result.first->path(), std::optional<std::string>(path));
    EXPECT_FALSE(deleteOf(ref)) << name;
  }
  // The service's folder holds the database and hash-named files only (and the final states of
  // uploads, named by their session ids); no name became a file.
  std::filesystem::path folder = backend_->storage().folder();
  // Whatever is not on this list fails the test. The rfind call with position 0 tests for a
  // prefix, which also admits the side files that SQLite keeps next to its database, such as
  // objects.sqlite-wal.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string relative = std::filesystem::relative(entry.path(), folder).string();
    EXPECT_TRUE(relative == "blobs" || relative == "uploads" || relative == "finished-uploads" ||
                relative.rfind("objects.sqlite", 0) == 0 ||
                std::regex_match(relative, std::regex("blobs/[0-9a-f]{64}")) ||
                std::regex_match(relative, std::regex("finished-uploads/[0-9a-f]{32}\\.final")))
        << relative;
  }
  // A name taken as a path could have left the service's folder, so the wider test folder is
  // searched for "x" too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    EXPECT_NE(entry.path().filename(), "x") << entry.path();
  }
}

TEST_F(VODStorageEndToEndTest, FetcherLogsNeverShowTheTokenOrADownloadToken) {
  signIn();
  seed("tasks/l.jpg");
  LogSink::startCapture();
  VODStorage::setDTMHTTPFetcherLoggingEnabled(true);
  metadataOf(storage_->referenceWithPath("tasks/l.jpg"));
  testing::Outcome<std::optional<std::string>> outcome;
  storage_->referenceWithPath("tasks/l.jpg")
      .downloadURLWithCompletion(
          [&outcome](std::optional<std::string> url, OptionalError) { outcome.set(url, true); });
  ASSERT_TRUE(outcome.wait());
  VODStorage::setDTMHTTPFetcherLoggingEnabled(false);
  // Should this be empty, the search below would find it at position 0 of every line and the test
  // would fail, so a missing token cannot pass unnoticed.
  std::string downloadToken = backend_->storage().object(bucket(), "tasks/l.jpg")->downloadTokens;
  // Without a single captured line, the two checks in the loop would pass for lack of anything to
  // look at; finding the request's line shows that logging was on.
  bool sawRequest = false;
  for (const LogSink::Line& line : LogSink::captured()) {
    EXPECT_EQ(line.text.find(token_), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(downloadToken), std::string::npos) << line.text;
    sawRequest = sawRequest || line.text.find("GetMetadataTask: GET") != std::string::npos;
  }
  EXPECT_TRUE(sawRequest);
}

} // namespace
} // namespace vod
