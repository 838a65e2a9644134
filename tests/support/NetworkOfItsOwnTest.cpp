// Each test program has a network of its own (NetworkOfItsOwn.h): the ports a backend of one keeps
// for its restart are never taken by a backend of another test program running beside it, even one
// that draws exactly the same ports, while the programs a test starts share the test's network. A
// test program that the machine gives a namespace it cannot use runs on the machine's network.
#include "tests/support/NetworkOfItsOwn.h"

#include "backend/Backend.h"
#include "platform/stores/Sandbox.h"
#include "tests/support/ChildProcess.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <memory>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace vod::testing {
namespace {

using Ports = std::array<unsigned, 4>; // HTTP, HTTPS, push socket, push gateway

Ports portsOf(const backend::Backend& backend) {
  const backend::ClientConfig& config = backend.clientConfig();
  return {config.httpPort, config.httpsPort, config.pushSocketPort, config.pushGatewayPort};
}

// support_kept_ports_child, starting a backend on the ports kept in `folder`, as a test program
// ctest runs beside this one (`beside`: without the variable that keeps a program this test starts
// in its network) or as a program this test starts. It runs until destroyed.
class KeptPortsChild {
 public:
  KeptPortsChild(const std::filesystem::path& folder, bool beside) {
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string text(*entry);
      if (!(beside && text.starts_with(std::string(kNetworkOfTestVariable) + "=")))
        environment.push_back(text);
    }
    environment.push_back("VOD_KEPT_PORTS_OF=" + folder.string());
    child_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{KEPT_PORTS_CHILD_PATH, "--gtest_brief=1"},
                                       environment, ChildProcess::OpenInput{});
  }
  // "started ..." or "failed: ..." as the child wrote it; empty when it wrote neither in time.
  std::string answer() {
    std::string line;
    child_->waitForOutput([&line](const std::string& out) {
      for (const char* start : {"started ", "failed: "}) {
        size_t at = out.find(start);
        size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end != std::string::npos) {
          line = out.substr(at, end - at);
          return true;
        }
      }
      return false;
    });
    return line;
  }
  std::string err() const { return child_->err(); }
  // Stops its backend and ends; its exit status.
  int end() {
    child_->closeInput();
    return child_->wait();
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

std::string started(const Ports& ports) {
  std::ostringstream text;
  text << "started " << ports[0] << " " << ports[1] << " " << ports[2] << " " << ports[3];
  return text.str();
}

class NetworkOfItsOwnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (enterNetworkOfItsOwn() == TestNetwork::MachineNetwork)
      GTEST_SKIP() << "this machine gives a test program no network namespace of its own";
    backend::BackendOptions options;
    options.dataDir = std::filesystem::temp_directory_path() / "backend";
    std::filesystem::remove_all(options.dataDir); // a fresh folder: no ports kept yet
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->localizedDescription();
    ports_ = portsOf(*backend_);
  }

  std::unique_ptr<backend::Backend> backend_;
  Ports ports_{};
};

