#include "database/transport/FDatabaseVersion.h"

#include "platform/text/Format.h"

namespace vod {
namespace {

constexpr const char* kSdkVersion = "4.0.3";
// The build date of the SDK release, in the compiler's __DATE__ form ("Mmm dd yyyy"). It names the
// release, not the moment this copy was compiled, so that servers see one stable text per version.
constexpr const char* kBuildDate = "Sep 18 2017";

} // namespace

std::string databaseSdkVersion() {
  return kSdkVersion;
}

std::string databaseBuildVersion() {
  return format("%s_%s", kSdkVersion, kBuildDate);
}

} // namespace vod
