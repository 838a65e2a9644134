// Uploads through the resumable protocol of the local storage service.
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "platform/threads/RunLoop.h"
#include "storage/VODStorageUploadTask.h"
#include "tests/storage/StorageEndToEndFixture.h"

#include <fstream>

namespace vod {
namespace {

using testing::MetadataResult;
using testing::rawGet;
using testing::VODStorageEndToEndTest;

// Shared by the upload tests: data that can be told apart by position, a started and observed
// upload, and checks on what the service stored.
class VODStorageUploadTest : public VODStorageEndToEndTest {
 protected:
  static Bytes photo(size_t size) {
    Bytes bytes(size);
    // The i / 251 term keeps the pattern from repeating every 256 bytes. Without it each
    // 262144-byte chunk would be identical, and a chunk stored in the wrong place would leave the
    // hash unchanged. With it, byte 0 is 0 and byte 262144 is (0 + 1044) % 256 = 20.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) % 256);
    return bytes;
  }

  std::shared_ptr<VODStorageUploadTask> upload(const std::string& name, Bytes data,
                                               const std::shared_ptr<Recorder>& recorder,
                                               std::optional<VODStorageMetadata> metadata = std::nullopt) {
    // putData starts the upload at once, and the observers are added to the running task
    // afterwards. The recorder is shared with the callbacks, so it can outlive the test body's use
    // of it.
    auto task = storage_->referenceWithPath(name).putData(std::move(data), metadata, completion(recorder));
    observe(task, recorder);
    return task;
  }

  // The upload sessions opened since the requests were last cleared.
  size_t uploadStarts() const {
    size_t starts = 0;
    // A session is opened by a POST, and the comparison adds 1 for each of them.
    for (const backend::StorageSeenRequest& request : backend_->storage().requests())
      starts += request.method == "POST";
    return starts;
  }

  // After a lost finalize reply: the one object stored, under `name`, holds `bytes` and is the one
  // the upload's result names. REQUIRES: `recorder.mutex` held, and a result.
  void expectStoredAsReported(const Recorder& recorder, const std::string& name, const Bytes& bytes) {
    // A failed ASSERT leaves only this method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    auto stored = backend_->storage().object(bucket(), name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sha256, hexEncode(sha256(bytes)));
    // Equal generations show that the reported metadata belongs to the object now stored, not to
    // another write of the same name.
    EXPECT_EQ(recorder.result.first->generation(), stored->generation);
    EXPECT_EQ(recorder.result.first->size(), static_cast<int64_t>(bytes.size()));
    // Counts the whole service, so this check suits tests that store a single object.
    EXPECT_EQ(backend_->storage().objectCount(), 1u);
  }
};

TEST_F(VODStorageUploadTest, APhotoGoesUpInChunksAndComesBackThroughItsDownloadURL) {
  signIn();
  // 307200 bytes make two chunks: 262144 from offset 0 and the remaining 45056 from offset 262144.
  Bytes bytes = photo(300 * 1024);
  auto recorder = std::make_shared<Recorder>();
  auto task = upload("tasks/1/2/3.jpg", bytes, recorder);
  ASSERT_TRUE(waitForCompletion(recorder));

  // The start request named the object three times, with the default content type.
  std::vector<backend::StorageSeenRequest> seen = backend_->storage().requests();
  ASSERT_FALSE(seen.empty());
  const backend::StorageSeenRequest& start = seen.front();
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.path, "/v0/b/" + bucket() + "/o/tasks%2F1%2F2%2F3.jpg");
  EXPECT_EQ(start.query, "uploadType=resumable&name=tasks%2F1%2F2%2F3.jpg");
  Value body = parseJson(start.body).valueOr(Value());
  EXPECT_EQ(body["contentType"], Value("application/octet-stream"));
  EXPECT_EQ(body["name"], Value("tasks/1/2/3.jpg"));
  EXPECT_EQ(backend_->storage().uploadOffsetsSeen(), (std::vector<int64_t>{0, 262144}));

