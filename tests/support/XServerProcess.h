// An X server of a test program's own (Xvfb), listening on the abstract local socket only, on a
// display number that no other program of the machine uses while it runs.
//
// Each test program has a network of its own (NetworkOfItsOwn.h), so the abstract sockets of
// programs started together never clash and Xvfb would give each the same first number. But the
// keymap Xvfb compiles as it starts, and again for each layout it is given, goes to one file of
// the machine named after the display number (server-N.xkm, in /var/lib/xkb or /tmp): two servers
// of one number, compiling at the same moment, fail each other's keymap. So the number is taken
// machine-wide first, as X servers take theirs: the lock file /tmp/.X<N>-lock holding the
// program's process id, made whole at once by a link (an X server listening on a named socket
// takes the same lock and so keeps off it too). Where the server does not start, or `prepare` (its
// layout) fails, the next number is tried.
//
// Header-only, for the suites and programs that start an X server.
#pragma once

#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace vod::testing {

class XServerProcess {
 public:
  // Starts `xvfb` with `arguments` (its screen, -noreset...) and `environment`, then
  // `prepare(":N")`, which says what failed ("" when nothing did).
  XServerProcess(const std::string& xvfb, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment,
                 const std::function<std::string(const std::string&)>& prepare = {}) {
    // The numbers from kFirst on, from a place of the program's own, so that programs started
    // together seldom try the same ones.
    const int offset = static_cast<int>(::getpid() % kCount);
    int tries = 0;
    for (int i = 0; i < kCount && tries < kTries; ++i) {
      const int number = kFirst + (offset + i) % kCount;
      if (!takeNumber(number)) continue;
      ++tries;
      number_ = number;
      const std::string display = ":" + std::to_string(number);
      std::vector<std::string> command = {xvfb,        display, "-displayfd", "1",
                                          "-nolisten", "tcp",   "-nolisten",  "unix"};
      command.insert(command.end(), arguments.begin(), arguments.end());
      server_ = std::make_unique<ChildProcess>(command, environment);
      // It writes its number when it accepts clients.
      const bool ready =
          server_->waitForOutput([&](const std::string& out) { return out.find('\n') != std::string::npos; });
      if (ready && server_->out() == std::to_string(number) + "\n") {
        const std::string failed = prepare ? prepare(display) : std::string();
        if (failed.empty()) {
          display_ = display;
          whyNot_.clear();
          return;
        }
        whyNot_ = failed;
      } else {
        whyNot_ = "Xvfb did not start on " + display + ": " + server_->err();
      }
      stop();
    }
    if (tries == 0) whyNot_ = "no display number was free";
  }
  ~XServerProcess() { stop(); }
  XServerProcess(const XServerProcess&) = delete;
  XServerProcess& operator=(const XServerProcess&) = delete;

  // Whether it runs; else why not (say it in a skip).
  bool running() const { return !display_.empty(); }
  const std::string& whyNot() const { return whyNot_; }
  const std::string& display() const { return display_; } // ":N"

  // Stops the server (SIGTERM, as a session ends it) and frees its number: whether it ended within
  // its bound (else it was killed).
  bool stop() {
    bool ended = true;
    if (server_ && server_->started()) {
      server_->terminate();
      ended = server_->waitWithin(std::chrono::seconds(30)).has_value();
    }
    server_.reset();
    if (number_ >= 0) ::unlink(lockOf(number_).c_str());
    number_ = -1;
    display_.clear();
    return ended;
  }

 private:
  static constexpr int kFirst = 200; // above the numbers desktops and xvfb-run take
  static constexpr int kCount = 800;
  static constexpr int kTries = 5;

  static std::string lockOf(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }

  // Takes display `number` for this program: false when a live process holds it. A lock left by a
  // program that was killed is removed, for a later program to take.
  static bool takeNumber(int number) {
    const std::string lock = lockOf(number);
    const std::string whole = lock + "." + std::to_string(::getpid());
    const int fd = ::open(whole.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) return false;
    char pid[16];
    const int length = std::snprintf(pid, sizeof pid, "%10d\n", int(::getpid()));
    const bool written = ::write(fd, pid, size_t(length)) == length;
    ::close(fd);
    const bool linked = written && ::link(whole.c_str(), lock.c_str()) == 0;
    ::unlink(whole.c_str());
    if (linked || !written || errno != EEXIST) return linked;
    char held[16] = {};
    const int lockFd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFd < 0) return false;
    const ssize_t read = ::read(lockFd, held, sizeof held - 1);
    ::close(lockFd);
    const long holder = read > 0 ? std::strtol(held, nullptr, 10) : 0;
    if (holder > 0 && ::kill(pid_t(holder), 0) != 0 && errno == ESRCH) ::unlink(lock.c_str());
    return false;
  }

  std::unique_ptr<ChildProcess> server_;
  int number_ = -1;
  std::string display_;
  std::string whyNot_;
};

} // namespace vod::testing
