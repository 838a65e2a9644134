// Finding a program the way a shell does, for the suites that start one only where it is installed.
// Header-only, shared by every suite.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace vod::testing {

// The first executable `program` in the folders of $PATH (/usr/bin:/bin when it is unset).
inline std::optional<std::filesystem::path> programInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::filesystem::path candidate = std::filesystem::path(folder) / program;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

} // namespace vod::testing
