/*
 * Drives the network facade and its URL session end to end against a local backend and canned
 * servers, and checks what the handlers receive, on which queue, what gets logged and which
 * temporary files stay on disk. A typical test starts a request with recordInto as its handler,
 * pumps the main run loop in waitForDelivery and then inspects the recorded Delivery. HeldRoute
 * keeps a request in flight while a test looks at progress, files or clean-up. The sandbox root,
 * user defaults and extra trusted CA file are shared by the whole process, so SetUp installs them
 * and TearDown resets them in a fixed order.
 */
#include "core/VODNetwork.h"

#include "core/VODLogger.h"
#include "core/VODNetworkURLSession.h"
#include "platform/gzip/Gzip.h"
#include "platform/stores/Files.h"
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"
#include "platform/threads/RunLoop.h"
#include "tests/core/RecordingNetworkLogger.h"
#include "tests/platform/http/HttpTestSupport.h"
#include "tests/support/MainLoop.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace vod {
namespace {

using testing::TestBackend;

using RecordingLogger = testing::RecordingNetworkLogger;

// What a completion handler received, and where.
struct Delivery {
  std::optional<HttpResponse> response;
  std::optional<Bytes> data;
  OptionalError error;
  // Result of isCurrent() on the expected queue, taken inside the handler, because it could not be
  // found out later.
  bool onQueue = false;
};

// Filled on the handler's queue while the test thread polls size(), so each access takes the
// mutex. Code that touches `list` directly, as recordInto does, has to lock it too.
struct Deliveries {
  std::mutex mutex;
  std::vector<Delivery> list;
  size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
  // Returns a copy, so the lock is not needed while the test inspects it. On an empty list at()
  // throws, so call it after waitForDelivery.
  Delivery first() {
    std::lock_guard lock(mutex);
    return list.at(0);
  }
};

// A backend route that holds its answer until the test releases it.
class HeldRoute {
 public:
  void install(backend::Backend& backend, const std::string& path) {
    // The route keeps a bare `this` and blocks the backend thread that serves the request, not the
    // test's own thread.
    backend.addRoute("POST", path, [this](const backend::HttpRequest&) {
      std::unique_lock lock(mutex_);
      arrived_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, which lets waitForArrival() and release() in. If release()
      // came first, the predicate already holds and the answer goes out at once; without any
      // release it goes out after 60 seconds.
      changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
      return backend::HttpResponse::text(200, "done\n");
    });
  }
  // arrived_ is never cleared, so this returns true at once when the request came in before the
  // call. False means that the wait timed out.
  bool waitForArrival() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kWaitTimeout, [&] { return arrived_; });
  }
  // Sets a lasting flag rather than just waking a waiter, so it also counts before the request
  // arrives, and a second call from the destructor changes nothing.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // A test that leaves early through a failed ASSERT still lets the backend thread go.
  ~HeldRoute() { release(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

class VODNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own root, set before user defaults are reset and before the network
    // object exists, so files are looked up below this folder from the start.
    root_ = Sandbox::makeTemporaryRoot();
    Sandbox::setRoot(root_);
    UserDefaults::resetStandardForTesting();
    // start() yields an error text, and comparing it with the empty string puts the reason into
    // the test output.
    ASSERT_EQ(backend_.start(), "");
    // Needs the started backend, whose certificate is accepted through this file. Without it the
    // https requests end as in the unknown authority test.
    Http::setExtraTrustedCAFile(backend_.caFile());
    network_ = VODNetwork::initWithReachabilityHost("localhost");
    ASSERT_TRUE(network_);
    network_->setLoggerDelegate(logger_);
  }
  void TearDown() override {
    // Releases the facade first, so that no new request can start through it while the steps below
    // wait for the running transfers.
    network_.reset();
    Http::setExtraTrustedCAFile({});
    // A transfer can outlive its network object and still has a temporary file to remove, so this
    // waits before the sandbox root is taken away.
    RunLoop::main().runUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout);
    // Let queued main-queue work of this test finish before its objects go: everything queued
    // before a task posted now has run once that task has.
    EXPECT_TRUE(testing::drainMain(testing::kWaitTimeout));
    VODLoggerResetForTesting();
    UserDefaults::resetStandardForTesting();
    Sandbox::setRoot({});
    std::filesystem::remove_all(root_);
  }

  // Builds a handler that records its arguments and whether it runs on `queue`; it does not switch
  // queues itself. Pass the queue given to the request, or the main queue when the request got
  // null. `deliveries` is held by reference and must outlive the handler, while the queue is kept
  // alive by the captured pointer.
  VODNetwork::CompletionHandler recordInto(Deliveries& deliveries, std::shared_ptr<DispatchQueue> queue) {
    return [&deliveries, queue](const std::optional<HttpResponse>& response, const std::optional<Bytes>& data,
                                const OptionalError& error) {
      std::lock_guard lock(deliveries.mutex);
      deliveries.list.push_back({response, data, error, queue->isCurrent()});
    };
  }

  // Pumps the main run loop until `deliveries` has one entry and the request is no longer recorded.
  void waitForDelivery(Deliveries& deliveries) {
    // A failed ASSERT here ends this helper, not the calling test.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return deliveries.size() > 0; }, testing::kWaitTimeout));
    // A second delivery would already be queued behind the first one.
    RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(deliveries.size(), 1u);
  }

  // A parse error is recorded as a test failure and yields a default Value, so the caller does not
  // read from a failed result.
  static Value json(const Bytes& data) {
    auto parsed = parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? parsed.value() : Value();
  }

  // Spelled out here instead of being asked from the session, so the tests pin the folder's
  // location as well.
  std::filesystem::path tempDirectory() const {
    return root_ / "Library" / "Application Support" / "Rivudiza" / "Network" /
           "VODNetworkTemporaryDirectory";
  }
  // A folder that does not exist sets `ec`, skips the loop and gives an empty list. An expectation
  // of no files therefore also holds when the folder was never created.
  std::vector<std::filesystem::path> tempFiles() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The error_code overloads end the walk instead of throwing, for instance when opening the
    // folder fails.
    for (auto it = std::filesystem::directory_iterator(tempDirectory(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }

  std::filesystem::path root_;
  TestBackend backend_;
  // The network hands its delegate out as a weak pointer, so the fixture keeps the logger alive
  // for the whole test.
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<VODNetwork> network_;
};

TEST_F(VODNetworkTest, PostArrivesGzippedWithItsThreeHeaders) {
  std::mutex mutex;
  std::optional<backend::HttpRequest> arrived;
  // Runs on a backend thread, hence the mutex around `arrived` here and again where the test reads
  // it.
  backend_.backend().addRoute("POST", "/capture", [&](const backend::HttpRequest& request) {
    std::lock_guard lock(mutex);
    arrived = request;
    return backend::HttpResponse::text(200, "ok\n");
  });
  Bytes payload;
  // The literal has 17 characters with its final space, so the index 0 to 16 never reaches the
  // terminator. The repetition makes the payload compress well, which the length check below
  // relies on.
  for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<uint8_t>("log line payload "[i % 17]));
  auto queue = DispatchQueue::serial("test.network.post");
  Deliveries deliveries;
  auto id =
      network_->postURL(backend_.https("/capture"), payload, queue, false, recordInto(deliveries, queue));
  ASSERT_TRUE(id);
  // rfind with position 0 is a prefix test. The id carries the background prefix although this
  // upload was started with the background argument false.
  EXPECT_EQ(id->rfind("com.rivudiza.network.background-upload-", 0), 0u);
  waitForDelivery(deliveries);
  Delivery delivery = deliveries.first();
  EXPECT_TRUE(delivery.onQueue);
  ASSERT_FALSE(delivery.error) << delivery.error->description();
  ASSERT_TRUE(delivery.response);
  EXPECT_EQ(delivery.response->statusCode, 200);
  EXPECT_FALSE(delivery.data); // an upload hands back no body

  std::lock_guard lock(mutex);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->method, "POST");
  EXPECT_EQ(arrived->header("Content-Encoding"), "gzip");
  EXPECT_EQ(arrived->header("Content-Type"), "application/x-www-form-urlencoded");
  // Compresses the same payload again to get the expected length, which requires gzipCompress to
  // give output of equal length for equal input.
  EXPECT_EQ(arrived->header("Content-Length"), std::to_string(gzipCompress(payload).value().size()));
  EXPECT_LT(std::stoul(*arrived->header("Content-Length")), payload.size());
  // The backend inflated the body: it is the payload again.
  EXPECT_EQ(arrived->body, std::string(payload.begin(), payload.end()));
  EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(VODNetworkTest, GetCarriesTheCallersHeadersAndReturnsTheBody) {
  Deliveries deliveries;
  auto queue = DispatchQueue::serial("test.network.get");
  HttpHeaders headers{{"X-Api-Key", "key-1"}, {"If-None-Match", "\"abc\""}};
  ASSERT_TRUE(network_->getURL(backend_.https("/test/echo?app=1"), headers, queue, false,
                               recordInto(deliveries, queue)));
  waitForDelivery(deliveries);
  Delivery delivery = deliveries.first();
  ASSERT_FALSE(delivery.error) << delivery.error->description();
  ASSERT_TRUE(delivery.data);
  Value echo = json(*delivery.data);
  EXPECT_EQ(echo["method"], Value("GET"));
  // The echo lists headers as name and value pairs. In the map a repeated name would keep its last
  // value.
  std::map<std::string, std::string> received;
  for (const Value& pair : echo["headers"].asArray())
    received[pair.asArray()[0].asString()] = pair.asArray()[1].asString();
  EXPECT_EQ(received["X-Api-Key"], "key-1");
  EXPECT_EQ(received["If-None-Match"], "\"abc\"");
  // The downloading line names the host without the query.
  auto lines = logger_->linesWithCode(900001);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Downloading data. Host");
  EXPECT_EQ(lines[0].contexts, std::vector<Value>{Value(backend_.https("/test/echo"))});
}

