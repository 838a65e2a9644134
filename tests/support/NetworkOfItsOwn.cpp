#include "tests/support/NetworkOfItsOwn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vod::testing {
namespace {

bool writeSmall(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Ends the program: it has left the machine's network and cannot go back to it.
[[noreturn]] void stuck(const char* what) {
  std::fprintf(stderr, "tests: %s in the test program's own network namespace: %s\n", what,
               std::strerror(errno));
  std::abort();
}

// A new namespace's loopback interface is down: up, it has 127.0.0.1 and ::1.
void bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) stuck("cannot open a socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) stuck("no loopback interface");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) stuck("the loopback interface does not come up");
  ::close(fd);
}

// Without CAP_SYS_ADMIN: a user namespace that maps this user and group onto themselves, owning the
// network namespace. The capabilities it gives are dropped once the loopback is up, so that the
// tests run with the rights they had (a file of theirs they may not read stays unreadable).
bool enterThroughUserNamespace(std::string& why) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    why += std::string(", nor a user namespace to make one in: ") + std::strerror(errno);
    return false;
  }
  // Unmapped, the user would own nothing it makes (and a process never leaves its user namespace).
  if (!writeSmall("/proc/self/setgroups", "deny") ||
      !writeSmall("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !writeSmall("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
    stuck("cannot map the user");
  bringLoopbackUp();
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capset, &header, none);
  return true;
}

// The threads of this process: a thread keeps the network it was started in.
size_t threadCount() {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/self/task", error);
  return error ? 0 : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

TestNetwork enter() {
  if (std::getenv(kNetworkOfTestVariable)) return TestNetwork::Inherited;
  std::string why;
  bool own = false;
  if (size_t threads = threadCount(); threads != 1) {
    why = "it runs " + std::to_string(threads) + " threads already";
  } else if (::unshare(CLONE_NEWNET) == 0) {
    bringLoopbackUp();
    own = true;
  } else {
    why = std::string("none for this user: ") + std::strerror(errno);
    own = enterThroughUserNamespace(why);
  }
  if (!own) {
    std::fprintf(stderr,
                 "tests: no network namespace of the program's own (%s): its listeners share the "
                 "machine's loopback with the programs running beside it\n",
                 why.c_str());
  }
  ::setenv(kNetworkOfTestVariable, std::to_string(::getpid()).c_str(), 1);
  return own ? TestNetwork::OwnNamespace : TestNetwork::MachineNetwork;
}

} // namespace

TestNetwork enterNetworkOfItsOwn() {
  static const TestNetwork network = enter();
  return network;
}

namespace {

// Before the program's own static initialisers: one may start a thread, and a program started by it
// then (the X suites start their X server there) must be in the test's network too.
[[gnu::constructor(101)]] void enterBeforeStaticInitialisers() {
  enterNetworkOfItsOwn();
}

} // namespace

} // namespace vod::testing
