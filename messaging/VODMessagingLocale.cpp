/*
 * Picks the locale identifier messaging reports by matching the user's languages from the
 * environment against a fixed table. VODMessagingCurrentLocale flattens the table's identifiers,
 * reads the preferences and lets VODMessagingPreferredLocalizations choose between them. The row
 * keys take no part in that match; they appear only in the map. Table order matters, because
 * within a matching pass the first identifier that fits wins.
 */
#include "messaging/VODMessagingLocale.h"

#include "messaging/base/VODMessagingVersion.h"
#include "platform/stores/ProcessInfo.h"

#include <cstdlib>

namespace vod {
namespace {

using Row = std::pair<const char*, std::vector<const char*>>;

// Built once on first use and deliberately never deleted, so the reference stays valid even while
// other static objects are being destroyed at exit.
const std::vector<Row>& localeRows() {
  static const auto* rows = new std::vector<Row>{
      {"sq", {"sq_AL"}},
      {"be", {"be_BY"}},
      {"bg", {"bg_BG"}},
      {"ca", {"ca", "ca_ES"}},
      {"hr", {"hr", "hr_HR"}},
      {"cs", {"cs", "cs_CZ"}},
      {"da", {"da", "da_DK"}},
      {"et", {"et_EE"}},
      {"fi", {"fi", "fi_FI"}},
      {"he", {"he", "iw_IL"}},
      {"hi", {"hi_IN"}},
      {"hu", {"hu", "hu_HU"}},
      {"is", {"is_IS"}},
      {"id", {"id", "in_ID", "id_ID"}},
      {"ga", {"ga_IE"}},
      {"ko", {"ko", "ko_KR", "ko-KR"}},
      {"lv", {"lv_LV"}},
      {"lt", {"lt_LT"}},
      {"mk", {"mk_MK"}},
      {"ms", {"ms_MY", "mt_MT"}},
      {"pl", {"pl", "pl_PL", "pl-PL"}},
      {"ro", {"ro", "ro_RO"}},
      {"ru", {"ru_RU", "ru", "ru_BY", "ru_KZ", "ru-RU"}},
      {"sk", {"sk", "sk_SK"}},
      {"sl", {"sl_SI"}},
      {"sv", {"sv", "sv_SE", "sv-SE"}},
      {"tr", {"tr", "tr-TR", "tr_TR"}},
      {"uk", {"uk", "uk_UA"}},
      {"vi", {"vi", "vi_VN"}},
      {"th", {"th", "th_TH", "th_TH_TH"}},
      {"el", {"el", "el_CY", "el_GR"}},
      {"it", {"it", "it_IT", "it_CH", "it-IT"}},
      {"ja", {"ja", "ja_JP", "ja_JP_JP", "ja-JP"}},
      {"no", {"nb", "no_NO", "no_NO_NY", "nb_NO"}},
      {"ar",
       {"ar",    "ar_DZ", "ar_BH", "ar_EG", "ar_IQ", "ar_JO", "ar_KW", "ar_LB", "ar_LY", "ar_MA", "ar_OM",
        "ar_QA", "ar_SA", "ar_SD", "ar_SY", "ar_TN", "ar_AE", "ar_YE", "ar_GB", "ar-IQ", "ar_US"}},
      {"zh_Hans", {"zh_CN", "zh_SG", "zh-Hans"}},
      {"zh_Hant", {"zh_HK", "zh_TW", "zh-Hant", "zh-HK", "zh-TW"}},
      {"nl", {"nl", "nl_BE", "nl_NL", "nl-NL"}},
      {"en", {"en",    "en_AU", "en_CA", "en_IN", "en_IE", "en_MT", "en_NZ", "en_PH", "en_SG", "en_ZA",
              "en_GB", "en_US", "en_AE", "en-AE", "en_AS", "en-AU", "en_BD", "en-CA", "en_EG", "en_ES",
              "en_GB", "en-GB", "en_HK", "en_ID", "en-IN", "en_NG", "en-PH", "en_PK", "en-SG", "en-US"}},
      {"fr", {"fr", "fr_BE", "fr_CA", "fr_FR", "fr_LU", "fr_CH", "fr-CA", "fr-FR", "fr_MA"}},
      {"de", {"de", "de_AT", "de_DE", "de_LU", "de_CH", "de-DE"}},
      {"pt_BR", {"pt_BR", "pt-BR"}},
      {"pt_PT", {"pt", "pt_PT", "pt-PT"}},
      {"sr", {"sr_BA", "sr_ME", "sr_RS", "sr_Latn_BA", "sr_Latn_ME", "sr_Latn_RS"}},
      {"es_ES", {"es", "es_ES", "es-ES"}},
      {"es_MX", {"es-MX", "es_MX", "es_US", "es-US"}},
      {"es_419", {"es_AR", "es_BO", "es_CL", "es_CO", "es_CR", "es_DO", "es_EC", "es_SV", "es_GT", "es_HN",
                  "es_NI", "es_PA", "es_PY", "es_PE", "es_PR", "es_UY", "es_VE", "es-AR", "es-CL", "es-CO"}},
  };
  return *rows;
}

// "-" and "_" alike.
std::string normalized(std::string_view identifier) {
  std::string out(identifier);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// Without a separator find gives npos and the whole identifier is the language: "sr-Latn-RS" gives
// "sr", "de" stays "de".
std::string languageOf(std::string_view identifier) {
  std::string n = normalized(identifier);
  return n.substr(0, n.find('_'));
}

} // namespace

std::string VODMessagingSDKVersion() {
  return std::string("rcm-") + VODMessagingSDKVersionString();
}

Dictionary VODMessagingLocalesMap() {
  Dictionary map;
  for (const Row& row : localeRows()) {
    Array identifiers;
    for (const char* identifier : row.second) identifiers.emplace_back(identifier);
    map.set(row.first, Value(std::move(identifiers)));
  }
  return map;
}

std::vector<std::string> VODMessagingLocales() {
  std::vector<std::string> locales;
  for (const Row& row : localeRows())
    for (const char* identifier : row.second) locales.emplace_back(identifier);
  return locales;
}

std::vector<std::string> VODMessagingPreferredLanguages() {
  std::vector<std::string> languages;
  // Cuts at the first "." or "@", so "de_DE.UTF-8" becomes "de_DE". The emptiness test comes after
  // the cut and also drops the blank entries that doubled colons leave.
  auto add = [&](std::string_view entry) {
    entry = entry.substr(0, entry.find_first_of(".@"));
    if (entry.empty() || entry == "C" || entry == "POSIX") return;
    languages.emplace_back(entry);
  };
  if (std::optional<std::string> language = ProcessInfo::environment("LANGUAGE");
      language && !language->empty()) {
    // The views point into `language`, which lives until the end of this if statement; `add`
    // copies each entry it keeps. "de_CH::en.UTF-8" yields "de_CH" and "en".
    std::string_view list(*language);
    while (!list.empty()) {
      size_t colon = list.find(':');
      add(list.substr(0, colon));
      list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
  }
  // Tests the result, not the variable, so a LANGUAGE that holds only "C" still falls back to
  // LANG.
  if (languages.empty())
    if (std::optional<std::string> lang = ProcessInfo::environment("LANG")) add(*lang);
  return languages;
}

// Preferences form the outer loop, so a loose match for an earlier preference beats an exact match
// for a later one: "pt_AO" before "fr_FR" gives "pt". Each preference gets four passes over
// `available`, from strictest to loosest, and the result holds at most one identifier, spelled as
// in `available`.
std::vector<std::string> VODMessagingPreferredLocalizations(const std::vector<std::string>& available,
                                                            const std::vector<std::string>& preferences) {
  for (const std::string& preference : preferences) {
    const std::string wanted = normalized(preference);
    const std::string language = languageOf(preference);
    for (const std::string& identifier : available)
      if (identifier == preference) return {identifier};
    // Lets "en-NZ" find "en_NZ", which the table lists only with an underscore.
    for (const std::string& identifier : available)
      if (normalized(identifier) == wanted) return {identifier};
    // The bare language goes before its regional forms. For "pt_AO" this pass finds "pt"; the
    // looser pass below would stop at "pt_BR", which stands earlier in the table.
    for (const std::string& identifier : available)
      if (normalized(identifier) == language) return {identifier};
    // Last resort, any region of the same language: "et" has no bare entry in the table and gets
    // "et_EE".
    for (const std::string& identifier : available)
      if (languageOf(identifier) == language) return {identifier};
  }
  return {};
}

// The result is an identifier from the table, not the user's own spelling; "en" also covers an
// environment that names no language.
std::string VODMessagingCurrentLocale() {
  std::vector<std::string> chosen =
      VODMessagingPreferredLocalizations(VODMessagingLocales(), VODMessagingPreferredLanguages());
  return chosen.empty() ? std::string("en") : chosen.front();
}

} // namespace vod