  // Callbacks write to the recorder on the queue's thread, so it is read under its mutex from here
  // on.
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->completions, 1);
  EXPECT_TRUE(recorder->onQueue());
  ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
  const VODStorageMetadata& metadata = *recorder->result.first;
  EXPECT_EQ(metadata.size(), 300 * 1024);
  EXPECT_EQ(metadata.path(), std::optional<std::string>("tasks/1/2/3.jpg"));
  EXPECT_EQ(task->state(), VODStorageTaskState::Success);
  // Progress is reported at least twice for the two chunks, never goes backwards and ends at the
  // full size.
  ASSERT_GE(recorder->completed.size(), 2u);
  EXPECT_TRUE(std::is_sorted(recorder->completed.begin(), recorder->completed.end()));
  EXPECT_EQ(recorder->completed.back(), 300 * 1024);
  EXPECT_EQ(recorder->statuses.back(), "4"); // Success, and nothing after it

  ASSERT_TRUE(metadata.downloadURL());
  // The fetch is given just the URL and the CA file, so the token in the URL has to be enough to
  // read the object.
  auto [status, downloaded] = rawGet(*metadata.downloadURL(), backend_->caFile());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Bytes(downloaded.begin(), downloaded.end()), bytes);
}

TEST_F(VODStorageUploadTest, WithoutACallbackQueueTheCompletionRunsOnTheMainQueue) {
  signIn();
  storage_->setCallbackQueue(nullptr);
  // These locals need no lock: the completion runs on the main queue, which this same thread
  // serves while it runs the loop below.
  int calls = 0;
  bool onMain = false;
  OptionalError error;
  storage_->referenceWithPath("tasks/main.jpg")
      .putData(photo(1000), std::nullopt, [&](std::optional<VODStorageMetadata>, OptionalError e) {
        ++calls;
        onMain = DispatchQueue::main()->isCurrent();
        error = std::move(e);
      });
  // The main loop has to be run here, since blocking this thread would keep the completion from
  // ever arriving.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return calls > 0; }, std::chrono::seconds(30)));
  // The condition is never true, so the loop runs for the full 100 ms and a second completion
  // would be counted.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100)); // nothing more arrives
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMain);
  EXPECT_FALSE(error) << error->description();
  // Puts back the queue the fixture set, which the rest of the fixture works with.
  storage_->setCallbackQueue(queue_);
}

TEST_F(VODStorageUploadTest, AFileUploadTakesItsContentTypeFromTheExtension) {
  signIn();
  std::filesystem::path file = root_ / "x.png";
  Bytes bytes = photo(1000);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // putFile opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  testing::Outcome<MetadataResult> outcome;
  storage_->referenceWithPath("tasks/x.png")
      .putFile(file, std::nullopt, [&outcome](std::optional<VODStorageMetadata> m, OptionalError e) {
        // The queue is not under test here, so true is passed in its place.
        outcome.set({std::move(m), std::move(e)}, true);
      });
  ASSERT_TRUE(outcome.wait());
  MetadataResult result = outcome.value();
  ASSERT_FALSE(result.second) << result.second->description();
  EXPECT_EQ(result.first->contentType(), std::optional<std::string>("image/png"));
  EXPECT_EQ(result.first->size(), 1000);
  // The type is already in the start request, so it was the client that derived it from ".png",
  // not the service.
  EXPECT_EQ(Value(parseJson(backend_->storage().requests().front().body).valueOr(Value()))["contentType"],
            Value("image/png"));
}

