#include "app/PhotoQueue.h"

#include "app/Notices.h"
#include "app/PathSegment.h"
#include "app/SignedInUser.h"
#include "app/UserDatabase.h"
#include "core/VODApp.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODServerValue.h"
#include "platform/crypto/Crypto.h"
#include "platform/network/FetcherService.h"
#include "platform/network/Http.h"
#include "platform/stores/Files.h"
#include "platform/stores/Sandbox.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageErrors.h"
#include "storage/VODStorageMetadata.h"
#include "storage/VODStorageUploadTask.h"

#include <algorithm>
#include <iostream>

namespace vod::app {
namespace {

namespace fs = std::filesystem;

// Writes `bytes` to `path` whole or not at all, as a 0600 file. False (nothing left behind) when it
// cannot: a full disk, say.
bool writeWhole(const fs::path& path, std::string_view bytes) {
  if (OptionalError error = writeFileAtomically(path, bytes, 0600, FolderSync::kSync)) {
    std::cout << "Photo file " << path << " not written: " << error->localizedDescription() << std::endl;
    return false;
  }
  return true;
}

// Makes `dir` (and its missing parents under the documents folder) private to this user.
bool makePrivateFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir) || fs::is_symlink(dir)) return false;
  fs::path top = Sandbox::documents();
  for (fs::path at = dir; at.string().size() > top.string().size(); at = at.parent_path()) {
    setPermissions(at, 0700);
    if (!at.has_parent_path() || at.parent_path() == at) break;
  }
  return true;
}

std::string text(const Dictionary& record, const char* key) {
  const Value* value = record.find(key);
  return value && value->isString() ? value->asString() : std::string();
}

// Whether a failed upload may succeed later without anything changed: the backend or the
// connection was away, or no token was at hand. Anything the backend answered otherwise is final.
bool mayTryAgain(const Error& error) {
  if (error.domain != kVODStorageErrorDomain) return true;
  if (error.code == VODStorageErrorCodeUnauthenticated) return true; // no token, or not yet fresh
  if (error.code == VODStorageErrorCodeRetryLimitExceeded) return true;
  const Value* domain = error.userInfo.find(kVODStorageResponseErrorDomainKey);
  const Value* code = error.userInfo.find(kVODStorageResponseErrorCodeKey);
  if (!domain || !domain->isString()) return error.code == VODStorageErrorCodeUnknown;
  if (domain->asString() != kFetcherStatusDomain) return true; // the transport's: never answered
  int64_t status = code && code->isInteger() ? code->asInt64() : 0;
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

// The backend's own answer to a request: the HTTP status, 0 when it never answered.
int64_t statusOf(const Error& error) {
  if (error.domain != kVODStorageErrorDomain) return 0;
  const Value* domain = error.userInfo.find(kVODStorageResponseErrorDomainKey);
  const Value* code = error.userInfo.find(kVODStorageResponseErrorCodeKey);
  if (!domain || !domain->isString() || domain->asString() != kFetcherStatusDomain) return 0;
  return code && code->isInteger() ? code->asInt64() : 0;
}

bool flag(const Dictionary& record, const char* key) {
  const Value* value = record.find(key);
  return value && value->isBool() && value->asBool();
}

// An object's "md5Hash" as the backend gives it: the base64 of its bytes' MD5.
std::string md5Of(const Bytes& bytes) {
  return base64Encode(md5(ByteView(bytes.data(), bytes.size())));
}

// The backend's reason for an answer that stored nothing, for the person: its status and, when its
// body names one, its message (at most kReasonBytes of it, cut on a character boundary).
std::string backendReason(const Error& failure, int64_t status) {
  constexpr size_t kReasonBytes = 200;
  std::string reason = std::to_string(status);
  const Value* body = failure.userInfo.find(kVODStorageResponseBodyKey);
  if (!body || !body->isString() || body->asString().size() > 64 * 1024) return reason;
  Result<Value> parsed = parseJson(body->asString());
  const Value* error = parsed && parsed.value().isDictionary() ? parsed.value().find("error") : nullptr;
  const Value* message = error && error->isDictionary() ? error->find("message") : nullptr;
  if (!message || !message->isString() || message->asString().empty()) return reason;
  std::string text = message->asString();
  if (text.size() > kReasonBytes) {
    size_t end = kReasonBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end) + "…";
  }
  return reason + ": " + text;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

std::string photoObjectPath(const std::string& taskId, const std::string& commentId,
                            const std::string& photoId) {
  return "tasks/" + taskId + "/" + commentId + "/" + photoId + ".jpg";
}

fs::path PhotoQueue::folderOf(const std::string& uid) {
  return Sandbox::documents() / "rivudiza" / userDatabaseSession(uid) / "fotos";
}

bool PhotoQueue::holdsPhotos(const std::string& uid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folderOf(uid), ec))
    if (entry.path().extension() == ".json") return true;
  return false;
}

