// Downloads that lose their connection or are stopped part-way continue from the bytes they hold,
// against a small loopback server that answers "Range" and "If-Range" and drops or stalls bodies
// on command.
#include "platform/network/FetcherService.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"
#include "tests/platform/http/HttpTestSupport.h"

#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/socket.h>

namespace vod {
namespace {

// One object over plain HTTP on 127.0.0.1, one request per connection. Each request may follow a
// scripted step: send only the first bytes of the body then close, or send them then stall until
// the server goes.
class RangeServer {
 public:
  // One step is taken per request, in order, whether or not the request has a range. For kCut and
  // kStall, bytes limits the body bytes sent. A kRefuseRange step gives its 416 only when it meets
  // a range that would otherwise be honoured, so a script must place it at the retry.
  struct Step {
    enum class Kind { kCut, kStall, kRefuseRange } kind;
    size_t bytes = 0;
  };

  RangeServer() {
    // The port is chosen here and stored in port_, before the accept thread starts and before
    // url() can be called.
    fd_ = testing::listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RangeServer() {
    {
      // Setting the flag under the mutex means a connection about to stall either sees it or is
      // already waiting when the notification comes.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stalled_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting down the listening socket wakes the blocked accept. The acceptor must be joined
    // first because it alone appends to connections_; after that the list can be walked without
    // the lock. The socket is closed last, when no thread uses it.
    acceptor_.join();
    for (auto& thread : connections_) thread.join();
    ::close(fd_);
  }

  void setObject(std::string bytes, std::string etag) {
    std::lock_guard lock(mutex_);
    object_ = std::move(bytes);
    etag_ = std::move(etag);
  }
  // The object becomes `bytes` as the next cut connection closes (before the client can retry).
  void changeObjectAfterNextCut(std::string bytes, std::string etag) {
    std::lock_guard lock(mutex_);
    change_ = {std::move(bytes), std::move(etag)};
  }
  void script(std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    steps_.assign(steps.begin(), steps.end());
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // Body bytes written to clients so far.
  size_t bodyBytesSent() const {
    std::lock_guard lock(mutex_);
    return bodyBytesSent_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/object"; }

 private:
  static std::optional<std::string> header(const std::string& head, const std::string& name) {
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The name must start the line and be followed directly by a colon, so looking up "Range"
      // does not match an "If-Range" line. A header with a blank value gives an empty string,
      // while a missing one gives nullopt.
      if (line.size() > name.size() && httpHeaderNameEquals(line.substr(0, name.size()), name) &&
          line[name.size()] == ':') {
        size_t start = line.find_first_not_of(' ', name.size() + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
      }
    }
    return std::nullopt;
  }

  void acceptLoop() {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      // The lock covers both the check and the append, so no connection thread is added once
      // stopping_ is set.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        return;
      }
      connections_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[4096];
    // The head may arrive in several reads, so it is gathered until the blank line. If the client
    // closes early, whatever came is still recorded as a request.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    std::optional<Step> step;
    std::string object, etag;
    {
      // The step, the object and its tag are taken under one lock, so the whole reply describes a
      // single version even if the object is replaced meanwhile.
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
      if (!steps_.empty()) {
        step = steps_.front();
        steps_.pop_front();
      }
      object = object_;
      etag = etag_;
    }
    std::optional<std::string> range = header(head, "Range");
    std::optional<std::string> ifRange = header(head, "If-Range");
    std::string status = "200 OK", extra, body = object;
    // A range counts only if If-Range is absent or equals the current tag. Otherwise the reply
    // stays a 200 with the whole object, which tells the client that its held bytes are out of
    // date.
    if (range && (!ifRange || *ifRange == etag)) {
      // Six characters are skipped and the number ends at the dash: "bytes=100000-" gives 100000.
      size_t first = std::stoul(range->substr(6)); // "bytes=N-"
      if ((step && step->kind == Step::Kind::kRefuseRange) || first >= object.size()) {
        status = "416 Range Not Satisfiable";
        extra = "Content-Range: bytes */" + std::to_string(object.size()) + "\r\n";
        body.clear();
        // Dropping the step lets the 416 go out as a complete reply with an empty body, not as a
        // cut or stalled one.
        step.reset();
      } else {
        status = "206 Partial Content";
        // The last position is inclusive: 300000 bytes continued from 100000 give "bytes
        // 100000-299999/300000" and a body of 200000.
        extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(object.size() - 1) +
                "/" + std::to_string(object.size()) + "\r\n";
        body = object.substr(first);
      }
    }
    // Content-Length announces the full body even when the step will send less. That gap is what
    // lets the client recognise a lost connection instead of a short but finished download.
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nETag: " + etag + "\r\n" + extra + "Connection: close\r\n\r\n";
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    size_t sending = step ? std::min(step->bytes, body.size()) : body.size();
    size_t sent = 0;
    while (sent < sending) {
      // A client that stops its fetch closes the socket early. MSG_NOSIGNAL turns the resulting
      // SIGPIPE, which would end the test process, into an error that leaves the loop.
      ssize_t n = ::send(client, body.data() + sent, sending - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    {
      std::unique_lock lock(mutex_);
      // Counted before any stall, so the bytes of a connection that is still held open already
      // show in the total.
      bodyBytesSent_ += sent;
      if (step && step->kind == Step::Kind::kStall) {
        // Waiting releases the mutex, so other requests are served while this one hangs. It ends
        // only when the server is destroyed.
        stalled_.wait(lock, [this] { return stopping_; });
      }
      if (step && step->kind == Step::Kind::kCut && change_) {
        object_ = std::move(change_->first);
        etag_ = std::move(change_->second);
        change_.reset();
      }
    }
    ::close(client); // a cut: the client holds fewer bytes than announced
  }

  // Guards everything the connection threads share with the test: the object and its tag, the
  // script, the pending change, the recorded heads, the byte count and the stop flag. fd_ and
  // port_ need no lock because they are set before the acceptor starts.
  mutable std::mutex mutex_;
  std::condition_variable stalled_;
  std::string object_;
  std::string etag_;
  std::deque<Step> steps_;
  std::optional<std::pair<std::string, std::string>> change_;
  // Heads accumulate over the server's whole life and are never cleared, so tests that loop index
  // from a count taken beforehand or from the end.
  std::vector<std::string> heads_;
  size_t bodyBytesSent_ = 0;
  bool stopping_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

std::string objectBytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  // The pattern repeats only every 251 bytes, so bytes stored twice or at a wrong offset, such as
  // 100000, change the content. Seed 1 begins 1, 8, 15. Seeds 1 and 9 differ at every position, so
  // two objects cannot be mixed unnoticed.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
  return bytes;
}

std::string readFile(const std::filesystem::path& file) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::stringstream read;
  read << std::ifstream(file, std::ios::binary).rdbuf();
  return read.str();
}

// Filled in on the callback queue. Counting the calls, not just noting one, lets the tests catch a
// completion that runs twice, or one that runs after a stop.
struct FetchOutcome {
  int calls = 0;
  std::optional<Bytes> body;
  OptionalError error;
};

class FetcherResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_->setCallbackQueue(queue_);
    service_->setRetryEnabled(true);
    // A short first delay keeps the retries quick.
    service_->setMinRetryInterval(std::chrono::milliseconds(10));
    server_.setObject(object_, "\"v1\"");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts `fetcher`; the returned result fills in when its completion runs.
  std::shared_ptr<FetchOutcome> begin(const std::shared_ptr<Fetcher>& fetcher) {
    // The completion holds its own reference to the outcome, so a late call still writes to live
    // memory after the test has moved on.
    auto result = std::make_shared<FetchOutcome>();
    fetcher->beginFetchWithCompletionHandler([result](std::optional<Bytes> body, OptionalError error) {
      ++result->calls;
      result->body = std::move(body);
      result->error = std::move(error);
    });
    return result;
  }
  // Waits for the completion and for every transfer to be over.
  void wait(const std::shared_ptr<FetchOutcome>& result) {
    EXPECT_TRUE(testing::waitUntil(
        [&] {
          int calls = 0;
          // The count is read on the serial queue that also runs the completion, so the read
          // cannot race the write.
          queue_->sync([&] { calls = result->calls; });
          return calls > 0;
        },
        testing::kWaitTimeout));
    EXPECT_TRUE(testing::waitUntil([] { return Http::activeTransferCount() == 0; }, testing::kWaitTimeout));
    // An empty block on the serial queue returns only after the callbacks queued before it. From
    // here the test thread can read outcomes and progress totals directly, and a second completion
    // already queued has been counted.
    queue_->sync([] {});
  }
  std::shared_ptr<Fetcher> fetcher(bool toFile) {
    HttpRequest request;
    request.url = server_.url();
    auto made = service_->fetcherWithRequest(request);
    if (toFile) made->setDestinationFileURL(destination_);
    return made;
  }
  // What the fetch produced: the body, or the destination's contents.
  std::string produced(const FetchOutcome& result, bool toFile) {
    if (toFile) return readFile(destination_);
    // The marker keeps a missing body apart from an empty one in a failure message.
    return result.body ? std::string(result.body->begin(), result.body->end()) : std::string("<none>");
  }
  // The folder holds the destination (when written) and nothing else: no partial file is left.
  void expectNoPartialFile() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      EXPECT_EQ(entry.path(), destination_) << entry.path();
    }
  }

  const std::string object_ = objectBytes(300000, 1);
  RangeServer server_;
  std::filesystem::path dir_ = Sandbox::makeTemporaryRoot();
  // Built from dir_, so it must stay declared after it. Members are destroyed in reverse order, so
  // the fixture's service and queue references go before the server.
  std::filesystem::path destination_ = dir_ / "photo.jpg";
  std::shared_ptr<FetcherService> service_ = FetcherService::create();
  std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("test.fetcher.resume");
};

TEST_F(FetcherResumeTest, ALostConnectionAsksOnlyForTheRestAndStoresEveryByteOnce) {
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "to a file" : "in memory");
    // The first request delivers 100000 bytes, the second 50000 of the remaining 200000, and the
    // third finds no step left and delivers the last 150000.
    server_.script({{RangeServer::Step::Kind::kCut, 100000}, {RangeServer::Step::Kind::kCut, 50000}});
    // Both passes use the same server, so its totals are compared with the values from before this
    // pass.
    size_t sentBefore = server_.bodyBytesSent();
    size_t headsBefore = server_.heads().size();
    auto made = fetcher(toFile);
    auto totals = std::make_shared<std::vector<int64_t>>();
    made->setReceivedProgressBlock([totals](int64_t, int64_t total) { totals->push_back(total); });
    auto result = begin(made);
    wait(result);
    EXPECT_EQ(result->calls, 1);
    ASSERT_FALSE(result->error) << result->error->description();
    EXPECT_EQ(produced(*result, toFile), object_);
    // Three requests: the whole, then the rest twice; no byte went out twice.
    std::vector<std::string> heads = server_.heads();
    ASSERT_EQ(heads.size() - headsBefore, 3u);
    EXPECT_EQ(heads[headsBefore].find("Range:"), std::string::npos);
    EXPECT_NE(heads[headsBefore + 1].find("Range: bytes=100000-\r\n"), std::string::npos);
    EXPECT_NE(heads[headsBefore + 1].find("If-Range: \"v1\"\r\n"), std::string::npos);
    EXPECT_NE(heads[headsBefore + 2].find("Range: bytes=150000-\r\n"), std::string::npos);
    // The server counts what it sent once its last send returns, which can be after the client
    // has read it all.
    EXPECT_TRUE(testing::waitUntil([&] { return server_.bodyBytesSent() - sentBefore >= object_.size(); },
                                   testing::kWaitTimeout));
    // The wait above only shows that enough was sent; this shows that no more was, so a retry that
    // repeated held bytes would fail here.
    EXPECT_EQ(server_.bodyBytesSent() - sentBefore, object_.size());
    ASSERT_FALSE(totals->empty());
    EXPECT_EQ(totals->back(), static_cast<int64_t>(object_.size()));
    // Totals include the bytes held from earlier connections. A count that restarted at zero on a
    // retry would break the order.
    EXPECT_TRUE(std::is_sorted(totals->begin(), totals->end()));
    // The last reply announces only 150000 bytes, yet the expected length must stay that of the
    // whole object.
    EXPECT_EQ(made->expectedContentLength(), static_cast<int64_t>(object_.size()));
    expectNoPartialFile();
    // Clears the destination between passes; in the in-memory pass there is no such file and
    // remove simply returns false.
    std::filesystem::remove(destination_);
  }
}

TEST_F(FetcherResumeTest, AStoppedFetchHandsOnItsBytesAndTheResumedOneFetchesTheRest) {
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "to a file" : "in memory");
    // A stall, unlike a cut, leaves the connection open, so no retry starts before the test stops
    // the fetch. The resumed request finds the script empty and is served in full.
    server_.script({{RangeServer::Step::Kind::kStall, 120000}});
    size_t headsBefore = server_.heads().size();
    size_t sentBefore = server_.bodyBytesSent();
    auto made = fetcher(toFile);
    auto received = std::make_shared<std::atomic<int64_t>>(0);
    made->setReceivedProgressBlock([received](int64_t, int64_t total) { *received = total; });
    auto resumeData = std::make_shared<Bytes>();
    // Must be set before the stop, which is what produces the data.
    made->setResumeDataBlock([resumeData](const Bytes& data) { *resumeData = data; });
    auto first = begin(made);
    // Waiting for exactly 120000 makes the stop point known, so the range asked for later can be
    // checked to the byte.
    ASSERT_TRUE(testing::waitUntil([&] { return received->load() == 120000; }, testing::kWaitTimeout));
    made->stopFetching();
    // Checked with no wait, so the block must have run by the time stopFetching returns.
    ASSERT_FALSE(resumeData->empty());