TEST_F(VODStorageUploadTest, PausesAndResetsNeverSendAFinishedChunkTwice) {
  signIn();
  // Five bytes over 1 MiB: four full chunks and a fifth of 5 bytes at offset 1048576.
  Bytes bytes = photo(1024 * 1024 + 5);
  // Slows each chunk enough for the pause to land while the upload is still under way.
  backend_->storage().setUploadDelay(std::chrono::milliseconds(50));
  auto recorder = std::make_shared<Recorder>();
  auto task = upload("tasks/big.jpg", bytes, recorder);
  // Pause once the first chunk is in.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard lock(recorder->mutex);
        return !recorder->completed.empty();
      },
      std::chrono::seconds(30)));
  task->pause();
  EXPECT_EQ(task->state(), VODStorageTaskState::Paused);
  // A chunk already on its way when pause() was called may still reach the service, so the count
  // is taken after it has had time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t whilePaused = backend_->storage().uploadOffsetsSeen().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(backend_->storage().uploadOffsetsSeen().size(), whilePaused); // nothing sent while paused
  backend_->storage().resetNext(1); // the next request's connection is cut
  // The upload has to get over both the pause and the cut connection, and go on from the last
  // chunk the service kept.
  task->resume();
  ASSERT_TRUE(waitForCompletion(recorder));
  {
    std::lock_guard lock(recorder->mutex);
    ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
    EXPECT_EQ(recorder->completions, 1);
  }
  // Every offset the server saw follows the one before it by a whole chunk: nothing twice.
  std::vector<int64_t> offsets = backend_->storage().uploadOffsetsSeen();
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 262144, 524288, 786432, 1048576}));
  auto stored = backend_->storage().object(bucket(), "tasks/big.jpg");
  ASSERT_TRUE(stored);
  // The offsets show that nothing was sent twice; the hash shows that the pieces also make up the
  // original bytes.
  EXPECT_EQ(stored->sha256, hexEncode(sha256(bytes)));
}

TEST_F(VODStorageUploadTest, CancelEndsWithCancelledAndDropsTheSession) {
  signIn();
  // At 100 ms a chunk, the four chunks leave time to cancel after the first.
  backend_->storage().setUploadDelay(std::chrono::milliseconds(100));
  auto recorder = std::make_shared<Recorder>();
  auto task = upload("tasks/c.jpg", photo(1024 * 1024), recorder);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard lock(recorder->mutex);
        return !recorder->completed.empty();
      },
      std::chrono::seconds(30)));
  task->cancel();
  ASSERT_TRUE(waitForCompletion(recorder));
  // Waited for on its own, because the session may be dropped on the service a little after the
  // completion has run.
  EXPECT_TRUE(testing::waitUntil([&] { return backend_->storage().uploadSessionCount() == 0; },
                                 std::chrono::seconds(10)));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->completions, 1);
  ASSERT_TRUE(recorder->result.second);
  EXPECT_EQ(recorder->result.second->code, VODStorageErrorCodeCancelled);
  EXPECT_EQ(task->state(), VODStorageTaskState::Cancelled);
  // The chunk already received must not be left behind as a shorter object.
  EXPECT_FALSE(backend_->storage().object(bucket(), "tasks/c.jpg"));
}