PhotoQueue::PhotoQueue(std::string uid, fs::path folder, VODDatabaseReference root)
    : uid_(std::move(uid)), folder_(std::move(folder)), root_(std::move(root)), app_(VODApp::defaultApp()) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  load();
}

PhotoQueue::~PhotoQueue() {
  close();
}

void PhotoQueue::load() {
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return;
  std::vector<std::pair<int64_t, std::string>> taken;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const fs::path& path = entry.path();
    std::string id = path.stem().string();
    if (path.filename().string().rfind('.', 0) == 0) {
      fs::remove(path, ec); // a write the app did not finish
      continue;
    }
    if (path.extension() != ".json") continue;
    std::optional<Bytes> bytes = readFileNoFollow(path, ec);
    Result<Value> parsed =
        bytes ? parseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
              : Result<Value>(Error());
    fs::path picture = folder_ / (id + ".jpg");
    // A discarded photo keeps only its description, until what of it was stored is removed.
    bool discarded =
        parsed && parsed.value().isDictionary() && flag(parsed.value().asDictionary(), "Discarded");
    if (!parsed || !parsed.value().isDictionary() || !isSafePathSegment(id) ||
        (!discarded && !fs::is_regular_file(picture, ec))) {
      std::cout << "Waiting photo " << path << " is not whole: dropped" << std::endl;
      fs::remove(path, ec);
      fs::remove(picture, ec);
      continue;
    }
    const Dictionary& record = parsed.value().asDictionary();
    WaitingPhoto photo{id,
                       text(record, "taskid"),
                       text(record, "commid"),
                       text(record, "Owner"),
                       text(record, "OwnerID"),
                       text(record, "Date")};
    photo.sent = flag(record, "Sent");
    photo.uploaded = flag(record, "Uploaded");
    photo.recorded = flag(record, "Recorded");
    photo.discarded = discarded;
    if (!isSafePathSegment(photo.taskId) || !isSafePathSegment(photo.commentId) || photo.ownerId != uid_) {
      std::cout << "Waiting photo " << id << " names no comment of this person: dropped" << std::endl;
      fs::remove(path, ec);
      fs::remove(picture, ec);
      continue;
    }
    const Value* when = record.find("Taken");
    photo.taken = when && when->isInteger() ? when->asInt64() : 0;
    taken.emplace_back(photo.taken, id);
    photos_.emplace(id, std::move(photo));
  }
  std::sort(taken.begin(), taken.end());
  for (auto& [when, id] : taken) order_.push_back(id);
  // A picture whose description never got written was not kept: nothing points at it.
  for (const auto& entry : fs::directory_iterator(folder_, ec))
    if (entry.path().extension() == ".jpg" && !photos_.count(entry.path().stem().string()))
      fs::remove(entry.path(), ec);
}

bool PhotoQueue::store(const WaitingPhoto& photo) const {
  Dictionary record{{"taskid", Value(photo.taskId)}, {"commid", Value(photo.commentId)},
                    {"Owner", Value(photo.owner)},   {"OwnerID", Value(photo.ownerId)},
                    {"Date", Value(photo.date)},     {"Uploaded", Value(photo.uploaded)},
                    {"Taken", Value(photo.taken)}};
  // The later steps only once reached, so that a description of an earlier version reads the same.
  if (photo.sent) record.set("Sent", Value(true));
  if (photo.recorded) record.set("Recorded", Value(true));
  if (photo.discarded) record.set("Discarded", Value(true));
  Result<std::string> json = writeJson(Value(std::move(record)));
  return json && writeWhole(folder_ / (photo.id + ".json"), json.value());
}

