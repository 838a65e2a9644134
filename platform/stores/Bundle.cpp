/*
 * Locates the app's folder, reads its Info.plist and answers lookups of settings, localizations
 * and resources from it. The main bundle is built on the first main() call and shared from then
 * on, until setMainBundlePath() drops it; one mutex guards both the chosen path and the cached
 * object. Language choice turns environment locales into tags and matches them against the
 * declared list. Resource lookup checks the name's text first and then the real location on disk.
 */
#include "platform/stores/Bundle.h"

#include "platform/stores/ProcessInfo.h"
#include "platform/text/Plist.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace vod {
namespace {

std::mutex gBundleMutex;
std::filesystem::path gMainPath;     // guarded by gBundleMutex
std::shared_ptr<const Bundle> gMain; // guarded by gBundleMutex

std::filesystem::path executableFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

bool isSafeComponent(std::string_view s) {
  // The explicit length 3 makes the NUL one of the searched characters. An empty string passes,
  // which pathForResource() needs for an empty type.
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         s.find("..") == std::string_view::npos;
}

} // namespace

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard<std::mutex> lock(gBundleMutex);
  if (!gMain) {
    // Works on a copy: a folder taken from the environment is not stored in gMainPath, so after a
    // reset the environment is read again.
    std::filesystem::path path = gMainPath;
    if (path.empty()) {
      if (std::optional<std::string> env = ProcessInfo::environment("VOD_BUNDLE"); env && !env->empty())
        path = *env;
    }
    if (path.empty()) path = executableFolder();
    gMain = std::make_shared<const Bundle>(path);
  }
  return gMain;
}

void Bundle::setMainBundlePath(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(gBundleMutex);
  gMainPath = path;
  gMain.reset();
}

// Made absolute once, so a later change of working directory does not move the bundle.
Bundle::Bundle(std::filesystem::path path) : path_(std::filesystem::absolute(path).lexically_normal()) {
  auto info = readPlistDictionaryFile(path_ / "Info.plist");
  if (info.ok()) info_ = std::move(info.value());
}

std::string Bundle::bundleIdentifier() const {
  const Value* v = info_.find("CFBundleIdentifier");
  return v && v->isString() ? v->asString() : std::string();
}

namespace {

// "es_MX.UTF-8@euro" -> "es-MX"; lower-cased for comparison by the caller.
std::string languageTag(std::string_view locale) {
  size_t cut = locale.find_first_of(".@");
  std::string tag(locale.substr(0, cut));
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::string baseLanguage(std::string_view tag) {
  return toLower(tag.substr(0, tag.find('-')));
}

} // namespace

std::vector<std::string> Bundle::userPreferredLanguages() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view locale) {
    std::string tag = languageTag(locale);
    // Tested after the encoding is cut off, so "C.UTF-8" is dropped just like "C".
    if (!tag.empty() && tag != "C" && tag != "POSIX") out.push_back(tag);
  };
  if (std::optional<std::string> list = ProcessInfo::environment("LANGUAGE"); list && !list->empty()) {
    for (const std::string& item : split(*list, ':')) add(item);
  }
  if (out.empty()) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::optional<std::string> value = ProcessInfo::environment(name);
      if (value && !value->empty()) {
        add(*value);
        // The first variable that is set decides, even when it adds nothing: LC_ALL=C with
        // LANG=es_MX gives an empty list.
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> Bundle::preferredLocalizations() const {
  return preferredLocalizationsForLanguages(userPreferredLanguages());
}

std::vector<std::string>
Bundle::preferredLocalizationsForLanguages(const std::vector<std::string>& languages) const {
  std::vector<std::string> available;
  if (const Value* list = info_.find("CFBundleLocalizations"); list && list->isArray()) {
    for (const Value& item : list->asArray())
      if (item.isString() && !item.asString().empty()) available.push_back(item.asString());
  }
  std::string development;
  if (const Value* region = info_.find("CFBundleDevelopmentRegion"); region && region->isString())
    development = region->asString();
  if (available.empty() && !development.empty()) available.push_back(development);
  if (available.empty()) return available;

  // The index of the best fit: the first language with an equal localization or, failing that,
  // one of its base language; else the development region; else the first declared.
  auto bestFit = [&]() -> size_t {
    // Both passes run for one language before the next is tried. With languages es-MX, en and
    // localizations en, es, the base match on "es" returns index 1 although "en" has an equal
    // entry.
    for (const std::string& language : languages) {
      std::string wanted = toLower(languageTag(language));
      for (size_t i = 0; i < available.size(); ++i)
        if (toLower(languageTag(available[i])) == wanted) return i;
      for (size_t i = 0; i < available.size(); ++i)
        if (baseLanguage(languageTag(available[i])) == baseLanguage(wanted)) return i;
    }
    for (size_t i = 0; i < available.size(); ++i)
      if (available[i] == development) return i;
    return 0;
  };
  auto first = available.begin() + static_cast<std::ptrdiff_t>(bestFit());
  // Moves only the chosen entry and keeps the others in order: en, fr, es with index 2 becomes es,
  // en, fr.
  std::rotate(available.begin(), first, first + 1);
  return available;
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
  // Compares whole path components, so a bundle at /opt/app does not take in /opt/application. The
  // bundle's iterator reaches its end only when every one of its components leads the file's real
  // path.
  auto [bundleEnd, realIt] = std::mismatch(realBundle.begin(), realBundle.end(), real.begin(), real.end());
  if (bundleEnd != realBundle.end()) return {};
  return candidate;
}

} // namespace vod
