/*
 * Checks downloads that Http::start writes to a file instead of keeping in memory, covering the
 * finished file, the progress reports and what stays on disk after a failure. The fixture's
 * download() runs one transfer with its progress and completion callbacks on one serial queue,
 * waits for the completion and flushes that queue before it returns a copy of what they collected.
 * The tests then compare that outcome with the actual contents of the downloads folder.
 */
#include "platform/network/Http.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/platform/http/HttpTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

namespace vod {
namespace {

using testing::CannedServer;
using testing::TestBackend;

// Downloads get a subfolder of their own, so that listing it shows just what the transfers and the
// test itself put there, not the backend's files.
class HttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(backend_.start(), "");
    Http::setExtraTrustedCAFile(backend_.caFile());
    folder_ = backend_.dir() / "downloads";
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { Http::setExtraTrustedCAFile({}); }

  struct Outcome {
    HttpResult result;
    std::vector<HttpProgress> progress;
    bool progressBeforeCompletion = true;
  };

  // Runs `url` downloading to `destination` and collects the progress reports and the result.
  Outcome download(const std::string& url, const std::filesystem::path& destination) {
    auto queue = DispatchQueue::serial("test.download");
    // Both callbacks run on the serial queue, one at a time, so the outcome needs no mutex. The
    // sync before the return orders their writes ahead of the copy and lets a late progress report
    // be noticed.
    auto outcome = std::make_shared<Outcome>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    HttpTaskOptions options;
    options.queue = queue;
    options.downloadDestination = destination;
    options.progress = [outcome, done](const HttpProgress& progress) {
      // The completion sets done as its last step, so a progress report that finds it set has
      // arrived too late.
      if (done->load()) outcome->progressBeforeCompletion = false;
      outcome->progress.push_back(progress);
    };
    HttpRequest request;
    request.url = url;
    auto started = Http::start(std::move(request), options, [outcome, done](HttpResult result) {
      outcome->result = std::move(result);
      done->store(true);
    });
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return {};
    EXPECT_TRUE(testing::waitUntil([&] { return done->load(); }, testing::kWaitTimeout));
    queue->sync([] {});
    return *outcome;
  }

  // Every entry of the downloads folder.
  std::vector<std::string> folderEntries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename());
    return names;
  }

  // Reads in binary mode. A file that cannot be opened gives an empty string, so a check for
  // emptiness alone would not prove that the file exists.
  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TestBackend backend_;
  std::filesystem::path folder_;
};

TEST_F(HttpDownloadTest, ABodyGoesToThePrivateFileWithProgressEndingAtTheTotal) {
  // 3 << 20 is 3145728 bytes.
  constexpr int kSize = 3 << 20;
  std::filesystem::path destination = folder_ / "blob.bin";
  Outcome outcome = download(backend_.https("/test/bytes?n=" + std::to_string(kSize)), destination);
  ASSERT_FALSE(outcome.result.error) << outcome.result.error->description();
  ASSERT_TRUE(outcome.result.response);
  EXPECT_EQ(outcome.result.response->statusCode, 200);
  EXPECT_EQ(outcome.result.downloadedFile, destination);
  EXPECT_TRUE(outcome.result.body.empty()) << "the body is in the file, not in memory";

  std::string bytes = contents(destination);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kSize));
  // The backend's byte at offset i is i % 251. Because 251 does not divide powers of two, a lost
  // or repeated block of 4096 bytes shifts the pattern by 80 and shows up. Checking each 4099th
  // byte expects 0, 83, 166, 249, 81 and so on, which covers the file in 768 checks.
  for (size_t i = 0; i < bytes.size(); i += 4099) ASSERT_EQ(static_cast<uint8_t>(bytes[i]), i % 251) << i;
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the owner alone
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{"blob.bin"}) << "no partial file is left beside it";

  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_TRUE(outcome.progressBeforeCompletion);
  for (size_t i = 1; i < outcome.progress.size(); ++i)
    EXPECT_GE(outcome.progress[i].bytesReceived, outcome.progress[i - 1].bytesReceived);
  EXPECT_EQ(outcome.progress.back().bytesReceived, kSize);
  EXPECT_EQ(outcome.progress.back().totalBytesExpected, kSize);
}

// The destination already holds an earlier download, and it has to come through each failure
// unchanged and alone in its folder. New data may thus replace it only once a transfer has
// succeeded.
TEST_F(HttpDownloadTest, FailuresLeaveNoFileAndKeepWhatWasThere) {
  std::filesystem::path destination = folder_ / "kept.txt";
  { std::ofstream(destination) << "earlier download"; }
  // The head promises 100000 bytes but 5000 follow, so the transfer fails after part of the body
  // has already been received.
  CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
                   std::string(5000, 'x'));
  struct Case {
    const char* name;
    std::string url;
    int64_t code;
  } cases[] = {
      {"cut off part-way", cut.url("/file"), kURLErrorNetworkConnectionLost},
      {"refused connection", "http://127.0.0.1:1/file", kURLErrorCannotConnectToHost},
  };
  for (const Case& c : cases) {
    Outcome outcome = download(c.url, destination);
    ASSERT_TRUE(outcome.result.error) << c.name;
    EXPECT_EQ(outcome.result.error->code, c.code) << c.name;
    EXPECT_TRUE(outcome.result.downloadedFile.empty()) << c.name;
    EXPECT_EQ(contents(destination), "earlier download") << c.name;
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"kept.txt"}) << c.name;
  }

  // An error status keeps its body in memory and the file as it was.
  Outcome notFound = download(backend_.https("/test/status/404"), destination);
  // At this level an HTTP error status is a finished transfer, not an error. Callers must look at
  // the status code before they treat the destination as freshly downloaded.
  ASSERT_FALSE(notFound.result.error);
  EXPECT_EQ(notFound.result.response->statusCode, 404);
  EXPECT_EQ(std::string(notFound.result.body.begin(), notFound.result.body.end()), "status 404\n");
  EXPECT_EQ(contents(destination), "earlier download");

  // A destination whose folder is missing cannot be written.
  Outcome unwritable = download(backend_.https("/test/bytes?n=10"), folder_ / "missing" / "file");
  // download() also expects the start to succeed, so an unusable destination is reported through
  // the completion and not by Http::start.
  ASSERT_TRUE(unwritable.result.error);
  EXPECT_EQ(unwritable.result.error->code, kURLErrorCannotWriteToFile);
}

// With n=0 no body bytes arrive, so a file created on the first write would never appear. The
// empty file has to be made all the same and named in the result.
TEST_F(HttpDownloadTest, AnEmptyBodyMakesAnEmptyFile) {
  std::filesystem::path destination = folder_ / "empty";
  Outcome outcome = download(backend_.https("/test/bytes?n=0"), destination);
  ASSERT_FALSE(outcome.result.error);
  EXPECT_EQ(outcome.result.downloadedFile, destination);
  EXPECT_TRUE(std::filesystem::exists(destination));
  EXPECT_EQ(std::filesystem::file_size(destination), 0u);
}

} // namespace
} // namespace vod