    auto resumed = service_->fetcherWithDownloadResumeData(*resumeData);
    ASSERT_TRUE(resumed);
    if (toFile) resumed->setDestinationFileURL(destination_);
    auto second = begin(resumed);
    wait(second);
    // A stopped fetch never calls its completion. The count is reliable here because wait has
    // drained the callback queue.
    EXPECT_EQ(first->calls, 0);
    EXPECT_EQ(second->calls, 1);
    ASSERT_FALSE(second->error) << second->error->description();
    EXPECT_EQ(produced(*second, toFile), object_);
    std::vector<std::string> heads = server_.heads();
    ASSERT_EQ(heads.size() - headsBefore, 2u);
    EXPECT_NE(heads[headsBefore + 1].find("Range: bytes=120000-\r\n"), std::string::npos);
    // The server counts what it sent once its last send returns, which can be after the client
    // has read it all.
    EXPECT_TRUE(testing::waitUntil([&] { return server_.bodyBytesSent() - sentBefore >= object_.size(); },
                                   testing::kWaitTimeout));
    // 120000 from the stalled reply plus 180000 from the resumed one make 300000, with nothing
    // sent twice.
    EXPECT_EQ(server_.bodyBytesSent() - sentBefore, object_.size());
    expectNoPartialFile();
    std::filesystem::remove(destination_);
  }
}

