#include "app/PhotoQueue.h"

#include "app/Notices.h"
#include "app/PathSegment.h"
#include "app/SignedInUser.h"
#include "app/UserDatabase.h"
#include "core/VODApp.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODServerValue.h"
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
    if (!parsed || !parsed.value().isDictionary() || !isSafePathSegment(id) ||
        !fs::is_regular_file(picture, ec)) {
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
    const Value* uploaded = record.find("Uploaded");
    photo.uploaded = uploaded && uploaded->isBool() && uploaded->asBool();
    if (!isSafePathSegment(photo.taskId) || !isSafePathSegment(photo.commentId) || photo.ownerId != uid_) {
      std::cout << "Waiting photo " << id << " names no comment of this person: dropped" << std::endl;
      fs::remove(path, ec);
      fs::remove(picture, ec);
      continue;
    }
    const Value* when = record.find("Taken");
    taken.emplace_back(when && when->isInteger() ? when->asInt64() : 0, id);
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
                    {"Taken", Value(nowMillis())}};
  Result<std::string> json = writeJson(Value(std::move(record)));
  return json && writeWhole(folder_ / (photo.id + ".json"), json.value());
}

std::optional<std::string> PhotoQueue::keep(WaitingPhoto photo, const std::string& jpeg) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  const std::string kNotKept = "La foto no se pudo guardar en el dispositivo; intente de nuevo";
  if (closed_ || !isSafePathSegment(photo.id) || !isSafePathSegment(photo.taskId) ||
      !isSafePathSegment(photo.commentId) || photo.ownerId != uid_ || photos_.count(photo.id))
    return kNotKept;
  photo.uploaded = false;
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
    if (found != photos_.end() && found->second.taskId == taskId && found->second.commentId == commentId)
      out.push_back(found->second);
  }
  return out;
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
    if (upload_) cancelAttempt();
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
  observers_.clear();
}

void PhotoQueue::sendNext() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (sending_ || !mayRun() || order_.empty()) return;
  // The app that made this queue must still be the one running.
  std::shared_ptr<VODApp> app = app_.lock();
  if (!app || app != VODApp::defaultApp()) return;
  const WaitingPhoto& photo = photos_.at(order_.front());
  if (photo.uploaded)
    writeRecord(photo);
  else
    upload(photo);
}

void PhotoQueue::upload(const WaitingPhoto& photo) {
  std::error_code readError;
  std::optional<Bytes> jpeg = readFileNoFollow(pictureFile(photo.id), readError);
  if (!jpeg || jpeg->empty()) {
    std::cout << "Waiting photo " << photo.id << " cannot be read: not stored" << std::endl;
    finished(photo.id, Outcome::NotStored);
    return;
  }
  std::shared_ptr<VODStorage> storage;
  try {
    storage = VODStorage::storage();
  } catch (const Exception& e) {
    std::cout << "Photo " << photo.id << " waits: no storage (" << e.what() << ")" << std::endl;
    waitThenSend();
    return;
  }
  sending_ = true;
  uint64_t attempt = ++attempt_;
  storage->setMaxUploadRetryTime(kAttemptSeconds);
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  std::string path = photoObjectPath(photo.taskId, photo.commentId, photo.id);
  upload_ = storage->reference().child(path).putData(
      std::move(*jpeg), std::nullopt,
      [weak, attempt, id, path](std::optional<VODStorageMetadata> stored, OptionalError error) {
        auto self = weak.lock();
        if (!self || self->closed_ || attempt != self->attempt_) return; // cancelled: it waits
        self->upload_.reset();
        self->sending_ = false;
        if (stored && !error) {
          auto found = self->photos_.find(id);
          if (found == self->photos_.end()) return;
          found->second.uploaded = true;
          if (!self->store(found->second))
            std::cout << "Photo " << id << " stored; its state not kept, it is sent again if need be"
                      << std::endl;
          self->wait_ = std::chrono::seconds(1);
          self->sendNext();
          return;
        }
        Error failure = error.value_or(VODStorageErrors::errorWithCode(VODStorageErrorCodeUnknown));
        std::cout << "Photo " << path << " not uploaded: " << failure.localizedDescription() << std::endl;
        self->attemptFailed(!mayTryAgain(failure), id);
      });
}

