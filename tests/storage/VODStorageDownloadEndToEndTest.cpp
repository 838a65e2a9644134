// Downloads from the local storage service into memory and into files.
#include "platform/crypto/Crypto.h"
#include "platform/threads/LogSink.h"
#include "storage/VODStorageDownloadTask.h"
#include "tests/storage/StorageEndToEndFixture.h"

#include <fstream>
#include <sstream>

namespace vod {
namespace {

using testing::VODStorageEndToEndTest;
using DataResult = std::pair<std::optional<Bytes>, OptionalError>;

// Signs in before each test, since the service refuses reads by a client without a user. The tests
// then share one way to start a download into memory and wait for it, while those that write files
// start their own tasks.
class VODStorageDownloadTest : public VODStorageEndToEndTest {
 protected:
  void SetUp() override {
    VODStorageEndToEndTest::SetUp();
    signIn();
  }
  // The pattern repeats every 253 bytes, which does not line up with power-of-two buffer sizes, so
  // a piece that is lost, doubled or joined at the wrong offset changes the result. For instance,
  // byte 250000 holds 36 (250000 - 988 * 253), while a body wrongly restarted at that point would
  // put 0 there.
  static std::string bytesOf(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 253);
    return bytes;
  }
  // A download into memory, waited for; the completion's arguments and how often it ran.
  std::pair<DataResult, int>
  download(const std::string& name, int64_t maxSize, std::shared_ptr<VODStorageDownloadTask>* task = nullptr,
           const std::function<void(VODStorageDownloadTask&)>& whileRunning = nullptr) {
    // Shared with the completion, so the outcome stays alive for a callback that comes after the
    // wait has given up.
    auto outcome = std::make_shared<testing::Outcome<DataResult>>();
    auto queue = queue_;
    auto started = storage_->referenceWithPath(name).dataWithMaxSize(
        maxSize, [outcome, queue](std::optional<Bytes> data, OptionalError error) {
          // isCurrent() has to be asked inside the completion, on the thread that runs it. The
          // outcome combines the answers with "and", so a single call off the queue is enough to
          // fail the check below.
          outcome->set({std::move(data), std::move(error)}, queue->isCurrent());
        });
    // Runs on the test's thread between the start and the wait, which is where a caller can pause
    // or cancel the task.
    if (whileRunning) whileRunning(*started);
    if (task) *task = started;
    EXPECT_TRUE(outcome->wait());
    // The count is read after this, so a second completion that arrives in the meantime is still
    // seen by callers that expect exactly one.
    settle();
    EXPECT_TRUE(outcome->onQueue());
    return {outcome->value(), outcome->calls()};
  }
};

TEST_F(VODStorageDownloadTest, TheSizeCapAllowsItsOwnSizeAndRefusesOneByteMore) {
  // 1048576 is 1 << 20, the same number as the cap: an object of exactly that size must pass, and
  // one of 1048577 must fail.
  std::string exact = bytesOf(1048576);
  seed("tasks/exact.jpg", exact);
  seed("tasks/over.jpg", bytesOf(1048577));
  auto [fits, fitsCalls] = download("tasks/exact.jpg", 1048576);
  EXPECT_EQ(fitsCalls, 1);
  ASSERT_FALSE(fits.second) << fits.second->description();
  EXPECT_EQ(std::string(fits.first->begin(), fits.first->end()), exact);

  auto [over, overCalls] = download("tasks/over.jpg", 1048576);
  EXPECT_EQ(overCalls, 1);
  // A refused download hands over no data at all, not the part that would have fitted.
  EXPECT_FALSE(over.first);
  ASSERT_TRUE(over.second);
  EXPECT_EQ(over.second->code, VODStorageErrorCodeDownloadSizeExceeded);
  EXPECT_EQ(
      over.second->localizedDescription(),
      "Attempeted to download object with size of 1048577 bytes, which exceeds the maximum size of 1048576 "
      "bytes. Consider raising the maximum download size, or using [VODStorageReference writeToFile:]");
}

TEST_F(VODStorageDownloadTest, AMissingObjectIsNotFound) {
  auto [result, calls] = download("tasks/none.jpg", 1 << 20);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(result.second);
  EXPECT_EQ(result.second->code, VODStorageErrorCodeObjectNotFound);
  EXPECT_EQ(result.second->localizedDescription(), "Object tasks/none.jpg does not exist.");
}

TEST_F(VODStorageDownloadTest, PauseAndResumeEndWithTheSameBytes) {
  std::string bytes = bytesOf(200000);
  seed("tasks/p.jpg", bytes);
  // The delay holds back the media answer so that the pause below finds the download unfinished.
  // It is taken away before the resume, which then need not wait.
  backend_->storage().setMediaDelay(std::chrono::milliseconds(300));
  LogSink::startCapture();
  VODStorage::setDTMHTTPFetcherLoggingEnabled(true);
  std::shared_ptr<VODStorageDownloadTask> task;
  auto [result, calls] = download("tasks/p.jpg", 1 << 20, &task, [this](VODStorageDownloadTask& running) {
    running.pause();
    // The state is read right after pause() returns, so pausing must take effect before it returns
    // and not later on some queue.
    EXPECT_EQ(running.state(), VODStorageTaskState::Paused);
    EXPECT_TRUE(running.downloadData()); // the resume data
    backend_->storage().setMediaDelay(std::chrono::milliseconds(0));
    running.resume();
  });
  // The switch is static and so outlives this test; left on, it would also affect the tests that
  // follow.
  VODStorage::setDTMHTTPFetcherLoggingEnabled(false);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(result.second) << result.second->description();
  EXPECT_EQ(std::string(result.first->begin(), result.first->end()), bytes);
  // The right bytes alone would not prove a resume, because an uninterrupted download gives the
  // same ones. The fetcher's log line is the evidence that a resumed request went out.
  bool resumed = false;
  for (const LogSink::Line& line : LogSink::captured()) {
    resumed = resumed || line.text.find("Resuming DownloadTask: GET") != std::string::npos;
  }
  EXPECT_TRUE(resumed);
  EXPECT_EQ(task->state(), VODStorageTaskState::Success);
}

// The media requests the service saw, with their "Range" and "If-Range" (empty when absent).
std::vector<std::pair<std::string, std::string>> mediaRanges(backend::StorageService& service) {
  // Keeps the order of arrival, so index 0 is the first attempt and the later ones are resumes or
  // retries. Requests without alt=media, such as those for metadata, are left out. Header names
  // are compared without regard to case, as HTTP defines them.
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const backend::StorageSeenRequest& seen : service.requests()) {
    if (seen.query.find("alt=media") == std::string::npos) continue;
    std::string range, ifRange;
    for (const auto& [name, value] : seen.headers) {
      if (equalsIgnoringAsciiCase(name, "Range")) range = value;
      if (equalsIgnoringAsciiCase(name, "If-Range")) ifRange = value;
    }
    ranges.emplace_back(range, ifRange);
  }
  return ranges;
}

