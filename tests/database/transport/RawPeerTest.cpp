// The raw test peer itself: its waits outlast a signal the process catches (a fuzzing engine's
// timer interrupts blocking calls the same way).
#include "tests/database/transport/TransportTestSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vod::testing {
namespace raw_peer_test {

std::atomic<int> caught{0};

void countSignal(int) {
  caught.fetch_add(1);
}

// True once thread `tid` of this process blocks in the kernel (state 'S'), within kWait.
bool waitUntilBlocked(pid_t tid) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t name = text.rfind(')'); // the state follows the command name
    if (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S') return true;
    std::this_thread::yield();
  }
  return false;
}

// Sends the handled signal to `thread` once it blocks, and waits until the handler has run.
bool interruptWhenBlocked(pthread_t thread, pid_t tid) {
  if (!waitUntilBlocked(tid)) return false;
  int before = caught.load();
  pthread_kill(thread, SIGUSR1);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (caught.load() == before) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RawPeerTest, ACaughtSignalDoesNotEndAWait) {
  // A handler without SA_RESTART: a blocking call it interrupts fails with EINTR.
  struct sigaction action {};
  action.sa_handler = countSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  RawPeer peer;
  pthread_t self = pthread_self();
  pid_t tid = gettid();
  std::atomic<bool> interrupted{true};
  std::thread client([&] {
    // Interrupted while waiting for the connection, then while waiting for the request's bytes.
    if (!interruptWhenBlocked(self, tid)) interrupted = false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(peer.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (!interruptWhenBlocked(self, tid)) interrupted = false;
    const std::string request = "GET /.ws HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Then while the peer reads what follows.
    if (!interruptWhenBlocked(self, tid)) interrupted = false;
    ::send(fd, "tail", 4, MSG_NOSIGNAL);
    ::close(fd);
  });
  std::string request = peer.acceptUpgrade();
  std::string tail = peer.read(4);
  client.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(interrupted);
  EXPECT_GE(caught.load(), 3);
  EXPECT_EQ(request, "GET /.ws HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(tail, "tail");
}

} // namespace raw_peer_test
} // namespace vod::testing
