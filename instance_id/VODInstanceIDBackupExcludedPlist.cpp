/*
 * Keeps one dictionary in a property-list file and a copy of it in memory. The constructor picks
 * the folder through moveToApplicationSupportSubDirectory, and the flag it sets decides
 * currentPath for reads, writes and deletion alike. Reads fill the cache on demand, writes replace
 * it once the file is written, and deletion clears it. File-system calls here take an error code,
 * so their failures come back as results and not as exceptions.
 */
#include "instance_id/VODInstanceIDBackupExcludedPlist.h"

#include "instance_id/VODInstanceIDUtilities.h"
#include "platform/stores/Files.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Plist.h"

namespace vod {
namespace fs = std::filesystem;

VODInstanceIDBackupExcludedPlist::VODInstanceIDBackupExcludedPlist(std::string fileName,
                                                                   std::string applicationSupportSubDirectory)
    : fileName_(std::move(fileName)),
      applicationSupportSubDirectory_(std::move(applicationSupportSubDirectory)) {
  // Both names are set by now; the move builds its paths from them.
  fileInApplicationSupport_ = moveToApplicationSupportSubDirectory();
}

fs::path
VODInstanceIDBackupExcludedPlist::createApplicationSupportSubDirectory(const std::string& subDirectory) {
  fs::path path = Sandbox::applicationSupport() / subDirectory;
  std::error_code ec;
  fs::create_directories(path, ec);
  // Applied to a folder that was already there as well, replacing its mode. The path is returned
  // whether or not these steps succeeded.
  fs::permissions(path, fs::perms::owner_all, ec);
  return path;
}

fs::path VODInstanceIDBackupExcludedPlist::plistPathInDirectory(DirectoryKind kind) const {
  std::string name = fileName_ + ".plist";
  switch (kind) {
  case kDocuments:
    return Sandbox::documents() / name;
  case kApplicationSupport:
    return Sandbox::applicationSupport() / applicationSupportSubDirectory_ / name;
  }
  // Reached only by a value outside the enum, which yields an empty path.
  VOD_IID_LOG_ERROR(6003, "Invalid plist directory type: %zd", static_cast<long>(kind));
  return {};
}

fs::path VODInstanceIDBackupExcludedPlist::currentPath() const {
  return plistPathInDirectory(fileInApplicationSupport_ ? kApplicationSupport : kDocuments);
}

bool VODInstanceIDBackupExcludedPlist::moveToApplicationSupportSubDirectory() {
  std::error_code ec;
  fs::path subDirectory = Sandbox::applicationSupport() / applicationSupportSubDirectory_;
  // Without the subdirectory the file belongs in Documents. This method does not create the
  // folder; createApplicationSupportSubDirectory does.
  if (!fs::is_directory(subDirectory, ec)) {
    fileInApplicationSupport_ = false;
    return false;
  }
  fs::path inDocuments = plistPathInDirectory(kDocuments);
  fs::path inSupport = plistPathInDirectory(kApplicationSupport);
  bool moved = true;
  // Moves only when the target is free. If both files exist, neither is touched and the one in
  // Application Support is used from then on. symlink_status looks at a link itself, so even a
  // dangling link counts as present.
  if (fs::exists(fs::symlink_status(inDocuments, ec)) && !fs::exists(fs::symlink_status(inSupport, ec))) {
    fs::rename(inDocuments, inSupport, ec);
    if (ec) {
      VOD_IID_LOG_ERROR(6002, "Failed to move file %@ from %@ to %@. Error: %@", fileName_ + ".plist",
                        inDocuments.string(), inSupport.string(), ec.message());
      // The file is still in Documents, so the flag must keep pointing there or later reads would
      // miss it.
      moved = false;
    }
  }
  fileInApplicationSupport_ = moved;
  return moved;
}

OptionalError VODInstanceIDBackupExcludedPlist::writeDictionary(const Dictionary& dict) {
  Result<std::string> xml = writePlistXml(Value(dict));
  if (!xml.ok()) {
    VOD_IID_LOG_ERROR(6000, "Failed to write to %@.plist", fileName_);
    return xml.error();
  }
  if (OptionalError error = writeFileAtomically(currentPath(), xml.value(), 0600)) {
    VOD_IID_LOG_ERROR(6000, "Failed to write to %@.plist", fileName_);
    return error;
  }
  // Cached only after the write succeeded, so a failed write leaves the earlier contents in
  // memory, matching the file.
  cachedPlistContents_ = dict;
  if (OptionalError error = excludeFromBackup(currentPath())) {
    VOD_IID_LOG_ERROR(6001, "Error excluding %@ from backup, %@", fileName_, error->description());
    return error;
  }
  return std::nullopt;
}

OptionalError VODInstanceIDBackupExcludedPlist::deleteFile() {
  // Cleared first, so that even if the removal fails the next read goes back to the file.
  cachedPlistContents_.reset();
  fs::path path = currentPath();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  fs::remove(path, ec);
  if (ec)
    return Error("NSPOSIXErrorDomain", ec.value(),
                 Dictionary{{kLocalizedDescriptionKey, Value(ec.message())}});
  return std::nullopt;
}

std::optional<Dictionary> VODInstanceIDBackupExcludedPlist::contentAsDictionary() {
  if (cachedPlistContents_) return cachedPlistContents_;
  if (!doesFileExist()) return std::nullopt;
  Result<Dictionary> read = readPlistDictionaryFile(currentPath());
  // A failed read is not cached, so the next call tries the file again.
  if (!read.ok()) return std::nullopt;
  cachedPlistContents_ = read.value();
  return cachedPlistContents_;
}

// Follows links, so a dangling one counts as missing here although deleteFile would remove it. An
// error while checking also gives false.
bool VODInstanceIDBackupExcludedPlist::doesFileExist() const {
  std::error_code ec;
  return fs::exists(currentPath(), ec);
}

} // namespace vod