TEST_F(VODNetworkTest, Redirect302IsDeliveredAnd303IsFollowed) {
  // Of the four codes 303 alone is followed; for the others the caller gets the redirect itself
  // and has to act on it.
  for (int status : {302, 301, 307, 303}) {
    SCOPED_TRACE(status);
    Deliveries deliveries;
    auto queue = DispatchQueue::main();
    ASSERT_TRUE(
        network_->getURL(backend_.https("/test/redirect/" + std::to_string(status) + "?to=/test/echo"), {},
                         nullptr, false, recordInto(deliveries, queue)));
    waitForDelivery(deliveries);
    Delivery delivery = deliveries.first();
    EXPECT_TRUE(delivery.onQueue); // a null queue means the main queue
    ASSERT_FALSE(delivery.error) << delivery.error->description();
    ASSERT_TRUE(delivery.response);
    if (status == 303) {
      EXPECT_EQ(delivery.response->statusCode, 200);
      // The echoed path proves that a second request reached the target, which status 200 alone
      // would not.
      EXPECT_EQ(json(*delivery.data)["path"], Value("/test/echo"));
    } else {
      EXPECT_EQ(delivery.response->statusCode, status);
      // Location arrives as the server sent it, still relative and not resolved against the
      // request URL.
      EXPECT_EQ(delivery.response->headers.get("Location"), "/test/echo");
    }
  }
}

