/*
 * Keeps upload sessions in a map under random ids and drops them by idle time or, when the map is
 * full, by age of last use. Lookups, counts and new sessions first sweep out stale ones with the
 * time the caller passes in.
 */
#include "backend/StorageUploads.h"

#include "platform/Crypto.h"

namespace vod::backend {

StorageUploads::StorageUploads(int64_t idleMillis, size_t maxSessions)
    : idleMillis_(idleMillis), maxSessions_(maxSessions) {}

std::string StorageUploads::start(UploadSession session, int64_t nowMillis) {
  expire(nowMillis);
  // With a limit of 0 the size test alone would go on to erase the end iterator of an empty map.
  while (sessions_.size() >= maxSessions_ && !sessions_.empty()) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.lastUsedMillis < oldest->second.lastUsedMillis) oldest = it;
    }
    sessions_.erase(oldest);
  }
  std::string id = hexEncode(randomBytes(16));
  session.lastUsedMillis = nowMillis;
  sessions_[id] = std::move(session);
  return id;
}

UploadSession* StorageUploads::find(const std::string& id, int64_t nowMillis) {
  expire(nowMillis);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  found->second.lastUsedMillis = nowMillis;
  // Map nodes do not move, so the pointer lasts until this session is erased.
  return &found->second;
}

void StorageUploads::remove(const std::string& id) {
  sessions_.erase(id);
}

size_t StorageUploads::count(int64_t nowMillis) {
  expire(nowMillis);
  return sessions_.size();
}

void StorageUploads::expire(int64_t nowMillis) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (nowMillis - it->second.lastUsedMillis > idleMillis_) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

} // namespace vod::backend
