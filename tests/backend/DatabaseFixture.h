// A local backend with its realtime database, in-process on ephemeral ports in a fresh folder, and
// raw protocol clients connected to it.
#pragma once

#include "backend/Backend.h"
#include "backend/database/DatabaseService.h"
#include "platform/text/Json.h"
#include "tests/support/DatabaseClient.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <vector>

namespace vod::testing {

using backend::DatabaseClient;
using backend::isReply;
using backend::kDatabaseWait;
using backend::pushBody;

// The value of a JSON text the test wrote (its fragments included).
inline Value parse(const std::string& json) {
  return parseJson(json, {true}).value();
}

class DatabaseTempDir {
 public:
  DatabaseTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-database-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~DatabaseTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  DatabaseTempDir(const DatabaseTempDir&) = delete;
  DatabaseTempDir& operator=(const DatabaseTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr const char* kNamespace = "vod-local";

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { startBackend(); }
  void TearDown() override { backend_.reset(); }

  void startBackend() {
    backend::BackendOptions options;
    options.dataDir = dataDir();
    options.realtimeDatabase = true;
    // A restart takes free ports again: the ports of the last start may have been taken by
    // another program on the machine meanwhile.
    options.keepPorts = false;
    configure(options);
    backend_ = std::make_unique<backend::Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->localizedDescription();
    db().setLogSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex_);
      logLines_.push_back(line);
    });
  }

  void stopBackend() { backend_.reset(); }
  // Lets a test change the backend's options before it starts.
  virtual void configure(backend::BackendOptions& /*options*/) {}

  std::filesystem::path dataDir() const { return temp_.path() / "data"; }
  backend::DatabaseService& db() { return backend_->database(); }
  uint16_t port() const { return backend_->httpPort(); }

  // Everything readable and writable, for tests that are not about access.
  void openRules() { ASSERT_FALSE(db().setRules({{"/", "true", "true"}})); }

  // A connected client whose handshake has been read.
  std::unique_ptr<DatabaseClient> connect(const std::string& ns = kNamespace) {
    auto client = std::make_unique<DatabaseClient>(port(), ns);
    Value handshake = client->handshake();
    EXPECT_TRUE(handshake["s"].isString());
    return client;
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> lock(logMutex_);
    return logLines_;
  }

  DatabaseTempDir temp_;
  std::unique_ptr<backend::Backend> backend_;
  std::mutex logMutex_;
  std::vector<std::string> logLines_;
};

inline Value status(const Value& replyBody) {
  return replyBody["s"];
}

} // namespace vod::testing