TEST_F(VODStorageUploadTest, ATaskEndsOnceACancelAfterTheEndOrASecondCancelDoesNothing) {
  signIn();
  struct Case {
    const char* name;
    bool cancelAfterTheEnd; // else: cancelled twice while it runs
    VODStorageTaskState state;
  };
  for (Case c : {Case{"cancel after success", true, VODStorageTaskState::Success},
                 Case{"two cancels", false, VODStorageTaskState::Cancelled}}) {
    SCOPED_TRACE(c.name);
    // The first case should finish quickly, with 10 bytes and no delay; the second has to be still
    // running when both cancels come, with 1 MiB and 100 ms a chunk.
    backend_->storage().setUploadDelay(std::chrono::milliseconds(c.cancelAfterTheEnd ? 0 : 100));
    auto recorder = std::make_shared<Recorder>();
    auto task = upload(std::string("tasks/") + c.name + ".jpg", photo(c.cancelAfterTheEnd ? 10 : 1024 * 1024),
                       recorder);
    if (c.cancelAfterTheEnd) {
      ASSERT_TRUE(waitForCompletion(recorder));
      // The task has already succeeded, so this must not change its state, set an error or run the
      // completion again.
      task->cancel();
    } else {
      ASSERT_TRUE(testing::waitUntil(
          [&] {
            std::lock_guard lock(recorder->mutex);
            return !recorder->completed.empty();
          },
          std::chrono::seconds(30)));
      task->cancel();
      // Comes straight after the first cancel, possibly before its completion has run, and must
      // not bring about a second one.
      task->cancel();
      ASSERT_TRUE(waitForCompletion(recorder));
    }
    // Gives a late completion or status time to arrive; counting without it could miss the very
    // call the test looks for.
    settle();
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_EQ(task->state(), c.state);
    // "4" is Success and "5" Failure, which a cancelled task reports. Their sum must be 1, so
    // neither two endings nor one of each passes.
    EXPECT_EQ(std::count(recorder->statuses.begin(), recorder->statuses.end(), "5") +
                  std::count(recorder->statuses.begin(), recorder->statuses.end(), "4"),
              1);
    if (c.cancelAfterTheEnd) {
      EXPECT_FALSE(task->error());
      EXPECT_TRUE(backend_->storage().object(bucket(), std::string("tasks/") + c.name + ".jpg"));
    }
  }
}

TEST_F(VODStorageUploadTest, AFinalizeWhoseReplyIsLostEndsWithTheStoredObject) {
  signIn();
  Bytes bytes = photo(300 * 1024); // two chunks
  // The object is stored but the client never hears of it, so from its side the last chunk looks
  // like a failed request.
  backend_->storage().dropNextFinalizeReply(1);
  auto recorder = std::make_shared<Recorder>();
  auto task = upload("tasks/lost.jpg", bytes, recorder);
  ASSERT_TRUE(waitForCompletion(recorder));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->completions, 1);
  ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
  ASSERT_TRUE(recorder->result.first);
  EXPECT_EQ(task->state(), VODStorageTaskState::Success);
  ASSERT_NO_FATAL_FAILURE(expectStoredAsReported(*recorder, "tasks/lost.jpg", bytes));
  // The session must be gone as well, not left open by the lost reply.
  EXPECT_EQ(backend_->storage().uploadSessionCount(), 0u);
}

// The lost finalize reply is followed by a repeated finalize; when that one is refused although
// the object was stored, the upload asks the session and ends with the stored object.
TEST_F(VODStorageUploadTest, ARepeatedFinalizeRefusedAfterTheCommitAsksTheSessionBeforeFailing) {
  signIn();
  Bytes bytes = photo(300 * 1024); // two chunks
  backend_->storage().dropNextFinalizeReply(1);
  // The repeated finalize gets a 404, the same code that a lost session gives. Here the object
  // does exist, so neither failing nor starting over would be right.
  backend_->storage().refuseNextRepeatedFinalize(1, 404);
  auto recorder = std::make_shared<Recorder>();
  auto task = upload("tasks/refused.jpg", bytes, recorder);
  ASSERT_TRUE(waitForCompletion(recorder));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->completions, 1);
  ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
  ASSERT_TRUE(recorder->result.first);
  ASSERT_NO_FATAL_FAILURE(expectStoredAsReported(*recorder, "tasks/refused.jpg", bytes));
  EXPECT_EQ(task->state(), VODStorageTaskState::Success);
  // The refusal was seen, then the query that told the outcome.
  std::vector<std::string> commands;
  for (const backend::StorageSeenRequest& request : backend_->storage().requests()) {
    // Header names are compared without regard to case, as HTTP treats them.
    for (const auto& [key, value] : request.headers)
      if (equalsIgnoringAsciiCase(key, "X-Upload-Command")) commands.push_back(value);
  }
  // In order: the first chunk; the finalize whose reply was lost; its repeat, refused; the query
  // that finds the object stored. No second upload of the first chunk appears, so the upload did
  // not start over.
  EXPECT_EQ(commands, (std::vector<std::string>{"upload", "upload, finalize", "upload, finalize", "query"}));
}

