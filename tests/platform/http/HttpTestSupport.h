// Test support for suites that make HTTP requests: the local backend in a fresh folder, a loopback
// listener and a raw TCP server on it that answers with canned bytes, and waiting helpers.
#pragma once

#include "backend/Backend.h"
#include "platform/stores/Sandbox.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/WaitUntil.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vod::testing {

// The time-out of this suite's waits (waitUntil, tests/support/WaitUntil.h: no run loop pumped).
inline constexpr std::chrono::seconds kWaitTimeout{30};

// The local backend on ephemeral loopback ports with its own data folder.
class TestBackend {
 public:
  TestBackend() : dir_(Sandbox::makeTemporaryRoot()), backend_(options(dir_)) {}
  ~TestBackend() {
    backend_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Starts it; returns an empty string or the failure's description.
  std::string start() {
    OptionalError error = backend_.start();
    return error ? error->description() : std::string();
  }
  std::string https(std::string_view path) const {
    return "https://localhost:" + std::to_string(backend_.httpsPort()) + std::string(path);
  }
  std::string http(std::string_view path) const {
    return "http://localhost:" + std::to_string(backend_.httpPort()) + std::string(path);
  }
  backend::Backend& backend() { return backend_; }
  std::filesystem::path caFile() const { return backend_.caFile(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static backend::BackendOptions options(const std::filesystem::path& dir) {
    backend::BackendOptions options;
    options.dataDir = dir / "backend";
    return options;
  }
  std::filesystem::path dir_;
  backend::Backend backend_;
};

using vod::testing::listenOnLoopback;

// A plain-TCP server on 127.0.0.1 that reads one request head per connection, writes `reply` and
// closes the connection.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The request heads received so far (with any body bytes that came with them).
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

} // namespace vod::testing
