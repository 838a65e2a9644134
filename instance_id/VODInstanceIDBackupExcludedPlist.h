// A property-list file of instance identity, kept out of backups: in the Application Support
// subdirectory when that folder exists, else in Documents (and moved over once the folder exists).
// The file is written atomically with mode 0600; its contents are cached after the first read or
// write. Each write marks the file as not to be backed up (excludeFromBackup).
//
// Thread safety: not thread-safe; each owner serialises its calls.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <filesystem>
#include <optional>
#include <string>

namespace vod {

class VODInstanceIDBackupExcludedPlist {
 public:
  enum DirectoryKind { kDocuments = 1, kApplicationSupport = 2 };

  VODInstanceIDBackupExcludedPlist(std::string fileName, std::string applicationSupportSubDirectory);

  // Writes `dict` atomically to the current path, caches it and marks the file as not to be backed
  // up; the failure otherwise (error I-IID006000 for the write, I-IID006001 for the mark; the
  // written contents stay cached).
  OptionalError writeDictionary(const Dictionary& dict);
  // Removes the file when there is one (nullopt also when there was none) and clears the cache.
  OptionalError deleteFile();
  // The cached contents, else the file's (then cached); nullopt when there is no readable file.
  std::optional<Dictionary> contentAsDictionary();
  bool doesFileExist() const;
  // Re-evaluates where the file lives, moving it from Documents when the subdirectory exists.
  bool moveToApplicationSupportSubDirectory();

  std::filesystem::path plistPathInDirectory(DirectoryKind kind) const;
  std::filesystem::path currentPath() const;
  bool fileInApplicationSupport() const { return fileInApplicationSupport_; }

  // "<Application Support>/<subDirectory>", created (mode 0700) when missing.
  static std::filesystem::path createApplicationSupportSubDirectory(const std::string& subDirectory);

 private:
  std::string fileName_;
  std::string applicationSupportSubDirectory_;
  bool fileInApplicationSupport_ = false;
  std::optional<Dictionary> cachedPlistContents_;
};

} // namespace vod
