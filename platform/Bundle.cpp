/*
 * Locates the process's bundle directory, keeps it as one shared read-only object, and answers
 * lookups in its Info.plist and for files directly inside it. main() builds that object on first
 * use from the path given to setMainBundlePath, else a non-empty VOD_BUNDLE variable, else the
 * executable's folder. One mutex guards both the set path and the object.
 */
#include "platform/Bundle.h"

#include "platform/Plist.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace vod {
namespace {

std::mutex gMutex;
std::filesystem::path gMainPath;     // guarded by gMutex
std::shared_ptr<const Bundle> gMain; // guarded by gMutex

std::filesystem::path executableFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

// The explicit length 3 makes the NUL one of the characters searched for. Two dots are refused
// anywhere, so "a..b" fails as well as "..".
bool isSafeComponent(std::string_view s) {
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         s.find("..") == std::string_view::npos;
}

} // namespace

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gMain) {
    std::filesystem::path path = gMainPath;
    if (path.empty()) {
      if (const char* env = std::getenv("VOD_BUNDLE"); env && *env) path = env;
    }
    if (path.empty()) path = executableFolder();
    gMain = std::make_shared<const Bundle>(path);
  }
  return gMain;
}

// Callers that already hold the old bundle keep it; the next main() builds a new one.
void Bundle::setMainBundlePath(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(gMutex);
  gMainPath = path;
  gMain.reset();
}

// An Info.plist that can't be read leaves info_ empty, so lookups simply find nothing.
Bundle::Bundle(std::filesystem::path path) : path_(std::filesystem::absolute(path).lexically_normal()) {
  auto info = readPlistDictionaryFile(path_ / "Info.plist");
  if (info.ok()) info_ = std::move(info.value());
}

std::string Bundle::bundleIdentifier() const {
  const Value* v = info_.find("CFBundleIdentifier");
  return v && v->isString() ? v->asString() : std::string();
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  const Value* v = info_.find(key);
  return v ? *v : Value();
}

std::filesystem::path Bundle::pathForResource(std::string_view name, std::string_view type) const {
  if (!type.empty() && type.front() == '.') type.remove_prefix(1);
  if (name.empty() || !isSafeComponent(name) || !isSafeComponent(type)) return {};
  std::string file(name);
  if (!type.empty()) {
    file += '.';
    file += type;
  }
  std::filesystem::path candidate = path_ / file;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate, ec)) return {};
  std::filesystem::path real = std::filesystem::canonical(candidate, ec);
  if (ec) return {};
  std::filesystem::path realBundle = std::filesystem::canonical(path_, ec);
  if (ec) return {};
  // Paths are compared component by component after symlinks are resolved: for a bundle /x/app, a
  // link to /x/app2/f fails at "app" against "app2", where a plain text prefix would match.
  auto [bundleEnd, realIt] = std::mismatch(realBundle.begin(), realBundle.end(), real.begin(), real.end());
  if (bundleEnd != realBundle.end()) return {};
  return candidate;
}

} // namespace vod