// The service stops after storing the object and before the finalize's reply leaves, and starts
// again while the client repeats the finalize: it still knows how that session ended.
TEST_F(VODStorageUploadTest, ARestartBetweenTheCommitAndTheRepeatedFinalizeKeepsTheAnswer) {
  signIn();
  Bytes bytes = photo(300 * 1024); // two chunks
  // The reply is held for up to 60 seconds, which leaves the client waiting on it while the
  // service is stopped below.
  backend_->storage().dropNextFinalizeReply(1, std::chrono::seconds(60));
  auto recorder = std::make_shared<Recorder>();
  auto task = upload("tasks/restart.jpg", bytes, recorder);
  std::optional<backend::StorageObject> stored;
  ASSERT_TRUE(testing::waitUntil(
      [&] { return (stored = backend_->storage().object(bucket(), "tasks/restart.jpg")).has_value(); },
      std::chrono::seconds(60)));
  backend_->stop(); // the held finalize's connection closes without a reply
  // The client is repeating its request meanwhile, so the service has to be back before the
  // retries run out.
  OptionalError error = backend_->start();
  ASSERT_FALSE(error) << error->description();
  ASSERT_TRUE(waitForCompletion(recorder));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->completions, 1);
  ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
  ASSERT_TRUE(recorder->result.first);
  EXPECT_EQ(recorder->result.first->generation(), stored->generation);
  EXPECT_EQ(recorder->result.first->size(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(task->state(), VODStorageTaskState::Success);
  // The generation is the one from before the restart: the repeated finalize was answered from
  // what the service remembered and did not write the object again.
  EXPECT_EQ(backend_->storage().object(bucket(), "tasks/restart.jpg")->generation, stored->generation);
  EXPECT_EQ(backend_->storage().objectCount(), 1u);
}

// The service restarts without its upload sessions while an upload is under way: the chunk or
// finalize sent again is answered "no such session", and the upload opens a new session and sends
// every byte again, ending once with the object stored whole.
enum class SessionLostAt { AChunkTaken, TheFinalizeWriting };

// Joins the upload fixture with a parameter, so that one test body runs for each moment at which
// the session is lost.
class SessionLostCase : public VODStorageUploadTest, public ::testing::WithParamInterface<SessionLostAt> {
 protected:
  // The storage service closed and opened again on its data folder, as a restart does.
  void restartStorage() {
    // open() takes the data folder, while folder() is a folder inside it, hence the parent. It is
    // read before the storage is closed.
    std::filesystem::path dataDir = backend_->storage().folder().parent_path();
    backend_->storage().close();
    OptionalError error = backend_->storage().open(dataDir);
    // A fatal failure here ends only this method; a caller that must not go on has to check for
    // it.
    ASSERT_FALSE(error) << error->description();
  }
};

TEST_P(SessionLostCase, TheUploadStartsOverAndStoresTheObjectOnce) {
  signIn();
  Bytes bytes = photo(300 * 1024); // two chunks
  auto recorder = std::make_shared<Recorder>();
  switch (GetParam()) {
  case SessionLostAt::AChunkTaken:
    // The first chunk is kept, its reply lost; the service restarts before it is sent again.
    backend_->storage().dropNextChunkReply(1);
    upload("tasks/restart.jpg", bytes, recorder);
    // A seen offset means that the first chunk has reached the service, so the restart falls after
    // it was taken and before it is sent again.
    ASSERT_TRUE(testing::waitUntil([&] { return !backend_->storage().uploadOffsetsSeen().empty(); },
                                   std::chrono::seconds(30)));
    ASSERT_NO_FATAL_FAILURE(restartStorage());
    break;
  case SessionLostAt::TheFinalizeWriting:
    // Set before the upload begins, because the restart has to happen inside the finalize's write
    // and cannot be timed from this thread.
    backend_->storage().runDuringNextFinalizeWrite([this] { restartStorage(); });
    upload("tasks/restart.jpg", bytes, recorder);
    break;
  }
  ASSERT_TRUE(waitForCompletion(recorder));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->completions, 1);
  ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
  ASSERT_TRUE(recorder->result.first);
  ASSERT_NO_FATAL_FAILURE(expectStoredAsReported(*recorder, "tasks/restart.jpg", bytes));
  // A second session was opened, and every byte sent again from its start.
  EXPECT_EQ(uploadStarts(), 2u);
  std::vector<int64_t> offsets = backend_->storage().uploadOffsetsSeen();
  ASSERT_GE(offsets.size(), 2u);
  // Only the last two offsets are compared: what came before depends on when the session was lost,
  // but the new session has to send both chunks from 0. The size check above keeps end() - 2
  // within the vector.
  EXPECT_EQ(std::vector<int64_t>(offsets.end() - 2, offsets.end()), (std::vector<int64_t>{0, 262144}));
  EXPECT_EQ(backend_->storage().uploadSessionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Uploads, SessionLostCase,
                         ::testing::Values(SessionLostAt::AChunkTaken, SessionLostAt::TheFinalizeWriting),
                         [](const ::testing::TestParamInfo<SessionLostAt>& info) {
                           // Names the two runs in the test output, where they would otherwise
                           // show as numbers.
                           return std::string(info.param == SessionLostAt::AChunkTaken
                                                  ? "AChunkTaken"
                                                  : "TheFinalizeWriting");
                         });

// Each new session lost again: three starts over are outlived, the fourth lost session ends the
// upload with its 404.
TEST_F(VODStorageUploadTest, AnUploadStartsOverThreeTimesAtMost) {
  signIn();
  Bytes bytes = photo(300 * 1024); // two chunks
  // Both cases open four sessions. With 3 losses, the first session and two of its successors are
  // lost and the fourth stores the object; with 4, the fourth is lost too and no further start is
  // allowed.
  struct Case {
    int lost;
    bool stored;
  } cases[] = {{3, true}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost);
    std::string name = "tasks/lost-" + std::to_string(c.lost) + ".jpg";
    // uploadStarts() counts the requests since this call, so without it the second case would
    // include the first one's four.
    backend_->storage().clearRequests();
    backend_->storage().failNextChunks(c.lost, 404);
    auto recorder = std::make_shared<Recorder>();
    upload(name, bytes, recorder);
    ASSERT_TRUE(waitForCompletion(recorder));
    EXPECT_EQ(uploadStarts(), 4u);
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->completions, 1);
    if (c.stored) {
      ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
      EXPECT_TRUE(backend_->storage().object(bucket(), name));
    } else {
      ASSERT_TRUE(recorder->result.second);
      // The 404 of the last lost session reaches the caller as "object not found", with no
      // metadata beside it.
      EXPECT_EQ(recorder->result.second->code, VODStorageErrorCodeObjectNotFound);
      EXPECT_FALSE(recorder->result.first);
      EXPECT_FALSE(backend_->storage().object(bucket(), name));
    }
  }
}

