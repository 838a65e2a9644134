// A test program run by NetworkOfItsOwnTest as another user or with fewer rights: its one test
// writes the network it chose as it started ("network: own", "network: inherited" or "network:
// machine"), whether it can listen on its loopback ("listening on 127.0.0.1" or "cannot listen on
// 127.0.0.1: REASON"), its effective capabilities ("capabilities: HEX", the two words of the
// set, high then low) and those of a program it starts ("capabilities of a program it starts:
// HEX", as the program's /proc/self/status has them) on its standard output.
//   VOD_NETWORK_CHILD=1 support_network_child
#include "tests/support/NetworkOfItsOwn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// Started with an effective user other than its real one, this program is not dumpable: unless
// that user is root, not even its own threads may trace it, and its /proc files, its environment
// among them, are closed to it. The leak check at its end stops the world by tracing its threads,
// and would fail the program for that alone; an ASAN_OPTIONS given it could not be read to say so.
extern "C" const char* __asan_default_options() {
  return ::geteuid() != 0 && ::geteuid() != ::getuid() ? "detect_leaks=0" : "";
}
#endif

namespace {

const char* nameOf(vod::testing::TestNetwork network) {
  switch (network) {
  case vod::testing::TestNetwork::OwnNamespace:
    return "own";
  case vod::testing::TestNetwork::Inherited:
    return "inherited";
  case vod::testing::TestNetwork::MachineNetwork:
    return "machine";
  }
  return "?";
}

// The effective capabilities of `cat` reading its own status ("CapEff:\t000001ffffffffff"); empty
// when it could not be started.
std::string capabilitiesOfAProgramItStarts() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "";
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ends[1], 1);
    ::execlp("cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  std::string status;
  char buffer[4096];
  for (ssize_t n; child > 0 && (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    status.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  size_t at = status.find("CapEff:\t");
  if (at == std::string::npos) return "";
  at += 8;
  return status.substr(at, status.find('\n', at) - at);
}

TEST(NetworkOfItsOwnChild, TellsItsNetwork) {
  if (!std::getenv("VOD_NETWORK_CHILD")) GTEST_SKIP() << "runs only as the child of NetworkOfItsOwnTest";
  std::printf("network: %s\n", nameOf(vod::testing::enterNetworkOfItsOwn()));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd, 1) == 0)
    std::printf("listening on 127.0.0.1\n");
  else
    std::printf("cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
  if (fd >= 0) ::close(fd);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capget, &header, capabilities);
  std::printf("capabilities: %08x%08x\n", capabilities[1].effective, capabilities[0].effective);
  std::printf("capabilities of a program it starts: %s\n", capabilitiesOfAProgramItStarts().c_str());
  std::fflush(stdout);
}

} // namespace