void PhotoQueue::writeRecord(const WaitingPhoto& photo) {
  sending_ = true;
  uint64_t attempt = ++attempt_;
  VODDatabaseReference root = root_;
  VODDatabaseReference comment = root.child("comments").child(photo.taskId).child(photo.commentId);
  VODDatabaseReference record =
      root.child("fotos").child(photo.taskId).child(photo.commentId).child(photo.id);
  Dictionary value{{"Owner", Value(photo.owner)},
                   {"OwnerID", Value(photo.ownerId)},
                   {"FotoID", Value(photo.id)},
                   {"Date", Value(photo.date)},
                   {"TimeStamp", Value(VODServerValue::timestamp())}};
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::string id = photo.id;
  std::string path = photoObjectPath(photo.taskId, photo.commentId, photo.id);
  // The person's client keeps the write until the backend takes it, also across a relaunch.
  record.setValue(Value(std::move(value)), [weak, attempt, id, path, comment](const OptionalError& refused,
                                                                              const VODDatabaseReference&) {
    auto self = weak.lock();
    if (!self || self->closed_ || attempt != self->attempt_) return;
    self->sending_ = false;
    if (!refused) {
      // The comment is flagged once its record is in.
      comment.updateChildValues(Dictionary{{"Foto", Value(1)}});
      self->finished(id, Outcome::Stored);
      return;
    }
    std::cout << "Photo record " << id << " refused: " << refused->localizedDescription() << std::endl;
    // Nothing is left half-stored: the object goes with its refused record.
    try {
      VODStorage::storage()->reference().child(path).deleteWithCompletion([path](OptionalError failed) {
        if (failed)
          std::cout << "Photo " << path << " without a record not deleted: " << failed->localizedDescription()
                    << std::endl;
      });
    } catch (const Exception& e) {
      std::cout << "Photo " << path << " without a record not deleted: " << e.what() << std::endl;
    }
    self->finished(id, Outcome::NotStored);
  });
}

void PhotoQueue::attemptFailed(bool final, const std::string& photoId) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (final) {
    finished(photoId, Outcome::NotStored);
    return;
  }
  waitThenSend();
}

void PhotoQueue::waitThenSend() {
  if (waitScheduled_ || closed_) return;
  waitScheduled_ = true;
  std::weak_ptr<PhotoQueue> weak = weak_from_this();
  std::chrono::seconds wait = wait_;
  wait_ = std::min(wait_ * 2, std::chrono::seconds(kMaxWait));
  DispatchQueue::main()->after(wait, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->waitScheduled_ = false;
    self->sendNext();
  });
}

bool PhotoQueue::discard(const std::string& photoId) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto found = photos_.find(photoId);
  if (found == photos_.end()) return true;
  bool mayBeStored = found->second.uploaded;
  if (sending_ && !order_.empty() && order_.front() == photoId) {
    mayBeStored = true;
    cancelAttempt(); // its answer, when it comes, is stale
  }
  forget(photoId, Outcome::NotStored);
  sendNext();
  return mayBeStored;
}

void PhotoQueue::cancelAttempt() {
  ++attempt_;
  sending_ = false;
  if (auto running = std::move(upload_)) {
    upload_.reset();
    running->cancel();
  }
}

void PhotoQueue::forget(const std::string& photoId, Outcome outcome) {
  std::error_code ec;
  fs::remove(folder_ / (photoId + ".json"), ec);
  fs::remove(folder_ / (photoId + ".jpg"), ec);
  photos_.erase(photoId);
  order_.erase(std::remove(order_.begin(), order_.end(), photoId), order_.end());
  // Observers may remove themselves while they hear it.
  auto observers = observers_;
  for (auto& [token, observer] : observers)
    if (observers_.count(token)) observer(photoId, outcome);
}

void PhotoQueue::finished(const std::string& photoId, Outcome outcome) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (outcome == Outcome::NotStored) {
    ++untold_;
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
  for (; untold_ > 0; --untold_) app::tellPerson(uid_, "Foto", kNotStored);
}

} // namespace vod::app