TEST_F(VODStorageUploadTest, AFinalizeReplyThatIsNotJsonIsAFailure) {
  signIn();
  // The finalize itself is accepted; just the body of its reply cannot be read as metadata.
  backend_->storage().setNonJsonFinalize(true);
  auto recorder = std::make_shared<Recorder>();
  auto task = upload("tasks/n.jpg", photo(10), recorder);
  ASSERT_TRUE(waitForCompletion(recorder));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->completions, 1);
  EXPECT_FALSE(recorder->result.first);
  ASSERT_TRUE(recorder->result.second);
  // The task cannot report metadata it could not read, so it fails, and the reason quotes the body
  // to show what came back.
  EXPECT_EQ(recorder->result.second->code, VODStorageErrorCodeUnknown);
  EXPECT_EQ(recorder->result.second->userInfo.find("NSLocalizedFailureReason")->asString(),
            "Invalid data returned from the server: stored, but this is not JSON");
  EXPECT_EQ(task->state(), VODStorageTaskState::Failed);
  EXPECT_EQ(recorder->statuses.back(), "5");
}

// There is no signIn() here, so the requests carry no user token and the service turns the upload
// down. The completion still runs and brings the error.
TEST_F(VODStorageUploadTest, WithoutAUserTheUploadIsRefused) {
  auto recorder = std::make_shared<Recorder>();
  upload("tasks/anon.jpg", photo(10), recorder);
  ASSERT_TRUE(waitForCompletion(recorder));
  std::lock_guard lock(recorder->mutex);
  ASSERT_TRUE(recorder->result.second);
  EXPECT_EQ(recorder->result.second->code, VODStorageErrorCodeUnauthorized);
}

