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
#include <sys/wait.h>
#include <unistd.h>

namespace vod::testing {
namespace {

// What failed, with the system's reason: "cannot map the user: Permission denied".
std::string failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool writeSmall(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

// A new namespace's loopback interface is down: up, it has 127.0.0.1 and ::1. Empty when it is up,
// else what failed.
std::string bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure("cannot open a socket");
  std::string failed;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failed = failure("no loopback interface");
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failed = failure("the loopback interface does not come up");
  }
  ::close(fd);
  return failed;
}

// The two ways to a namespace: by this process itself (with CAP_SYS_ADMIN), or without it, through
// a user namespace that maps this user and group onto themselves and owns the network namespace.
// The capabilities the user namespace gives are taken back to those the process had once the
// loopback is up, so that the tests run with the rights they had (a file of theirs they may not
// read stays unreadable; root without CAP_NET_ADMIN keeps the others, over what the namespace
// maps).
enum class Way { Itself, ThroughUserNamespace };

struct Attempt {
  bool left = false;  // the process left the machine's network (and cannot go back to it)
  std::string failed; // empty when the namespace is made and usable
};

Attempt makeNamespace(Way way) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct had[_LINUX_CAPABILITY_U32S_3] = {};
  if (way == Way::ThroughUserNamespace && ::syscall(SYS_capget, &header, had) != 0)
    return {false, failure("cannot read its capabilities")};
  if (::unshare(way == Way::Itself ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return {false, std::strerror(errno)};
  // Unmapped, the user would own nothing it makes (and a process never leaves its user namespace).
  if (way == Way::ThroughUserNamespace &&
      (!writeSmall("/proc/self/setgroups", "deny") ||
       !writeSmall("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
       !writeSmall("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")))
    return {true, failure("cannot map the user")};
  if (std::string failed = bringLoopbackUp(); !failed.empty()) return {true, failed};
  if (way == Way::ThroughUserNamespace && ::syscall(SYS_capset, &header, had) != 0)
    return {true, failure("cannot take its capabilities back to those it had")};
  return {true, ""};
}

// Makes the namespace `way` in a child process first, which ends then: a step refused once the
// process has left the machine's network (a user it cannot map, a loopback that does not come up)
// would leave it in a network it cannot use and cannot leave. Empty when the child made it, else
// what failed.
std::string tryInAChild(Way way) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failure("cannot open a pipe to try it");
  pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return failure("cannot start a process to try it");
  }
  if (child == 0) {
    ::close(ends[0]);
    std::string failed = makeNamespace(way).failed;
    [[maybe_unused]] ssize_t written = ::write(ends[1], failed.data(), failed.size());
    ::_exit(failed.empty() ? 0 : 1);
  }
  ::close(ends[1]);
  std::string failed;
  char buffer[256];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    failed.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return "the process that tried it ended abnormally";
  if (WEXITSTATUS(status) != 0 && failed.empty()) return "the process that tried it failed";
  return failed;
}

// Ends the program: it has left the machine's network and cannot go back to it.
[[noreturn]] void stuck(const std::string& failed) {
  std::fprintf(stderr, "tests: the test program cannot use the network namespace it has entered: %s\n",
               failed.c_str());
  std::abort();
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
  } else {
    // Each way is tried in a child first; the program takes the first that the child could make,
    // and stays on the machine's network where none could be.
    for (Way way : {Way::Itself, Way::ThroughUserNamespace}) {
      std::string failed = tryInAChild(way);
      if (failed.empty()) {
        Attempt attempt = makeNamespace(way);
        if (attempt.failed.empty()) {
          own = true;
          break;
        }
        // Refused here where it was given to the child a moment ago.
        if (attempt.left) stuck(attempt.failed);
        failed = attempt.failed;
      }
      why +=
          way == Way::Itself ? "none for this user: " + failed : ", nor through a user namespace: " + failed;
    }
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