std::optional<std::string> PhotoQueue::keep(WaitingPhoto photo, const std::string& jpeg) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  const std::string kNotKept = "La foto no se pudo guardar en el dispositivo; intente de nuevo";
  if (closed_ || !isSafePathSegment(photo.id) || !isSafePathSegment(photo.taskId) ||
      !isSafePathSegment(photo.commentId) || photo.ownerId != uid_ || photos_.count(photo.id))
    return kNotKept;
  photo.sent = photo.uploaded = photo.recorded = photo.discarded = false;
  photo.taken = nowMillis();
  if (!makePrivateFolder(folder_)) {
    std::cout << "Photo folder " << folder_ << " cannot be made" << std::endl;
    return kNotKept;
  }
  // The picture first: a description is written only for a picture that is whole.
  fs::path picture = folder_ / (photo.id + ".jpg");
  if (!writeWhole(picture, jpeg)) return kNotKept;
  if (!store(photo)) {
    std::error_code ec;
    fs::remove(picture, ec);
    return kNotKept;
  }
  order_.push_back(photo.id);
  photos_.emplace(photo.id, std::move(photo));
  sendNext();
  return std::nullopt;
}

std::vector<WaitingPhoto> PhotoQueue::waiting(const std::string& taskId, const std::string& commentId) const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::vector<WaitingPhoto> out;
  for (const std::string& id : order_) {
    auto found = photos_.find(id);
    if (found != photos_.end() && !found->second.discarded && found->second.taskId == taskId &&
        found->second.commentId == commentId)
      out.push_back(found->second);
  }
  return out;
}

bool PhotoQueue::isWaiting(const std::string& photoId) const {
  auto found = photos_.find(photoId);
  return found != photos_.end() && !found->second.discarded;
}

fs::path PhotoQueue::pictureFile(const std::string& photoId) const {
  return folder_ / (photoId + ".jpg");
}

size_t PhotoQueue::addObserver(Observer observer) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  observers_.emplace(++nextObserver_, std::move(observer));
  return nextObserver_;
}

void PhotoQueue::removeObserver(size_t token) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  observers_.erase(token);
}

bool PhotoQueue::mayRun() const {
  return active_ && !closed_ && signedInUid() == uid_;
}

void PhotoQueue::setActive(bool active) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (closed_) return;
  active_ = active;
  if (!active) {
    // An upload in flight was authorised with the person's token; no later attempt of it may ask
    // for whoever signs in next.
    if (sending_) cancelAttempt();
    cancelLanding();
    stopWatchingComment();
    if (connectedHandle_) {
      connectedFlag(root_).removeObserverWithHandle(*connectedHandle_);
      connectedHandle_.reset();
    }
    return;
  }
  if (!connectedHandle_) {
    std::weak_ptr<PhotoQueue> weak = weak_from_this();
    // Back in touch with the backend: a photo waiting for its next attempt goes now.
    connectedHandle_ =
        connectedFlag(root_).observeEventType(VODDataEventTypeValue, [weak](const VODDataSnapshot& snapshot) {
          auto self = weak.lock();
          if (!self || !self->mayRun() || !saysConnected(snapshot)) return;
          self->wait_ = std::chrono::seconds(1);
          // In the storage client's own back-off: start it afresh.
          if (self->upload_) self->cancelAttempt();
          self->sendNext();
        });
  }
  tellTaker();
  sendNext();
}

void PhotoQueue::close() {
  if (closed_) return;
  if (DispatchQueue::main()->isCurrent()) setActive(false);
  closed_ = true;
  ++attempt_;
  if (upload_) upload_->cancel();
  upload_.reset();
  cancelLanding();
  observers_.clear();
}

