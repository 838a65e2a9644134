// The local backend's totals: what many heavy clients together may make the program hold. Memory is
// judged by the program's own peak resident size, run as its own process; disk by the spool folder.
#include "backend/http/Listen.h"
#include "backend/http/WorkerPool.h"
#include "backend/storage/StorageService.h"
#include "tests/backend/BackendFixture.h"
#include "tests/backend/BackendProcess.h"
#include "tests/support/PeakResident.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vod::backend::testing {
namespace {

constexpr const char* kBucket = "vod-local-bucket";
constexpr size_t kMiB = size_t{1} << 20;

// A plain connection to 127.0.0.1:port that sends a request announcing a body of `bodyBytes`, then
// the body a MiB at a time until it is all sent or the server answers or closes (whichever first).
void sendLargeBody(uint16_t port, const std::string& target, size_t bodyBytes) {
  std::unique_ptr<TestConnection> connection = TestConnection::open(port, nullptr);
  if (!connection) return;
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
  const std::string piece(kMiB, 'x');
  bool ok = connection->send(head);
  for (size_t sent = 0; ok && sent < bodyBytes;) {
    if (connection->readable()) break; // an answer (or the end) came: stop sending
    size_t size = std::min(piece.size(), bodyBytes - sent);
    ok = connection->send(std::string_view(piece).substr(0, size));
    sent += size;
  }
}

// The program on a data folder that holds objects of 200 MiB and 12 MiB; each case runs on a fresh
// process and checks that its peak resident size stays within 300 MiB of where it started.
TEST(ProgramTotalsTest, HeavyClientsLeaveThePeakResidentSizeNearWhereItStarted) {
  TempDir temp;
  std::filesystem::path dataDir = temp.path() / "data";
  std::string largeToken;
  std::string mediumToken;
  {
    Backend seeding(optionsFor(dataDir));
    ASSERT_FALSE(seeding.start());
    auto large = seeding.storage().seedObject(kBucket, "large.bin", std::string(200 * kMiB, 'l'));
    auto medium = seeding.storage().seedObject(kBucket, "medium.bin", std::string(12 * kMiB, 'm'));
    ASSERT_TRUE(std::holds_alternative<StorageObject>(large));
    ASSERT_TRUE(std::holds_alternative<StorageObject>(medium));
    largeToken = std::get<StorageObject>(large).downloadTokens;
    mediumToken = std::get<StorageObject>(medium).downloadTokens;
  }
  auto download = [](const std::string& name, const std::string& token) {
    return "GET /v0/b/" + std::string(kBucket) + "/o/" + name + "?alt=media&token=" + token +
           " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::function<void(vod::testing::BackendProcess& program, const TlsSettings& tls)> attack;
  };
  // Connections that ask for an object and read its first byte only.
  auto unreadDownloads = [](int count, std::string requestText) {
    return [count, requestText](vod::testing::BackendProcess& program, const TlsSettings& tls) {
      std::vector<std::unique_ptr<TestConnection>> connections;
      for (int i = 0; i < count; ++i) {
        std::unique_ptr<TestConnection> connection = TestConnection::open(program.httpsPort(), &tls);
        ASSERT_TRUE(connection) << i;
        ASSERT_TRUE(connection->send(requestText));
        connections.push_back(std::move(connection));
      }
      // Each answer has begun: whatever the program holds for it, it holds now.
      for (auto& connection : connections)
        EXPECT_EQ(connection->readBytes(9), std::optional<std::string>("HTTP/1.1 "));
    };
  };
  auto largeBodies = [](int count, size_t bytes, std::string target) {
    return [count, bytes, target](vod::testing::BackendProcess& program, const TlsSettings&) {
      std::vector<std::thread> senders;
      for (int i = 0; i < count; ++i)
        senders.emplace_back([&program, bytes, target] { sendLargeBody(program.port(), target, bytes); });
      for (std::thread& sender : senders) sender.join();
    };
  };
  const Case cases[] = {
      {"10 unread downloads of a 200 MiB object", unreadDownloads(10, download("large.bin", largeToken))},
      {"150 connections that never read a 12 MiB object",
       unreadDownloads(150, download("medium.bin", mediumToken))},
      {"40 unauthenticated 60 MiB bodies to an unknown route", largeBodies(40, 60 * kMiB, "/nowhere")},
      {"40 unauthenticated 60 MiB bodies to a route", largeBodies(40, 60 * kMiB, "/checkin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each start takes free ports: those the start before kept may be taken meanwhile by a backend
    // of another suite, and then this one would refuse to start (as it should for an app's ports).
    std::filesystem::remove(dataDir / "ports");
    vod::testing::BackendProcess program(dataDir);
    ASSERT_GT(program.httpsPort(), 0);
    TlsSettings tls;
    tls.caFile = (dataDir / "tls" / "ca.pem").string();
    tls.host = "localhost";
    std::optional<size_t> before = program.peakResidentBytes();
    ASSERT_TRUE(before);
    c.attack(program, tls);
    // Still serving.
    std::optional<ClientResponse> answer = request(program.port(), nullptr, "GET", "/nowhere");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    std::optional<size_t> peak = program.peakResidentBytes();
    ASSERT_TRUE(peak);
    // Under a sanitizer the program's own bookkeeping takes a multiple of the work (shadow memory,
    // freed blocks held back): there it is only checked to serve on.
    if (vod::testing::kResidentSizeMeasuresTheWork) {
      EXPECT_LT(*peak, *before + 300 * kMiB) << "started at " << *before / kMiB << " MiB";
    }
  }
}

// What the program's process itself reports: its limits, its open descriptors and the processor
// time it has used (/proc).
std::string limitsLine(pid_t pid, std::string_view name) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line))
    if (line.rfind(name, 0) == 0) return line.substr(name.size());
  return {};
}
// The descriptor the process would be given next (its lowest free number).
size_t lowestFreeDescriptor(pid_t pid) {
  std::set<size_t> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    used.insert(std::stoul(entry.path().filename().string()));
  size_t lowest = 0;
  while (used.count(lowest)) ++lowest;
  return lowest;
}
double processorSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
// Where the program stands with a connection a test opened to its port `serverPort` from
// `clientPort`, as the kernel tells it (/proc): waiting in the listener's queue, held by one of
// the program's descriptors, or neither (closed by the program, or not seen at all).
struct ServerEnd {
  bool queued = false;
  std::optional<size_t> descriptor;
};
ServerEnd serverEnd(pid_t pid, uint16_t serverPort, uint16_t clientPort) {
  const std::string process = "/proc/" + std::to_string(pid);
  auto portOf = [](const std::string& address) {
    size_t colon = address.find(':');
    return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
  };
  // The program's end of the connection: its state and its socket's inode (0 while no descriptor
  // holds it: not yet accepted, or let go).
  std::ifstream table(process + "/net/tcp");
  std::string line;
  std::getline(table, line); // the heading
  std::string state;
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, row, queues, timer, retransmits, uid, timeout, node;
    if (!(fields >> slot >> local >> remote >> row >> queues >> timer >> retransmits >> uid >> timeout >>
          node))
      continue;
    if (portOf(local) != serverPort || portOf(remote) != clientPort) continue;
    state = row;
    inode = node;
  }
  ServerEnd end;
  end.queued = state == "01" && inode == "0"; // established, no descriptor yet
  if (inode.empty() || inode == "0") return end;
  const std::string socket = "socket:[" + inode + "]";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(process + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string() == socket)
      end.descriptor = std::stoul(entry.path().filename().string());
  }
  return end;
}

