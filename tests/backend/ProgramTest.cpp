// The local-backend program as users start it, in its own process: it serves no test routes, and
// what anyone may send without credentials does not make it hold memory for ever.
#include "backend/Backend.h"
#include "messaging/socket/VODMessagingConnection.h"
#include "messaging/socket/VODMessagingDtalk.h"
#include "tests/backend/BackendFixture.h"
#include "tests/backend/BackendProcess.h"
#include "tests/backend/push/RawPushSocketClient.h"
#include "tests/support/PeakResident.h"

#include <fstream>
#include <thread>

namespace vod::backend::testing {
namespace {

using vod::testing::BackendProcess;

class ProgramTest : public ::testing::Test {
 protected:
  TempDir temp_;
};

TEST_F(ProgramTest, TheProgramServesNoTestRoutesWhileTestBuildsDo) {
  BackendProcess program(temp_.path() / "program");
  ASSERT_NE(program.port(), 0);
  BackendOptions options;
  options.dataDir = temp_.path() / "in-process";
  Backend inProcess(options);
  ASSERT_FALSE(inProcess.start());
  for (const char* target : {"/test/echo", "/test/status/200", "/test/redirect/302?to=https://example.com/",
                             "/test/bytes?n=10", "/test/slow?ms=1", "/test/drop"}) {
    SCOPED_TRACE(target);
    auto fromProgram = request(program.port(), nullptr, "GET", target);
    ASSERT_TRUE(fromProgram);
    EXPECT_EQ(fromProgram->status, 404);
    if (std::string_view(target) != "/test/drop") {
      auto fromTestBuild = request(inProcess.httpPort(), nullptr, "GET", target);
      ASSERT_TRUE(fromTestBuild);
      EXPECT_NE(fromTestBuild->status, 404);
    }
  }
}

// The resident size of a process in bytes (0 when it cannot be read).
size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Sends `count` POSTs of `body` to `target` on one kept-alive plain connection, each with the
// header lines `extra`; false when one is not answered with `status`.
bool postMany(uint16_t port, const std::string& target, const std::string& body, const std::string& extra,
              int status, int count) {
  auto connection = TestConnection::open(port, nullptr);
  if (!connection) return false;
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    if (!connection->send(head + body)) return false;
    std::optional<ClientResponse> response = connection->readResponse();
    if (!response || response->status != status) return false;
  }
  return true;
}

// `count` logins refused for a device that never checked in, each carrying `settings`.
bool refusedLogins(uint16_t port, const std::string& caFile, int count) {
  DtalkLoginRequest login =
      VODMessagingConnection::loginRequestWithToken("123", "4000000000", "pushsocket.localhost", 1);
  for (int i = 0; i < 64; ++i) {
    DtalkSetting* setting = login.add_setting();
    setting->set_name("s" + std::to_string(i));
    setting->set_value(std::string(128, 'v'));
  }
  const std::string bytes =
      std::string(1, '\x28') + vod::testing::pushSocketFrame(2, login.SerializeAsString());
  for (int i = 0; i < count; ++i) {
    vod::testing::RawPushSocketClient client;
    if (!client.open(port, caFile) || !client.write(bytes)) return false;
    if (!client.readVersion()) return false;
    std::optional<std::pair<int, std::string>> frame = client.readFrame();
    DtalkLoginResponse response;
    if (!frame || frame->first != 3 || !response.ParseFromString(frame->second) || !response.has_error())
      return false;
  }
  return true;
}

// Each kind of request is sent a few hundred times first (buffers, caches and the allocator settle),
// then 10,000 times more; the program's resident size may grow by 50 MiB at most over those.
TEST_F(ProgramTest, TenThousandUnauthenticatedRequestsLeaveTheResidentSizeBounded) {
  BackendProcess program(temp_.path() / "program");
  ASSERT_NE(program.port(), 0);
  ASSERT_NE(program.pushSocketPort(), 0);
  const std::string caFile = (temp_.path() / "program" / "tls" / "ca.pem").string();
  const std::string pad(16 * 1024, 'p');
  const std::string checkin = R"({"id":0.5,"security_token":0,"pad":")" + pad + R"("})";
  const std::string registration = "app=tasks&sender=1&pad=" + pad;
  auto load = [&](int count) {
    bool checkins = false;
    bool registrations = false;
    bool logins = false;
    std::thread a([&] {
      checkins =
          postMany(program.port(), "/checkin", checkin, "Content-Type: application/json\r\n", 400, count);
    });
    std::thread b([&] {
      registrations = postMany(program.port(), "/dcm/register4", registration,
                               "Content-Type: application/x-www-form-urlencoded\r\n", 401, count);
    });
    std::thread c([&] { logins = refusedLogins(program.pushSocketPort(), caFile, count); });
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(checkins);
    EXPECT_TRUE(registrations);
    EXPECT_TRUE(logins);
  };
  load(500);
  size_t before = residentBytes(program.pid());
  ASSERT_GT(before, 0u);
  load(10000);
  size_t after = residentBytes(program.pid());
  // Under a sanitizer the program's own bookkeeping takes a multiple of the work (shadow memory,
  // freed blocks held back): there it is only checked to have served every request.
  if (vod::testing::kResidentSizeMeasuresTheWork) {
    EXPECT_LE(after, before + (size_t{50} << 20))
        << "from " << (before >> 20) << " MiB to " << (after >> 20) << " MiB";
  }
}

} // namespace
} // namespace vod::backend::testing