TEST_F(VODNetworkTest, EmptyURLGivesCodeOneExactlyOnceOnTheGivenQueue) {
  auto queue = DispatchQueue::serial("test.network.empty");
  for (bool post : {true, false}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    Deliveries deliveries;
    std::optional<std::string> id =
        post ? network_->postURL("", Bytes{1, 2, 3}, queue, false, recordInto(deliveries, queue))
             : network_->getURL("", {}, queue, false, recordInto(deliveries, queue));
    // No id comes back, yet the handler is still called. A caller must not take the missing id as
    // a sign that it will hear nothing.
    EXPECT_FALSE(id);
    waitForDelivery(deliveries);
    Delivery delivery = deliveries.first();
    EXPECT_TRUE(delivery.onQueue);
    EXPECT_FALSE(delivery.response);
    EXPECT_FALSE(delivery.data);
    ASSERT_TRUE(delivery.error);
    EXPECT_EQ(delivery.error->domain, "com.rivudiza.network.ErrorDomain");
    EXPECT_EQ(delivery.error->code, 1);
    EXPECT_EQ(*delivery.error->userInfo.find("Context"), Value("Failed to create network request"));
  }
  auto warnings = logger_->linesWithCode(900002);
  // One warning per round of the loop, POST and GET, because the logger collects over the whole
  // test.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, VODNetworkLogLevel::Warning);
  EXPECT_EQ(warnings[0].message, "Failed to create network request. Code, error");
  EXPECT_EQ(warnings[0].contexts.at(0), Value(1));
  EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(VODNetworkTest, RequestThatCannotStartIsReportedOnceAndNotLeftInProgress) {
  auto queue = DispatchQueue::serial("test.network.nostart");
  // Neither string is empty, so both get past the check that gives code 1 and fail with code 4
  // when the request is to start.
  for (const char* url : {"not a url", "ftp://localhost/file"}) {
    SCOPED_TRACE(url);
    Deliveries deliveries;
    EXPECT_FALSE(network_->postURL(url, Bytes{1}, queue, false, recordInto(deliveries, queue)));
    // Checked before the run loop is pumped: the entry has to be gone when postURL returns, not
    // just after the report.
    EXPECT_FALSE(network_->hasUploadInProgress());
    waitForDelivery(deliveries);
    Delivery delivery = deliveries.first();
    ASSERT_TRUE(delivery.error);
    EXPECT_EQ(delivery.error->domain, "com.rivudiza.network.ErrorDomain");
    EXPECT_EQ(delivery.error->code, 4);
  }
  // The session's own failure is logged, the caller hears only the facade's report.
  EXPECT_EQ(logger_->linesWithCode(901017).size(), 2u);
  // Two lines of each code stand for the two URLs of the loop, one line per failed start.
  EXPECT_EQ(logger_->linesWithCode(900002).size(), 2u);
}

TEST_F(VODNetworkTest, UnknownCertificateAuthorityIsRefusedWithTheUntrustedServerLine) {
  // Takes back the CA file from SetUp, so the backend's certificate no longer leads to a known
  // authority.
  Http::setExtraTrustedCAFile({});
  Deliveries deliveries;
  // The request still starts and returns an id; the refusal comes later through the handler.
  ASSERT_TRUE(network_->getURL(backend_.https("/test/echo?secret=1"), {}, nullptr, false,
                               recordInto(deliveries, DispatchQueue::main())));
  waitForDelivery(deliveries);
  Delivery delivery = deliveries.first();
  ASSERT_TRUE(delivery.error);
  EXPECT_EQ(delivery.error->domain, kURLErrorDomain);
  EXPECT_EQ(delivery.error->code, kURLErrorServerCertificateUntrusted);
  EXPECT_FALSE(delivery.response);
  EXPECT_FALSE(delivery.data);
  auto challenge = logger_->linesWithCode(901006);
  auto cancelling = logger_->linesWithCode(901007);
  ASSERT_EQ(challenge.size(), 1u);
  ASSERT_EQ(cancelling.size(), 1u);
  EXPECT_EQ(cancelling[0].level, VODNetworkLogLevel::Debug);
  EXPECT_EQ(cancelling[0].message, "Cancelling authentication challenge for host. Host");
  // The logged address ends before the query, so `secret=1` does not reach the log.
  EXPECT_EQ(cancelling[0].contexts, std::vector<Value>{Value(backend_.https("/test/echo"))});
  auto errors = logger_->linesWithCode(901017);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].contexts.at(0), Value(kURLErrorServerCertificateUntrusted));
}

