/*
 * Keeps one open log file per log source for an account, and converts account names to folder
 * names and back. A writer is made on first use and reused until it is removed or flushed; the
 * next request then starts a new file.
 */
#include "core/clearlog/VODClearlogAccountData.h"

#include "core/clearlog/VODClearlogWriter.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"

#include <system_error>

namespace vod {
namespace {

bool isUnreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

} // namespace

std::optional<std::string> VODClearlogEscapeAccountName(std::string_view account) {
  if (account.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(account.size());
  for (char ch : account) {
    // Bytes from 0x80 up may be negative as char; unsigned, they index kHex correctly. 0xC3 gives
    // digits 12 and 3, hence "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (isUnreservedByte(c)) {
      escaped.push_back(ch);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 0xF]);
    }
  }
  return escaped;
}

std::optional<std::string> VODClearlogUnescapeAccountName(std::string_view folderName) {
  std::string name;
  name.reserve(folderName.size());
  for (size_t i = 0; i < folderName.size(); ++i) {
    if (folderName[i] != '%') {
      name.push_back(folderName[i]);
      continue;
    }
    // Two characters must follow the "%": "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, "A".
    // An empty folder name yields an empty string, not nullopt.
    if (i + 2 >= folderName.size()) return std::nullopt;
    int high = hexDigitValue(folderName[i + 1]);
    int low = hexDigitValue(folderName[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    name.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return name;
}

VODClearlogAccountData::VODClearlogAccountData(std::filesystem::path accountLogDirectory)
    : accountLogDirectory_(std::move(accountLogDirectory)) {}

std::shared_ptr<VODClearlogWriter> VODClearlogAccountData::writerForLogSource(int32_t logSource) {
  auto found = logSourceToWriter_.find(logSource);
  if (found != logSourceToWriter_.end()) return found->second;
  // Source 7 writes to a file in the subfolder "7".
  std::filesystem::path directory = accountLogDirectory_ / std::to_string(logSource);
  auto writer = std::make_shared<VODClearlogWriter>(filenameWithCurrentTimeInDirectory(directory));
  logSourceToWriter_[logSource] = writer;
  return writer;
}

void VODClearlogAccountData::removeWriterForLogSource(int32_t logSource) {
  auto found = logSourceToWriter_.find(logSource);
  if (found == logSourceToWriter_.end()) return;
  // Closed explicitly because a caller may still share the writer, so erasing the entry alone
  // might leave the file open.
  found->second->close();
  logSourceToWriter_.erase(found);
}

void VODClearlogAccountData::flushWriters() {
  for (auto& [source, writer] : logSourceToWriter_) writer->close();
  logSourceToWriter_.clear();
}

std::filesystem::path
VODClearlogAccountData::filenameWithCurrentTimeInDirectory(const std::filesystem::path& directory) {
  int64_t millis = Clock::shared()->nowMilliseconds();
  for (;; ++millis) {
    std::filesystem::path candidate = directory / std::to_string(millis);
    std::error_code error;
    // symlink_status does not follow links, so a dangling link also counts as taken. In a
    // directory that does not exist yet, the first candidate is returned.
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) return candidate;
  }
}

} // namespace vod
