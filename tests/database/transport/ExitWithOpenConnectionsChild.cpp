// A process that returns from main while websocket connections are opening, open and sending:
// run by ProcessExitTest to show that the process then exits cleanly.
//   exit_with_open_connections <wss url> <trusted CA file> <connections>
#include "database/transport/websocket/FSRWebSocket.h"
#include "platform/threads/DispatchQueue.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class CountingDelegate : public vod::FSRWebSocketDelegate {
 public:
  std::atomic<int> opened{0};
  void webSocketDidReceiveMessage(vod::FSRWebSocket&, const vod::Value&) override {}
  void webSocketDidOpen(vod::FSRWebSocket& socket) override {
    ++opened;
    socket.send(vod::Value("hello"));
  }
  void webSocketDidFailWithError(vod::FSRWebSocket&, const vod::Error&) override {}
  void webSocketDidCloseWithCode(vod::FSRWebSocket&, int64_t, const std::optional<std::string>&,
                                 bool) override {}
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string url = argv[1];
  const std::string caFile = argv[2];
  const int count = std::atoi(argv[3]);
  auto delegate = std::make_shared<CountingDelegate>();
  std::vector<std::shared_ptr<vod::FSRWebSocket>> sockets;
  auto openOne = [&] {
    vod::FSRURLRequest request(url);
    request.trustedCAFile = caFile;
    auto socket = vod::FSRWebSocket::initWithURLRequest(request, std::nullopt,
                                                        vod::DispatchQueue::serial("child.delegate"));
    socket->setDelegate(delegate);
    sockets.push_back(socket);
    // Opened from pool threads, as the persistent connection does.
    vod::DispatchQueue::global()->async([socket] { socket->open(); });
  };
  for (int i = 0; i < count; ++i) openOne();
  // Half of them open and talking, then more still connecting when main returns.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (delegate->opened < count / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < count; ++i) openOne();
  return 0;
}