// Two backends of two test programs on the very same ports at once, where on one network the
// second could take none of them; a program the test starts shares its network, and finds them
// taken.
TEST_F(NetworkOfItsOwnTest, ABackendOfAnotherTestProgramTakesTheSamePortsAtOnce) {
  struct Case {
    const char* name;
    bool beside;
  } cases[] = {{"a test program running beside this one", true}, {"a program this test starts", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptPortsChild child(backend_->dataDir(), c.beside);
    std::string answer = child.answer();
    if (c.beside) {
      EXPECT_EQ(answer, started(ports_)) << child.err();
    } else {
      EXPECT_TRUE(answer.starts_with("failed: ")) << answer << child.err();
      EXPECT_NE(answer.find("Address already in use"), std::string::npos) << answer;
    }
    EXPECT_EQ(child.end(), 0) << child.err();
  }
}

// The backend stops; a backend of another test program takes exactly the ports it keeps, as one
// that drew them from the same candidates would; the restart finds them free all the same.
TEST_F(NetworkOfItsOwnTest, ARestartFindsItsKeptPortsFreeWhileAnotherTestProgramsBackendHoldsThem) {
  backend_->stop();
  KeptPortsChild other(backend_->dataDir(), /*beside=*/true);
  ASSERT_EQ(other.answer(), started(ports_)) << other.err();
  OptionalError error = backend_->start();
  ASSERT_FALSE(error) << error->localizedDescription();
  EXPECT_EQ(portsOf(*backend_), ports_);
  EXPECT_EQ(other.end(), 0) << other.err();
}

// The rights a test program is started with: its real and effective user (its groups the same
// ids), and whether it may bring a network interface up (CAP_NET_ADMIN).
struct Rights {
  const char* name;
  uid_t realUser;
  uid_t effectiveUser;
  bool bringsInterfacesUp;
  const char* network; // the network it chooses: "own" or "machine"
};

constexpr uid_t kNobody = 65534;

// Whether a process as root may make a user namespace.
bool rootMakesUserNamespaces() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The effective capabilities of a program root starts (what the bounding set and the inheritable
// set give it), without CAP_NET_ADMIN unless `netAdmin`, as support_network_child writes them.
std::string capabilitiesOfRootsProgram(bool netAdmin) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capget, &header, capabilities);
  uint64_t set = uint64_t{capabilities[1].inheritable} << 32 | capabilities[0].inheritable;
  for (int capability = 0; capability < 64; ++capability)
    if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1) set |= uint64_t{1} << capability;
  if (!netAdmin) set &= ~(uint64_t{1} << CAP_NET_ADMIN);
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(set));
  return text;
}

// The first of `path` and the folders above it that other users may not pass through, if any.
std::optional<std::filesystem::path> closedToOthers(std::filesystem::path path) {
  for (;; path = path.parent_path()) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !(status.st_mode & S_IXOTH)) return path;
    if (path == path.root_path()) return std::nullopt;
  }
}

