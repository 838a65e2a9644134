// The sandbox of every test binary: the suites run in a folder of their own, never in the real home
// or temporary folder, and leave nothing behind. The binaries' main is the test framework's own
// (gmock_main); this file hooks into it from a static initialiser.
//
// A listener registered from a static initialiser sets the sandbox up when the tests start, before
// anything else of theirs runs: one fresh folder under the system's temporary folder, with
// everything pointed there: the sandbox root ("root"), HOME ("home"), TMPDIR ("tmp", so temporary
// roots and files the suites make land inside it) and no XDG_DATA_HOME, VOD_HOME, VOD_BACKEND_DIR
// or VOD_DATABASE_TOKEN from the person's shell. After each test that changed the sandbox root it
// restores it (and drops the standard user defaults that followed the changed root). When the
// tests are over it removes the folder, and again as the program exits.
//
// Before all this, before even the program's static initialisers, it has entered a network of its
// own (NetworkOfItsOwn.h): what its tests listen on no test program running beside it can take.
#include "platform/stores/Sandbox.h"
#include "platform/stores/UserDefaults.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::filesystem::path gFolder;
pid_t gOwner = 0;

// Forked children (crash tests) end with the parent's atexit handlers; only the owner removes.
// Process-wide objects may still write into the sandbox while it goes (a file that vanishes under
// the removal stops it) and after (a folder accessor makes again what is missing): a pass that
// leaves the folder is made again, and the folder is removed once more when the program exits,
// after the objects made during the tests have been destroyed.
void removeFolder() {
  if (gFolder.empty() || ::getpid() != gOwner) return;
  for (int pass = 0; pass < 3 && std::filesystem::exists(gFolder); ++pass) {
    std::error_code ignored;
    std::filesystem::remove_all(gFolder, ignored);
  }
}

// Sets the sandbox up when the test program starts, before any global test environment of a suite
// is set up (a suite's environment may make folders of its own under TMPDIR), restores the root
// after each test that changed it, and removes the folder when the program's tests are over and again as it
// exits.
class SandboxKeeper : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override {
    gFolder = vod::Sandbox::makeTemporaryRoot();
    gOwner = ::getpid();
    std::atexit(removeFolder);
    for (const char* part : {"root", "home", "tmp"}) std::filesystem::create_directory(gFolder / part);
    ::setenv("HOME", (gFolder / "home").c_str(), 1);
    ::setenv("TMPDIR", (gFolder / "tmp").c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "VOD_HOME", "VOD_BACKEND_DIR", "VOD_DATABASE_TOKEN"})
      ::unsetenv(name);
    vod::Sandbox::setRoot(gFolder / "root");
  }
  void OnTestEnd(const testing::TestInfo&) override {
    if (gFolder.empty()) return;
    std::filesystem::path root = gFolder / "root";
    if (vod::Sandbox::rootPath() == root) return;
    vod::Sandbox::setRoot(root);
    vod::UserDefaults::resetStandardForTesting();
  }
  void OnTestProgramEnd(const testing::UnitTest&) override { removeFolder(); }
};

// Registered before main runs; the framework owns the listener.
[[maybe_unused]] const bool gRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SandboxKeeper);
  return true;
}();

} // namespace
