/*
 * Follows events from logEvent() through files in the sandbox to posted requests, over a fake
 * network whose answers come by hand or from a script. Logging and flushing put work on the
 * logger's queue, so tests drain that queue or wait for a post before they look. Stored files and
 * requests are decoded with the full protobuf library, not the client's codec. An hour-long send
 * delay keeps timed sends out, except in the test that builds a logger with a short one.
 */
#include "core/clearlog/VODClearlogLogger.h"

#include "core/VODAppEnvironmentUtil.h"
#include "core/clearlog/VODClearlogAccountData.h"
#include "core/clearlog/VODClearlogWriter.h"
#include "core/nano/ClearlogMessages.h"
#include "platform/application/Application.h"
#include "platform/threads/Clock.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/NotificationCenter.h"
#include "tests/core/clearlog/ClearlogTestSupport.h"

#include <gtest/gtest.h>

namespace vod::testing {
namespace {

constexpr int64_t kNoDelay = 3'600'000; // long enough that no delayed send runs in a test

// Sets the payload and nothing else, so the time and uptime fields stay absent for the logger to
// fill in.
std::shared_ptr<CLRPBLogEvent> eventWithPayload(std::string_view payload) {
  auto event = CLRPBLogEvent::initWithMessageInfo();
  NANOSetBytes(event.get(), CLRPBLogEvent::event_payload,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return event;
}

class VODClearlogLoggerTest : public ClearlogFixture {
 protected:
  // The sandbox has to be in place before the logger exists, and network_ before makeLogger() puts
  // it into the settings.
  void SetUp() override {
    ClearlogFixture::SetUp();
    network_ = std::make_shared<FakeClearlogNetwork>();
    logger_ = makeLogger(kNoDelay);
  }
  void TearDown() override {
    // The logger must be gone while its sandbox is still there, because queued steps may write to
    // it. A reference that a test leaked shows up here as a failure once the wait runs out.
    EXPECT_TRUE(releaseLogger(logger_));
    ClearlogFixture::TearDown();
  }

  // Every logger made here shares network_ and application_, so a test that wants another one
  // should release the current logger first.
  std::shared_ptr<VODClearlogLogger> makeLogger(int64_t delay) {
    VODClearlogLogger::Settings settings;
    settings.network = network_;
    settings.sendDelayMillis = delay;
    settings.application = application_;
    return VODClearlogLogger::init(settings);
  }

  // Waits until the logger's queue has run everything queued so far.
  void drain() {
    // Covers only what is queued at the time of the call. Steps which that work queues in turn may
    // still be waiting, so some tests drain twice.
    logger_->queue()->sync([] {});
  }

  // The defaults store the event below nursery/137 in the log folder.
  void log(std::string_view payload, int32_t source = 137, const std::string& account = "nursery") {
    logger_->logEvent(*eventWithPayload(payload), source, account);
  }

  std::filesystem::path logDirectory() { return Sandbox::caches() / "VODClearlogLogger"; }
  // Drains first so that pending writes are on disk. The list is sorted by path, which for names
  // of equal length in one folder means oldest first.
  std::vector<std::filesystem::path> storedFiles() {
    drain();
    return filesBelow(logDirectory());
  }
  // The payloads of the events in one post.
  std::vector<std::string> payloadsOfPost(size_t index) {
    // `index` counts from the start of the test, failed posts included. An index out of range
    // records a failure and gives an empty list, so the comparison in the caller fails too rather
    // than crashing.
    std::vector<std::string> payloads;
    auto posts = network_->posts();
    EXPECT_LT(index, posts.size());
    if (index >= posts.size()) return payloads;
    for (const auto& event : eventsOf(decodeRequest(posts[index].payload)))
      payloads.push_back(event.event_payload());
    return payloads;
  }

  // The names of the application's open background tasks, once queued work has run.
  std::vector<std::string> openTasks() {
    // The order matters: the logger's steps may hand work to the application's queue, so that
    // queue is drained second.
    drain();
    applicationQueue_->sync([] {});
    std::vector<std::string> names;
    for (const auto& task : application_->openBackgroundTasks()) names.push_back(task.name);
    return names;
  }

  // Members are built in this order, and application_ needs the center and the queue at
  // construction.
  NotificationCenter center_;
  std::shared_ptr<DispatchQueue> applicationQueue_ = DispatchQueue::serial("clearlog-test-application");
  std::shared_ptr<Application> application_ = std::make_shared<Application>(center_, applicationQueue_);
  std::shared_ptr<FakeClearlogNetwork> network_;
  std::shared_ptr<VODClearlogLogger> logger_;
};

TEST_F(VODClearlogLoggerTest, StartsWithTheDocumentedState) {
  EXPECT_EQ(logger_->applicationBuild(), "0");
  EXPECT_EQ(logger_->maxRequestNumBytes(), 1048576u);
  EXPECT_EQ(logger_->installIdentifier(), std::nullopt);
  EXPECT_EQ(logger_->clientCookie(), std::nullopt);
  EXPECT_EQ(logger_->serverURL(), kVODClearlogDefaultServerURL);
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 6);
  EXPECT_EQ(logger_->fetcherCookieStorageMethod(), 0);
  EXPECT_EQ(logger_->logDirectory(), logDirectory());
  EXPECT_EQ(logger_->queue()->label(), "clearlog");
  // Default settings, unlike the fixture's logger: 900000 ms is 15 minutes.
  EXPECT_EQ(VODClearlogLogger::init()->sendDelayMillis(), 900000);
}

TEST_F(VODClearlogLoggerTest, EventsAreStampedWithTimeAndUptimeOnlyWhereMissing) {
  // The clock stands still, so the expected stamps are exact: 1'700'000'000.5 seconds is
  // 1'700'000'000'500 ms.
  ScopedFakeClock clock(1'700'000'000.5);
  int64_t uptime = static_cast<int64_t>(clock->bootTime() * 1000);
  auto bare = eventWithPayload("bare");
  auto timed = eventWithPayload("timed");
  NANOSetInt64(timed.get(), CLRPBLogEvent::event_time_ms, 42);
  auto both = eventWithPayload("both");
  NANOSetInt64(both.get(), CLRPBLogEvent::event_time_ms, 7);
  NANOSetInt64(both.get(), CLRPBLogEvent::event_uptime_ms, 8);
  for (const auto& event : {bare, timed, both}) logger_->logEvent(*event, 137, "nursery");
  EXPECT_FALSE(NANOHasField(bare.get(), CLRPBLogEvent::event_time_ms)) << "the caller's event is not changed";

  auto files = storedFiles();
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> records = splitRecords(readFileBytes(files[0]));
  ASSERT_EQ(records.size(), 3u);
  clearlog::LogEvent event;
  ASSERT_TRUE(event.ParseFromString(records[0]));
  EXPECT_EQ(event.event_time_ms(), 1'700'000'000'500);
  // Time and uptime are filled in separately: the second event keeps its time of 42 and still gets
  // an uptime.
  EXPECT_EQ(event.event_uptime_ms(), uptime);
  ASSERT_TRUE(event.ParseFromString(records[1]));
  EXPECT_EQ(event.event_time_ms(), 42);
  EXPECT_EQ(event.event_uptime_ms(), uptime);
  ASSERT_TRUE(event.ParseFromString(records[2]));
  EXPECT_EQ(event.event_time_ms(), 7);
  EXPECT_EQ(event.event_uptime_ms(), 8);
  // The path is account, source, then the clock's milliseconds when the file was opened. The
  // events' own times of 42 and 7 play no part in it.
  EXPECT_EQ(files[0], logDirectory() / "nursery" / "137" / "1700000000500");
}

TEST_F(VODClearlogLoggerTest, EventsShareAFileUntilItPassesOneMebibyte) {
  ScopedFakeClock clock; // one millisecond for every file
  // Each payload is 307200 bytes. Three make 921600, still under the limit, so the fourth is
  // appended and brings the file to over 1228800. The limit is thus a point after which a file
  // takes no more events, not a maximum size.
  std::string big(300 * 1024, 'x');
  for (int i = 0; i < 5; ++i) log(big + std::to_string(i));
  auto files = storedFiles();
  ASSERT_EQ(files.size(), 2u);
  // Four events take the first file past 1048576 bytes; the fifth opens a new one.
  std::vector<std::string> first = splitRecords(readFileBytes(files[0]));
  std::vector<std::string> second = splitRecords(readFileBytes(files[1]));
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_GT(std::filesystem::file_size(files[0]), 1048576u);
  // Files are named by number, so the name already taken is avoided by adding one.
  EXPECT_EQ(std::stoll(files[1].filename().string()), std::stoll(files[0].filename().string()) + 1)
      << "the second file of the same millisecond takes the next free name";
}

TEST_F(VODClearlogLoggerTest, AccountNamesAreEscapedAndNeverLeaveTheLogFolder) {
  log("spaced", 137, "a b");
  // Unescaped, this name would climb two folders up. With "/" as %2F and "." as %2E it remains a
  // single path component.
  log("up", 5, "../../outside");
  log("dot", 6, ".");
  log("none", 7, "");
  auto files = storedFiles();
  ASSERT_EQ(files.size(), 3u);
  std::set<std::string> accounts;
  for (const auto& file : files) {
    auto relative = std::filesystem::relative(file, logDirectory());
    // Three components: account, source and file name. An escape that let a slash through would
    // give more.
    EXPECT_EQ(std::distance(relative.begin(), relative.end()), 3) << file;
    accounts.insert(relative.begin()->string());
  }
  EXPECT_EQ(accounts, (std::set<std::string>{"a%20b", "%2E%2E%2F%2E%2E%2Foutside", "%2E"}));
  EXPECT_EQ(filesBelow(root_).size(), 3u) << "nothing written outside the log folder";
  EXPECT_EQ(countLogCode("I-COR000017"), 1u) << "an event without account is refused";

  // Listing finds the names without escapes; the upload request carries no account.
  network_->setConnected(false); // keep the cycle from ending with a delayed send of its own
  logger_->flushWithCompletionHandler(nullptr);
  ASSERT_TRUE(network_->waitForPosts(1));
  std::set<std::string> pendingAccounts;
  for (const auto& request : logger_->pendingRequests()) pendingAccounts.insert(request.account);
  EXPECT_EQ(pendingAccounts.size(), 2u); // the third is being posted
  for (const auto& account : pendingAccounts) {
    // Any of the three is accepted, because the test does not fix which file is posted first.
    EXPECT_TRUE(account == "a b" || account == "../../outside" || account == ".") << account;
  }
}

TEST_F(VODClearlogLoggerTest, ThreeFilesAreSentNewestFirstAndEachDeletedOn200) {
  // Any stored event is larger than one byte, so the next event finds the file full and opens
  // another.
  logger_->setMaxRequestNumBytes(1); // every event closes its file
  for (const char* payload : {"oldest", "middle", "newest"}) log(payload);
  ASSERT_EQ(storedFiles().size(), 3u);

  Signal flushed;
  logger_->flushWithCompletionHandler([&] { flushed.set(); });
  for (size_t i = 0; i < 3; ++i) {
    // The next post goes out only after the previous answer was handled, so the stored files
    // number 3, 2 and 1 on the three passes.
    ASSERT_TRUE(network_->waitForPosts(i + 1));
    EXPECT_EQ(storedFiles().size(), 3 - i) << "the file stays until the answer";
    network_->answer(200);
  }
  // The completion belongs to the whole cycle and runs after the last of the three files is sent.
  ASSERT_TRUE(flushed.wait());
  EXPECT_EQ(payloadsOfPost(0), std::vector<std::string>{"newest"});
  EXPECT_EQ(payloadsOfPost(1), std::vector<std::string>{"middle"});
  EXPECT_EQ(payloadsOfPost(2), std::vector<std::string>{"oldest"});
  EXPECT_TRUE(storedFiles().empty());
  EXPECT_EQ(network_->postCount(), 3u);
}

TEST_F(VODClearlogLoggerTest, TheRequestDescribesTheClient) {
  ScopedFakeClock clock(1'650'000'000.0);
  log("payload");
  logger_->flushWithCompletionHandler(nullptr);
  ASSERT_TRUE(network_->waitForPosts(1));
  auto post = network_->posts()[0];
  EXPECT_EQ(post.url, kVODClearlogDefaultServerURL);
  clearlog::LogRequest request = decodeRequest(post.payload);
  EXPECT_EQ(request.log_source(), 137);
  // Comes from the fake clock: 1'650'000'000.0 seconds in milliseconds.
  EXPECT_EQ(request.request_time_ms(), 1'650'000'000'000);
  EXPECT_EQ(request.request_uptime_ms(), static_cast<int64_t>(clock->bootTime() * 1000));
  // Events travel as the stored file's bytes in serialized_log_events, so the field for single
  // events stays empty.
  EXPECT_EQ(request.log_event_size(), 0);
  // A value that was not set is left out of the message, not sent as an empty string; the same
  // holds for the install identifier below.
  EXPECT_FALSE(request.has_client_cookie());
  ASSERT_TRUE(request.has_client_info());
  EXPECT_EQ(request.client_info().client_type(), 3u);
  const auto& ios = request.client_info().ios_client_info();
  EXPECT_EQ(ios.application_build(), "0");
  EXPECT_EQ(ios.os_version(), VODAppEnvironmentUtil::systemVersion());
  EXPECT_FALSE(ios.has_install_identifier());
  EXPECT_EQ(eventsOf(request).size(), 1u);
  // Frees the logger for the second flush, as it runs one upload at a time.
  network_->answer(200);

  // With an identifier, a cookie and another endpoint.
  logger_->setInstallIdentifier("install-1");
  logger_->setClientCookie("cookie-1");
  logger_->setServerURL("https://localhost:1/log");
  log("again");
  logger_->flushWithCompletionHandler(nullptr);
  ASSERT_TRUE(network_->waitForPosts(2));
  post = network_->posts()[1];
  EXPECT_EQ(post.url, "https://localhost:1/log");
  request = decodeRequest(post.payload);
  EXPECT_EQ(request.client_info().ios_client_info().install_identifier(), "install-1");
  EXPECT_EQ(request.client_cookie(), "cookie-1");
}

struct FailureCase {
  int64_t status; // 0: no response at all
};

class VODClearlogLoggerFailureTest : public VODClearlogLoggerTest,
                                     public ::testing::WithParamInterface<FailureCase> {};

// Two cycles over one file: the failure lowers the retries from 6 to 5 and keeps the file, then
// the success sets them back to 6 and deletes it. The first flush's completion is carried over
// from the failed cycle and runs after the second.
TEST_P(VODClearlogLoggerFailureTest, AFailedPostKeepsTheFileAndUsesOneRetry) {
  log("kept");
  Signal flushed;
  logger_->flushWithCompletionHandler([&] { flushed.set(); });
  ASSERT_TRUE(network_->waitForPosts(1));
  network_->answer(GetParam().status);
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 5);
  EXPECT_EQ(storedFiles().size(), 1u);
  EXPECT_EQ(countLogCode("I-COR000020"), 1u);
  EXPECT_EQ(flushed.count(), 0) << "the block waits for a cycle that sends everything";

  // The next cycle sends the same file again; a success deletes it and restores the retries.
  logger_->flushWithCompletionHandler(nullptr);
  ASSERT_TRUE(network_->waitForPosts(2));
  // Compares sizes and not bytes, since each request carries its own send time.
  EXPECT_EQ(network_->posts()[1].payload.size(), network_->posts()[0].payload.size());
  EXPECT_EQ(payloadsOfPost(1), std::vector<std::string>{"kept"});
  network_->answer(200);
  ASSERT_TRUE(flushed.wait());
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 6);
  EXPECT_TRUE(storedFiles().empty());
}

// Only 200 counts as success: 204 is in the 2xx range and still keeps the file.
INSTANTIATE_TEST_SUITE_P(Statuses, VODClearlogLoggerFailureTest,
                         ::testing::Values(FailureCase{500}, FailureCase{204}, FailureCase{404},
                                           FailureCase{0}));

TEST_F(VODClearlogLoggerTest, SixFailuresInARowStopUploads) {
  log("stuck");
  // The retries run from 6 down to 0, one per failed post, with no success in between to restore
  // them.
  for (int i = 1; i <= 6; ++i) {
    logger_->flushWithCompletionHandler(nullptr);
    ASSERT_TRUE(network_->waitForPosts(i));
    network_->answer(500);
    EXPECT_EQ(logger_->uploadRetriesRemaining(), 6 - i);
  }
  logger_->flushWithCompletionHandler(nullptr);
  // Gives the seventh flush time to run, so the count of 6 means that it declined to post and not
  // that it had yet to start.
  drain();
  drain();
  EXPECT_EQ(network_->postCount(), 6u);
  log("still stored");
  // Running out of retries stops the sending, not the storing.
  EXPECT_EQ(storedFiles().size(), 2u);
}

TEST_F(VODClearlogLoggerTest, AFlushDuringAnUploadCompletesWhenTheUploadEnds) {
  log("first");
  Signal firstFlushed;
  logger_->flushWithCompletionHandler([&] { firstFlushed.set(); });
  ASSERT_TRUE(network_->waitForPosts(1));

  // While the first file is being posted, another event and another flush.
  log("second");
  Signal secondFlushed;
  logger_->flushWithCompletionHandler([&] { secondFlushed.set(); });
  // Makes sure the second flush has been handled before the checks; otherwise they could pass
  // merely because it had not run yet.
  drain();
  EXPECT_EQ(network_->postCount(), 1u) << "one upload at a time";
  EXPECT_EQ(logger_->pendingRequests().size(), 1u) << "the file being posted is not pending again";
  EXPECT_EQ(secondFlushed.count(), 0);

  network_->answer(200);
  ASSERT_TRUE(network_->waitForPosts(2));
  EXPECT_EQ(payloadsOfPost(1), std::vector<std::string>{"second"});
  // The second event is on its way but unanswered, and the flush that asked for it has to wait for
  // that answer.
  EXPECT_EQ(secondFlushed.count(), 0);
  network_->answer(200);
  ASSERT_TRUE(firstFlushed.wait());
  ASSERT_TRUE(secondFlushed.wait());
  // Each completion runs exactly once, although both flushes were open at the same time.
  EXPECT_EQ(firstFlushed.count(), 1);
  EXPECT_EQ(secondFlushed.count(), 1);
  EXPECT_TRUE(storedFiles().empty());
  EXPECT_EQ(network_->postCount(), 2u);
}

TEST_F(VODClearlogLoggerTest, RepeatedFlushesNeverPostOneFileTwiceAtOnce) {
  log("only");
  // The first flush starts the post; the other four must neither post the file again nor list it
  // as pending.
  for (int i = 0; i < 5; ++i) logger_->flushWithCompletionHandler(nullptr);
  ASSERT_TRUE(network_->waitForPosts(1));
  drain();
  EXPECT_TRUE(logger_->pendingRequests().empty());
  network_->answer(500);
  drain();
  // The failed file is listed again by the next cycle, once.
  for (int i = 0; i < 3; ++i) logger_->flushWithCompletionHandler(nullptr);
  ASSERT_TRUE(network_->waitForPosts(2));
  drain();
  EXPECT_TRUE(logger_->pendingRequests().empty());
  EXPECT_EQ(network_->postCount(), 2u);
  network_->answer(200);
  drain();
  // The success leaves nothing behind from the repeated flushes that would post the file a third
  // time.
  EXPECT_EQ(network_->postCount(), 2u);
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(VODClearlogLoggerTest, EmptyFilesAndCutOffRecordsAreNeverPosted) {
  std::filesystem::path source = logDirectory() / "nursery" / "137";
  std::filesystem::create_directories(source);
  // Opening and closing the temporary stream is enough to create a file of zero bytes.
  std::ofstream(source / "100", std::ios::binary); // empty
  // One whole record ("\x08\x01": event_time_ms 1), then a record cut off after its prefix.
  std::ofstream(source / "200", std::ios::binary) << std::string("\x02\x08\x01\x05\x08", 5);
  // The prefix announces nine bytes and only one follows.
  std::ofstream(source / "300", std::ios::binary) << std::string("\x09\x08", 2); // nothing whole
  std::ofstream(source / "notes.txt") << "not a log file";

  Signal flushed;
  // Scripted in advance, so the post is answered as it arrives and the test need only wait for the
  // completion.
  network_->script({200});
  logger_->flushWithCompletionHandler([&] { flushed.set(); });
  ASSERT_TRUE(flushed.wait());
  ASSERT_EQ(network_->postCount(), 1u);
  clearlog::LogRequest request = decodeRequest(network_->posts()[0].payload);
  ASSERT_EQ(request.serialized_log_events_size(), 1);
  // The whole record alone is sent: the prefix 2 and its two bytes, without the cut-off remainder.
  EXPECT_EQ(request.serialized_log_events(0), std::string("\x02\x08\x01", 3));
  // Files 100 and 300 are removed although nothing of them was posted, while a name that is not a
  // number is left alone.
  EXPECT_EQ(filesBelow(logDirectory()), std::vector<std::filesystem::path>{source / "notes.txt"});
}

TEST_F(VODClearlogLoggerTest, EncodeFailuresStoreNothingAndDeleteNothing) {
  auto broken = eventWithPayload("x");
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, so the string is invalid and
  // the event cannot be encoded.
  NANOSetString(broken.get(), CLRPBLogEvent::field_2, std::string("\xc3", 1));
  logger_->logEvent(*broken, 137, "nursery");
  auto files = storedFiles();
  EXPECT_EQ(countLogCode("I-COR000017"), 1u);
  ASSERT_EQ(files.size(), 1u) << "the file was opened for the event";
  EXPECT_EQ(std::filesystem::file_size(files[0]), 0u);

  // A request that cannot be encoded is a failed send: nothing posted, the stored file kept.
  log("good");
  // 0xFF does not occur in UTF-8 at all, so now the request fails to encode while the stored event
  // is fine.
  logger_->setApplicationBuild(std::string("\xff", 1));
  logger_->flushWithCompletionHandler(nullptr);
  drain();
  drain();
  EXPECT_EQ(network_->postCount(), 0u);
  // A request that fails before reaching the network still costs one retry, just as a rejected
  // post does.
  EXPECT_EQ(logger_->uploadRetriesRemaining(), 5);
  EXPECT_EQ(countLogCode("I-COR000020"), 1u);
  files = storedFiles();
  ASSERT_FALSE(files.empty());
  // Looks at the last file by name, because the empty file from the broken event may still stand
  // before it.
  EXPECT_EQ(splitRecords(readFileBytes(files.back())).size(), 1u);

  logger_->setApplicationBuild("17");
  network_->script({200});
  Signal flushed;
  logger_->flushWithCompletionHandler([&] { flushed.set(); });
  ASSERT_TRUE(flushed.wait());
  EXPECT_EQ(decodeRequest(network_->posts()[0].payload).client_info().ios_client_info().application_build(),
            "17");
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(VODClearlogLoggerTest, AFailedWriteDropsTheEventAndTheNextEventOpensANewFile) {
  log("before");
  // "before" has to be on disk before the write function is replaced, or it would be lost too. The
  // drain after "lost" likewise keeps the failing function in place until that write was tried.
  drain();
  VODClearlogWriter::setWriteFunctionForTesting([](int, const void*, size_t, off_t) {
    errno = EIO;
    return ssize_t{-1};
  });
  log("lost");
  drain();
  VODClearlogWriter::setWriteFunctionForTesting(nullptr);
  log("after");
  auto files = storedFiles();
  EXPECT_EQ(countLogCode("I-COR000017"), 1u);
  // After a failed write the logger gives up that file, even though it holds a good record, and
  // "after" starts a second one.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(splitRecords(readFileBytes(files[0])).size(), 1u);
  EXPECT_EQ(splitRecords(readFileBytes(files[1])).size(), 1u);
}

TEST_F(VODClearlogLoggerTest, TheDelayedSendRunsWithoutAFlushAndWaitsForTheNetwork) {
  // The old logger would clear the shared network's reachability block as it ends, so it has to be
  // gone before the new one sets its own.
  ASSERT_TRUE(releaseLogger(logger_));
  network_->setConnected(false);
  network_->script({200, 200});
  // A delay of 20 ms lets timed sends run within the test.
  logger_ = makeLogger(20);
  log("delayed");
  drain();
  EXPECT_TRUE(network_->hasReachabilityDelegate()) << "without network the logger waits for a change";
  EXPECT_EQ(network_->postCount(), 0u);

  network_->setConnected(true);
  ASSERT_TRUE(network_->fireReachability());
  ASSERT_TRUE(network_->waitForPosts(1));
  EXPECT_EQ(payloadsOfPost(0), std::vector<std::string>{"delayed"});
  // The block is dropped once it has fired; the next send is started by the timer.
  EXPECT_FALSE(network_->hasReachabilityDelegate());

  // Sends keep coming after the delay.
  log("later");
  // Nothing flushes here, so this post can only come from the delayed send.
  ASSERT_TRUE(network_->waitForPosts(2));
  EXPECT_EQ(payloadsOfPost(1), std::vector<std::string>{"later"});
}

TEST_F(VODClearlogLoggerTest, GoingToTheBackgroundFlushes) {
  network_->script({200});
  log("background");
  drain();
  // Posted to the default center, not to center_, which belongs to the fixture's application.
  NotificationCenter::defaultCenter().post(kVODApplicationDidEnterBackgroundNotification);
  ASSERT_TRUE(network_->waitForPosts(1));
  EXPECT_EQ(payloadsOfPost(0), std::vector<std::string>{"background"});
}

// Ends a cycle in three ways: success, failure and expiry of the background time. Each time
// exactly one task must be open during the post and none afterwards, with the stored id back to
// invalid.
TEST_F(VODClearlogLoggerTest, EachSendCycleHoldsOneBackgroundTaskUntilItEnds) {
  const std::vector<std::string> held{kVODClearlogSendLogsTaskName};
  LogSink::startCapture();
  struct Case {
    const char* name;
    std::function<void()> end; // ends the cycle whose post is waiting
  } cases[] = {
      {"answered 200", [&] { network_->answer(200); }},
      {"answered 500", [&] { network_->answer(500); }},
      {"time ran out", [&] { application_->expireBackgroundTasks(); }},
  };
  // Counts across all cases, since the fake network keeps every post: the waits are for 1, 2 and
  // 3.
  size_t posts = 0;
  for (const Case& c : cases) {
    log(c.name);
    logger_->flushWithCompletionHandler(nullptr);
    ASSERT_TRUE(network_->waitForPosts(++posts)) << c.name;
    EXPECT_EQ(openTasks(), held) << c.name << ": held while the file is posted";
    EXPECT_NE(logger_->backgroundTaskId(), kBackgroundTaskInvalid) << c.name;
    c.end();
    EXPECT_TRUE(openTasks().empty()) << c.name;
    EXPECT_EQ(logger_->backgroundTaskId(), kBackgroundTaskInvalid) << c.name;
  }
  // The expired cycle's post still answers; nothing is ended a second time.
  network_->answer(200);
  // The late answer reaches a cycle whose task has already ended, so it must not open or end
  // another.
  EXPECT_TRUE(openTasks().empty());
  std::vector<LogSink::Line> lines = LogSink::captured();
  LogSink::stopCapture();
  // The first letter is left out so that both "Background task" and "background task" match; no
  // captured line may mention either.
  for (const auto& line : lines) EXPECT_EQ(line.text.find("ackground task"), std::string::npos) << line.text;
}

class RecordingDelegate : public VODClearlogLoggerDelegate {
 public:
  void clearlogLoggerWillSendLogs(VODClearlogLogger& logger) override { calls.set(); }
  // A Signal and not a plain counter, so the test can wait for calls made on another thread.
  Signal calls;
};

TEST_F(VODClearlogLoggerTest, TheDelegateHearsOfEveryCycle) {
  auto delegate = std::make_shared<RecordingDelegate>();
  logger_->setDelegate(delegate);
  // Nothing is stored, yet both flushes must reach the delegate: a cycle with no files to send is
  // still announced.
  logger_->flushWithCompletionHandler(nullptr);
  logger_->flushWithCompletionHandler(nullptr);
  ASSERT_TRUE(delegate->calls.wait(2));
  EXPECT_EQ(logger_->delegate(), delegate);
}

} // namespace
} // namespace vod::testing