TEST_F(VODNetworkTest, GetDownloadsThroughAPrivateFileThatIsGoneAfterwards) {
  constexpr size_t kSize = 1 << 20;
  // Announces 90000 bytes, sends 4000 and closes, so the client has a partial download on its
  // hands when the error comes.
  testing::CannedServer cut("HTTP/1.1 200 OK\r\nContent-Length: 90000\r\nConnection: close\r\n\r\n" +
                            std::string(4000, 'c'));
  struct Case {
    const char* name;
    std::string url;
    bool succeeds;
  } cases[] = {
      {"whole body", backend_.https("/test/bytes?n=" + std::to_string(kSize)), true},
      {"cut off part-way", cut.url("/file"), false},
  };
  for (const Case& c : cases) {
    Deliveries deliveries;
    ASSERT_TRUE(network_->getURL(c.url, {}, nullptr, false, recordInto(deliveries, DispatchQueue::main())));
    waitForDelivery(deliveries);
    Delivery delivery = deliveries.first();
    if (c.succeeds) {
      ASSERT_FALSE(delivery.error) << delivery.error->description();
      ASSERT_TRUE(delivery.data);
      ASSERT_EQ(delivery.data->size(), kSize);
      // Expects byte i to be i % 251 and samples each 997th: offsets 0, 997 and 1994 give 0, 244
      // and 237. A shifted or reordered block would break the pattern.
      for (size_t i = 0; i < kSize; i += 997) ASSERT_EQ((*delivery.data)[i], i % 251) << i;
    } else {
      ASSERT_TRUE(delivery.error) << c.name;
      EXPECT_FALSE(delivery.data) << c.name;
    }
    EXPECT_TRUE(tempFiles().empty()) << c.name << ": neither the download nor a part of it is left";
    EXPECT_TRUE(logger_->linesWithCode(901001).empty());
    EXPECT_TRUE(logger_->linesWithCode(901002).empty());
  }
}

