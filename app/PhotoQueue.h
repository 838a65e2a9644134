// PhotoQueue: the photos a person took that are not stored yet. Each person who signs in on this
// device has one, beside their database client (UserDatabase.h), in a folder of their own next to
// their offline store: Documents/rivudiza/<session>/fotos (0700), one picture "<id>.jpg" and one
// description "<id>.json" per photo (0600 files, written whole or not at all). A photo stays there,
// across a sign-out and a relaunch, until its object tasks/{taskid}/{commid}/{id}.jpg is stored,
// its record fotos/{taskid}/{commid}/{id} written (through the person's own client) and the
// comment's "Foto" set to 1, in that order; its files go once the backend has taken that last
// write. Each step is kept in the description ("Sent", "Uploaded", "Recorded") as it is reached.
//
// A step whose answer never reached the device (a sign-out, a relaunch, a backend restart or a
// dropped connection while it was on its way) is not taken for lost: the upload is sent again, and
// when the backend refuses it (an object may only be created where none is) the queue asks for
// the object's metadata: an object there with the same bytes (MD5) counts as stored. A refused
// record is checked the same way (a record there naming this photo and person counts as written).
// The person is told why a photo was refused for good where that is known: its task removed or
// no longer theirs (the object may not even be read), its comment removed (the record refused and
// the comment gone), the picture too large; else kNotStored.
//
// A queue sends only while its person is the signed-in user (setActive): each upload attempt
// checks it first, and a change of the signed-in user cancels the attempt that runs, so no request
// of a photo goes out with another person's token. An attempt that cannot reach the backend (no
// connection, a time-out, 408/429/502/503/504, no token at hand) is tried again later, and at once
// when the person's client connects; what the backend refuses (any other answer: the upload or
// the record refused) ends the photo: its object is deleted when its record was refused, its
// files go, and the person is told why, over whatever screen is shown, or at their next sign-in
// here when they are away meanwhile. Observers hear of each photo that ended, stored or not.
//
// An upload the backend answered without storing it, in a way that refuses nothing of the photo
// (its upload session unknown, 404: a backend that restarted without it; or a busy backend), is
// tried again too, but each such try of the same photo in a row waits twice as long as the one
// before (kFirstWaitAfterAnswer, up to kMaxWaitAfterAnswer), and no reconnection or new photo
// hurries it: a backend that answers so at every try (a wrong storage route) is not asked again
// every few seconds. Past kTriesBeforeTelling such tries the person is told once, with the
// backend's reason (kStillWaiting), while the photo stays kept and goes on being tried.
//
// A photo the person deletes (discard) leaves the list at once. When something of it may be on the
// backend, its description stays, marked "Discarded" (its picture goes), until the queue has
// deleted its object and, when it may have been written, its record: nothing of a deleted photo
// stays readable, and nothing is told about it. An upload of it that runs is left to end (the
// backend may be writing its object), and a delete refused meanwhile is tried again until then.
//
// Thread safety: main queue only.
#pragma once

#include "database/sync/VODDatabaseReference.h"
#include "platform/text/PhotoBound.h"
#include "platform/text/Value.h"

#include <chrono>
#include <cstddef>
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
class VODStorage;
class VODStorageUploadTask;
} // namespace vod

namespace vod::app {

// The storage object of a photo: "tasks/" + task + "/" + comment + "/" + photo + ".jpg".
// REQUIRES: the three ids passed the segment check.
std::string photoObjectPath(const std::string& taskId, const std::string& commentId,
                            const std::string& photoId);

// One photo waiting for its person.
struct WaitingPhoto {
  std::string id;         // the photo id (an upper-case UUID)
  std::string taskId;     // "taskid"
  std::string commentId;  // "commid"
  std::string owner;      // "Owner": the person's name
  std::string ownerId;    // "OwnerID": the person's uid
  std::string date;       // "Date"
  bool sent = false;      // an upload of it started: its object may be stored
  bool uploaded = false;  // its object is stored; its record is on its way
  bool recorded = false;  // its record is written; the comment's "Foto" is on its way
  bool discarded = false; // the person deleted it; what of it may be stored is being removed
  int64_t taken = 0;      // when it was kept here (milliseconds since 1970): the queue's order
};

class PhotoQueue : public std::enable_shared_from_this<PhotoQueue> {
 public:
  enum class Outcome { Stored, NotStored };
  using Observer = std::function<void(const std::string& photoId, Outcome outcome)>;

  // Seconds one upload attempt may take, retries of the storage client included.
  static constexpr double kAttemptSeconds = 10;
  // The longest wait between two attempts.
  static constexpr std::chrono::seconds kMaxWait{8};
  // The waits after uploads of the same photo that the backend answered without storing it and
  // without refusing it, in a row: the first, doubled at each such try up to the longest.
  static constexpr std::chrono::seconds kFirstWaitAfterAnswer{2};
  static constexpr std::chrono::seconds kMaxWaitAfterAnswer{600};
  // How many such tries in a row before the person is told (once) that the photo still waits.
  static constexpr int kTriesBeforeTelling = 3;
  // What they are told then; "%s" is the backend's reason (its status and message).
  static constexpr const char* kStillWaiting = "La foto aún no se pudo enviar (%s); se seguirá intentando";
  // What the person is told when a photo they took could not be stored: for a reason that may pass
  // (a new photo may be stored), and for reasons a new try cannot mend.
  static constexpr const char* kNotStored = "La foto no se pudo guardar; intente de nuevo";
  static constexpr const char* kCommentGone = "La foto no se guardó porque su comentario fue eliminado";
  static constexpr const char* kTaskGone =
      "La foto no se guardó porque su tarea fue eliminada o ya no es suya";
  static constexpr const char* kTooLarge = "La foto no se guardó porque es demasiado grande";
  static constexpr const char* kUnreadable = "La foto no se guardó porque no se pudo leer en el dispositivo";
  // The largest object the backend keeps and every reader downloads.
  static constexpr size_t kMaxPhotoBytes = kPhotoMaxBytes;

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
  bool isWaiting(const std::string& photoId) const;
  // The kept picture of a waiting photo.
  std::filesystem::path pictureFile(const std::string& photoId) const;

