#include "tests/support/NetworkOfItsOwn.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/capability.h>
#include <net/if.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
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
// a user namespace that maps users and groups onto themselves and owns the network namespace.
// A user namespace gives its maker every capability, a full bounding set, no ambient ones and the
// default secure bits: once the loopback is up they are all taken back to those the process had,
// so that the tests run with the rights they had, and so do the programs they start (a file of
// theirs they may not read stays unreadable; root without CAP_NET_ADMIN keeps the others, over
// what the namespace maps, and starts programs without it).
enum class Way { Itself, ThroughUserNamespace };

struct Attempt {
  bool left = false;  // the process left the machine's network (and cannot go back to it)
  std::string failed; // empty when the namespace is made and usable
};

uint64_t bit(int capability) {
  return uint64_t{1} << capability;
}

// Everything of a process's rights that entering a user namespace changes.
struct Rights {
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {}; // effective, permitted, inheritable
  uint64_t bounding = 0;
  uint64_t ambient = 0;
  int securebits = 0;

  bool effective(int capability) const {
    return sets[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability);
  }
};

__user_cap_header_struct capabilityHeader() {
  return {_LINUX_CAPABILITY_VERSION_3, 0};
}

std::string readRights(Rights& rights) {
  __user_cap_header_struct header = capabilityHeader();
  if (::syscall(SYS_capget, &header, rights.sets) != 0) return failure("cannot read its capabilities");
  // The kernel refuses a capability past the last it knows.
  for (int capability = 0; capability < 64; ++capability) {
    int bounded = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (bounded < 0) break;
    if (bounded == 1) rights.bounding |= bit(capability);
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) == 1)
      rights.ambient |= bit(capability);
  }
  rights.securebits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  if (rights.securebits < 0) return failure("cannot read its secure bits");
  return "";
}

// In the order the kernel allows it, with every capability of the namespace still at hand: the
// inheritable set (which ambient capabilities need), the ambient set, the secure bits (after the
// ambient set, which one of them may close), the bounding set, and last the other two sets.
std::string restoreRights(const Rights& had) {
  __user_cap_header_struct header = capabilityHeader();
  __user_cap_data_struct all[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, all) != 0) return failure("cannot read its capabilities");
  for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) all[i].inheritable = had.sets[i].inheritable;
  header = capabilityHeader();
  if (::syscall(SYS_capset, &header, all) != 0)
    return failure("cannot take its inheritable capabilities back");
  for (int capability = 0; capability < 64; ++capability) {
    if ((had.ambient & bit(capability)) &&
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, capability, 0, 0) != 0)
      return failure("cannot take its ambient capabilities back");
  }
  if (::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) != had.securebits &&
      ::prctl(PR_SET_SECUREBITS, had.securebits, 0, 0, 0) != 0)
    return failure("cannot take its secure bits back");
  for (int capability = 0; capability < 64; ++capability) {
    int bounded = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (bounded < 0) break;
    if (bounded == 1 && !(had.bounding & bit(capability)) &&
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
      return failure("cannot narrow its bounding set to the one it had");
  }
  header = capabilityHeader();
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3];
  std::copy(std::begin(had.sets), std::end(had.sets), sets);
  if (::syscall(SYS_capset, &header, sets) != 0)
    return failure("cannot take its capabilities back to those it had");
  return "";
}

// The users (or groups) of this process's user namespace, each mapped onto itself: its map
// ("/proc/self/uid_map") read as a map of a namespace inside it.
std::string sameIds(const char* map) {
  std::ifstream file(map);
  std::ostringstream same;
  for (unsigned long inside, outside, count; file >> inside >> outside >> count;)
    same << inside << " " << inside << " " << count << "\n";
  return same.str();
}

// A process outside the new user namespace that maps every user and group of this one onto
// itself (a process inside may map only its own user): root's programs may then start others as
// another user (nobody, as a test does) and reach files of every owner as before. Started before
// the namespace is made, it writes the maps when told, and ends; its exit status says whether it
// wrote them. Only where the process may set any user and group (CAP_SETUID and CAP_SETGID).
class MapWriter {
 public:
  explicit MapWriter(const Rights& rights) {
    if (!rights.effective(CAP_SETUID) || !rights.effective(CAP_SETGID)) return;
    std::string uids = sameIds("/proc/self/uid_map"), gids = sameIds("/proc/self/gid_map");
    if (uids.empty() || gids.empty() || ::pipe2(go_, O_CLOEXEC) != 0) return;
    const std::string proc = "/proc/" + std::to_string(::getpid());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go_[1]);
      char told = 0;
      ssize_t n;
      while ((n = ::read(go_[0], &told, 1)) < 0 && errno == EINTR) {
      }
      bool written = n == 1 && writeSmall((proc + "/uid_map").c_str(), uids) &&
                     writeSmall((proc + "/gid_map").c_str(), gids);
      ::_exit(written ? 0 : 1);
    }
    ::close(go_[0]);
    go_[0] = -1;
  }
  MapWriter(const MapWriter&) = delete;
  MapWriter& operator=(const MapWriter&) = delete;
  // Told nothing, it ends without writing.
  ~MapWriter() {
    if (go_[1] >= 0) ::close(go_[1]);
    if (pid_ > 0) finish();
  }

  // Once the namespace is made: whether it wrote both maps.
  bool write() {
    if (pid_ <= 0) return false;
    [[maybe_unused]] ssize_t written = ::write(go_[1], "m", 1);
    ::close(go_[1]);
    go_[1] = -1;
    return finish();
  }

 private:
  bool finish() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  int go_[2] = {-1, -1};
  pid_t pid_ = 0;
};

// Whether a map of this process's user namespace has been written (a map is written once).
bool written(const char* map) {
  std::ifstream file(map);
  unsigned long first = 0;
  return static_cast<bool>(file >> first);
}

Attempt makeNamespace(Way way) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  Rights had;
  if (way == Way::ThroughUserNamespace) {
    if (std::string failed = readRights(had); !failed.empty()) return {false, failed};
  }
  std::optional<MapWriter> writer;
  if (way == Way::ThroughUserNamespace) writer.emplace(had);
  if (::unshare(way == Way::Itself ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return {false, std::strerror(errno)};
  // Unmapped, the user would own nothing it makes (and a process never leaves its user namespace).
  // Where no process outside mapped everyone, this user and group are mapped onto themselves.
  if (way == Way::ThroughUserNamespace && !writer->write() &&
      ((!written("/proc/self/uid_map") &&
        !writeSmall("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) ||
       (!written("/proc/self/gid_map") &&
        (!writeSmall("/proc/self/setgroups", "deny") ||
         !writeSmall("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")))))
    return {true, failure("cannot map the user")};
  if (std::string failed = bringLoopbackUp(); !failed.empty()) return {true, failed};
  if (way == Way::ThroughUserNamespace) {
    if (std::string failed = restoreRights(had); !failed.empty()) return {true, failed};
  }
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