TEST_F(FetcherResumeTest, HeldBytesThatCannotBeContinuedAreDroppedAndTheBodyStartsOver) {
  struct Case {
    const char* name;
    bool objectChanges; // the retry's If-Range no longer matches: a 200 with the new bytes
    bool refuseRange;   // the retry is answered 416: asked again without a range
  };
  const Case cases[] = {{"changed object", true, false}, {"refused range", false, true}};
  for (const Case& c : cases) {
    for (bool toFile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (toFile ? ", to a file" : ", in memory"));
      // An earlier pass may have left the "v2" object in place, so each pass starts from the same
      // one.
      server_.setObject(object_, "\"v1\"");
      std::string expected = object_;
      std::vector<RangeServer::Step> steps{{RangeServer::Step::Kind::kCut, 100000}};
      // The cut meets the first request and the refusal meets the retry. The third request,
      // without a range, has no step and gets the whole object.
      if (c.refuseRange) steps.push_back({RangeServer::Step::Kind::kRefuseRange, 0});
      server_.script(steps);
      if (c.objectChanges) {
        // The new object is shorter and differs at every byte, so the 100000 old bytes would show
        // if they were kept at the front or left at the end.
        expected = objectBytes(250000, 9);
        server_.changeObjectAfterNextCut(expected, "\"v2\"");
      }
      auto result = begin(fetcher(toFile));
      wait(result);
      EXPECT_EQ(result->calls, 1);
      ASSERT_FALSE(result->error) << result->error->description();
      EXPECT_EQ(produced(*result, toFile), expected);
      // A refused range takes three requests, so the retry is second from the end; a changed
      // object takes two, so it is the last.
      std::vector<std::string> heads = server_.heads();
      // The retry asked for the rest of "v1"; the body came whole, from the first byte.
      EXPECT_NE(heads[heads.size() - (c.refuseRange ? 2 : 1)].find("If-Range: \"v1\""), std::string::npos);
      if (c.refuseRange) {
        EXPECT_EQ(heads.back().find("Range:"), std::string::npos);
      }
      expectNoPartialFile();
      std::filesystem::remove(destination_);
    }
  }
}