TEST_F(VODStorageUploadTest, AChunkWhoseReplyIsLostIsSentAgainAndThe409GoesOnFromWhatTheServerHas) {
  signIn();
  // 716800 bytes: full chunks at 0 and 262144, and the last 192512 bytes at 524288.
  Bytes bytes = photo(700 * 1024); // three chunks
  backend_->storage().dropNextChunkReply(1);
  auto recorder = std::make_shared<Recorder>();
  upload("tasks/409.jpg", bytes, recorder);
  ASSERT_TRUE(waitForCompletion(recorder));
  {
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->completions, 1);
    ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
    EXPECT_EQ(recorder->result.first->size(), static_cast<int64_t>(bytes.size()));
  }
  // The first chunk was kept but its reply lost: sent again at the same offset, it was refused with
  // 409 and what the server had received, and the upload went on from there, each byte once.
  EXPECT_EQ(backend_->storage().uploadOffsetsSeen(), (std::vector<int64_t>{0, 0, 262144, 524288}));
  auto stored = backend_->storage().object(bucket(), "tasks/409.jpg");
  ASSERT_TRUE(stored);
  // The first chunk was sent twice, so the hash is what shows that the service did not append it
  // twice.
  EXPECT_EQ(stored->sha256, hexEncode(sha256(bytes)));
  EXPECT_EQ(backend_->storage().uploadSessionCount(), 0u);
}

TEST_F(VODStorageUploadTest, ThreeFailedChunksInARowAreOutlivedAndTheFourthEndsTheUpload) {
  signIn();
  Bytes bytes = photo(300 * 1024); // two chunks
  // Failures are counted in a row without progress: three are retried, and a fourth ends the
  // upload.
  struct Case {
    int failures;
    bool stored;
  } cases[] = {{3, true}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    std::string name = "tasks/fails-" + std::to_string(c.failures) + ".jpg";
    backend_->storage().clearRequests();
    // Status 500 leaves the session alive, unlike the 404 of a lost one, so the chunk can be sent
    // again in the same session.
    backend_->storage().failNextChunks(c.failures, 500);
    size_t offsetsBefore = backend_->storage().uploadOffsetsSeen().size();
    auto recorder = std::make_shared<Recorder>();
    upload(name, bytes, recorder);
    ASSERT_TRUE(waitForCompletion(recorder));
    std::vector<int64_t> offsets = backend_->storage().uploadOffsetsSeen();
    // Cuts off what was seen before this case, so that the lists below hold just this upload's
    // offsets.
    offsets.erase(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(offsetsBefore));
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->completions, 1);
    if (c.stored) {
      // Each failure is followed by a query, and the chunk is sent again from what the server has.
      ASSERT_FALSE(recorder->result.second) << recorder->result.second->description();
      // Three failed tries at 0, a fourth try at 0 that is kept, then the second chunk at 262144.
      EXPECT_EQ(offsets, (std::vector<int64_t>{0, 0, 0, 0, 262144}));
      auto stored = backend_->storage().object(bucket(), name);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->sha256, hexEncode(sha256(bytes)));
    } else {
      // The fourth failure in a row without progress ends it with that failure.
      ASSERT_TRUE(recorder->result.second);
      EXPECT_EQ(recorder->result.second->code, VODStorageErrorCodeUnknown);
      // The last response's status is carried in the error, so a caller can tell a failing service
      // from other unknown errors.
      EXPECT_EQ(*recorder->result.second->userInfo.find("ResponseErrorCode"), Value(int64_t{500}));
      EXPECT_FALSE(recorder->result.first);
      EXPECT_EQ(offsets, (std::vector<int64_t>{0, 0, 0, 0}));
      EXPECT_FALSE(backend_->storage().object(bucket(), name));
    }
  }
}

