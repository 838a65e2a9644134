// Bundle: the app bundle, a folder holding Info.plist and the app's resources (for example
// "DuziveService-Info.plist").
//
// The main bundle's folder is, in order: the path given to setMainBundlePath(), the environment
// variable VOD_BUNDLE, or the folder of the running executable. Info.plist is read once, when the
// bundle object is made; a missing or unreadable Info.plist gives an empty dictionary.
//
// Thread safety: a Bundle is immutable after construction; main() and setMainBundlePath() may be
// called from any thread.
#pragma once

#include "platform/text/Value.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class Bundle {
 public:
  static std::shared_ptr<const Bundle> main();
  // Sets the main bundle's folder; an empty path returns to the environment's choice. Bundles
  // already handed out by main() keep their old folder.
  static void setMainBundlePath(const std::filesystem::path& path);

  explicit Bundle(std::filesystem::path path);

  const std::filesystem::path& bundlePath() const { return path_; }
  // CFBundleIdentifier of Info.plist; empty when absent.
  std::string bundleIdentifier() const;
  const Dictionary& infoDictionary() const { return info_; }
  // The Info.plist value for key; null when absent.
  Value objectForInfoDictionaryKey(std::string_view key) const;

  // The localizations the bundle declares (Info.plist "CFBundleLocalizations", else its
  // "CFBundleDevelopmentRegion"), the one that best fits the user's languages first: the first
  // language with an equal localization, or else one of the same base language ("es" for "es-MX"),
  // wins; without a fit the development region comes first. Empty when the bundle declares none.
  std::vector<std::string> preferredLocalizations() const;
  std::vector<std::string>
  preferredLocalizationsForLanguages(const std::vector<std::string>& languages) const;
  // The user's languages from LANGUAGE (a ":" list), else LC_ALL, LC_MESSAGES or LANG, as tags
  // ("es_MX.UTF-8" gives "es-MX"); "C" and "POSIX" name none.
  static std::vector<std::string> userPreferredLanguages();

  // The path of the regular file "<name>.<type>" (or "<name>" when type is empty) in the bundle
  // folder; empty when there is none. Names or types holding '/', '\\', NUL or "..", and files
  // whose real path lies outside the bundle (through a symbolic link), are never returned.
  std::filesystem::path pathForResource(std::string_view name, std::string_view type) const;

 private:
  std::filesystem::path path_;
  Dictionary info_;
};

} // namespace vod