void PhotoQueue::sendNext() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (sending_ || !mayRun() || order_.empty()) return;
  if (heldBackAfterAnswers()) return;
  // The app that made this queue must still be the one running.
  std::shared_ptr<VODApp> app = app_.lock();
  if (!app || app != VODApp::defaultApp()) return;
  const WaitingPhoto& photo = photos_.at(order_.front());
  if (photo.discarded)
    removeStored(photo);
  else if (photo.recorded)
    setFlag(photo);
  else if (photo.uploaded)
    writeRecord(photo);
  else
    upload(photo);
}

void PhotoQueue::keepState(const WaitingPhoto& photo) {
  if (!store(photo))
    std::cout << "Photo " << photo.id << ": its step is not kept; it is taken again if need be" << std::endl;
}

void PhotoQueue::upload(const WaitingPhoto& photo) {
  std::error_code readError;
  std::optional<Bytes> jpeg = readFileNoFollow(pictureFile(photo.id), readError);
  if (!jpeg || jpeg->empty()) {
    std::cout << "Waiting photo " << photo.id << " cannot be read: not stored" << std::endl;
    finished(photo.id, Outcome::NotStored, kUnreadable);
    return;
  }
  if (jpeg->size() > kMaxPhotoBytes) {
    // The backend keeps no larger object, and no reader would download it.
    std::cout << "Waiting photo " << photo.id << " has " << jpeg->size() << " bytes: not stored" << std::endl;
    finished(photo.id, Outcome::NotStored, kTooLarge);
    return;
  }
  // Sent again even when an earlier upload's answer was lost: a refusal is then checked against
  // the object there (putObject).
  putObject(photo, std::move(*jpeg));
}

std::shared_ptr<VODStorage> PhotoQueue::storageOrWait(const std::string& photoId) {
  try {
    return VODStorage::storage();
  } catch (const Exception& e) {
    std::cout << "Photo " << photoId << " waits: no storage (" << e.what() << ")" << std::endl;
    waitThenSend();
    return nullptr;
  }
}

void PhotoQueue::checkObject(const WaitingPhoto& photo, const std::string& md5,
                             std::function<void(bool)> stored) {
  std::shared_ptr<VODStorage> storage = storageOrWait(photo.id);
  if (!storage) return;
  uint64_t attempt = startAttempt();
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  std::string path = photoObjectPath(photo.taskId, photo.commentId, photo.id);
  storage->reference().child(path).metadataWithCompletion(
      [weak, attempt, id, path, md5, stored](std::optional<VODStorageMetadata> metadata,
                                             OptionalError error) {
        auto self = answered(weak, attempt);
        if (!self) return; // cancelled: it waits
        if (metadata && !error) {
          const Value* hash = metadata->initialMetadata().find("md5Hash");
          bool same = hash && hash->isString() && hash->asString() == md5;
          if (!same) {
            // Another object under this photo's name: not this photo's to take or to remove.
            std::cout << "Photo " << path << " is stored with other bytes: not stored" << std::endl;
            self->finished(id, Outcome::NotStored);
            return;
          }
          stored(true);
          return;
        }
        Error failure = error.value_or(VODStorageErrors::errorWithCode(VODStorageErrorCodeUnknown));
        if (failure.domain == kVODStorageErrorDomain && failure.code == VODStorageErrorCodeObjectNotFound) {
          stored(false);
          return;
        }
        std::cout << "Photo " << path << " not looked up: " << failure.localizedDescription() << std::endl;
        // The person may no longer read the task's photos: the task was removed, or is no longer
        // theirs.
        bool final = !mayTryAgain(failure);
        self->attemptFailed(final, id, statusOf(failure) == 403 ? kTaskGone : kNotStored);
      });
}

