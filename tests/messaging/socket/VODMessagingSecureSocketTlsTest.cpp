// The push socket's stream is verified TLS: against the local backend's TLS port it connects when
// the backend's CA is trusted, and fails before it is open (so before the version byte goes out)
// when it is not.
#include "backend/Backend.h"
#include "messaging/socket/VODMessagingSecureSocket.h"
#include "platform/network/SocketStream.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/RunLoop.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

using namespace std::chrono_literals;

class Events : public VODMessagingSecureSocketDelegate {
 public:
  void secureSocketDidReceiveData(VODMessagingSecureSocket&, const std::string&, int8_t) override {}
  void secureSocketDidSendProtoWithTag(VODMessagingSecureSocket&, int8_t,
                                       const std::optional<std::string>&) override {}
  void secureSocketDidConnect(VODMessagingSecureSocket& socket) override {
    ++connects;
    stateAtConnect = socket.state();
  }
  void didDisconnectWithSecureSocket(VODMessagingSecureSocket&) override { ++disconnects; }
  int connects = 0;
  int disconnects = 0;
  unsigned stateAtConnect = VODMessagingSecureSocket::kNotConnected;
};

class VODMessagingSecureSocketTlsTest : public ::testing::Test {
 protected:
  // The test's thread is the main run loop's thread: what the test calls directly runs as a turn of
  // that loop would (the socket's objects check it), and pumping the loop still runs its work.
  RunLoop::Scope onMainRunLoop_{RunLoop::main()};
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    backend::BackendOptions options;
    options.dataDir = root_ / "backend";
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->localizedDescription();
  }
  void TearDown() override {
    setExtraTrustedCAFile("");
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Connects to the backend's TLS port and waits for the first outcome.
  std::shared_ptr<Events> connect(const std::string& host) {
    auto events = std::make_shared<Events>();
    socket_ = VODMessagingSecureSocket::create();
    socket_->setDelegate(events);
    socket_->connectToHost(host, backend_->httpsPort(), RunLoop::main());
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return events->connects + events->disconnects > 0; }, 20s));
    return events;
  }

  std::filesystem::path root_;
  std::unique_ptr<backend::Backend> backend_;
  std::shared_ptr<VODMessagingSecureSocket> socket_;
};

TEST_F(VODMessagingSecureSocketTlsTest, TrustedBackendOpens) {
  setExtraTrustedCAFile(backend_->caFile().string());
  auto events = connect("localhost");
  EXPECT_EQ(events->connects, 1);
  // The backend may already have hung up on bytes that are not HTTP by the time the wait returns
  // (under load both events come in one turn), so the state is read as the socket announced it.
  EXPECT_EQ(events->stateAtConnect, VODMessagingSecureSocket::kOpen);
  socket_->disconnect();
  EXPECT_EQ(events->disconnects, 1);
}

TEST_F(VODMessagingSecureSocketTlsTest, UntrustedCertificateFailsBeforeOpening) {
  auto events = connect("localhost");
  EXPECT_EQ(events->connects, 0);
  EXPECT_EQ(events->disconnects, 1);
  EXPECT_EQ(socket_->state(), VODMessagingSecureSocket::kClosed);
}

} // namespace
} // namespace vod
