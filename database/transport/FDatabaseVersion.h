// The database SDK's version texts.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace vod {

// The SDK version, dotted numbers ("4.0.3").
std::string databaseSdkVersion();
// The SDK version and its build date joined by "_" ("4.0.3_Sep 18 2017"): the text the transport
// sends in its user agent.
std::string databaseBuildVersion();

} // namespace vod
