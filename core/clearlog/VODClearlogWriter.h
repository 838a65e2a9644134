// VODClearlogWriter: one append-only log file of the clearlog store.
//
// The file is created new (exclusive, write-only, mode 0600, parent folders made with mode 0700)
// when the writer is made, and holds a sequence of records: the byte length of one encoded
// `LogEvent` as a protocol-buffer varint, then those bytes. A record is either written whole or
// not at all: a short or interrupted write is continued, and a write that fails is cut back off
// the file, so the file only ever holds complete records.
//
// Thread safety: none; the clearlog logger uses a writer only from its queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace vod {

class CLRPBLogEvent;

class VODClearlogWriter {
 public:
  // Creates the parent folder (failure logs "I-COR000015" and opening is still tried) and the file
  // (failure logs "I-COR000016"; fd() then stays negative and every write fails).
  explicit VODClearlogWriter(std::filesystem::path path);
  ~VODClearlogWriter(); // closes
  VODClearlogWriter(const VODClearlogWriter&) = delete;
  VODClearlogWriter& operator=(const VODClearlogWriter&) = delete;

  // Closes the file; later writes fail. Idempotent.
  void close();

  // Appends one record holding the event's encoding. Returns false, leaving the file as it was,
  // when the file is not open, the event cannot be encoded, or the bytes cannot all be written.
  bool writeLogEvent(const CLRPBLogEvent& event);
  // Appends one record holding `encodedEvent`; the same contract.
  bool writeRecord(std::span<const uint8_t> encodedEvent);

  const std::filesystem::path& path() const { return path_; }
  // The open file, or -1.
  int32_t fd() const { return fd_; }
  // Bytes of complete records written so far.
  uint64_t numBytes() const { return numBytes_; }

  // Test support: replaces writeFileAt (pwrite(2)) for every writer (nullptr restores it), so tests
  // can make writes short, interrupted or failing. REQUIRES: no write runs concurrently.
  using WriteFunction = std::function<int64_t(int fd, const void* bytes, size_t count, int64_t offset)>;
  static void setWriteFunctionForTesting(WriteFunction function);

 private:
  std::filesystem::path path_;
  int32_t fd_ = -1;
  uint64_t numBytes_ = 0;
};

// Appends the protocol-buffer varint of `value` (7 bits per byte, least significant group first).
void VODClearlogAppendVarint(uint64_t value, std::vector<uint8_t>& out);

} // namespace vod