void PhotoQueue::putObject(const WaitingPhoto& photo, Bytes jpeg) {
  std::shared_ptr<VODStorage> storage = storageOrWait(photo.id);
  if (!storage) return;
  if (!photo.sent) {
    // Kept before the upload starts: an answer lost from here on is looked for at the next attempt.
    WaitingPhoto& kept = photos_.at(photo.id);
    kept.sent = true;
    keepState(kept);
  }
  uint64_t attempt = startAttempt();
  storage->setMaxUploadRetryTime(kAttemptSeconds);
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  std::string path = photoObjectPath(photo.taskId, photo.commentId, photo.id);
  std::string md5 = md5Of(jpeg);
  upload_ = storage->reference().child(path).putData(
      std::move(jpeg), std::nullopt,
      [weak, attempt, id, path, md5](std::optional<VODStorageMetadata> stored, OptionalError error) {
        if (auto queue = weak.lock(); queue && queue->landingId_ == id) {
          // The upload of a photo deleted meanwhile has ended: its object, if stored, may go now.
          queue->landing_.reset();
          queue->landingId_.clear();
          queue->wait_ = std::chrono::seconds(1);
          queue->sendNext();
        }
        auto self = answered(weak, attempt);
        if (!self) return; // cancelled: it waits
        self->upload_.reset();
        if (stored && !error) {
          self->objectStored(id);
          return;
        }
        Error failure = error.value_or(VODStorageErrors::errorWithCode(VODStorageErrorCodeUnknown));
        std::cout << "Photo " << path << " not uploaded: " << failure.localizedDescription() << std::endl;
        // An upload session the backend no longer knows (404: it restarted without it, more often
        // than the storage client starts over) refuses nothing of the photo: it is sent again, as
        // it is when the backend could not be reached. An answer that comes again at every try (a
        // wrong storage route) spaces the tries further each time, and is told.
        if (mayTryAgain(failure) || statusOf(failure) == 404) {
          if (statusOf(failure) != 0)
            self->answeredWithoutStoring(id, failure);
          else
            self->attemptFailed(false, id);
          return;
        }
        // Refused: maybe because the object is there already (an earlier answer lost). An object
        // the person may read but not store is refused for a cause unknown here.
        auto found = self->photos_.find(id);
        if (found == self->photos_.end()) return;
        bool tooLarge = statusOf(failure) == 413;
        self->checkObject(found->second, md5, [weak, id, tooLarge](bool there) {
          auto self = weak.lock();
          if (!self) return;
          if (there)
            self->objectStored(id);
          else
            self->finished(id, Outcome::NotStored, tooLarge ? kTooLarge : kNotStored);
        });
      });
}

void PhotoQueue::objectStored(const std::string& photoId) {
  auto found = photos_.find(photoId);
  if (found == photos_.end()) return;
  if (answeredTries_.photoId == photoId) answeredTries_ = AnsweredTries{};
  found->second.uploaded = true;
  keepState(found->second);
  wait_ = std::chrono::seconds(1);
  sendNext();
}

void PhotoQueue::writeRecord(const WaitingPhoto& photo) {
  uint64_t attempt = startAttempt();
  VODDatabaseReference record =
      root_.child("fotos").child(photo.taskId).child(photo.commentId).child(photo.id);
  Dictionary value{{"Owner", Value(photo.owner)},
                   {"OwnerID", Value(photo.ownerId)},
                   {"FotoID", Value(photo.id)},
                   {"Date", Value(photo.date)},
                   {"TimeStamp", Value(VODServerValue::timestamp())}};
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  // Watched from before the write, so that a refusal finds the comment as the backend has it.
  watchComment(photo);
  // The person's client keeps the write until the backend takes it, also across a relaunch.
  record.setValue(Value(std::move(value)), [weak, attempt, id](const OptionalError& refused,
                                                               const VODDatabaseReference&) {
    auto self = answered(weak, attempt);
    if (!self) return;
    auto found = self->photos_.find(id);
    if (found == self->photos_.end()) return;
    if (!refused) {
      self->stopWatchingComment();
      found->second.recorded = true;
      self->keepState(found->second);
      self->sendNext();
      return;
    }
    std::cout << "Photo record " << id << " refused: " << refused->localizedDescription() << std::endl;
    self->checkRecord(found->second);
  });
}

