// VODBundleUtil: finds resources and facts in the app's bundles.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "platform/stores/Bundle.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class VODBundleUtil {
 public:
  VODBundleUtil() = delete;

  using Bundles = std::vector<std::shared_ptr<const Bundle>>;

  // The bundles to search, in order: the main bundle, then the bundle holding this library (the
  // main bundle too in this app, so it is listed once).
  static Bundles relevantBundles();
  // The first path a bundle (in the given order) holds for "<name>.<type>"; empty when none does.
  static std::filesystem::path
  optionsDictionaryPathWithResourceName(std::string_view name, std::string_view type, const Bundles& bundles);
  // The "CFBundleURLSchemes" of every "CFBundleURLTypes" entry of each relevant bundle's Info.plist,
  // in order. Entries that are not dictionaries and schemes that are not strings are skipped.
  static std::vector<std::string> relevantURLSchemes();
  // True when any bundle's identifier equals `bundleIdentifier`.
  static bool hasBundleIdentifier(std::string_view bundleIdentifier, const Bundles& bundles);
};

} // namespace vod
