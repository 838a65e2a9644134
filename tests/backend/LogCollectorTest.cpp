/*
 * Posts logs to the backend's /log route over HTTPS, then reads the collector's own records to see
 * what was kept. The fixture reaches the LogCollector inside the running backend, so a fault or
 * decoder set on it applies to the posts that follow. Attempts include posts answered with an
 * injected error or dropped, while the received count leaves those out. The limits test at the end
 * needs no server: it builds its own collectors and hands them requests directly.
 */
#include "backend/measurement/LogCollector.h"

#include "tests/backend/BackendFixture.h"

#include <chrono>

namespace vod::backend::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kCollectorWait = 60s;

class LogCollectorTest : public BackendTest {
 protected:
  // One flag decides both the header and the compression, so the two agree here. A test that needs
  // a damaged body calls request() itself. The result is empty when the connection closes without
  // an answer.
  std::optional<ClientResponse> postLog(std::string_view body, bool gzipped) {
    std::vector<std::string> headers = {"Content-Type: application/x-protobuf"};
    if (gzipped) headers.emplace_back("Content-Encoding: gzip");
    return request(backend_->httpsPort(), &tls_, "POST", "/log", gzipped ? gzip(body) : std::string(body),
                   headers);
  }
  LogCollector& collector() { return backend_->logCollector(); }
};

TEST_F(LogCollectorTest, StoresGzipBodiesInflated) {
  // The length is given because the payload holds a zero byte: built from the literal alone, the
  // string would stop after 22 of its 24 bytes.
  std::string payload("\x08\x96\x01 log request bytes \x00\xff", 24);
  auto response = postLog(payload, true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  ASSERT_TRUE(collector().waitForReceived(1, kCollectorWait));
  auto logs = collector().received();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].body, payload);
  EXPECT_EQ(logs[0].contentEncoding, "gzip");
  EXPECT_EQ(logs[0].contentType, "application/x-protobuf");
  EXPECT_FALSE(logs[0].decoded);
}

TEST_F(LogCollectorTest, StoresPlainBodiesAsTheyCame) {
  auto response = postLog("plain", false);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  auto logs = collector().received();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].body, "plain");
  EXPECT_EQ(logs[0].contentEncoding, "");
}

TEST_F(LogCollectorTest, CorruptGzipIsRefusedAndNotStored) {
  std::string broken = gzip("some text that compresses");
  // A gzip stream ends in an 8-byte trailer with checksum and length. Cutting 6 bytes leaves the
  // compressed data whole but the trailer incomplete, so a reader that skips the trailer would
  // miss the damage.
  broken.resize(broken.size() - 6);
  auto response = request(backend_->httpsPort(), &tls_, "POST", "/log", broken, {"Content-Encoding: gzip"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(collector().receivedCount(), 0u);
}

TEST_F(LogCollectorTest, OnlyPostIsAccepted) {
  auto response = get("/log", true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 405);
  // A request refused for its method is not even counted as an attempt.
  EXPECT_EQ(collector().attemptCount(), 0u);
}

TEST_F(LogCollectorTest, InjectedServerErrorsForTheNextRequests) {
  // The count limits the fault to two requests. The third post is served normally, so there are
  // three attempts but one stored log.
  collector().setFault(LogCollector::Fault::kServerError, 2);
  for (int i = 0; i < 2; ++i) {
    auto response = postLog("x", true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
  }
  auto response = postLog("y", true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(collector().attemptCount(), 3u);
  auto logs = collector().received();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].body, "y");
}

TEST_F(LogCollectorTest, InjectedDropsUntilCleared) {
  // Without a count the fault stays on until it is set to kNone.
  collector().setFault(LogCollector::Fault::kDropConnection);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(postLog("x", true));
  // A dropped post gives the client no answer to go by, so the count is waited for instead of read
  // at once.
  EXPECT_TRUE(collector().waitForAttempts(3, kCollectorWait));
  EXPECT_EQ(collector().receivedCount(), 0u);
  collector().setFault(LogCollector::Fault::kNone);
  auto response = postLog("z", true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(collector().receivedCount(), 1u);
}

TEST_F(LogCollectorTest, DecoderHookSeesEachBody) {
  collector().setDecoder([](std::string_view body) -> std::optional<Value> {
    if (body == "bad") return std::nullopt;
    return Value(static_cast<int64_t>(body.size()));
  });
  auto good = postLog("four", true);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  auto bad = postLog("bad", true);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto logs = collector().received();
  ASSERT_EQ(logs.size(), 2u);
  ASSERT_TRUE(logs[0].decoded);
  EXPECT_EQ(logs[0].decoded->asInt64(), 4);
  EXPECT_FALSE(logs[0].decodeFailed);
  EXPECT_FALSE(logs[1].decoded);
  EXPECT_TRUE(logs[1].decodeFailed);

  collector().clear();
  EXPECT_EQ(collector().receivedCount(), 0u);
  EXPECT_EQ(collector().attemptCount(), 0u);
}

// A client that uploads without end cannot grow the collector: it keeps the newest logs within
// its count and byte limits and drops the oldest.
TEST(LogCollectorLimitsTest, KeepsTheNewestLogsWithinItsLimits) {
  // Each late body is 4 digits plus 10,240 bytes, 10,244 in all. Two take 20,488 bytes and fit in
  // 25 * 1024 = 25,600; a third would make 30,732.
  const struct {
    LogCollectorLimits limits;
    size_t kept;
  } cases[] = {
      {LogCollectorLimits{}, 100},                 // the defaults: 100 logs (1 MB here)
      {LogCollectorLimits{100, 25 * 1024}, 2},     // the byte limit first
      {LogCollectorLimits{3, size_t{1} << 30}, 3}, // the count limit first
      {LogCollectorLimits{100, 1024}, 1},          // a body above the byte limit is kept alone
  };
  for (const auto& c : cases) {
    LogCollector collector(c.limits);
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/log";
    constexpr size_t kUploads = 2000;
    for (size_t i = 0; i < kUploads; ++i) {
      request.body = std::to_string(i) + std::string(10 * 1024, 'x');
      ASSERT_EQ(collector.handle(request).status, 200);
    }
    // The received count covers all accepted uploads, including those whose logs have since been
    // dropped.
    EXPECT_EQ(collector.receivedCount(), kUploads);
    auto logs = collector.received();
    ASSERT_EQ(logs.size(), c.kept) << c.limits.maxLogs << " " << c.limits.maxBytes;
    for (size_t i = 0; i < logs.size(); ++i) {
      // With 2 kept, the bodies must start with 1998 and 1999, oldest first. At most 100 are kept,
      // so the indexes are 1900 or higher and four characters hold them.
      EXPECT_EQ(logs[i].body.substr(0, 4), std::to_string(kUploads - c.kept + i)) << i;
    }
  }
}

} // namespace
} // namespace vod::backend::testing