void PhotoQueue::checkRecord(const WaitingPhoto& photo) {
  uint64_t attempt = startAttempt();
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  std::string uid = uid_;
  VODDatabaseReference record =
      root_.child("fotos").child(photo.taskId).child(photo.commentId).child(photo.id);
  // Refused for good: nothing is left half-stored, the object goes with its refused record, the
  // queue's own delete (its uploader may delete an object no record names).
  auto refusedFor = [weak, id](const char* why) {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->photos_.find(id);
    if (found == self->photos_.end()) return;
    WaitingPhoto& photo = found->second;
    photo.discarded = true;
    photo.uploaded = false; // no record of it to remove
    self->keepState(photo);
    self->untold_.push_back(why);
    self->tellTaker();
    self->tellObservers(id, Outcome::NotStored);
    self->wait_ = std::chrono::seconds(1);
    self->sendNext();
  };
  // The record already there is a write whose answer was lost.
  record.observeSingleEventOfType(
      VODDataEventTypeValue,
      [weak, attempt, id, uid, refusedFor](const VODDataSnapshot& snapshot) {
        auto self = answered(weak, attempt);
        if (!self) return;
        auto found = self->photos_.find(id);
        if (found == self->photos_.end()) return;
        const Value value = snapshot.value();
        if (value.isDictionary() && text(value.asDictionary(), "FotoID") == id &&
            text(value.asDictionary(), "OwnerID") == uid) {
          self->stopWatchingComment();
          found->second.recorded = true;
          self->keepState(found->second);
          self->sendNext();
          return;
        }
        self->explainRefusal(found->second, refusedFor);
      },
      [weak, attempt, refusedFor](const Error&) {
        auto self = answered(weak, attempt);
        if (!self) return;
        refusedFor(kTaskGone);
      });
}

void PhotoQueue::watchComment(const WaitingPhoto& photo) {
  if (watch_ && watch_->photoId == photo.id) return;
  stopWatchingComment();
  VODDatabaseReference comment = root_.child("comments").child(photo.taskId).child(photo.commentId);
  watch_ = CommentWatch{photo.id, comment, 0, nullptr, nullptr};
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  auto heard = [weak, id](const char* why) {
    auto self = weak.lock();
    if (!self || !self->watch_ || self->watch_->photoId != id) return;
    self->watch_->why = why;
    if (auto waiting = std::move(self->watch_->waiting)) {
      self->watch_->waiting = nullptr;
      waiting(why);
    }
  };
  // A comment the person may no longer read is a task removed or no longer theirs; a comment gone
  // was removed; a comment there leaves the cause unknown.
  watch_->handle = comment.observeEventType(
      VODDataEventTypeValue,
      [heard](const VODDataSnapshot& snapshot) { heard(snapshot.exists() ? kNotStored : kCommentGone); },
      [heard](const Error&) { heard(kTaskGone); });
}

void PhotoQueue::stopWatchingComment() {
  if (!watch_) return;
  watch_->comment.removeObserverWithHandle(watch_->handle);
  watch_.reset();
}

void PhotoQueue::explainRefusal(const WaitingPhoto& photo, std::function<void(const char* why)> told) {
  uint64_t attempt = startAttempt();
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  auto answer = [weak, attempt, told](const char* why) {
    auto self = answered(weak, attempt);
    if (!self) return;
    self->stopWatchingComment();
    told(why);
  };
  // The watch began before the refused write went out, and the backend answers a client in order:
  // what it last heard is the comment as the backend had it when it refused, not an older copy the
  // person's offline store kept (of a comment removed while they were signed out, say).
  watchComment(photo);
  if (const char* why = watch_->why) {
    DispatchQueue::main()->async([answer, why] { answer(why); });
    return;
  }
  watch_->waiting = answer;
}

void PhotoQueue::setFlag(const WaitingPhoto& photo) {
  uint64_t attempt = startAttempt();
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  VODDatabaseReference comment = root_.child("comments").child(photo.taskId).child(photo.commentId);
  // The comment is flagged once its record is in; the files go once the flag is kept.
  comment.updateChildValues(Dictionary{{"Foto", Value(1)}}, [weak, attempt, id](const OptionalError& refused,
                                                                                const VODDatabaseReference&) {
    auto self = answered(weak, attempt);
    if (!self) return;
    // The photo is stored either way; a comment removed meanwhile takes no flag.
    if (refused)
      std::cout << "Photo " << id
                << " stored; its comment's flag refused: " << refused->localizedDescription() << std::endl;
    self->finished(id, Outcome::Stored);
  });
}

