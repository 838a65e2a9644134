// VODClearlogAccountData: the open log files of one account of the clearlog store, one writer per
// log source. Also the mapping between account names and their folder names.
//
// Thread safety: none; the clearlog logger uses it only from its queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODClearlogWriter;

class VODClearlogAccountData {
 public:
  explicit VODClearlogAccountData(std::filesystem::path accountLogDirectory);
  VODClearlogAccountData(const VODClearlogAccountData&) = delete;
  VODClearlogAccountData& operator=(const VODClearlogAccountData&) = delete;

  // The open writer of `logSource`, or a new one on a new file in the source's folder
  // (accountLogDirectory / "%d" of the source). A writer whose file failed to open is kept too, so
  // the next write through it fails and drops it.
  std::shared_ptr<VODClearlogWriter> writerForLogSource(int32_t logSource);
  // Closes and forgets the writer of `logSource`, if any.
  void removeWriterForLogSource(int32_t logSource);
  // Closes and forgets every writer.
  void flushWriters();

  // A path in `directory` named by the current time in milliseconds since 1970 ("%lld"). When a
  // file of that name exists already (two files in one millisecond), the next free later number is
  // taken, so names stay distinct and still sort by creation.
  static std::filesystem::path filenameWithCurrentTimeInDirectory(const std::filesystem::path& directory);

  const std::map<int32_t, std::shared_ptr<VODClearlogWriter>>& logSourceToWriter() const {
    return logSourceToWriter_;
  }
  const std::filesystem::path& accountLogDirectory() const { return accountLogDirectory_; }

 private:
  std::map<int32_t, std::shared_ptr<VODClearlogWriter>> logSourceToWriter_;
  std::filesystem::path accountLogDirectory_;
};

// The folder name of an account: its UTF-8 bytes with every byte outside A-Z, a-z, 0-9, "-", "_"
// and "~" written as "%" and two upper-case hex digits (a space is "%20"; "/", "." and "%" are
// escaped too, so the name is always one plain path component that cannot leave the log folder).
// An empty account name has no folder: nullopt.
std::optional<std::string> VODClearlogEscapeAccountName(std::string_view account);
// The account name of a folder name; nullopt when the name holds a "%" not followed by two hex
// digits.
std::optional<std::string> VODClearlogUnescapeAccountName(std::string_view folderName);

} // namespace vod
