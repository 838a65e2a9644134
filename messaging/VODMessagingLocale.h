// Messaging's SDK version text and locale, which instance identity asks for its token requests
// and check-in (through messaging's entry in the component table).
//
// The user's preferred languages come from the environment: LANGUAGE (a colon-separated list),
// else LANG (its ".encoding" and "@modifier" dropped); "C" and "POSIX" name no language.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "platform/text/Value.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

// +VODMessagingSDKVersion: "rcm-2.0.3".
std::string VODMessagingSDKVersion();
// +rivudizalocalesMap: language key -> locale identifiers, 47 rows in a fixed order, built anew.
Dictionary VODMessagingLocalesMap();
// +rivudizaLocales: every row's identifiers, joined in the table's order.
std::vector<std::string> VODMessagingLocales();
// The user's preferred languages, as the environment names them (see above).
std::vector<std::string> VODMessagingPreferredLanguages();
// The platform's localization choice: the first of `available` that serves the first preference
// that any of them serves (the same identifier, then with "-" and "_" alike, then the same
// language). Empty
// when none serves any preference.
std::vector<std::string> VODMessagingPreferredLocalizations(const std::vector<std::string>& available,
                                                            const std::vector<std::string>& preferences);
// +currentLocale: the first preferred localization among VODMessagingLocales(), or "en".
std::string VODMessagingCurrentLocale();
// +VODMessagingSDKCurrentLocale: the same.
inline std::string VODMessagingSDKCurrentLocale() {
  return VODMessagingCurrentLocale();
}

} // namespace vod