TEST_F(VODStorageDownloadTest, PausedMidBodyTheResumeAsksOnlyForTheRest) {
  std::string bytes = bytesOf(600000);
  backend::StorageObject object = seed("tasks/mid.jpg", bytes);
  // An entity tag is a quoted string, so generation 7 would give "7" with the quotes included.
  // Sent as If-Range, it asks for the remaining bytes on condition that the object is still this
  // version, which keeps halves of two versions from being joined.
  std::string etag = "\"" + std::to_string(object.generation) + "\"";
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "to a file" : "in memory");
    // The first answer stalls after 250000 bytes; the pause comes while it holds them.
    backend_->storage().cutMediaAfter(250000, 1, std::chrono::seconds(20));
    // Each pass starts with an empty list, so that the indexes into the ranges below count this
    // pass alone.
    backend_->storage().clearRequests();
    LogSink::startCapture();
    VODStorage::setDTMHTTPFetcherLoggingEnabled(true);
    VODStorageReference ref = storage_->referenceWithPath("tasks/mid.jpg");
    std::filesystem::path file = root_ / "mid.jpg";
    auto outcome = std::make_shared<testing::Outcome<OptionalError>>();
    auto data = std::make_shared<std::optional<Bytes>>();
    std::shared_ptr<VODStorageDownloadTask> task =
        toFile
            ? ref.writeToFile(file, [outcome](auto, OptionalError error) { outcome->set(error, true); })
            : ref.dataWithMaxSize(1 << 20, [outcome, data](std::optional<Bytes> bytes, OptionalError error) {
                *data = std::move(bytes);
                // The bytes are stored before the outcome is set. wait() returns once a call is
                // recorded, and the outcome's mutex then makes the earlier write to *data visible
                // to the test's thread.
                outcome->set(error, true);
              });
    // Pausing sooner would leave fewer bytes held, and the resume would then ask for another
    // offset than the one expected below.
    ASSERT_TRUE(testing::waitUntil([&] { return task->progress().completedUnitCount == 250000; },
                                   std::chrono::seconds(20)));
    task->pause();
    EXPECT_EQ(task->state(), VODStorageTaskState::Paused);
    task->resume();
    ASSERT_TRUE(outcome->wait());
    settle();
    VODStorage::setDTMHTTPFetcherLoggingEnabled(false);
    EXPECT_EQ(outcome->calls(), 1);
    ASSERT_FALSE(outcome->value()) << outcome->value()->description();
    if (toFile) {
      std::stringstream read;
      read << std::ifstream(file, std::ios::binary).rdbuf();
      EXPECT_EQ(read.str(), bytes);
      // Besides the finished file, the folder may hold the backend's own folder and nothing else;
      // a leftover partial file from the paused transfer would fail here.
      for (const auto& entry : std::filesystem::directory_iterator(root_)) {
        EXPECT_TRUE(entry.path() == file || entry.path().filename() == "backend") << entry.path();
      }
      std::filesystem::remove(file);
    } else {
      ASSERT_TRUE(*data);
      EXPECT_EQ(std::string((*data)->begin(), (*data)->end()), bytes);
    }
    // Exactly two requests: the first without a Range, for the whole object, and the second from
    // offset 250000 on, for the remaining 350000 bytes.
    auto ranges = mediaRanges(backend_->storage());
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].first, "");
    EXPECT_EQ(ranges[1], std::make_pair(std::string("bytes=250000-"), etag));
    bool resumed = false;
    for (const LogSink::Line& line : LogSink::captured()) {
      resumed = resumed || line.text.find("Resuming DownloadTask: GET") != std::string::npos;
    }
    EXPECT_TRUE(resumed);
  }
}

