// scripts/run as a person runs it with a display (Qt's offscreen platform stands in for one): the
// backend and a window, then one more device on the same backend; and what it says without one.
#include "tests/tools/CliTestSupport.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace vod::testing {
namespace {

class RunScriptTest : public CliTest {
 protected:
  std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args,
                                    const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"/bin/bash", std::string(VOD_SOURCE_DIR) + "/scripts/run"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> settings{std::string("VOD_BUILD_DIR=") + VOD_BUILD_DIR, "JOBS=2"};
    settings.insert(settings.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv, environment(settings));
  }
  std::vector<std::string> display() const {
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    return {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string()};
  }
  // The process id of the app window `script` opened (a child named tavorin-quilo), or -1.
  static pid_t appOf(const ChildProcess& script) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid ..."
      size_t close = line.rfind(')');
      size_t open = line.find('(');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == script.pid() && line.substr(open + 1, close - open - 1) == "tavorin-quilo")
        return static_cast<pid_t>(std::stoi(line.substr(0, open)));
    }
    return -1;
  }
  static bool launched(const std::string& out) {
    // The app's last launch step: the backend's push gateway gave it a device token.
    return out.find("APNs token retrieved: ") != std::string::npos;
  }
};

TEST_F(RunScriptTest, OpensTheWindowThenOneMoreDeviceOnTheSameBackend) {
  auto first = run({}, display());
  ASSERT_TRUE(first->waitForOutput(launched, kScriptStartGuard)) << first->out() << first->err();
  EXPECT_NE(first->out().find("ready\n"), std::string::npos) << first->out();
  EXPECT_NE(first->out().find("app data: " + (folder_ / "xdg" / "org.vod.tasks").string() + "\n"),
            std::string::npos)
      << first->out();

  auto device = folder_ / "second-device";
  auto second = run({"--data-dir", device.string()}, display());
  ASSERT_TRUE(second->waitForOutput(launched, kScriptStartGuard)) << second->out() << second->err();
  EXPECT_NE(second->out().find("already running; opening one more window"), std::string::npos)
      << second->out();
  EXPECT_TRUE(std::filesystem::is_directory(device / "Library"));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "xdg" / "org.vod.tasks" / "Library"));

  // Ctrl-C ends the second run, which leaves the backend it did not start.
  second->signal(SIGINT);
  EXPECT_EQ(second->waitWithin(kHangGuard), 0) << second->leftRunning() << "\n" << second->err();
  EXPECT_EQ(first->err().find("local-backend: stopping"), std::string::npos) << first->err();
  // The first window ending (as when it is closed) ends the first run, which stops its backend.
  pid_t app = appOf(*first);
  ASSERT_GT(app, 0);
  ::kill(app, SIGTERM);
  EXPECT_EQ(first->waitWithin(kHangGuard), 0) << first->leftRunning() << "\n" << first->err();
  EXPECT_NE(first->err().find("local-backend: stopping"), std::string::npos) << first->err();
}

TEST_F(RunScriptTest, CtrlCEndsTheRunAndItsBackendEvenWhenTheWindowDoesNotEnd) {
  auto script = run({}, display());
  ASSERT_TRUE(script->waitForOutput(launched, kScriptStartGuard)) << script->out() << script->err();
  pid_t app = appOf(*script);
  ASSERT_GT(app, 0);
  // A window that does not end when asked: stopped, it cannot even hear SIGTERM.
  ASSERT_EQ(::kill(app, SIGSTOP), 0);
  script->signal(SIGINT);
  // Bounded over the whole run: what a hung script started would hold its output open.
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(script->pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         ended.si_pid == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (ended.si_pid == 0) ::kill(-script->pid(), SIGKILL);
  std::optional<int> status = script->waitWithin(kHangGuard);
  std::string err = script->err();
  EXPECT_NE(ended.si_pid, 0) << "the run did not end within " << kHangGuard.count() << " s of Ctrl-C\n"
                             << err;
  EXPECT_EQ(status, 0) << script->leftRunning() << "\n" << err;
  EXPECT_NE(err.find("the app did not end within"), std::string::npos) << err;
  EXPECT_NE(err.find("local-backend: stopping"), std::string::npos) << err;
  // The backend that held the folder is gone.
  std::ifstream lock(dataDir() / "backend.lock");
  pid_t backend = 0;
  ASSERT_TRUE(lock >> backend);
  EXPECT_NE(::kill(backend, 0), 0) << "the backend " << backend << " still runs";
}

TEST_F(RunScriptTest, WithoutADisplayOneMoreDeviceIsRefusedWithWhatToDo) {
  auto device = folder_ / "device";
  auto refused = run({"--data-dir", device.string()}, {});
  EXPECT_EQ(refused->waitWithin(kHangGuard), 2) << refused->leftRunning();
  EXPECT_NE(refused->err().find("no display"), std::string::npos) << refused->err();
  EXPECT_NE(refused->err().find("desktop session"), std::string::npos) << refused->err();
  EXPECT_FALSE(std::filesystem::exists(device));
  EXPECT_FALSE(std::filesystem::exists(dataDir()));
}

// A wait for a run ends at its bound, however the run hangs: a script that does not end, or one
// that ends and leaves what it started holding its output. Then it names what was left running,
// and that is gone.
TEST(ChildProcessWaitTest, EndsAtItsBoundNamingWhatWasLeftRunningAndKillsIt) {
  struct Case {
    const char* name;
    const char* script;
    const char* left; // a piece of what is named
  } cases[] = {
      {"a script that does not end", "sleep 97 & exec sleep 98", "sleep 98"},
      {"a script that ends and leaves a process holding its output", "sleep 99 & exit 0", "sleep 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child({"/bin/bash", "-c", c.script}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(child.started());
    // Long enough for bash to have started its children.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t group = child.pid();
    EXPECT_EQ(child.waitWithin(std::chrono::seconds(2)), std::nullopt);
    EXPECT_NE(child.leftRunning().find(c.left), std::string::npos) << child.leftRunning();
    // Killed: nothing of its group runs any more (a killed process not yet reaped by whoever
    // adopted it does not run).
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      gone = !GroupKeeper::groupRuns(group);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone) << "the process group " << group << " still runs";
  }
}

} // namespace
} // namespace vod::testing
