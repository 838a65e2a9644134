// The main of every test binary: the suites run in a sandbox of their own, never in the real home
// or temporary folder, and leave nothing behind.
//
// Before the first test it makes one fresh folder under the system's temporary folder and points
// everything there: the sandbox root ("root"), HOME ("home"), TMPDIR ("tmp", so temporary roots
// and files the suites make land inside it) and no XDG_DATA_HOME, VOD_HOME, VOD_BACKEND_DIR or
// VOD_DATABASE_TOKEN from the person's shell. After each test that changed the sandbox root it
// restores it (and drops the standard user defaults that followed the changed root). At the end
// it removes the folder.
#include "platform/Sandbox.h"
#include "platform/UserDefaults.h"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::filesystem::path gFolder;
pid_t gOwner = 0;

// Forked children (crash tests) end with the parent's atexit handlers; only the owner removes.
void removeFolder() {
  if (gFolder.empty() || ::getpid() != gOwner) return;
  std::error_code ignored;
  std::filesystem::remove_all(gFolder, ignored);
  gFolder.clear();
}

class SandboxRootKeeper : public testing::EmptyTestEventListener {
 public:
  explicit SandboxRootKeeper(std::filesystem::path root) : root_(std::move(root)) {}
  void OnTestEnd(const testing::TestInfo&) override {
    if (vod::Sandbox::rootPath() == root_) return;
    vod::Sandbox::setRoot(root_);
    vod::UserDefaults::resetStandardForTesting();
  }

 private:
  std::filesystem::path root_;
};

} // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);

  gFolder = vod::Sandbox::makeTemporaryRoot();
  gOwner = ::getpid();
  std::atexit(removeFolder);
  for (const char* part : {"root", "home", "tmp"}) std::filesystem::create_directory(gFolder / part);
  ::setenv("HOME", (gFolder / "home").c_str(), 1);
  ::setenv("TMPDIR", (gFolder / "tmp").c_str(), 1);
  for (const char* name : {"XDG_DATA_HOME", "VOD_HOME", "VOD_BACKEND_DIR", "VOD_DATABASE_TOKEN"})
    ::unsetenv(name);
  vod::Sandbox::setRoot(gFolder / "root");

  testing::UnitTest::GetInstance()->listeners().Append(new SandboxRootKeeper(gFolder / "root"));
  int status = RUN_ALL_TESTS();
  removeFolder();
  return status;
}
