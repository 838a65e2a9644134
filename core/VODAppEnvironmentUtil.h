// Facts about the running app and device: store build, simulator, app extension, device model,
// system version.
//
// On this platform nothing is signed or encrypted by a store, so a store build is a build setting
// (VOD_STORE_BUILD); the platform's own signs (an "SC_Info" folder, an encrypted executable, a
// sandbox receipt, an embedded provisioning profile) are still checked in the same order, so the
// decision stays the same where they exist.
//
// Thread safety: every function may be called from any thread; facts computed once are guarded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vod {

class Application;

class VODAppEnvironmentUtil {
 public:
  static bool isFromAppStore();
  static bool isAppStoreReceiptSandbox();
  static bool hasEmbeddedMobileProvision();
  static bool isSimulator();
  // The machine field of uname ("x86_64"), or nothing when uname fails.
  static std::optional<std::string> deviceModel();
  // Dotted numbers ("6.1.0").
  static std::string systemVersion();
  static bool isAppExtension();
  // The process's application object; nullptr inside an app extension, which has none.
  static std::shared_ptr<Application> sharedApplication();
  static bool hasSCInfoFolder();

  // True when the executable image in `image` (a 64-bit or 32-bit executable with its load commands)
  // carries an encryption-info command whose crypt id is non-zero. Any other image, an ELF file
  // included, is not encrypted.
  static bool isExecutableImageEncrypted(std::span<const uint8_t> image);

  // Whether this is a store build: the build setting, or the override a test set.
  static bool isStoreBuild();
  // Test support: overrides the store-build setting (nullopt restores it).
  static void setStoreBuildForTesting(std::optional<bool> storeBuild);
};

} // namespace vod