TEST_F(VODNetworkTest, TruncatedTransferIsAnErrorNotSuccess) {
  // The body has 9 of the 50 announced bytes. The status line says 200, but the missing rest must
  // turn the result into an error.
  testing::CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\ntruncated");
  Deliveries deliveries;
  ASSERT_TRUE(network_->getURL(server.url("/config"), {}, nullptr, false,
                               recordInto(deliveries, DispatchQueue::main())));
  waitForDelivery(deliveries);
  Delivery delivery = deliveries.first();
  ASSERT_TRUE(delivery.error);
  EXPECT_EQ(delivery.error->code, kURLErrorNetworkConnectionLost);
  EXPECT_FALSE(delivery.data);
}

TEST_F(VODNetworkTest, EmptyPayloadSendsAnEmptyGzipBody) {
  testing::CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Deliveries deliveries;
  ASSERT_TRUE(network_->postURL(server.url("/upload"), Bytes{}, nullptr, false,
                                recordInto(deliveries, DispatchQueue::main())));
  waitForDelivery(deliveries);
  EXPECT_FALSE(deliveries.first().error);
  auto heads = server.heads();
  // One head means that the upload was sent once, without a retry.
  ASSERT_EQ(heads.size(), 1u);
  std::string head = heads[0];
  // Header names are case-insensitive, so the head is lowered before the search. The cast to
  // unsigned char is needed because tolower is undefined for negative values.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A gzip stream of no data still has a header and trailer, so length 0 shows that compression is
  // skipped for an empty payload while the encoding header stays. The line breaks in the pattern
  // make it match a whole header line.
  EXPECT_NE(head.find("\r\ncontent-length: 0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\ncontent-encoding: gzip\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head; // nothing after the head
}

TEST_F(VODNetworkTest, TimeoutIntervalZeroMeansSixtySeconds) {
  struct Case {
    double interval;
    bool timesOut;
  };
  // The route answers after 1.5 seconds. An interval of 0.3 runs out first, whereas 0.0 must not
  // be taken as an immediate timeout.
  for (const Case& c : {Case{0.3, true}, Case{0.0, false}}) {
    SCOPED_TRACE(c.interval);
    network_->setTimeoutInterval(c.interval);
    // Zero reads back as zero; the getter does not show the interval that is used in its place.
    EXPECT_EQ(network_->timeoutInterval(), c.interval);
    Deliveries deliveries;
    ASSERT_TRUE(network_->getURL(backend_.https("/test/slow?ms=1500"), {}, nullptr, false,
                                 recordInto(deliveries, DispatchQueue::main())));
    waitForDelivery(deliveries);
    Delivery delivery = deliveries.first();
    if (c.timesOut) {
      ASSERT_TRUE(delivery.error);
      EXPECT_EQ(delivery.error->code, kURLErrorTimedOut);
    } else {
      EXPECT_FALSE(delivery.error);
      EXPECT_EQ(delivery.response->statusCode, 200);
    }
  }
}

TEST_F(VODNetworkTest, HasUploadInProgressUntilTheCompletionRanOnTheCallersQueue) {
  HeldRoute held;
  held.install(backend_.backend(), "/held");
  auto queue = DispatchQueue::serial("test.network.progress");
  // Starts as true, so the final check cannot pass unless the handler really stored false.
  std::atomic<bool> inProgressInHandler{true};
  std::atomic<bool> done{false};
  // The handler captures this copy by value, so the object it asks is alive when it runs.
  auto network = network_;
  ASSERT_TRUE(network_->postURL(
      backend_.https("/held"), Bytes{1, 2, 3}, queue, false,
      [&, network](const std::optional<HttpResponse>&, const std::optional<Bytes>&, const OptionalError&) {
        // Stored before `done`, so once the test sees `done` this value is there as well.
        inProgressInHandler = network->hasUploadInProgress();
        done = true;
      }));
  // Holds as soon as postURL returns, even before the backend has seen the request.
  EXPECT_TRUE(network_->hasUploadInProgress());
  ASSERT_TRUE(held.waitForArrival());
  EXPECT_TRUE(network_->hasUploadInProgress());
  held.release();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done.load(); }, testing::kWaitTimeout));
  EXPECT_FALSE(inProgressInHandler.load()); // removed just before the handler ran
  EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(VODNetworkTest, BackgroundPostLeavesOneTempFileDuringTheTransferAndNoneAfter) {
  HeldRoute held;
  held.install(backend_.backend(), "/held");
  Deliveries deliveries;
  Bytes payload(100000, 'z');
  auto id = network_->postURL(backend_.https("/held"), payload, nullptr, true,
                              recordInto(deliveries, DispatchQueue::main()));
  ASSERT_TRUE(id);
  ASSERT_TRUE(held.waitForArrival());
  // The route does not answer before release(), so the file is examined in the middle of the
  // transfer.
  auto files = tempFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), "VODUpload_temp_" + *id);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The body is readable and writable by the owner alone, and the folder below is closed to others
  // in the same way.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tempDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Neither the folder nor the file is backed up.
  EXPECT_TRUE(isExcludedFromBackup(tempDirectory()));
  EXPECT_TRUE(isExcludedFromBackup(files[0]));
  // The file holds the compressed body that is being sent.
  EXPECT_EQ(static_cast<size_t>(std::filesystem::file_size(files[0])), gzipCompress(payload).value().size());
  held.release();
  waitForDelivery(deliveries);
  EXPECT_FALSE(deliveries.first().error);
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(VODNetworkTest, CleanUpRemovesOldFilesButNeverOneInFlight) {
  HeldRoute held;
  held.install(backend_.backend(), "/held");
  Deliveries first;
  auto id = network_->postURL(backend_.https("/held"), Bytes{1}, nullptr, true,
                              recordInto(first, DispatchQueue::main()));
  ASSERT_TRUE(id);
  ASSERT_TRUE(held.waitForArrival());
  auto inFlight = tempDirectory() / ("VODUpload_temp_" + *id);
  ASSERT_TRUE(std::filesystem::exists(inFlight));
  // A stale file of an earlier process, and the in-flight file made to look just as old.
  auto stale = tempDirectory() / "VODUpload_temp_com.rivudiza.network.background-upload-OLD";
  { std::ofstream(stale) << "old"; }
  auto twoHoursAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  // The stream that wrote the file is closed by now. A later flush would set a new write time and
  // undo the ageing.
  std::filesystem::last_write_time(stale, twoHoursAgo);
  std::filesystem::last_write_time(inFlight, twoHoursAgo);
  auto fresh = tempDirectory() / "fresh";
  { std::ofstream(fresh) << "new"; }

  Deliveries second;
  // Starting another request is what triggers the clean-up. The file checks follow without pumping
  // the loop, so it has to be finished when postURL returns.
  ASSERT_TRUE(network_->postURL(backend_.https("/test/echo"), Bytes{2}, nullptr, false,
                                recordInto(second, DispatchQueue::main())));
  EXPECT_FALSE(std::filesystem::exists(stale));
  // Same age as the removed file, so the running transfer is what protects it.
  EXPECT_TRUE(std::filesystem::exists(inFlight));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  held.release();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return first.size() == 1 && second.size() == 1; },
                                       testing::kWaitTimeout));
  EXPECT_FALSE(std::filesystem::exists(inFlight));
}

