// The resumable upload sessions of the local storage service (see StorageService.h for the
// protocol). A session is bound to the user who started it; the bytes received so far are spooled
// to one private file of the spool folder (never kept in memory), and it ends when it is
// finalized, cancelled or left idle too long.
//
// Bounds: each user (nobody signed in counts as one) holds at most `maxSessionsPerUser` sessions;
// a new one beyond that ends that same user's least recently used session, never another user's.
// All sessions of all users together spool at most `maxTotalBytes`: past that, a chunk is not
// taken (hasRoomFor) until sessions end, so the disk a spool takes is bounded however many
// accounts write.
// A finalized session's final state (the stored object's metadata) is kept for
// `keepFinishedMillis`, so a finalize whose reply was lost can be answered again; when a folder
// for them is given, it is also written there (`<id>.final`, 0600), so it survives a restart of the
// service for the same time (the client repeating its finalize may have been waiting for it).
//
// Threading: not thread-safe; the service calls it under its own lock.
#pragma once

#include "platform/stores/Files.h"
#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vod::backend {

struct UploadSession {
  std::string bucket;
  std::string name;
  std::optional<std::string> uid; // who started it; nullopt for nobody signed in
  Dictionary metadata;            // the JSON metadata of the start request
  int64_t received = 0;           // the bytes spooled so far, in order
  int64_t lastUsedMillis = 0;
  uint64_t lastUse = 0;    // the order of uses: the least recently used has the smallest
  bool finalizing = false; // its object is being stored: no other command may touch it meanwhile
};

// What a finalized session answers from then on.
struct FinishedUpload {
  std::string bucket;
  std::optional<std::string> uid;
  std::string metadataJson; // the finalize's answer: the stored object's metadata
  int64_t size = 0;
  int64_t finishedMillis = 0;
};

// A finalized session's final state as it is kept on disk: written by write() (a no-op when there
// is nothing to keep there), which a caller runs once its lock is released, since the write waits
// for the disk.
class FinishedUploadFile {
 public:
  FinishedUploadFile() = default;
  FinishedUploadFile(std::filesystem::path path, std::string text)
      : path_(std::move(path)), text_(std::move(text)) {}
  // When it cannot be written, the answer is still kept in memory until the service stops.
  void write() const;

 private:
  std::filesystem::path path_; // empty: nothing to write
  std::string text_;
};

// A read-only view of a session's spooled bytes (a private mapping of its file; nothing is read
// into memory until looked at). Valid while this object lives, even if the session ends.
class SpooledBytes {
 public:
  SpooledBytes() = default;
  explicit SpooledBytes(MappedFile file) : file_(std::move(file)) {}

  std::string_view view() const {
    if (!file_) return std::string_view();
    return std::string_view(static_cast<const char*>(file_->data()), file_->size());
  }

 private:
  std::optional<MappedFile> file_; // nullopt: no bytes
};

class StorageUploads {
 public:
  StorageUploads(int64_t idleMillis, size_t maxSessionsPerUser, int64_t keepFinishedMillis,
                 uint64_t maxTotalBytes = uint64_t{1} << 30);
  ~StorageUploads();
  StorageUploads(const StorageUploads&) = delete;
  StorageUploads& operator=(const StorageUploads&) = delete;

  // Spools to `folder` (made 0700 when missing); spool files left by an earlier process (whose
  // sessions died with it) are removed. Final states are kept in `finishedFolder` (made 0700 when
  // missing; when it cannot be, they are kept in memory only) as well when it is given; those an
  // earlier process kept there are taken up again (those past their time go at the next use).
  // Until opened, start() fails.
  OptionalError open(const std::filesystem::path& folder, const std::filesystem::path& finishedFolder = {});
  // Ends every session and removes their spool files; the final states kept on disk stay.
  void close();

  // A new session (its id is 32 hex digits of fresh randomness) with an empty spool file, or the
  // error of making that file.
  std::variant<std::string, Error> start(UploadSession session, int64_t nowMillis);
  // The live session of `id` (touched), or nullptr.
  UploadSession* find(const std::string& id, int64_t nowMillis);
  // Whether `bytes` more fit within the total of all sessions' spools.
  bool hasRoomFor(size_t bytes) const {
    return bytes <= maxTotalBytes_ - std::min(totalBytes_, maxTotalBytes_);
  }
  // Appends `bytes` to the spool of the live session `id`; on failure nothing of them counts.
  OptionalError append(const std::string& id, std::string_view bytes);
  // What the live session `id` has received so far; nullopt when it cannot be read.
  std::optional<SpooledBytes> bytes(const std::string& id);
  // Ends the session and removes its spool file.
  void remove(const std::string& id);
  // Ends the session and keeps `state` as its answer for a while; the file that keeps it on disk
  // too is for the caller to write.
  [[nodiscard]] FinishedUploadFile finish(const std::string& id, FinishedUpload state);
  // The kept final state of a finalized session `id`, or nullptr.
  const FinishedUpload* finished(const std::string& id, int64_t nowMillis);
  size_t count(int64_t nowMillis);
  size_t countFor(const std::optional<std::string>& uid, int64_t nowMillis);

 private:
  void expire(int64_t nowMillis);
  std::filesystem::path spoolFile(const std::string& id) const;
  std::filesystem::path finishedFile(const std::string& id) const;
  using Sessions = std::map<std::string, UploadSession>; // by id
  // Removes the session's spool file and forgets it; the next session.
  Sessions::iterator endSession(Sessions::iterator session);
  void loadFinished();
  void forgetFinished(std::map<std::string, FinishedUpload>::iterator it);
  // Forgets the oldest final states until at most `count` are kept.
  void forgetOldestFinishedBeyond(size_t count);

  const int64_t idleMillis_;
  const size_t maxSessionsPerUser_;
  const int64_t keepFinishedMillis_;
  const uint64_t maxTotalBytes_;
  uint64_t totalBytes_ = 0; // the sum of the live sessions' `received`
  std::filesystem::path folder_;
  std::filesystem::path finishedFolder_; // empty: final states in memory only
  uint64_t uses_ = 0;
  Sessions sessions_;
  std::map<std::string, FinishedUpload> finished_;
};

} // namespace vod::backend