  // Forgets a waiting photo the person deleted: its attempt stops, it is no longer listed as
  // waiting, observers hear NotStored (nothing is told). What of it may be stored already (an
  // upload of it started) the queue removes from the backend itself, across sign-outs and
  // relaunches; its files go then.
  void discard(const std::string& photoId);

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
  void putObject(const WaitingPhoto& photo, Bytes jpeg);
  // Asks for the object of a photo whose upload's answer may have been lost: `stored` hears
  // whether the object is there with these bytes, or nothing when the question was not answered
  // (the attempt is then tried again later) or was refused (the photo ends, told why).
  void checkObject(const WaitingPhoto& photo, const std::string& md5, std::function<void(bool)> stored);
  void objectStored(const std::string& photoId);
  void writeRecord(const WaitingPhoto& photo);
  // Whether a refused record is there all the same (its earlier write's answer was lost), else why
  // it was refused.
  void checkRecord(const WaitingPhoto& photo);
  // Why the backend refused a step of the photo for good, as far as the person's client can tell
  // (its comment as the backend last answered it): `told` hears it unless the attempt is cancelled
  // meanwhile.
  void explainRefusal(const WaitingPhoto& photo, std::function<void(const char* why)> told);
  // Watches the photo's comment (unless it is watched already) until stopWatchingComment().
  void watchComment(const WaitingPhoto& photo);
  void stopWatchingComment();
  void setFlag(const WaitingPhoto& photo);
  void removeStored(const WaitingPhoto& photo);
  void attemptFailed(bool final, const std::string& photoId, const std::string& why = kNotStored);
  // An upload of `photoId` the backend answered (`failure`) without storing or refusing it: tried
  // again after a wait that grows with each such try in a row; past kTriesBeforeTelling, told once.
  void answeredWithoutStoring(const std::string& photoId, const Error& failure);
  // Whether the front photo must wait for the next try after such answers (a timer then sends it).
  bool heldBackAfterAnswers();
  void finished(const std::string& photoId, Outcome outcome, const std::string& why = kNotStored);
  // Makes a photo's step kept in its description; false (logged) when it could not be written.
  void keepState(const WaitingPhoto& photo);
  void waitThenSend(std::optional<std::chrono::milliseconds> wait = std::nullopt);
  // The default app's storage; without one (not configured yet) the photo waits for its next try.
  std::shared_ptr<VODStorage> storageOrWait(const std::string& photoId);
  void tellTaker();
  bool mayRun() const;
  // Starts a request of the queue: the one whose answer counts, until a later one starts, the
  // attempt is cancelled or the queue closes.
  uint64_t startAttempt();
  // The queue, its request over, when `attempt` is still the one whose answer counts; null for a
  // stale answer (the queue gone, closed, or a later attempt started).
  static std::shared_ptr<PhotoQueue> answered(const std::weak_ptr<PhotoQueue>& weak, uint64_t attempt);
  // Makes the running attempt stale and cancels its upload, if any.
  void cancelAttempt();
  // Cancels the upload of a deleted photo that was left to end, if any: the person is leaving.
  void cancelLanding();
  // Removes a photo's files and entry, and tells the observers how it ended (unless it was
  // discarded: they heard of it then).
  void forget(const std::string& photoId, Outcome outcome);
  void tellObservers(const std::string& photoId, Outcome outcome);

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
  // When the timer of the next try fires; none while no timer runs.
  std::optional<std::chrono::steady_clock::time_point> wakeAt_;
  std::chrono::seconds wait_{1};
  // The photo whose uploads the backend answered without storing it, in a row: how many, whether
  // its person was told, and when its next try may start.
  struct AnsweredTries {
    std::string photoId;
    int tries = 0;
    bool told = false;
    std::chrono::steady_clock::time_point next;
  };
  AnsweredTries answeredTries_;
  std::vector<std::string> untold_; // why photos were not stored, not yet told to the person
  std::shared_ptr<VODStorageUploadTask> upload_;
  // The upload of a photo deleted while it ran, left to end (its answer stale): until it does, its
  // object may still be stored, so a refused delete of it is tried again.
  std::shared_ptr<VODStorageUploadTask> landing_;
  std::string landingId_;
  // The comment of the photo whose record is being written, watched from before the write: its
  // value as the backend's answers bring it says why a refused record was refused.
  struct CommentWatch {
    std::string photoId;
    VODDatabaseReference comment;
    VODDatabaseHandle handle = 0;
    const char* why = nullptr;                // what its last value says; nullptr before the first
    std::function<void(const char*)> waiting; // an explanation waiting for the first value
  };
  std::optional<CommentWatch> watch_;
  std::optional<int64_t> connectedHandle_;
};

} // namespace vod::app
