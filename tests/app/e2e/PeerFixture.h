// The scripted runs' side of window_peer (see WindowPeer.cpp for its commands): a peer as a child
// process in its own process group, one command at a time, and the fixture that serves the local
// backend in this process with the app's rules and an app bundle holding its client configuration.
#pragma once

#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "platform/stores/Sandbox.h"
#include "platform/uikit/Image.h"
#include "tests/app/BackendWithBundle.h"
#include "tests/support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace vod::app::e2e {

// Bounds every wait of the peer runs that should succeed: generous, for a busy machine.
inline constexpr std::chrono::seconds kWait{30};

// Whether `text` holds `part`.
inline bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One answer of a peer: "ok ..." or "error ...: why" (`head`), and the screen's dump.
struct PeerAnswer {
  bool ok = false;
  std::string head;
  std::string screen;
  std::string text() const { return head + "\n" + screen; }
};

class WindowPeer {
 public:
  // Starts window_peer on the device folder `dataDir` with exactly `environment`.
  WindowPeer(std::string name, const std::filesystem::path& dataDir,
             const std::vector<std::string>& environment)
      : name_(std::move(name)), process_({WINDOW_PEER_PATH, "--data-dir", dataDir.string()}, environment,
                                         vod::testing::ChildProcess::OpenInput{}) {}

  const std::string& name() const { return name_; }
  vod::testing::ChildProcess& process() { return process_; }

  // Sends one command and reads its answer. A peer that stops answering gives an error answer
  // with what it wrote to standard error.
  PeerAnswer send(const std::string& command) {
    PeerAnswer answer;
    if (!process_.sendInput(command + "\n")) {
      answer.head = "error " + command + ": the peer no longer reads its input\n" + process_.err();
      return answer;
    }
    size_t end = std::string::npos;
    bool answered = process_.waitForOutput([&](const std::string& out) {
      end = out.find("\nend\n", read_);
      return end != std::string::npos;
    });
    if (!answered) {
      answer.head = "error " + command + ": no answer; the peer wrote:\n" + process_.err();
      return answer;
    }
    std::string out = process_.out().substr(read_, end + 1 - read_);
    read_ = end + 5;
    size_t firstLine = out.find('\n');
    answer.head = out.substr(0, firstLine);
    answer.ok = answer.head.rfind("ok ", 0) == 0;
    for (size_t at = firstLine + 1; at < out.size();) {
      size_t lineEnd = out.find('\n', at);
      answer.screen += out.substr(at + 2, lineEnd - at - 2) + "\n"; // without the "| "
      at = lineEnd + 1;
    }
    return answer;
  }

  // Sends the commands in order; a fatal failure at the first one that fails, naming the peer.
  void run(const std::vector<std::string>& commands) {
    for (const auto& command : commands) {
      PeerAnswer answer = send(command);
      ASSERT_TRUE(answer.ok) << name_ << ": " << answer.text() << errorTail();
    }
  }
  // Sends one command that must succeed; its answer.
  PeerAnswer expectOk(const std::string& command) {
    PeerAnswer answer = send(command);
    EXPECT_TRUE(answer.ok) << name_ << ": " << answer.text() << errorTail();
    return answer;
  }

  // The end of what the app wrote to standard error (its log and its own output lines).
  std::string errorTail() const {
    std::string err = process_.err();
    constexpr size_t kTail = 3000;
    return "\n" + name_ + " wrote last:\n" + (err.size() > kTail ? err.substr(err.size() - kTail) : err);
  }

  // Ends the app: "quit", then its exit status (nullopt when it had to be killed).
  std::optional<int> quit() {
    send("quit");
    process_.closeInput();
    return process_.waitWithin(std::chrono::seconds(60));
  }

 private:
  std::string name_;
  vod::testing::ChildProcess process_;
  size_t read_ = 0;
};

// The local backend in this process serving the app's rules, an app bundle with its client
// configuration, and the peers' environment (offscreen unless a test says otherwise).
class PeerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Sandbox::makeTemporaryRoot();
    ASSERT_NO_FATAL_FAILURE(app::testing::startBackendWithBundle(root_, true, backend_, bundle_));
    std::filesystem::create_directories(root_ / "runtime");
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::vector<std::string> environment(const std::string& platform = "offscreen") const {
    return {"VOD_BUNDLE=" + bundle_.string(), "QT_QPA_PLATFORM=" + platform,
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(), "HOME=" + root_.string(), "LANG=C.UTF-8"};
  }
  std::unique_ptr<WindowPeer> startPeer(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = environment();
    for (auto& entry : extra) env.push_back(std::move(entry));
    return std::make_unique<WindowPeer>(name, root_ / name, env);
  }

  // Checks that `file` is a PNG of the whole window.
  static void expectWindowPicture(const std::filesystem::path& file) {
    auto picture = uikit::Image::imageWithContentsOfFile(file);
    ASSERT_TRUE(picture) << file;
    EXPECT_EQ(picture->width(), 390) << file;
    EXPECT_EQ(picture->height(), 780) << file;
  }

  std::string ns() const { return backend_->clientConfig().identity.databaseNamespace; }
  Value read(const std::string& path) const { return backend_->database().read(ns(), path); }

  std::filesystem::path root_;
  std::filesystem::path bundle_;
  std::unique_ptr<backend::Backend> backend_;
};

} // namespace vod::app::e2e
