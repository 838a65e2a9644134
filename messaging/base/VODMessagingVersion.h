// The messaging library's version, as the server and instance identity see it.
#pragma once

namespace vod {

// The messaging library version ("2.0.3"); the SDK version text is "rcm-" and this.
inline constexpr const char* kVODMessagingLibraryVersion = "2.0.3";

// VODMessagingSDKVersionString: the library version, made once for the process.
inline const char* VODMessagingSDKVersionString() {
  return kVODMessagingLibraryVersion;
}

} // namespace vod
