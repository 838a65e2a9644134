// A program run by a test as a child process: its standard output and error are read into strings
// by a thread of its own, its standard input is a text the test gives (or nothing). It runs in a
// process group of its own, and that group is killed when the test program ends, however it ends
// (a kill, the test runner's timeout, Ctrl+C): the kernel sends the child SIGKILL when the thread
// that started it ends (PR_SET_PDEATHSIG; start children from the program's main thread or from a
// thread that outlives them), and the program's GroupKeeper kills what the child started in its
// group (the bus an accessibility launcher starts, a script's backend).
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vod::testing {

// The keeper of the process groups of a test program's children: a process forked from the
// program as it starts its first child, in a group of its own and deaf to the signals that end a
// program gently, which the program tells each group it makes and each it has done with. When the
// program ends, its end of their pipe closes (nothing else holds it: it closes as a child
// executes its program), and the keeper kills the groups it was told of, then ends.
class GroupKeeper {
 public:
  static GroupKeeper& shared() {
    static GroupKeeper* keeper = new GroupKeeper; // never destroyed: its pipe stays open to the end
    return *keeper;
  }
  void keep(pid_t group) { tell(group); }
  void forget(pid_t group) { tell(-group); }

  // Whether a process of group `group` runs (one that ended and was not reaped yet does not).
  static bool groupRuns(pid_t group) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid pgrp ..."
      const size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      pid_t processGroup = 0;
      if ((rest >> state >> parent >> processGroup) && processGroup == group && state != "Z" && state != "X")
        return true;
    }
    return false;
  }

 private:
  GroupKeeper() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t keeper = ::fork();
    if (keeper == 0) keepUntilTheProgramEnds(ends[0]);
    ::close(ends[0]);
    if (keeper < 0) {
      ::close(ends[1]);
      return;
    }
    writeEnd_ = ends[1];
  }

  // In the keeper, a fork of a program that may run threads: async-signal-safe calls only.
  [[noreturn]] static void keepUntilTheProgramEnds(int readEnd) {
    ::setpgid(0, 0);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(number, SIG_IGN);
    // Nothing of the program's kept open (its sockets, its pipes) but the pipe, as standard input.
    ::dup2(readEnd, 0);
    if (::syscall(SYS_close_range, 1U, ~0U, 0U) != 0) {
      rlimit files{};
      const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
      for (rlim_t fd = 1; fd < limit && fd < 65536; ++fd) ::close(int(fd));
    }
    static pid_t groups[4096];
    size_t count = 0;
    for (;;) {
      pid_t told = 0;
      const ssize_t n = ::read(0, &told, sizeof told);
      if (n < 0 && errno == EINTR) continue;
      if (n != sizeof told) break;
      if (told > 0 && count < std::size(groups)) groups[count++] = told;
      for (size_t i = 0; told < 0 && i < count; ++i)
        if (groups[i] == -told) groups[i--] = groups[--count];
    }
    for (size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
  }

  void tell(pid_t value) {
    if (writeEnd_ < 0) return;
    ssize_t n = 0;
    do n = ::write(writeEnd_, &value, sizeof value); // whole, as less than PIPE_BUF
    while (n < 0 && errno == EINTR);
  }

  int writeEnd_ = -1;
};

class ChildProcess {
 public:
  static constexpr std::chrono::seconds kWait{60};

