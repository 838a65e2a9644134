/*
 * Searches lists of bundles for resources, URL schemes and identifiers. Path and identifier
 * lookups skip null bundles and stop at the first match, so for paths the order of the list
 * decides which bundle wins.
 */
#include "core/VODBundleUtil.h"

namespace vod {

VODBundleUtil::Bundles VODBundleUtil::relevantBundles() {
  // The library is linked into the app's executable, so its bundle is the main bundle.
  return {Bundle::main()};
}

std::filesystem::path VODBundleUtil::optionsDictionaryPathWithResourceName(std::string_view name,
                                                                           std::string_view type,
                                                                           const Bundles& bundles) {
  for (const auto& bundle : bundles) {
    if (!bundle) continue;
    std::filesystem::path path = bundle->pathForResource(name, type);
    if (!path.empty()) return path;
  }
  return {};
}

// Schemes are appended as found, so one declared twice is returned twice.
std::vector<std::string> VODBundleUtil::relevantURLSchemes() {
  std::vector<std::string> schemes;
  for (const auto& bundle : relevantBundles()) {
    Value types = bundle->objectForInfoDictionaryKey("CFBundleURLTypes");
    // A value of the wrong shape skips just that bundle or entry, and the search goes on with the
    // next.
    if (!types.isArray()) continue;
    for (const Value& entry : types.asArray()) {
      const Value* list = entry.find("CFBundleURLSchemes");
      if (!list || !list->isArray()) continue;
      for (const Value& scheme : list->asArray()) {
        if (scheme.isString()) schemes.push_back(scheme.asString());
      }
    }
  }
  return schemes;
}

// An empty list, or one holding only null pointers, gives false.
bool VODBundleUtil::hasBundleIdentifier(std::string_view bundleIdentifier, const Bundles& bundles) {
  for (const auto& bundle : bundles) {
    if (bundle && bundle->bundleIdentifier() == bundleIdentifier) return true;
  }
  return false;
}

} // namespace vod
