// The resumable upload sessions of the local storage service (see StorageService.h for the
// protocol). A session holds what was received so far in memory, is bound to the user who started
// it, and ends when it is finalized, cancelled or left idle too long.
//
// Threading: not thread-safe; the service calls it under its own lock.
#pragma once

#include "platform/Value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vod::backend {

struct UploadSession {
  std::string bucket;
  std::string name;
  std::optional<std::string> uid; // who started it; nullopt for nobody signed in
  Dictionary metadata;            // the JSON metadata of the start request
  std::string received;           // the bytes received so far, in order
  int64_t lastUsedMillis = 0;
};

class StorageUploads {
 public:
  // Sessions idle for longer than `idleMillis` are dropped; at most `maxSessions` live at once (the
  // least recently used goes first).
  StorageUploads(int64_t idleMillis, size_t maxSessions);

  // A new session; its id is 32 hex digits of fresh randomness.
  std::string start(UploadSession session, int64_t nowMillis);
  // The live session of `id` (touched), or nullptr.
  UploadSession* find(const std::string& id, int64_t nowMillis);
  void remove(const std::string& id);
  size_t count(int64_t nowMillis);

 private:
  void expire(int64_t nowMillis);

  const int64_t idleMillis_;
  const size_t maxSessions_;
  std::map<std::string, UploadSession> sessions_;
};

} // namespace vod::backend