bool setDescriptorLimit(pid_t pid, rlim_t soft) {
  rlimit limit{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  limit.rlim_cur = soft;
  return prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) == 0;
}

// The program raises its soft limit on descriptors to the hard one; its listeners close new
// connections while few descriptors are left (keeping them for files), wait instead of spinning
// while none is left, and serve again once some are freed.
TEST(ProgramDescriptorsTest, ConnectionsLeaveDescriptorsForFilesAndListenersServeAgainOnceSomeAreFree) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 1024) GTEST_SKIP() << "a hard limit under 1,024";
  TempDir temp;
  // Started with a low soft limit, as a login shell may give it.
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  vod::testing::BackendProcess program(temp.path() / "data");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(program.port(), 0);
  ASSERT_GT(program.pushSocketPort(), 0);
  std::istringstream limits(limitsLine(program.pid(), "Max open files"));
  std::string soft;
  std::string hard;
  limits >> soft >> hard;
  EXPECT_EQ(soft, hard) << "the soft limit was not raised";

  // No descriptor left: a request and a push socket connection wait in the listeners' queues, and
  // the listeners wait for descriptors instead of spinning.
  ASSERT_TRUE(setDescriptorLimit(program.pid(), lowestFreeDescriptor(program.pid())));
  std::unique_ptr<TestConnection> waiting = TestConnection::open(program.port(), nullptr);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->send("GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::unique_ptr<TestConnection> pushWaiting = TestConnection::open(program.pushSocketPort(), nullptr);
  ASSERT_TRUE(pushWaiting);
  double before = processorSeconds(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A listener that tried again at once would take most of a processor for the second.
  EXPECT_LT(processorSeconds(program.pid()) - before, 0.5);
  // Descriptors free again: both are served.
  ASSERT_TRUE(setDescriptorLimit(program.pid(), own.rlim_max));
  std::optional<ClientResponse> answer = waiting->readResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  TlsSettings tls;
  tls.caFile = (temp.path() / "data" / "tls" / "ca.pem").string();
  tls.host = "pushsocket.localhost";
  std::string error;
  EXPECT_TRUE(TestConnection::open(program.pushSocketPort(), &tls, &error)) << error;

  // A limit 200 descriptors past the lowest free one: connections past what the files need are closed at
  // once; the first ones stay. Closed, they make room for a client served as usual. Connections are
  // opened one by one, each followed until the program has settled it (kept on a descriptor below
  // those kept for files, or closed), until several have been closed: what is checked hangs neither on
  // how soon a busy machine lets the program accept nor on what else it holds meanwhile.
  const size_t limit = lowestFreeDescriptor(program.pid()) + 200;
  const size_t reserveFrom = limit - descriptorsKeptForFiles(limit);
  ASSERT_TRUE(setDescriptorLimit(program.pid(), limit));
  constexpr size_t kClosedWanted = 16;
  std::vector<std::unique_ptr<TestConnection>> flood;
  size_t closed = 0;
  for (size_t i = 0; closed < kClosedWanted && i < limit + kClosedWanted; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i) + " under the limit " + std::to_string(limit) +
                 ", which keeps the descriptors from " + std::to_string(reserveFrom) + " on for files");
    std::unique_ptr<TestConnection> connection = TestConnection::open(program.port(), nullptr);
    ASSERT_TRUE(connection);
    ServerEnd end;
    bool ended = false;
    vod::testing::waitUntil(
        [&] {
          ended = connection->readable();
          end = serverEnd(program.pid(), program.port(), connection->localPort());
          return ended || (end.descriptor && *end.descriptor < reserveFrom);
        },
        // Well within the minute after which the program closes a connection that sends nothing.
        std::chrono::seconds(20));
    if (ended) {
      ASSERT_GT(i, 0u) << "the first connection was closed";
      ++closed;
    } else if (end.descriptor && *end.descriptor < reserveFrom) {
      flood.push_back(std::move(connection));
    } else if (end.descriptor) {
      FAIL() << "accepted on descriptor " << *end.descriptor
             << ", one of those kept for files, and not closed";
    } else if (end.queued) {
      FAIL() << "never accepted: it still waits in the listener's queue";
    } else {
      FAIL() << "neither kept nor closed: the program holds no end of it";
    }
  }
  EXPECT_EQ(closed, kClosedWanted) << "connections past the descriptors kept for files were not closed";
  // Those kept stay open.
  for (size_t i = 0; i < flood.size(); ++i)
    EXPECT_FALSE(flood[i]->readable()) << "connection " << i << " was closed after it was kept";
  flood.clear();
  ASSERT_TRUE(setDescriptorLimit(program.pid(), own.rlim_max));
  std::optional<ClientResponse> later = request(program.port(), nullptr, "GET", "/nowhere");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 404);
}

