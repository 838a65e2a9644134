// Sandbox: the one data root of this app installation and the standard folders inside it.
//
// The root is, in order: the path given to setRoot() (the app's main passes --data-dir there; tests
// pass a fresh temporary root), the environment variable VOD_HOME, $XDG_DATA_HOME/<bundle id>, or
// ~/.local/share/<bundle id>. The folder accessors create what is missing (root included) with mode
// 0700 and return the path; an existing folder is left as it is.
//
// Thread safety: all functions may be called from any thread. Changing the root while other threads
// use paths under the old one is the caller's business.
#pragma once

#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace vod {

class Sandbox {
 public:
  Sandbox() = delete;

  // Sets the root (made absolute); an empty path returns to the environment's choice.
  static void setRoot(const std::filesystem::path& root);
  // The bundle identifier naming the default root and the defaults file; "vod" until set.
  static void setBundleIdentifier(std::string bundleIdentifier);
  static std::string bundleIdentifier();

  // The root, created when missing.
  static std::filesystem::path root();
  // Where the root is, without creating anything.
  static std::filesystem::path rootPath();
  static std::filesystem::path documents();          // Documents
  static std::filesystem::path caches();             // Library/Caches
  static std::filesystem::path applicationSupport(); // Library/Application Support
  static std::filesystem::path preferences();        // Library/Preferences
  // Where preferences() is, without creating anything: for readers that may find nothing there.
  static std::filesystem::path preferencesPath();
  static std::filesystem::path tmp();       // tmp
  static std::filesystem::path keychains(); // Library/Keychains

  // Creates a new empty folder (mode 0700) under the system's temporary folder and returns it.
  // It does not become the root; tests pass it to setRoot() and remove it when done. Raises
  // NSInternalInconsistencyException when no folder can be made.
  static std::filesystem::path makeTemporaryRoot();
};

// Whether writeFileAtomically() also syncs the folder after the rename: kSync makes the new contents
// durable when it returns; kRenameOnly leaves the rename to the file system's next commit, so that a
// power loss soon after may bring back the old contents (never a torn file), for one sync less.
enum class FolderSync { kSync, kRenameOnly };

// Replaces the file at `path` with `bytes` so that a reader sees either the old or the whole new
// contents, even across a crash: writes a temporary file beside it with `mode`, syncs it, renames
// it over `path` and (with FolderSync::kSync) syncs the folder. Returns the failure as an error in
// "NSPOSIXErrorDomain".
OptionalError writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                  unsigned mode = 0600, FolderSync folderSync = FolderSync::kSync);

} // namespace vod