TEST_F(VODStorageDownloadTest, ALostConnectionContinuesFromTheBytesHeldUnderTheCap) {
  std::string bytes = bytesOf(1048576);
  backend::StorageObject object = seed("tasks/lost.jpg", bytes);
  // Two answers in a row break off after 400000 bytes each, so the third has 248576 left to bring:
  // 400000 + 400000 + 248576 = 1048576. The cap equals the object's size, so counting held bytes
  // twice after a retry would wrongly exceed it.
  backend_->storage().cutMediaAfter(400000, 2);
  backend_->storage().clearRequests();
  auto [result, calls] = download("tasks/lost.jpg", 1048576);
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(result.second) << result.second->description();
  ASSERT_TRUE(result.first);
  // Comparing digests keeps a mismatch from printing a megabyte of bytes.
  EXPECT_EQ(sha256(*result.first), sha256(Bytes(bytes.begin(), bytes.end())));
  std::string etag = "\"" + std::to_string(object.generation) + "\"";
  auto ranges = mediaRanges(backend_->storage());
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1], std::make_pair(std::string("bytes=400000-"), etag));
  EXPECT_EQ(ranges[2], std::make_pair(std::string("bytes=800000-"), etag));
}

TEST_F(VODStorageDownloadTest, CancelGivesCancelledOnce) {
  seed("tasks/c.jpg", bytesOf(1000));
  // Keeps the answer away long enough for the cancel to come first; a body of 1000 bytes could
  // otherwise be complete already.
  backend_->storage().setMediaDelay(std::chrono::milliseconds(300));
  auto [result, calls] = download("tasks/c.jpg", 1 << 20, nullptr, [](VODStorageDownloadTask& running) {
    running.cancel();
    running.cancel(); // once ended, nothing more
  });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(result.second);
  EXPECT_EQ(result.second->code, VODStorageErrorCodeCancelled);
}

