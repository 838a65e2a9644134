// PhotoQueue: the photos a person took that are not stored yet. Each person who signs in on this
// device has one, beside their database client (UserDatabase.h), in a folder of their own next to
// their offline store: Documents/rivudiza/<session>/fotos (0700), one picture "<id>.jpg" and one
// description "<id>.json" per photo (0600 files, written whole or not at all). A photo stays there,
// across a sign-out and a relaunch, until its object tasks/{taskid}/{commid}/{id}.jpg is stored,
// its record fotos/{taskid}/{commid}/{id} written (through the person's own client) and the
// comment's "Foto" set to 1, in that order; then its files go.
//
// A queue sends only while its person is the signed-in user (setActive): each upload attempt
// checks it first, and a change of the signed-in user cancels the attempt that runs, so no request
// of a photo goes out with another person's token. An attempt that cannot reach the backend (no
// connection, a time-out, 408/429/502/503/504, no token at hand) is tried again later, and at once
// when the person's client connects; what the backend refuses (any other answer: the upload or
// the record refused) ends the photo: its object is deleted when its record was refused, its
// files go, and the person is told, over whatever screen is shown, or at their next sign-in here
// when they are away meanwhile. Observers hear of each photo that ended, stored or not.
//
// Thread safety: main queue only.
#pragma once

#include "database/sync/VODDatabaseReference.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod {
class VODApp;
class VODStorageUploadTask;
} // namespace vod

namespace vod::app {

// The storage object of a photo: "tasks/" + task + "/" + comment + "/" + photo + ".jpg".
// REQUIRES: the three ids passed the segment check.
std::string photoObjectPath(const std::string& taskId, const std::string& commentId,
                            const std::string& photoId);

// One photo waiting for its person.
struct WaitingPhoto {
  std::string id;        // the photo id (an upper-case UUID)
  std::string taskId;    // "taskid"
  std::string commentId; // "commid"
  std::string owner;     // "Owner": the person's name
  std::string ownerId;   // "OwnerID": the person's uid
  std::string date;      // "Date"
  bool uploaded = false; // its object is stored; its record is on its way
};

class PhotoQueue : public std::enable_shared_from_this<PhotoQueue> {
 public:
  enum class Outcome { Stored, NotStored };
  using Observer = std::function<void(const std::string& photoId, Outcome outcome)>;

  // Seconds one upload attempt may take, retries of the storage client included.
  static constexpr double kAttemptSeconds = 10;
  // The longest wait between two attempts.
  static constexpr std::chrono::seconds kMaxWait{8};
  // What the person is told when a photo they took could not be stored.
  static constexpr const char* kNotStored = "La foto no se pudo guardar; intente de nuevo";

  // The queue of `uid`, with what its folder holds, for the default app as it is now. `root` is the
  // root of the person's database client.
  PhotoQueue(std::string uid, std::filesystem::path folder, VODDatabaseReference root);
  ~PhotoQueue();
  PhotoQueue(const PhotoQueue&) = delete;
  PhotoQueue& operator=(const PhotoQueue&) = delete;

  // The folder of `uid`'s waiting photos, and whether it holds any.
  static std::filesystem::path folderOf(const std::string& uid);
  static bool holdsPhotos(const std::string& uid);

  // Keeps the photo with its JPEG bytes and starts sending it when the person is signed in.
  // nullopt when it is kept; else why not, as the text for the person (the disk is full, ...).
  std::optional<std::string> keep(WaitingPhoto photo, const std::string& jpeg);

  // The photos of a comment that wait, oldest first.
  std::vector<WaitingPhoto> waiting(const std::string& taskId, const std::string& commentId) const;
  bool isWaiting(const std::string& photoId) const { return photos_.count(photoId) > 0; }
  // The kept picture of a waiting photo.
  std::filesystem::path pictureFile(const std::string& photoId) const;

  // Forgets a waiting photo the person deleted: its attempt stops, its files go, observers hear
  // NotStored (nothing is told). True when something of it may be stored already (its object was,
  // or an upload of it was under way), which is then the deleter's to remove.
  bool discard(const std::string& photoId);

  // Whether the person is the signed-in user: sends while true; false cancels the running attempt.
  void setActive(bool active);
  // Stops for good (the app that made it is gone); the files stay for the next launch.
  void close();

  size_t addObserver(Observer observer);
  void removeObserver(size_t token);

  const std::string& uid() const { return uid_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Whether an upload or record write is running now (for tests).
  bool sending() const { return sending_; }

 private:
  void load();
  bool store(const WaitingPhoto& photo) const;
  void sendNext();
  void upload(const WaitingPhoto& photo);
  void writeRecord(const WaitingPhoto& photo);
  void attemptFailed(bool final, const std::string& photoId);
  void finished(const std::string& photoId, Outcome outcome);
  void waitThenSend();
  void tellTaker();
  bool mayRun() const;
  // Makes the running attempt stale and cancels its upload, if any.
  void cancelAttempt();
  // Removes a photo's files and entry, and tells the observers how it ended.
  void forget(const std::string& photoId, Outcome outcome);

  const std::string uid_;
  const std::filesystem::path folder_;
  VODDatabaseReference root_;
  std::weak_ptr<VODApp> app_;
  std::map<std::string, WaitingPhoto> photos_;
  std::vector<std::string> order_; // photo ids, oldest first
  std::map<size_t, Observer> observers_;
  size_t nextObserver_ = 0;
  bool active_ = false;
  bool closed_ = false;
  bool sending_ = false;
  uint64_t attempt_ = 0; // names the running attempt; a newer one makes older answers stale
  bool waitScheduled_ = false;
  std::chrono::seconds wait_{1};
  size_t untold_ = 0; // photos not stored that the person has not been told of yet
  std::shared_ptr<VODStorageUploadTask> upload_;
  std::optional<int64_t> connectedHandle_;
};

} // namespace vod::app