TEST_F(VODStorageUploadTest, AFileThatCannotBeReadEndsTheUploadWithoutStoringAnything) {
  signIn();
  std::filesystem::path folder = root_ / "files";
  // Makes a directory with a file's name, and with it the parent folder that shrinks.jpg is
  // written into further down.
  std::filesystem::create_directories(folder / "a-folder.jpg");
  // Not there, or not a file: refused before anything is sent.
  for (const std::filesystem::path& file : {folder / "missing.jpg", folder / "a-folder.jpg"}) {
    SCOPED_TRACE(file.filename().string());
    backend_->storage().clearRequests();
    auto recorder = std::make_shared<Recorder>();
    auto task = storage_->referenceWithPath("tasks/f.jpg").putFile(file, std::nullopt, completion(recorder));
    ASSERT_TRUE(waitForCompletion(recorder));
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->completions, 1);
    ASSERT_TRUE(recorder->result.second);
    EXPECT_EQ(recorder->result.second->code, VODStorageErrorCodeUnknown);
    EXPECT_EQ(*recorder->result.second->userInfo.find("ResponseErrorDomain"), Value(kURLErrorDomain));
    // An unreadable file is reported as a URL error wrapped in the storage error, the same for a
    // missing file and for a directory.
    EXPECT_EQ(*recorder->result.second->userInfo.find("ResponseErrorCode"), Value(kURLErrorCannotOpenFile));
    EXPECT_EQ(task->state(), VODStorageTaskState::Failed);
    // Not even the start request was sent, so no session is left open on the service.
    EXPECT_TRUE(backend_->storage().requests().empty());
  }

  // A file that becomes shorter while it goes up: the chunk that cannot be read ends the upload.
  Bytes bytes = photo(300 * 1024);
  std::filesystem::path file = folder / "shrinks.jpg";
  {
    // The inner scope closes the stream, so all 307200 bytes are in the file before the upload
    // reads it.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The first chunk's answer waits long enough for the file to be cut once the server has it.
  backend_->storage().setUploadDelay(std::chrono::milliseconds(1000));
  size_t offsetsBefore = backend_->storage().uploadOffsetsSeen().size();
  auto recorder = std::make_shared<Recorder>();
  auto task =
      storage_->referenceWithPath("tasks/shrinks.jpg").putFile(file, std::nullopt, completion(recorder));
  ASSERT_TRUE(
      testing::waitUntil([&] { return backend_->storage().uploadOffsetsSeen().size() > offsetsBefore; },
                         std::chrono::seconds(30)));
  // With 1000 bytes left, the second chunk would begin at 262144, far past the end of the file, so
  // it cannot be read. The cut has to be made while the first chunk's answer is still held back.
  std::filesystem::resize_file(file, 1000);
  ASSERT_TRUE(waitForCompletion(recorder));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->completions, 1);
  ASSERT_TRUE(recorder->result.second);
  EXPECT_EQ(*recorder->result.second->userInfo.find("ResponseErrorCode"), Value(kURLErrorCannotOpenFile));
  EXPECT_EQ(task->state(), VODStorageTaskState::Failed);
  // One more offset than before: the first chunk went out, and nothing was sent in place of the
  // one that could not be read.
  EXPECT_EQ(backend_->storage().uploadOffsetsSeen().size(), offsetsBefore + 1);
  EXPECT_FALSE(backend_->storage().object(bucket(), "tasks/shrinks.jpg"));
}

} // namespace
} // namespace vod