TEST_F(VODStorageDownloadTest, FilesAreWrittenWholeOrNotAtAll) {
  std::string bytes = bytesOf(300000);
  seed("tasks/f.jpg", bytes);
  std::filesystem::path file = root_ / "f.jpg";
  testing::Outcome<std::pair<std::optional<std::filesystem::path>, OptionalError>> outcome;
  storage_->referenceWithPath("tasks/f.jpg").writeToFile(file, [&outcome](auto path, OptionalError error) {
    outcome.set({std::move(path), std::move(error)}, true);
  });
  ASSERT_TRUE(outcome.wait());
  auto [written, error] = outcome.value();
  ASSERT_FALSE(error) << error->description();
  // On success the completion hands back the very destination it was given.
  EXPECT_EQ(written, std::optional<std::filesystem::path>(file));
  std::stringstream read;
  read << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(read.str(), bytes);

  // A failed download leaves what was at the destination as it was, and no partial file beside it.
  testing::Outcome<OptionalError> failed;
  // Aims at the file written above, so that a failure has existing content it could damage.
  storage_->referenceWithPath("tasks/none.jpg").writeToFile(file, [&failed](auto, OptionalError e) {
    failed.set(std::move(e), true);
  });
  ASSERT_TRUE(failed.wait());
  ASSERT_TRUE(failed.value());
  EXPECT_EQ(failed.value()->code, VODStorageErrorCodeObjectNotFound);
  std::stringstream again;
  again << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(again.str(), bytes);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_)) ++entries;
  EXPECT_EQ(entries, 2u); // the backend's folder and the file
}

TEST_F(VODStorageDownloadTest, WithoutAnAnnouncedLengthTheCapStopsTheTransfer) {
  // 64 MiB is 64 times the cap, so a transfer that ran to its end would far exceed the progress
  // limit of 1572864 bytes checked below.
  seed("tasks/huge.jpg", std::string(64u << 20, 'h'));
  // With no length announced, the size cannot be refused up front and has to be noticed while the
  // bytes arrive. The message then gives both sizes as unknown, the cap included.
  backend_->storage().setMediaWithoutLength(true);
  std::shared_ptr<VODStorageDownloadTask> task;
  auto [result, calls] = download("tasks/huge.jpg", 1048576, &task);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(result.second);
  EXPECT_EQ(result.second->code, VODStorageErrorCodeDownloadSizeExceeded);
  EXPECT_EQ(
      result.second->localizedDescription(),
      "Attempeted to download object with size of unknown bytes, which exceeds the maximum size of unknown "
      "bytes. Consider raising the maximum download size, or using [VODStorageReference writeToFile:]");
  // Never more than the cap and one read of the transfer engine was held.
  EXPECT_LE(task->progress().completedUnitCount, 1048576 + (512 << 10));
}

TEST_F(VODStorageDownloadTest, ACutTransferLeavesNoFileAndARetriedOneTheWholeFile) {
  std::string bytes = bytesOf(500000);
  seed("tasks/cut.jpg", bytes);
  std::filesystem::path file = root_ / "cut.jpg";

  // Cut once: the fetcher's retry gets the rest.
  backend_->storage().cutMediaAfter(1000, 1);
  backend_->storage().clearRequests();
  testing::Outcome<OptionalError> retried;
  storage_->referenceWithPath("tasks/cut.jpg").writeToFile(file, [&retried](auto, OptionalError e) {
    retried.set(std::move(e), true);
  });
  ASSERT_TRUE(retried.wait());
  EXPECT_FALSE(retried.value()) << retried.value()->description();
  std::stringstream whole;
  whole << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(whole.str(), bytes);
  auto ranges = mediaRanges(backend_->storage());
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1].first, "bytes=1000-"); // only the rest
  // Cleared away so that a file found after the second download could have come from that download
  // alone.
  std::filesystem::remove(file);

  // Cut every time: the download fails and nothing is left at or beside the destination.
  storage_->setMaxDownloadRetryTime(0.05);
  backend_->storage().cutMediaAfter(1000, 100);
  testing::Outcome<OptionalError> failed;
  storage_->referenceWithPath("tasks/cut.jpg").writeToFile(file, [&failed](auto, OptionalError e) {
    failed.set(std::move(e), true);
  });
  ASSERT_TRUE(failed.wait());
  ASSERT_TRUE(failed.value());
  // Running out of retry time after lost connections arrives as the unknown code, not as a code of
  // its own.
  EXPECT_EQ(failed.value()->code, VODStorageErrorCodeUnknown);
  EXPECT_FALSE(std::filesystem::exists(file));
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename(), "backend") << entry.path();
  }
  storage_->setMaxDownloadRetryTime(600);
}

} // namespace
} // namespace vod
