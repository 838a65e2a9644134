// The database SDK's version texts.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace vod {

// The SDK version, dotted numbers ("1.0.0").
std::string databaseSdkVersion();
// The SDK version and its build date joined by "_" ("1.0.0_2026-12-12").
std::string databaseBuildVersion();

} // namespace vod