TEST_F(VODNetworkTest, ReleasedNetworkNeverCallsTheHandler) {
  HeldRoute held;
  held.install(backend_.backend(), "/held");
  std::atomic<int> calls{0};
  ASSERT_TRUE(network_->postURL(backend_.https("/held"), Bytes{1}, nullptr, true,
                                [&](const std::optional<HttpResponse>&, const std::optional<Bytes>&,
                                    const OptionalError&) { ++calls; }));
  ASSERT_TRUE(held.waitForArrival());
  // Drops the fixture's reference while the backend still holds the request, so the transfer ends
  // with no facade to report to. The reset in TearDown then finds a null pointer, which is
  // harmless.
  network_.reset();
  held.release();
  ASSERT_TRUE(
      RunLoop::main().runUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout));
  // Gives a late handler another 100 milliseconds to show up; checking the counter at once could
  // miss it.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0);
  // The transfer still cleaned up its temp file.
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(VODNetworkTest, LocalhostBecomesReachableWhileTheMainLoopRuns) {
  struct Counter : VODNetworkReachabilityDelegate {
    void reachabilityDidChange() override { ++changes; }
    int changes = 0;
  };
  auto counter = std::make_shared<Counter>();
  // Made through init(), without naming a host; the checks below show that localhost is the
  // default.
  auto network = VODNetwork::init();
  ASSERT_TRUE(network);
  network->setReachabilityDelegate(counter);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return network->isNetworkConnected(); }, testing::kWaitTimeout));
  // Going from not connected to connected must be reported once, not once per check.
  EXPECT_EQ(counter->changes, 1);
  EXPECT_EQ(network->reachabilityChecker()->host(), "localhost");
  EXPECT_EQ(network->reachabilityChecker()->reachabilityStatus(), kVODReachabilityViaWifi);
}

