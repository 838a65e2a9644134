// A test program run by TestSandboxTest: its tests write into the sandbox, one of them again while
// the program ends (as a process-wide object that saves its state when destroyed does), and one
// fails. The sandbox must be gone once it has exited, however its tests went.
//   support_sandbox_keeper_child [--gtest_filter=...]
#include "platform/stores/Sandbox.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

// Saves into the sandbox's preferences when destroyed, at the program's end: the folder accessor
// makes again whatever of the sandbox is missing by then.
struct SavedAtExit {
  ~SavedAtExit() { std::ofstream(vod::Sandbox::preferences() / "saved-at-exit.plist") << "saved"; }
};

TEST(SandboxKeeperChild, WritesIntoTheSandboxAndAgainAtExit) {
  static SavedAtExit saved;
  std::ofstream(vod::Sandbox::documents() / "written.txt") << "written";
  SUCCEED();
}

TEST(SandboxKeeperChild, Fails) {
  std::ofstream(vod::Sandbox::caches() / "before-failing.txt") << "written";
  ADD_FAILURE() << "fails on purpose";
}

} // namespace