void PhotoQueue::removeStored(const WaitingPhoto& photo) {
  std::shared_ptr<VODStorage> storage = storageOrWait(photo.id);
  if (!storage) return;
  uint64_t attempt = startAttempt();
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  std::string path = photoObjectPath(photo.taskId, photo.commentId, photo.id);
  // Its record may have been written (its answer lost on the way): it goes after its object, as a
  // delete in the photo viewer does.
  std::optional<VODDatabaseReference> record;
  if (photo.uploaded || photo.recorded)
    record = root_.child("fotos").child(photo.taskId).child(photo.commentId).child(photo.id);
  storage->reference().child(path).deleteWithCompletion([weak, attempt, id, path,
                                                         record](OptionalError error) {
    auto self = answered(weak, attempt);
    if (!self) return;
    bool gone = !error ||
                (error->domain == kVODStorageErrorDomain && error->code == VODStorageErrorCodeObjectNotFound);
    // Refused, or not there yet, while the photo's upload may still store its object (the backend
    // may be writing it now): tried again until the object is deleted or the upload has ended.
    if (error && self->landingId_ == id) {
      self->attemptFailed(false, id);
      return;
    }
    if (!gone && mayTryAgain(*error)) {
      self->attemptFailed(false, id);
      return;
    }
    // A refusal: no object of it there (the rules refuse a delete where nobody uploaded), or one
    // this person may not remove; nothing a new try would change.
    if (!gone)
      std::cout << "Deleted photo " << path << ": its delete refused (" << error->localizedDescription()
                << "); nothing more is tried" << std::endl;
    else if (record)
      record->removeValue();
    self->forget(id, Outcome::NotStored);
    self->wait_ = std::chrono::seconds(1);
    self->sendNext();
  });
}

void PhotoQueue::attemptFailed(bool final, const std::string& photoId, const std::string& why) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (final) {
    finished(photoId, Outcome::NotStored, why);
    return;
  }
  waitThenSend();
}

void PhotoQueue::answeredWithoutStoring(const std::string& photoId, const Error& failure) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (answeredTries_.photoId != photoId) {
    answeredTries_ = AnsweredTries{};
    answeredTries_.photoId = photoId;
  }
  int tries = ++answeredTries_.tries;
  if (tries >= kTriesBeforeTelling && !answeredTries_.told) {
    answeredTries_.told = true;
    std::string text = kStillWaiting;
    text.replace(text.find("%s"), 2, backendReason(failure, statusOf(failure)));
    untold_.push_back(std::move(text));
    tellTaker();
  }
  std::chrono::seconds wait = kFirstWaitAfterAnswer;
  for (int i = 1; i < tries && wait < kMaxWaitAfterAnswer; ++i) wait *= 2;
  wait = std::min(wait, std::chrono::seconds(kMaxWaitAfterAnswer));
  answeredTries_.next = std::chrono::steady_clock::now() + wait;
  waitThenSend(wait);
}

bool PhotoQueue::heldBackAfterAnswers() {
  if (answeredTries_.tries == 0 || order_.empty() || order_.front() != answeredTries_.photoId) return false;
  auto found = photos_.find(answeredTries_.photoId);
  if (found == photos_.end() || found->second.discarded) return false; // its removal does not wait
  auto now = std::chrono::steady_clock::now();
  if (now >= answeredTries_.next) return false;
  waitThenSend(std::chrono::ceil<std::chrono::milliseconds>(answeredTries_.next - now));
  return true;
}

void PhotoQueue::waitThenSend(std::optional<std::chrono::milliseconds> given) {
  if (closed_) return;
  std::chrono::milliseconds wait = given.value_or(wait_);
  auto at = std::chrono::steady_clock::now() + wait;
  // A timer that fires earlier calls sendNext, which waits again where it must.
  if (wakeAt_ && *wakeAt_ <= at) return;
  if (!given) wait_ = std::min(wait_ * 2, std::chrono::seconds(kMaxWait));
  wakeAt_ = at;
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  DispatchQueue::main()->after(wait, [weak, at] {
    auto self = weak.lock();
    if (!self || self->wakeAt_ != at) return; // an earlier timer replaced this one
    self->wakeAt_.reset();
    self->sendNext();
  });
}