TEST_F(VODNetworkTest, EmptyReachabilityHostYieldsNothing) {
  EXPECT_FALSE(VODNetwork::initWithReachabilityHost(""));
}

// Logging without a logger delegate: the console and the core logger.
class VODNetworkLoggingTest : public VODNetworkTest {
 protected:
  void SetUp() override {
    VODNetworkTest::SetUp();
    // Replaces the network from the base fixture by one without a logger delegate, so its messages
    // go to the console and the core logger. Capture starts last and leaves out the lines of the
    // set-up.
    network_ = VODNetwork::initWithReachabilityHost("localhost");
    LogSink::startCapture();
  }
  void TearDown() override {
    LogSink::stopCapture();
    VODNetworkTest::TearDown();
  }
  std::vector<std::string> texts() {
    // Flushes the core logger first, so that lines it has not written yet are part of the result.
    VODLoggerFlushForTesting();
    std::vector<std::string> out;
    for (const auto& line : LogSink::captured()) out.push_back(line.text);
    return out;
  }
};

TEST_F(VODNetworkLoggingTest, DebugDroppedWarningWrittenTwice) {
  // Debug mode is off by default, so this line must not appear in the capture at all.
  network_->vodNetwork_logWithLevelMessage(VODNetworkLogLevel::Debug, 900000, std::string("hidden"));
  network_->vodNetwork_logWithLevel(VODNetworkLogLevel::Warning, 900002, std::string("Careful"),
                                    {Value(7), Value(), Value("x")});
  auto lines = texts();
  ASSERT_EQ(lines.size(), 2u);
  // The console line comes first and the core logger repeats it with its own prefix and the code.
  // Contexts are joined by commas: 7, a null value and "x" become "7, (nil), x".
  EXPECT_EQ(lines[0], "<Rivudiza/Network/WARNING> Careful: 7, (nil), x");
  EXPECT_EQ(lines[1], "[Rivudiza/Core][I-NET900002] <Rivudiza/Network/WARNING> Careful: 7, (nil), x");
}

TEST_F(VODNetworkLoggingTest, MessageTextsAndDebugMode) {
  network_->setIsDebugModeEnabled(true);
  // A missing message and an empty one are told apart in the output, so the test sends one of
  // each.
  network_->vodNetwork_logWithLevelContext(VODNetworkLogLevel::Debug, 901003, std::nullopt, Value());
  network_->vodNetwork_logWithLevelMessage(VODNetworkLogLevel::Info, 902003, std::string(""));
  auto lines = texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "<Rivudiza/Network/DEBUG> (Message was nil)");
  // Searched for rather than indexed, since the core logger may write lines of its own in between.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "<Rivudiza/Network/INFO> (Message was empty)"),
            lines.end());
}

TEST_F(VODNetworkLoggingTest, NullLoggerDelegateIsRefused) {
  network_->setLoggerDelegate(logger_);
  network_->setLoggerDelegate(nullptr);
  // The refused null leaves the earlier delegate in place instead of clearing it.
  EXPECT_EQ(network_->loggerDelegate().lock(), logger_);
  auto lines = texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Rivudiza/Analytics][I-NET900002] Cannot set the network logger delegate: delegate "
                      "does not conform to "
                      "the network logger protocol.");
}

// Background session events.
class VODNetworkBackgroundEventsTest : public VODNetworkTest {};

TEST_F(VODNetworkBackgroundEventsTest, OtherComponentsIdentifiersAreIgnored) {
  bool called = false;
  VODNetwork::handleEventsForBackgroundURLSessionID("com.other.background", [&] { called = true; });
  // A handler would be called through the main loop, so the loop has to run for a while before its
  // absence means anything.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(called);
}

TEST_F(VODNetworkBackgroundEventsTest, UnknownSessionGetsAClientThatKeepsTheHandlerUntilDone) {
  bool called = false;
  // The prefix is the right one, but no session with this id was started in the test. With no
  // transfer to wait for, the handler is called once the loop runs.
  std::string id = "com.rivudiza.network.background-upload-RELAUNCHED";
  VODNetwork::handleEventsForBackgroundURLSessionID(id, [&] { called = true; });
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return called; }, testing::kWaitTimeout));
}