TEST_F(FetcherResumeTest, HeldBytesCountTowardTheCapAndAFailedFetchLeavesNothing) {
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "to a file" : "in memory");
    auto made = fetcher(toFile);
    if (toFile) {
      // Cut on every request until the retries give up: nothing stays beside the destination.
      made->setMaxRetryInterval(std::chrono::milliseconds(30));
      // The script must outlast the retries: a request past its end would receive all the
      // remaining bytes and the fetch would succeed. Five steps deliver at most 5000 of the 300000
      // bytes.
      server_.script({{RangeServer::Step::Kind::kCut, 1000},
                      {RangeServer::Step::Kind::kCut, 1000},
                      {RangeServer::Step::Kind::kCut, 1000},
                      {RangeServer::Step::Kind::kCut, 1000},
                      {RangeServer::Step::Kind::kCut, 1000}});
    } else {
      // 100000 held plus the 200000 of the rest are beyond a 250000-byte cap, which the rest alone fits.
      made->setMaxResponseBytes(250000);
      server_.script({{RangeServer::Step::Kind::kCut, 100000}});
    }
    auto result = begin(made);
    wait(result);
    EXPECT_EQ(result->calls, 1);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->code,
              toFile ? kURLErrorNetworkConnectionLost : kURLErrorDataLengthExceedsMaximum);
    EXPECT_FALSE(std::filesystem::exists(destination_));
    expectNoPartialFile();
    // Drops steps the fetch did not use, which would otherwise be applied to later requests.
    server_.script({});
  }
}

