#include "database/transport/FDatabaseVersion.h"

#include <cstdio>
#include <cstring>

namespace vod {

std::string databaseSdkVersion() {
  return "1.0.0";
}

std::string databaseBuildVersion() {
  // __DATE__ is "Mmm dd yyyy"; written as yyyy-mm-dd.
  static const char* const kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  int month = static_cast<int>((std::strstr(kMonths, std::string(date, 3).c_str()) - kMonths) / 3) + 1;
  int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  char text[32];
  std::snprintf(text, sizeof text, "%.4s-%02d-%02d", date + 7, month, day);
  return databaseSdkVersion() + "_" + text;
}

} // namespace vod
