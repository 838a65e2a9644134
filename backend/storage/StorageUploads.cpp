/*
 * Tracks resumable uploads as in-memory sessions, each with a spool file named by its id, and
 * keeps the answers of finished ones. open() must succeed before start() can make a session;
 * append() then extends the file, bytes() maps it for reading, and finish() swaps the session for
 * its final state. endSession() removes a session's file and takes its bytes off totalBytes_. Time
 * comes from the caller: methods given one run expire() first, while append() and bytes() neither
 * expire sessions nor mark them as used.
 */
#include "backend/storage/StorageUploads.h"

#include "backend/datafolder/Files.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::backend {
namespace {

// Final states kept at most, the oldest going first (each is a few hundred bytes).
constexpr size_t kMaxFinished = 10000;

std::string userKey(const std::optional<std::string>& uid) {
  // "" is never a uid: nobody signed in is one user of its own.
  return uid ? "u:" + *uid : std::string();
}

// Matches the 32 hex digits start() makes from 16 random bytes. open() deletes just the files that
// pass, so others in the spool folder are left alone.
bool isSpoolName(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

constexpr std::string_view kFinishedSuffix = ".final";

// The session id of a kept final state's file name, or "" when it is not one.
std::string finishedId(const std::string& name) {
  if (name.size() <= kFinishedSuffix.size() || !name.ends_with(kFinishedSuffix)) return std::string();
  std::string id = name.substr(0, name.size() - kFinishedSuffix.size());
  return isSpoolName(id) ? id : std::string();
}

std::string encodeFinished(const FinishedUpload& state) {
  Dictionary d;
  d.set("bucket", Value(state.bucket));
  d.set("uid", state.uid ? Value(*state.uid) : Value(nullptr));
  d.set("answer", Value(state.metadataJson));
  d.set("size", Value(state.size));
  d.set("finished", Value(state.finishedMillis));
  return writeJson(Value(std::move(d))).valueOr(std::string());
}

// All five keys must be present with the types encodeFinished() writes; one mismatch gives
// nullopt, on which loadFinished() deletes the file. Renaming a key would thus discard the states
// already on disk.
std::optional<FinishedUpload> decodeFinished(const std::string& text) {
  Result<Value> parsed = parseJson(text);
  if (!parsed.ok() || !parsed.value().isDictionary()) return std::nullopt;
  const Value& v = parsed.value();
  const Value* bucket = v.find("bucket");
  const Value* uid = v.find("uid");
  const Value* answer = v.find("answer");
  const Value* size = v.find("size");
  const Value* finished = v.find("finished");
  if (!bucket || !bucket->isString() || !uid || !(uid->isString() || uid->isNull()) || !answer ||
      !answer->isString() || !size || !size->isInteger() || !finished || !finished->isInteger())
    return std::nullopt;
  FinishedUpload state;
  state.bucket = bucket->asString();
  if (uid->isString()) state.uid = uid->asString();
  state.metadataJson = answer->asString();
  state.size = size->asInt64();
  state.finishedMillis = finished->asInt64();
  return state;
}

} // namespace

StorageUploads::StorageUploads(int64_t idleMillis, size_t maxSessionsPerUser, int64_t keepFinishedMillis,
                               uint64_t maxTotalBytes)
    : idleMillis_(idleMillis), maxSessionsPerUser_(std::max<size_t>(maxSessionsPerUser, 1)),
      keepFinishedMillis_(keepFinishedMillis), maxTotalBytes_(maxTotalBytes) {}

StorageUploads::~StorageUploads() {
  close();
}

OptionalError StorageUploads::open(const std::filesystem::path& folder,
                                   const std::filesystem::path& finishedFolder) {
  // Opening again first drops the old sessions, their spool files and both folder names, so after
  // a failure below start() refuses.
  close();
  if (OptionalError error = ensurePrivateDirectory(folder)) return error;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator(folder, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    if (isSpoolName(it->path().filename().string())) std::filesystem::remove(it->path(), ignored);
  }
  folder_ = folder;
  // The call returns an error or nothing, so the negation means success. Otherwise finishedFolder_
  // stays empty, as close() left it.
  if (!finishedFolder.empty() && !ensurePrivateDirectory(finishedFolder)) finishedFolder_ = finishedFolder;
  loadFinished();
  return std::nullopt;
}

void StorageUploads::loadFinished() {
  if (finishedFolder_.empty()) return;
  std::error_code ignored;
  std::vector<std::string> ids;
  for (auto it = std::filesystem::directory_iterator(finishedFolder_, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    std::string id = finishedId(it->path().filename().string());
    if (!id.empty()) ids.push_back(std::move(id));
  }
  // Works from the collected ids, as unreadable files are deleted on the way. Nothing is dropped
  // for its age here, since no current time is at hand; expire() does that.
  for (const std::string& id : ids) {
    std::optional<std::string> text = readSmallFile(finishedFile(id), 1 << 20);
    std::optional<FinishedUpload> state = text ? decodeFinished(*text) : std::nullopt;
    if (!state) {
      std::filesystem::remove(finishedFile(id), ignored); // unreadable: it can answer nothing
      continue;
    }
    finished_[id] = std::move(*state);
  }
  forgetOldestFinishedBeyond(kMaxFinished);
}

// The map is ordered by id, so the oldest is searched for in each round; of equal times the
// smallest id goes first.
void StorageUploads::forgetOldestFinishedBeyond(size_t count) {
  while (finished_.size() > count) {
    auto oldest = finished_.begin();
    for (auto it = finished_.begin(); it != finished_.end(); ++it)
      if (it->second.finishedMillis < oldest->second.finishedMillis) oldest = it;
    forgetFinished(oldest);
  }
}

void StorageUploads::forgetFinished(std::map<std::string, FinishedUpload>::iterator it) {
  std::error_code ignored;
  // The path is built from the entry's key, so the file goes before the entry is erased.
  if (!finishedFolder_.empty()) std::filesystem::remove(finishedFile(it->first), ignored);
  finished_.erase(it);
}

void StorageUploads::close() {
  std::error_code ignored;
  // Files go first, while folder_ and the ids still lead to them. finished_ is later cleared
  // directly, not through forgetFinished(), which would delete the files a later open() loads.
  if (!folder_.empty())
    for (const auto& [id, session] : sessions_) std::filesystem::remove(spoolFile(id), ignored);
  sessions_.clear();
  totalBytes_ = 0;
  finished_.clear();
  folder_.clear();
  finishedFolder_.clear();
}

std::filesystem::path StorageUploads::spoolFile(const std::string& id) const {
  return folder_ / id;
}

std::filesystem::path StorageUploads::finishedFile(const std::string& id) const {
  return finishedFolder_ / (id + std::string(kFinishedSuffix));
}

std::variant<std::string, Error> StorageUploads::start(UploadSession session, int64_t nowMillis) {
  if (folder_.empty()) return backendError("The upload spool is not open.");
  expire(nowMillis);
  // Only this user's own sessions give way.
  std::string key = userKey(session.uid);
  // Each round counts this user's sessions afresh. With a limit of 3 and 3 held, the least
  // recently used ends, the next round counts 2 and the loop stops. Finalizing sessions count but
  // are not ended, so when all held ones are finalizing the new one is still admitted.
  for (;;) {
    auto oldest = sessions_.end();
    size_t held = 0;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (userKey(it->second.uid) != key) continue;
      ++held;
      if (it->second.finalizing) continue; // its object is being stored: it ends by itself
      if (oldest == sessions_.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    if (held < maxSessionsPerUser_ || oldest == sessions_.end()) break;
    endSession(oldest);
  }
  std::string id = hexEncode(randomBytes(16));
  // O_EXCL refuses a name that already exists and O_NOFOLLOW a symbolic link. The session enters
  // the map after this succeeds, so a failure leaves no session without a file.
  int fd = ::open(spoolFile(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return backendError("Cannot make the upload's spool file: " + std::string(std::strerror(errno)));
  ::close(fd);
  session.received = 0;
  session.lastUsedMillis = nowMillis;
  // A counter, not the clock, orders the uses, so two in the same millisecond still have an order.
  session.lastUse = ++uses_;
  sessions_[id] = std::move(session);
  return id;
}

// Expires before touching, so a session idle too long is gone rather than revived. The pointer
// leads into the map and holds until that session ends, which a later start() or expiry may cause.
UploadSession* StorageUploads::find(const std::string& id, int64_t nowMillis) {
  expire(nowMillis);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  found->second.lastUsedMillis = nowMillis;
  found->second.lastUse = ++uses_;
  return &found->second;
}

OptionalError StorageUploads::append(const std::string& id, std::string_view bytes) {
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return backendError("No such upload session.");
  UploadSession& session = found->second;
  int fd = ::open(spoolFile(id).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return backendError("Cannot open the upload's spool file.");
  size_t done = 0;
  bool ok = true;
  // One write may take part of the data: with 100 bytes received and a chunk of 50, a first write
  // of 30 is followed by one of 20 at offset 130. An interrupted call is retried; a result of 0
  // counts as failure, so the loop cannot spin.
  while (ok && done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(session.received + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (!ok) {
    // What was written of this chunk does not count.
    (void)!::ftruncate(fd, static_cast<off_t>(session.received));
    ::close(fd);
    return backendError("Cannot write the upload's spool file.");
  }
  ::close(fd);
  // Both counters move together, after the whole chunk is written; endSession() later subtracts
  // `received` from the total.
  session.received += static_cast<int64_t>(bytes.size());
  totalBytes_ += bytes.size();
  return std::nullopt;
}

std::optional<SpooledBytes> StorageUploads::bytes(const std::string& id) {
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  size_t size = static_cast<size_t>(found->second.received);
  // An empty file cannot be mapped, so an upload without bytes gets an empty view, which stays
  // distinct from the nullopt of a failure.
  if (size == 0) return SpooledBytes();
  std::optional<MappedFile> mapped = MappedFile::map(spoolFile(id), size);
  if (!mapped) return std::nullopt;
  return SpooledBytes(std::move(*mapped));
}

void StorageUploads::remove(const std::string& id) {
  auto found = sessions_.find(id);
  if (found != sessions_.end()) endSession(found);
}

StorageUploads::Sessions::iterator StorageUploads::endSession(Sessions::iterator session) {
  std::error_code ignored;
  std::filesystem::remove(spoolFile(session->first), ignored);
  totalBytes_ -= static_cast<uint64_t>(session->second.received);
  return sessions_.erase(session);
}

FinishedUploadFile StorageUploads::finish(const std::string& id, FinishedUpload state) {
  remove(id);
  // Trimming to 9999 leaves the map at no more than 10000 once this state is added.
  forgetOldestFinishedBeyond(kMaxFinished - 1); // room for this one
  // Kept on disk as well: a restart must not turn the answer of a stored upload into a 404.
  FinishedUploadFile file;
  // Encoded before `state` is moved from on the next line.
  if (!finishedFolder_.empty()) file = FinishedUploadFile(finishedFile(id), encodeFinished(state));
  finished_[id] = std::move(state);
  return file;
}

void FinishedUploadFile::write() const {
  if (!path_.empty()) (void)writeFileAtomically(path_, text_, 0600);
}

// The pointer holds until that state is forgotten, by age, by count or by close().
const FinishedUpload* StorageUploads::finished(const std::string& id, int64_t nowMillis) {
  expire(nowMillis);
  auto found = finished_.find(id);
  return found == finished_.end() ? nullptr : &found->second;
}

size_t StorageUploads::count(int64_t nowMillis) {
  expire(nowMillis);
  return sessions_.size();
}

size_t StorageUploads::countFor(const std::optional<std::string>& uid, int64_t nowMillis) {
  expire(nowMillis);
  std::string key = userKey(uid);
  size_t held = 0;
  for (const auto& [id, session] : sessions_) held += userKey(session.uid) == key;
  return held;
}

// A limit must be exceeded, not just reached: with idleMillis_ 1000 and a last use at 5000, a
// session stays at 6000 and goes at 6001. A finalizing session is kept however long it takes,
// since its spooled bytes are still in use.
void StorageUploads::expire(int64_t nowMillis) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (nowMillis - it->second.lastUsedMillis > idleMillis_ && !it->second.finalizing) {
      it = endSession(it);
    } else {
      ++it;
    }
  }
  for (auto it = finished_.begin(); it != finished_.end();) {
    // it++ steps past the entry before forgetFinished() erases it, which would leave the iterator
    // invalid.
    if (nowMillis - it->second.finishedMillis > keepFinishedMillis_)
      forgetFinished(it++);
    else
      ++it;
  }
}

} // namespace vod::backend