class SpoolTotalTest : public BackendTest {
 protected:
  void adjust(BackendOptions& options) override {
    options.accounts = true;
    options.passwordHashCost.log2N = 10;
    options.maxUploadSpoolBytes = kMiB;
  }

  std::optional<ClientResponse> call(const std::string& uid, std::string_view method,
                                     const std::string& target, std::string_view body,
                                     std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Rivudiza " + backend_->issueDeveloperToken(uid));
    return request(backend_->httpsPort(), &tls_, method, target, body, headers);
  }
  // A new upload session of `uid`: its target.
  std::string start(const std::string& uid, const std::string& name) {
    auto started =
        call(uid, "POST", "/v0/b/" + std::string(kBucket) + "/o?uploadType=resumable&name=" + name, "{}");
    EXPECT_TRUE(started && started->status == 200);
    std::string url = started ? started->header("X-Upload-Session-URL").value_or("") : "";
    size_t path = url.find("/v0/");
    return path == std::string::npos ? std::string() : url.substr(path);
  }
  uint64_t spoolBytes() {
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(backend_->storage().uploadSpoolFolder()))
      total += entry.file_size();
    return total;
  }
};

// Several accounts, each within its own bounds, together reach the spool's total: the chunk past it
// is refused (and may come again), nothing past the total is written, and room made by a session
// that ends is taken.
TEST_F(SpoolTotalTest, AllUploadSessionsTogetherStayWithinTheSpoolTotal) {
  const std::string chunk(400 * 1024, 'c');
  struct Step {
    const char* uid;
    int session; // index into the sessions started
    int64_t offset;
    int status;
  };
  std::vector<std::string> sessions = {start("user-1", "a"), start("user-2", "b"), start("user-3", "c")};
  const Step steps[] = {
      {"user-1", 0, 0, 200},
      {"user-2", 1, 0, 200},
      {"user-3", 2, 0, 503},          // 1.2 MiB would pass the total
      {"user-1", 0, 400 * 1024, 503}, // so would the same account's next chunk
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.uid) + " at " + std::to_string(step.offset));
    auto answer = call(step.uid, "PUT", sessions[static_cast<size_t>(step.session)], chunk,
                       {"X-Upload-Command: upload", "X-Upload-Offset: " + std::to_string(step.offset)});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, step.status) << answer->body;
    EXPECT_EQ(answer->header("X-Upload-Status").value_or(""), "active");
    EXPECT_LE(spoolBytes(), kMiB);
  }
  // user-2's session ends; user-3's chunk, sent again, now fits.
  ASSERT_EQ(call("user-2", "PUT", sessions[1], "", {"X-Upload-Command: cancel"})->status, 200);
  auto again =
      call("user-3", "PUT", sessions[2], chunk, {"X-Upload-Command: upload, finalize", "X-Upload-Offset: 0"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(backend_->storage().object(kBucket, "c")->size, static_cast<int64_t>(chunk.size()));
  EXPECT_LE(spoolBytes(), kMiB);
}

// Password work queued first (sign-ins) starts before all the work queued without (sign-ups),
// however much of that waits.
TEST(WorkerPoolTest, WorkQueuedFirstStartsBeforeTheRest) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  std::vector<std::string> order;
  WorkerPool pool; // after what its jobs use: it is stopped (and its worker joined) before they go
  pool.start(1);
  // However the test leaves (a failed ASSERT returns early), the first job is let go first: else
  // its worker would wait for `released` forever and the pool's stop would never join it.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& released;
    ~Release() {
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
    }
  } release{mutex, changed, released};
  ASSERT_TRUE(pool.submit([&] {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      order.push_back(name);
      changed.notify_all();
    };
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit(record("sign-up " + std::to_string(i))));
  ASSERT_TRUE(pool.submit(record("sign-in 0"), true));
  ASSERT_TRUE(pool.submit(record("sign-up 5")));
  ASSERT_TRUE(pool.submit(record("sign-in 1"), true));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return order.size() == 8; }));
  }
  pool.stop();
  EXPECT_EQ(order, (std::vector<std::string>{"sign-in 0", "sign-in 1", "sign-up 0", "sign-up 1", "sign-up 2",
                                             "sign-up 3", "sign-up 4", "sign-up 5"}));
}

} // namespace
} // namespace vod::backend::testing
