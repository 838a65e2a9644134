// The local-backend program run by a test as its own process (LOCAL_BACKEND_PATH), for what only a
// real process can show: that what it acknowledged survives a SIGKILL, how much memory it took and
// what the program itself holds in memory.
#pragma once

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vod::testing {

// The backend as its own process, stopped with SIGKILL when the test is done with it.
class BackendProcess {
 public:
  explicit BackendProcess(const std::filesystem::path& dataDir) : dataDir_(dataDir) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string path = LOCAL_BACKEND_PATH;
    std::string dir = dataDir.string();
    std::vector<char*> argv{path.data(), const_cast<char*>("--data-dir"), dir.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[4096];
    while (out && fgets(line, sizeof line, out)) {
      std::string text(line);
      if (text.rfind("http-port=", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(text.substr(10)));
      if (text.rfind("https-port=", 0) == 0) httpsPort_ = static_cast<uint16_t>(std::stoi(text.substr(11)));
      if (text.rfind("push-socket-port=", 0) == 0)
        pushSocketPort_ = static_cast<uint16_t>(std::stoi(text.substr(17)));
      if (text == "ready\n") break;
    }
    if (out) fclose(out);
  }
  ~BackendProcess() { kill(); }

  uint16_t port() const { return port_; }

  // The process's peak resident size so far (VmHWM), while it runs.
  std::optional<size_t> peakResidentBytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return std::nullopt;
  }
  uint16_t httpsPort() const { return httpsPort_; }
  uint16_t pushSocketPort() const { return pushSocketPort_; }
  pid_t pid() const { return pid_; }

  // The local developer's ID token, which the program issues into its data folder at start (empty
  // when there is none).
  std::string devToken() const {
    std::ifstream file(dataDir_ / "keys" / "dev-id-token");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path dataDir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t httpsPort_ = 0;
  uint16_t pushSocketPort_ = 0;
};

} // namespace vod::testing
