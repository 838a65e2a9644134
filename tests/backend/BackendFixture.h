// A backend started in-process on ephemeral loopback ports, in a fresh data folder.
#pragma once

#include "backend/Backend.h"
#include "tests/backend/TestClient.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string>

namespace vod::backend::testing {

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vod-backend-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline BackendOptions optionsFor(const std::filesystem::path& dataDir) {
  BackendOptions options;
  options.dataDir = dataDir;
  return options;
}

class BackendTest : public ::testing::Test {
 protected:
  // Subclasses may change the options before the backend starts.
  virtual void adjust(BackendOptions&) {}

  void SetUp() override {
    BackendOptions options;
    options.dataDir = temp_.path() / "data";
    adjust(options);
    backend_ = std::make_unique<Backend>(options);
    OptionalError error = backend_->start();
    ASSERT_FALSE(error) << error->localizedDescription();
    tls_.caFile = backend_->caFile().string();
    tls_.host = "localhost";
  }

  void TearDown() override { backend_.reset(); }

  std::optional<ClientResponse> get(std::string_view target, bool secure = false) {
    return request(secure ? backend_->httpsPort() : backend_->httpPort(), secure ? &tls_ : nullptr, "GET",
                   target);
  }

  TempDir temp_;
  std::unique_ptr<Backend> backend_;
  TlsSettings tls_;
};

} // namespace vod::backend::testing