  // Starts `args[0]` (a path) with `args` and exactly `environment` ("NAME=value" entries), and
  // `input` on its standard input (none: an empty one).
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
               std::optional<std::string> input = std::nullopt) {
    start(args, environment, std::move(input), false);
  }
  // The same with its standard input left open: the test writes to it with sendInput() as it goes,
  // and closeInput() (or the end of the object) closes it.
  struct OpenInput {};
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment, OpenInput) {
    start(args, environment, std::nullopt, true);
  }
  ~ChildProcess() {
    closeInput();
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      reap();
    }
    if (pid_ > 0) GroupKeeper::shared().forget(pid_);
    finishReading(std::chrono::steady_clock::now() + kOutputGuard);
    if (writer_.joinable()) writer_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the exit, then at most kOutputGuard for its output to end (see waitWithin()); the
  // exit status (-1 when killed by a signal).
  int wait() {
    reap();
    finishReading(std::chrono::steady_clock::now() + kOutputGuard);
    if (writer_.joinable()) writer_.join();
    return exitStatus_;
  }
  // Waits at most `limit` for the exit and for the end of its output (which whatever it started
  // and left running keeps open): the exit status, or nullopt when either was not reached. Then
  // leftRunning() says what was still running, and it is killed: the child's process group. A
  // guard against a hang, not a measure of speed.
  std::optional<int> waitWithin(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (!exited_ && pid_ > 0) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exitedWith(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        noteLeftRunning("still running after " + std::to_string(limit.count()) + " s");
        ::kill(-pid_, SIGKILL);
        reap();
        finishReading(std::chrono::steady_clock::now() + kOutputGuard);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!finishReading(deadline)) return std::nullopt;
    if (writer_.joinable()) writer_.join();
    return exitStatus_;
  }
  // What a wait found still running when it gave up (processes of the child's group, by id and
  // command line), empty when none did.
  std::string leftRunning() const {
    std::lock_guard<std::mutex> guard(lock_);
    return leftRunning_;
  }
  void signal(int number) { ::kill(pid_, number); }
  // Writes `text` to the standard input left open (OpenInput); false when it is closed or the child
  // stopped reading.
  bool sendInput(const std::string& text) {
    ::signal(SIGPIPE, SIG_IGN); // a child that stops reading must not end the test
    size_t done = 0;
    while (inputFd_ >= 0 && done < text.size()) {
      ssize_t n = ::write(inputFd_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return inputFd_ >= 0;
  }
  void closeInput() {
    if (inputFd_ >= 0) ::close(inputFd_);
    inputFd_ = -1;
  }
  void terminate() { signal(SIGTERM); }
  std::string out() const {
    std::lock_guard<std::mutex> guard(lock_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> guard(lock_);
    return err_;
  }
  // Waits at most `limit` for the output to satisfy `predicate`; false at once when the output has
  // ended without it (the child exited, or closed it): nothing more can come.
  bool waitForOutput(const std::function<bool(const std::string&)>& predicate,
                     std::chrono::seconds limit = kWait) const {
    return waitFor([&] { return predicate(out()); }, limit);
  }
  bool waitForError(const std::function<bool(const std::string&)>& predicate) const {
    return waitFor([&] { return predicate(err()); });
  }
  // Whether its output has ended: it exited, or closed its output and error.
  bool outputEnded() const { return readerDone_.load(); }

 private:
  void start(const std::vector<std::string>& args, const std::vector<std::string>& environment,
             std::optional<std::string> input, bool keepInputOpen) {
    int out[2], err[2], in[2], execution[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 ||
        ::pipe2(execution, O_CLOEXEC) != 0)
      return;
    // Everything the child needs is made before the fork: the child of a threaded program may only
    // make async-signal-safe calls until it executes the program.
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environment;
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    GroupKeeper& keeper = GroupKeeper::shared(); // started before the child, which it must not be
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own process group, so that the end of the test takes down what it started too (a
      // script's backend or window would otherwise keep the output pipes open).
      ::setpgid(0, 0);
      // Killed when the program ends; a program that ended before this call is no longer the
      // parent, and the child then ends at once.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int ends[3][2] = {{in[0], 0}, {out[1], 1}, {err[1], 2}};
      for (const auto& [from, to] : ends) {
        if (from == to)
          ::fcntl(from, F_SETFD, 0);
        else
          ::dup2(from, to);
      }
      ::execve(argv[0], argv.data(), envp.data());
      const int error = errno; // told to the parent through the pipe that the execution closes
      [[maybe_unused]] ssize_t told = ::write(execution[1], &error, sizeof error);
      ::_exit(127);
    }
    ::close(execution[1]);
    if (pid_ > 0) {
      // Until the program is executed (the pipe closes) or could not be (its error comes).
      int error = 0;
      ssize_t n = 0;
      do n = ::read(execution[0], &error, sizeof error);
      while (n < 0 && errno == EINTR);
      if (n == sizeof error) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      } else {
        keeper.keep(pid_);
      }
    } else {
      pid_ = -1;
    }
    ::close(execution[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] {
      read(outFd, errFd);
      readerDone_.store(true);
    });
    if (keepInputOpen) {
      inputFd_ = in[1];
      return;
    }
    writer_ = std::thread([inFd = in[1], text = input.value_or("")] {
      ::signal(SIGPIPE, SIG_IGN); // a child that stops reading must not end the test
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(inFd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(inFd);
    });
  }

  bool waitFor(const std::function<bool()>& predicate, std::chrono::seconds limit = kWait) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
      if (readerDone_.load()) return predicate(); // the output ended: it can change no more
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Reads until both pipes end, or until told to stop (the pipes are then closed as they are).
  void read(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
      if (stopReading_.load()) {
        for (pollfd& fd : fds)
          if (fd.fd >= 0) ::close(fd.fd);
        break;
      }
      int ready = ::poll(fds, 2, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      }
    }
  }

  // How long the output may stay open once the child has exited, for a wait without a limit of
  // its own.
  static constexpr std::chrono::seconds kOutputGuard{20};

  // Waits for the exit, however long it takes.
  void reap() {
    int status = 0;
    if (!exited_ && pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) exitedWith(status);
  }
  // Notes the exit; the keeper forgets a group that has nothing left running, whose number another
  // group may take from then on.
  void exitedWith(int status) {
    exited_ = true;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!GroupKeeper::groupRuns(pid_)) GroupKeeper::shared().forget(pid_);
  }

  // Waits until the output has ended or `deadline`; past it, notes what still runs in the child's
  // group (what holds the output open), kills it and stops reading. Whether the output ended.
  bool finishReading(std::chrono::steady_clock::time_point deadline) {
    if (!reader_.joinable()) return true;
    while (!readerDone_.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool ended = readerDone_.load();
    if (!ended) {
      noteLeftRunning("its output still open after it exited");
      if (pid_ > 0) ::kill(-pid_, SIGKILL);
      stopReading_.store(true);
    }
    reader_.join();
    return ended;
  }

  // Notes `what`, and the processes of the child's process group: "<pid> <command line>" each.
  void noteLeftRunning(const std::string& what) {
    std::string text = what + ":";
    bool any = false;
    if (pid_ > 0) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (::getpgid(static_cast<pid_t>(std::stol(name))) != pid_) continue;
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        while (!command.empty() && command.back() == ' ') command.pop_back();
        text += "\n  " + name + " " + command;
        any = true;
      }
    }
    if (!any) text += " nothing of its process group is left (something it started left the group)";
    std::lock_guard<std::mutex> guard(lock_);
    if (!leftRunning_.empty()) leftRunning_ += "\n";
    leftRunning_ += text;
  }

  pid_t pid_ = -1;
  int inputFd_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  std::thread reader_;
  std::thread writer_;
  std::atomic<bool> readerDone_{false};
  std::atomic<bool> stopReading_{false};
  mutable std::mutex lock_;
  std::string out_;
  std::string err_;
  std::string leftRunning_;
};

} // namespace vod::testing
