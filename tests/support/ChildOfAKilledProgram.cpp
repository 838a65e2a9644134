// A test program as ChildProcessTest meets it: it starts the program its arguments name through
// ChildProcess, prints that child's process id on a line, and then waits to be killed.
//   support_child_of_a_killed_program <path> [arguments...]
#include "tests/support/ChildProcess.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <path> [arguments...]\n", argv[0]);
    return 2;
  }
  vod::testing::ChildProcess child(std::vector<std::string>(argv + 1, argv + argc), {"PATH=/usr/bin:/bin"});
  if (!child.started()) {
    std::fprintf(stderr, "could not start %s\n", argv[1]);
    return 1;
  }
  std::printf("%d\n", int(child.pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