TEST_F(VODNetworkBackgroundEventsTest, HandlerOfARunningSessionIsCalledWhenItsTransferEnds) {
  HeldRoute held;
  held.install(backend_.backend(), "/held");
  Deliveries deliveries;
  auto id = network_->postURL(backend_.https("/held"), Bytes{1}, nullptr, true,
                              recordInto(deliveries, DispatchQueue::main()));
  ASSERT_TRUE(id);
  ASSERT_TRUE(held.waitForArrival());
  int calls = 0;
  VODNetwork::handleEventsForBackgroundURLSessionID(*id, [&] { ++calls; });
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
  // The transfer is still held, so the system's handler must wait, even though the loop has run
  // for 50 milliseconds.
  EXPECT_EQ(calls, 0);
  held.release();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return calls == 1; }, testing::kWaitTimeout));
  // The upload's own completion has been delivered by the time the system's handler has run.
  EXPECT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(logger_->linesWithCode(901003).size(), 1u);
}

TEST_F(VODNetworkBackgroundEventsTest, SecondSystemHandlerReplacesTheFirstAfterAWarning) {
  auto session = VODNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  int first = 0, second = 0;
  session->addSystemCompletionHandler([&] { ++first; }, session->sessionID());
  // A second handler for the same id takes the place of the first and logs 901011. The null
  // handler and the empty id in the next two calls are refused, with one line each under 901009
  // and 901010.
  session->addSystemCompletionHandler([&] { ++second; }, session->sessionID());
  session->addSystemCompletionHandler(nullptr, session->sessionID());
  session->addSystemCompletionHandler([&] { ++first; }, "");
  auto warnings = logger_->linesWithCode(901011);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].contexts, std::vector<Value>{Value(session->sessionID())});
  EXPECT_EQ(logger_->linesWithCode(901009).size(), 1u);
  EXPECT_EQ(logger_->linesWithCode(901010).size(), 1u);
  // Called by hand in place of the system. The handler runs later on the main loop, hence the wait
  // below.
  session->URLSessionDidFinishEventsForBackgroundURLSession(session->sessionID());
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return second == 1; }, testing::kWaitTimeout));
  // Stays 0 because one of the two handlers counting here was replaced and the other was refused
  // for its empty id.
  EXPECT_EQ(first, 0);
}

TEST(VODNetworkURLSessionIDTest, OnlyCheckedIdsNameFiles) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The id becomes part of a file name, so slashes and line breaks are refused even after the
  // right prefix, as are a foreign prefix and a suffix of 300 letters. The bare prefix without any
  // suffix is valid.
  const Case cases[] = {
      {"com.rivudiza.network.background-upload-6F1C6C5B-0E7A-4C38-9C58-3F3A2B5D9E10", true},
      {"com.rivudiza.network.background-upload", true},
      {"com.rivudiza.network.background-upload-../../../../etc/passwd", false},
      {"com.rivudiza.network.background-upload-a/b", false},
      {"com.rivudiza.network.background-upload-a\nb", false},
      {"com.other-upload-1", false},
      {"com.rivudiza.network.background-upload-" + std::string(300, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VODNetworkURLSession::isValidSessionID(c.id), c.valid) << c.id;
  }
}

TEST_F(VODNetworkTest, InvalidSessionIdFallsBackToAnInMemoryUpload) {
  auto session = VODNetworkURLSession::initWithNetworkLoggerDelegate(logger_);
  // Has the right prefix but contains slashes, so isValidSessionID rejects it. The setter still
  // takes it, and the check comes when a file path is needed.
  session->setSessionID("com.rivudiza.network.background-upload-/../escape");
  session->setBackgroundNetworkEnabled(true);
  // An empty path is the signal that no file may be used for this id.
  EXPECT_TRUE(session->temporaryFilePathWithSessionID(session->sessionID()).empty());
  HttpRequest request;
  request.url = backend_.https("/test/echo");
  request.method = "POST";
  request.bodyData = std::make_shared<Bytes>(Bytes{'o', 'k'});
  bool done = false;
  std::optional<Bytes> body;
  // The upload must still start although background mode is on and no file can be written; the
  // body is then sent from memory.
  ASSERT_TRUE(session->sessionIDFromAsyncPOSTRequest(
      request, [&](const std::optional<HttpResponse>& response, const std::optional<Bytes>&,
                   const std::string&, const OptionalError& error) {
        EXPECT_FALSE(error);
        EXPECT_EQ(response->statusCode, 200);
        done = true;
      }));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, testing::kWaitTimeout));
  // Falling back is logged once under this code, so the switch to memory does not go unnoticed.
  EXPECT_EQ(logger_->linesWithCode(901000).size(), 1u);
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "Library" / "Application Support" / "Rivudiza" / "escape"));
}

} // namespace
} // namespace vod
