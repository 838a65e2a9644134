// Removes a benchmark's sandbox folder at its end.
#pragma once

#include <filesystem>
#include <system_error>

namespace vod::bench {

// Analytics' process-wide monitor may still be writing its preferences in the sandbox while it is
// removed: a file that vanishes under the removal is no error, and a second pass takes what came
// meanwhile.
inline void removeSandbox(const std::filesystem::path& root) {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::filesystem::remove_all(root, ignored);
}

} // namespace vod::bench