// support_network_child (its copy `program`) started as a test program ctest runs (outside the
// variable that keeps a program a test starts in its network) with `rights`, its temporary folder
// `folder`: its exit status (128 + the signal when a signal ended it) and its standard output and
// error together.
std::pair<int, std::string> runNetworkChild(const Rights& rights, const std::filesystem::path& program,
                                            const std::filesystem::path& folder) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    if (!text.starts_with(std::string(kNetworkOfTestVariable) + "=") && !text.starts_with("TMPDIR="))
      environment.push_back(text);
  }
  environment.push_back("TMPDIR=" + folder.string());
  environment.push_back("VOD_NETWORK_CHILD=1");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = program.string(), brief = "--gtest_brief=1";
  char* argv[] = {path.data(), brief.data(), nullptr};
  // The capabilities it is started with: all of this process's, or those without CAP_NET_ADMIN
  // (taken from the bounding set too, so that root does not get it back as it starts the program).
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3] = {};
  ::syscall(SYS_capget, &header, capabilities);
  __user_cap_data_struct& withoutNetAdmin = capabilities[CAP_TO_INDEX(CAP_NET_ADMIN)];
  withoutNetAdmin.effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
  withoutNetAdmin.permitted &= ~CAP_TO_MASK(CAP_NET_ADMIN);
  withoutNetAdmin.inheritable &= ~CAP_TO_MASK(CAP_NET_ADMIN);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, "cannot open a pipe"};
  pid_t child = ::fork();
  if (child == 0) {
    // Only calls safe between fork and exec in a program that runs threads.
    ::dup2(ends[1], 1);
    ::dup2(ends[1], 2);
    if (!rights.bringsInterfacesUp && (::prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0 ||
                                       ::syscall(SYS_capset, &header, capabilities) != 0))
      ::_exit(120);
    if (::setresgid(rights.realUser, rights.effectiveUser, rights.realUser) != 0 ||
        ::setresuid(rights.realUser, rights.effectiveUser, rights.realUser) != 0)
      ::_exit(121);
    ::execve(argv[0], argv, envp.data());
    ::_exit(122);
  }
  ::close(ends[1]);
  if (child < 0) {
    ::close(ends[0]);
    return {-1, "cannot start a process"};
  }
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A test program whose machine makes it a namespace it cannot use (a user namespace that cannot map
// its user, where its effective user is not the real one; a network namespace whose loopback does
// not come up) runs to its end: it says once that it stays on the machine's network, or makes its
// namespace the other way, and listens on its loopback, with the rights it was started with, and
// so do the programs it starts. Where the machine gives a namespace fully, as it does to root, or
// to a real user other than root whose effective user is root, the program has one as before.
// Run as root, or as root without CAP_NET_ADMIN (`capsh --drop=cap_net_admin --`), where the test
// program itself takes its namespace through a user namespace.
TEST(NetworkOfItsOwnRightsTest, AProgramGivenANamespaceItCannotUseRunsOnTheMachinesNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a test program as another user takes root";
  if (enterNetworkOfItsOwn() != TestNetwork::OwnNamespace)
    GTEST_SKIP() << "this machine gives a test program no network namespace of its own";
  if (!rootMakesUserNamespaces()) GTEST_SKIP() << "this machine gives root no user namespace";
  // A temporary folder that every user may write into (as the system's), inside this program's
  // sandbox, which is opened for the others to pass through (not to read) while they run; the
  // test program they start is a copy inside it (the build's folder may be closed to others).
  const std::filesystem::path sandbox = Sandbox::rootPath().parent_path();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "network-child";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0) << folder.string();
  struct stat sandboxStatus {};
  ASSERT_EQ(::stat(sandbox.c_str(), &sandboxStatus), 0) << sandbox.string();
  ASSERT_EQ(::chmod(sandbox.c_str(), (sandboxStatus.st_mode & 07777) | S_IXOTH), 0) << sandbox.string();
  struct Reclosed {
    std::filesystem::path sandbox;
    mode_t mode;
    ~Reclosed() { ::chmod(sandbox.c_str(), mode); }
  } reclosed{sandbox, sandboxStatus.st_mode & 07777};
  if (auto closed = closedToOthers(folder))
    GTEST_SKIP() << "another user cannot reach a folder of this test: " << closed->string()
                 << " is closed to others";
  const std::filesystem::path program = folder / "support_network_child";
  std::filesystem::copy_file(NETWORK_CHILD_PATH, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0) << program.string();

  const Rights cases[] = {
      {"root", 0, 0, true, "own"},
      {"root without CAP_NET_ADMIN: the loopback does not come up", 0, 0, false, "own"},
      {"the effective user nobody, the real user root: the user is not mapped", 0, kNobody, true, "machine"},
      {"the effective user root, the real user nobody", kNobody, 0, true, "own"},
  };
  for (const Rights& rights : cases) {
    SCOPED_TRACE(rights.name);
    auto [status, output] = runNetworkChild(rights, program, folder);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(std::string("network: ") + rights.network + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("listening on 127.0.0.1\n"), std::string::npos) << output;
    // The rights it was started with, whichever way it took to its network.
    const std::string capabilities = rights.effectiveUser == 0
                                         ? capabilitiesOfRootsProgram(rights.bringsInterfacesUp)
                                         : std::string(16, '0');
    EXPECT_NE(output.find("capabilities: " + capabilities + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("capabilities of a program it starts: " + capabilities + "\n"), std::string::npos)
        << output;
    EXPECT_EQ(occurrences(output, "tests: no network namespace of the program's own ("),
              std::string(rights.network) == "machine" ? 1u : 0u)
        << output;
  }
}

} // namespace
} // namespace vod::testing