void PhotoQueue::discard(const std::string& photoId) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto found = photos_.find(photoId);
  if (found == photos_.end() || found->second.discarded) return;
  WaitingPhoto& photo = found->second;
  bool running = sending_ && !order_.empty() && order_.front() == photoId;
  if (running && upload_) {
    // Its upload is left to end, its answer stale: cancelled now, its object could still be stored
    // after the delete that follows (the backend may be writing it), and nobody would remove it.
    landing_ = std::move(upload_);
    upload_.reset();
    landingId_ = photoId;
    ++attempt_;
    sending_ = false;
  } else if (running) {
    cancelAttempt(); // its answer, when it comes, is stale
  }
  if (!photo.sent && !running) {
    // Never sent: nothing of it is anywhere but here.
    forget(photoId, Outcome::NotStored);
    sendNext();
    return;
  }
  // Its object, and maybe its record, may be stored: removed when the backend can be reached.
  photo.discarded = true;
  photo.sent = true;
  keepState(photo);
  std::error_code ec;
  fs::remove(pictureFile(photoId), ec);
  tellObservers(photoId, Outcome::NotStored);
  sendNext();
}

uint64_t PhotoQueue::startAttempt() {
  sending_ = true;
  return ++attempt_;
}

std::shared_ptr<PhotoQueue> PhotoQueue::answered(const std::weak_ptr<PhotoQueue>& weak, uint64_t attempt) {
  auto self = weak.lock();
  if (!self || self->closed_ || attempt != self->attempt_) return nullptr;
  self->sending_ = false;
  return self;
}

void PhotoQueue::cancelAttempt() {
  ++attempt_;
  sending_ = false;
  if (auto running = std::move(upload_)) {
    upload_.reset();
    running->cancel();
  }
}

void PhotoQueue::cancelLanding() {
  landingId_.clear();
  if (auto landing = std::move(landing_)) {
    landing_.reset();
    landing->cancel();
  }
}

void PhotoQueue::forget(const std::string& photoIdIn, Outcome outcome) {
  const std::string photoId = photoIdIn; // the caller's may be the entry's own id, erased below
  auto found = photos_.find(photoId);
  bool told = found != photos_.end() && found->second.discarded;
  if (watch_ && watch_->photoId == photoId) stopWatchingComment();
  if (answeredTries_.photoId == photoId) answeredTries_ = AnsweredTries{};
  std::error_code ec;
  fs::remove(folder_ / (photoId + ".json"), ec);
  fs::remove(folder_ / (photoId + ".jpg"), ec);
  photos_.erase(photoId);
  order_.erase(std::remove(order_.begin(), order_.end(), photoId), order_.end());
  if (!told) tellObservers(photoId, outcome);
}

void PhotoQueue::tellObservers(const std::string& photoId, Outcome outcome) {
  // Observers may remove themselves while they hear it.
  auto observers = observers_;
  for (auto& [token, observer] : observers)
    if (observers_.count(token)) observer(photoId, outcome);
}

void PhotoQueue::finished(const std::string& photoIdIn, Outcome outcome, const std::string& why) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  const std::string photoId = photoIdIn; // the caller's may be the entry's own id, erased below
  if (outcome == Outcome::NotStored) {
    untold_.push_back(why);
    tellTaker();
  }
  forget(photoId, outcome);
  wait_ = std::chrono::seconds(1);
  sendNext();
}

void PhotoQueue::tellTaker() {
  // Told to the person who took it: now when they are the signed-in user, else at their next
  // sign-in here.
  if (!active_ || closed_ || signedInUid() != uid_) return;
  std::vector<std::string> untold = std::move(untold_);
  untold_.clear();
  for (const std::string& why : untold) app::tellPerson(uid_, "Foto", why);
}

} // namespace vod::app
