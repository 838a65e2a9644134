/*
 * Stores encoded events as length-prefixed records in one new file, written at explicit offsets.
 * The constructor makes the folder and the file, writeLogEvent encodes an event, and writeRecord
 * loops until the whole record is in the file. Only then does numBytes_ grow: it is both the
 * offset of the next record and the length the file is cut back to after a failure, so it must
 * count complete records only.
 */
#include "core/clearlog/VODClearlogWriter.h"

#include "core/VODLogger.h"
#include "core/nano/ClearlogMessages.h"
#include "platform/stores/Files.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

namespace vod {
namespace {

// One function shared by all writers; while it is empty, writeAt uses writeFileAt.
VODClearlogWriter::WriteFunction& writeFunction() {
  static VODClearlogWriter::WriteFunction function;
  return function;
}

int64_t writeAt(int fd, const void* bytes, size_t count, int64_t offset) {
  const auto& function = writeFunction();
  if (function) return function(fd, bytes, count, offset);
  return writeFileAt(fd, bytes, count, offset);
}

// mkdir -p with mode 0700 for the folders it makes.
std::error_code createDirectories(const std::filesystem::path& directory) {
  std::error_code error;
  if (directory.empty() || std::filesystem::is_directory(directory, error)) return {};
  // The parent of a root path is the root itself, so the comparison ends the recursion there.
  if (directory.has_parent_path() && directory.parent_path() != directory) {
    if (std::error_code parentError = createDirectories(directory.parent_path())) return parentError;
  }
  if (std::error_code error = makeFolder(directory, 0700)) return error;
  if (!std::filesystem::is_directory(directory, error))
    return std::make_error_code(std::errc::not_a_directory);
  return {};
}

} // namespace

// Each byte but the last has its top bit set. For 300 the loop pushes 0xAC and leaves 2, which is
// then pushed as 0x02.
void VODClearlogAppendVarint(uint64_t value, std::vector<uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void VODClearlogWriter::setWriteFunctionForTesting(WriteFunction function) {
  writeFunction() = std::move(function);
}

VODClearlogWriter::VODClearlogWriter(std::filesystem::path path) : path_(std::move(path)) {
  if (std::error_code error = createDirectories(path_.parent_path())) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000015", "Failed to create directory: %@",
                      error.message());
  }
  fd_ = createNewFileForWriting(path_, 0600);
  if (fd_ < 0) {
    // Saved first, because building the message below may change errno.
    int openErrno = errno;
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000016", "Failed to create %@, error (%d)", path_.string(),
                      openErrno);
    fd_ = -1;
  }
}

VODClearlogWriter::~VODClearlogWriter() {
  close();
}

void VODClearlogWriter::close() {
  closeFile(fd_);
  fd_ = -1;
}

bool VODClearlogWriter::writeLogEvent(const CLRPBLogEvent& event) {
  if (fd_ < 0) return false;
  std::optional<std::vector<uint8_t>> encoded = event.protoBuffer();
  if (!encoded) return false; // an event that cannot be encoded is never stored
  return writeRecord(*encoded);
}

bool VODClearlogWriter::writeRecord(std::span<const uint8_t> encodedEvent) {
  if (fd_ < 0) return false;
  if (encodedEvent.size() > std::numeric_limits<uint32_t>::max()) return false;
  std::vector<uint8_t> record;
  // The size fits in 32 bits after the check above, and such a varint takes at most five 7-bit
  // groups.
  record.reserve(encodedEvent.size() + 5);
  VODClearlogAppendVarint(encodedEvent.size(), record);
  record.insert(record.end(), encodedEvent.begin(), encodedEvent.end());

  size_t done = 0;
  // With numBytes_ 10 and a 4-byte record, a first write of 1 byte is followed by one of 3 bytes
  // at offset 11. An interrupted call leaves done unchanged and is repeated, while a result of 0
  // counts as failure, so the loop cannot spin on it.
  while (done < record.size()) {
    int64_t written =
        writeAt(fd_, record.data() + done, record.size() - done, static_cast<int64_t>(numBytes_ + done));
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      // Nothing more can be written: cut the partial record off so the file ends with a whole one.
      if (truncateFile(fd_, static_cast<int64_t>(numBytes_))) close();
      return false;
    }
  }
  numBytes_ += record.size();
  return true;
}

} // namespace vod
