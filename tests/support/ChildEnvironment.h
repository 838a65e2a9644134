// The environment handed to a child process: this process's own with some variables set to other
// values. It is built as a copy, so this process's environment is never changed: setenv while other
// threads of the test binary read the environment (getenv) is a data race that can crash them, and
// between fork and exec in a threaded process only async-signal-safe calls are allowed. Build it
// before fork or spawn, then pass envp() to execve or posix_spawn. Header-only.
#pragma once

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vod::testing {

class ChildEnvironment {
 public:
  // This process's environment, with each of `variables` (name, value) replacing or adding its entry.
  explicit ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string text(*entry);
      bool replaced = false;
      for (const auto& [name, value] : variables) replaced = replaced || text.starts_with(name + "=");
      if (!replaced) entries_.push_back(std::move(text));
    }
    for (const auto& [name, value] : variables) entries_.push_back(name + "=" + value);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // The null-terminated "NAME=value" array; valid while this object lives.
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

} // namespace vod::testing
