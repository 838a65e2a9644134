// Device: facts about this device as one app installation sees it.
//
// The vendor identifier stands in for the platform's per-vendor device ID. Linux has none, and no
// ID is derived from machine identifiers: it is a random UUID made on first use and kept in the
// installation's sandbox (Library/Preferences/identifierForVendor, mode 0600), so it is the same for
// every process of the installation and gone with it.
//
// Thread safety: every function may be called from any thread, and from several processes of one
// installation at once (the first one to store an ID wins; the others read it).
#pragma once

#include <optional>
#include <string>

namespace vod {

class Device {
 public:
  // The installation's vendor ID: 36 upper-case characters in the 8-4-4-4-12 form. nullopt when it
  // can be neither read nor stored.
  static std::optional<std::string> identifierForVendor();

  Device() = delete;
};

} // namespace vod