TEST_F(FetcherResumeTest, ResumeDataThatIsMalformedOrNamesAForeignFileIsNotTrusted) {
  // Held bytes without a validator, or of another length than declared, are not resume data.
  std::string noValidator = R"({"url":"http://127.0.0.1:1/x","method":"GET","headers":[],)"
                            R"("partial":{"length":3}})";
  std::string text = R"({"url":"http://127.0.0.1:1/x","method":"GET","headers":[],)"
                     R"("partial":{"length":3,"validator":"\"v1\""}})";
  Bytes shortHeld(text.begin(), text.end());
  // A zero byte separates the JSON text from the held bytes. One byte follows it here while the
  // text declares three, so the data must be refused.
  shortHeld.push_back(0);
  shortHeld.push_back('a');
  EXPECT_FALSE(service_->fetcherWithDownloadResumeData(Bytes(noValidator.begin(), noValidator.end())));
  EXPECT_FALSE(service_->fetcherWithDownloadResumeData(shortHeld));

  // A "partial file" that is not one of the destination's is neither continued nor removed.
  std::filesystem::path foreign = dir_ / "keep.txt";
  // The three bytes match the declared length, and the validator matches the server's current tag,
  // so only the file itself can be the ground for leaving it out.
  std::ofstream(foreign) << "abc";
  std::string named = R"({"url":")" + server_.url() +
                      R"(","method":"GET","headers":[],"partial":{"length":3,"validator":"\"v1\"","file":")" +
                      foreign.string() + R"("}})";
  auto resumed = service_->fetcherWithDownloadResumeData(Bytes(named.begin(), named.end()));
  // Naming a foreign file does not void the data: the request is still usable, and the fetch
  // downloads the whole object from its first byte.
  ASSERT_TRUE(resumed);
  resumed->setDestinationFileURL(destination_);
  auto result = begin(resumed);
  wait(result);
  ASSERT_FALSE(result->error) << result->error->description();
  EXPECT_EQ(readFile(destination_), object_);
  EXPECT_EQ(readFile(foreign), "abc");
  // Discarding resume data cleans up after a partial download, so it too must leave a file that is
  // not the destination's own.
  FetcherService::discardDownloadResumeData(Bytes(named.begin(), named.end()), destination_);
  EXPECT_EQ(readFile(foreign), "abc");
}

} // namespace
} // namespace vod
