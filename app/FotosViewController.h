// FotosViewController: the photo list of one comment, scene "fotos". It lists the photo records
// under fotos/{taskid}/{commid} (hand-over keys "taskid" and "commid") with each photo downloaded
// from file storage (FotosTableViewCell rows, "LabelCell"), and adds photos from the camera.
//
// Rows come from the photo records at once, each showing the placeholder (Fotos.h) until its
// picture has downloaded, so the list opened while the backend is away shows what the device holds.
// A row's picture (downloaded, or the kept picture of a photo that waits on this device) is read
// and decoded off the main queue (photoDecoders, Fotos.h) at the row's thumbnail size
// (Fotos::kThumbnail) and set on its row on the main queue, if the row is still listed: the list
// takes touches as soon as it shows, and holds one thumbnail per row whatever the photos' size.
// A waiting photo stored before its kept picture was read (storing it removes the kept file, and
// the decode queue may be busy with other rows meanwhile) has its stored picture downloaded.
// A record whose object turns out to be missing, or larger than 1 MiB, leaves the list.
//
// Pictures come with the connection: when the person's database connects again after being away
// from the backend, each listed row still without its stored picture has it downloaded afresh, from
// a new download, whatever the outage's length: one the storage client has given up on (past its
// maxDownloadRetryTime), one that failed otherwise, and one that was under way while the device was
// away (it waits in the client's back-off, its tries ever further apart: it is cancelled). Nothing is
// tried again while the device is away. Those downloads hold no touches: the list has been taking
// them all along.
//
// A photo from the camera (the UI kit's image picker: a JPEG or PNG file) is decoded upright
// (Image.h), encoded as a JPEG at quality 0.02, scaled down at that quality until the JPEG fits
// kMaxPhotoBytes when it would not (so a picture of any size can be attached), and handed to the
// person's photo queue (PhotoQueue.h), which keeps it on the device until its object
// tasks/{taskid}/{commid}/{UUID}.jpg, its PhotoRecord and the comment's {"Foto": 1} are stored under
// the person's sign-in, also across a sign-out and a relaunch. The decode and the fit run off the
// main queue (on the picker's picture queue, one picture at a time), so the screen answers
// meanwhile; the photo is kept for the person who took it even when they leave the screen or sign
// out before it is ready. Its row is listed once it is kept, from the kept picture, and reads
// "Pendiente de enviar" while it waits; the photos of the comment that wait from earlier are listed
// from their kept pictures too. A photo the queue could not store leaves the list (the queue tells
// the person). A picture that cannot be read (too large, or not whole) or kept on the device is
// told (on this screen while it is shown to them, else as a notice, Notices.h) and nothing is
// listed. Rows are unique by photo id.
//
// The comment must be one of the task's: loading first reads comments/{taskid}/{commid}; until it
// has answered with a comment (a record with a text "Comment") the camera (btFotos) is disabled and
// nothing is written; when it is none, an alert "Fotos" says so and nothing is ever written under
// it. A picture that cannot be stored (not encoded, not uploaded, its record refused) goes from
// the list with an alert "Foto"; the comment's "Foto" becomes 1 only once the record is in.
//
// Loading also sets the comment's "Foto" to 0 when no photo record is left under it and none of
// its photos waits on this device (the viewer deletes photos). "taskid", "commid" and every photo
// id must pass the segment check (PathSegment.h) before they become a database or storage path;
// with a bad "taskid" or "commid" the screen reads and writes nothing.
//
// Each request's busy period (overlay shown, touches ignored) is one BusyToken that ends exactly
// once: the list set-up at once, a download in its completion or after kMaxTouchHold, whichever
// comes first. A download holds nothing while the person's database is not connected (the rows the
// device holds are shown already), and the holds of downloads under way end when it goes.
//
// The listener lives as long as the screen. Choosing a row stores "fID" and "fOwn", empties the
// list and reloads the table, then opens the viewer, scene "ftreview"; `cancelar` opens "review".
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"
#include "app/Fotos.h"
#include "app/ListenerBag.h"
#include "app/PhotoQueue.h"
#include "app/TableRows.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/text/PhotoBound.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/ImagePicker.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/ViewController.h"
#include "storage/VODStorageReference.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vod::app {

class BusyToken;

class FotosTableViewCell : public uikit::TableViewCell {
 public:
  FotosTableViewCell();
  void show(const Fotos& row);

  std::shared_ptr<uikit::ImageView> imgView;
  std::shared_ptr<uikit::Label> txtDate, txtID, txtOwner, txtOwnID, txtEstado;
};

class FotosViewController : public uikit::ViewController,
                            public uikit::TableViewDataSource,
                            public uikit::TableViewDelegate,
                            public uikit::ImagePickerControllerDelegate {
 public:
  // The largest photo object (PhotoBound.h): what is downloaded (larger ones are not listed) and
  // what a photo's JPEG is made to fit before it is kept.
  static constexpr int64_t kMaxPhotoBytes = int64_t(kPhotoMaxBytes);
  // The JPEG compression quality of an uploaded photo.
  static constexpr double kUploadQuality = 0.02;
  // What the row of a photo that waits to be stored reads ("txtEstado").
  static constexpr const char* kWaiting = "Pendiente de enviar";

  // REQUIRES: a configured default app with a storage bucket.
  FotosViewController();
  ~FotosViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  // Actions: the camera, and back to the task review.
  void tomarfotos();
  void cancelar();

  // Starts the live list of the comment's photo records.
  void BuscarDatos();
  // Lists one photo (unless it is listed) and downloads its object, or shows its kept picture when
  // it waits on this device.
  void bajarFoto(const std::string& fotoID, const std::string& autor, const std::string& fecha,
                 const std::string& ownID);
  // Keeps a photo taken here in the person's photo queue, which stores it: the picture is fitted
  // to the bound off the main queue (prepare). False (nothing kept, nothing listed) when no photo
  // may be taken now (the ids are not usable, the comment is not known, its person signed out).
  bool oncomplete(const std::shared_ptr<const uikit::Image>& img, const std::string& fotoID,
                  const std::string& author, const std::string& fecha);
  // Pictures taken on any photo list that are being read or fitted now (for tests and benchmarks,
  // which wait for them to be kept).
  static size_t picturesBeingPrepared();
  // Rows' pictures of any photo list being decoded now (for tests and benchmarks, which wait for
  // them to show).
  static size_t picturesBeingDecoded();

  // Table.
  int64_t tableViewNumberOfRowsInSection(uikit::TableView& tableView, int64_t section) override;
  std::shared_ptr<uikit::TableViewCell>
  tableViewCellForRowAtIndexPath(uikit::TableView& tableView, const uikit::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& tableView,
                                        const uikit::IndexPath& indexPath) override;

  // Camera: the picture file chosen is read and fitted off the main queue.
  void imagePickerControllerDidPickPictureFile(uikit::ImagePickerController& picker,
                                               const std::filesystem::path& file) override;
  void imagePickerControllerDidFinishPickingMediaWithInfo(uikit::ImagePickerController& picker,
                                                          const uikit::MediaInfo& info) override;

  const std::string& user() const { return user_; }
  const std::string& taskid() const { return taskid_; }
  const std::string& commid() const { return commid_; }
  const std::string& author() const { return author_; }
  const std::vector<std::shared_ptr<Fotos>>& fotos() const { return fotos_; }
  const std::shared_ptr<uikit::ImagePickerController>& imPicker() const { return imPicker_; }
  const std::shared_ptr<ActivityInicator>& actInd() const { return actInd_; }
  const VODStorageReference& storage() const { return storage_; }
  // The photo downloads under way now (for tests, which wait for those of an outage to end).
  size_t downloadsUnderWay() const { return downloads_.size(); }
  // Whether the first read of the comment's photo records (the "Foto" check) has answered (or the
  // comment turned out to be none).
  bool photoCheckDone() const { return photoCheckDone_; }
  // Listed photos that wait on this device to be stored.
  size_t uploadsRunning() const;

 private:
  // The photo a picture taken now becomes; nullopt (told, or logged) when none may be taken now.
  std::optional<WaitingPhoto> photoToTake(const std::string& fotoID, const std::string& author,
                                          const std::string& fecha);
  // Reads the picture (`read`) and fits it to the bound on the picture queue, then keeps it in the
  // person's queue, whether or not the screen is still there and its person still signed in; a
  // picture that cannot be read or kept is told to its person (here while it is shown to them).
  void prepare(WaitingPhoto photo, std::function<uikit::ImageRead()> read);
  void authorRead(const VODDataSnapshot& snapshot);
  void commentRead(const Value& comment);
  // The camera button takes input once the comment is known to be the task's and the author's
  // name has been read (or its read has failed): a photo taken before would be stored without it.
  void enableCameraWhenReady();
  // The queue ended a photo: stored (its row no longer waits) or not (its row goes).
  void queueEnded(const std::string& fotoID, PhotoQueue::Outcome outcome);
  // Lists the photos of this comment that wait on the device; the one of `keptId` (just kept) shows
  // `kept`, decoded already, the others their kept pictures.
  void listWaiting(const std::string& keptId = {}, const std::shared_ptr<const uikit::Image>& kept = nullptr);
  // The download of a listed photo answered.
  void photoCheck(const VODDataSnapshot& snapshot);
  void photoAdded(const VODDataSnapshot& snapshot);
  bool isListed(const std::string& fotoID) const;
  // A row of a photo of this comment, showing its kept picture when it waits on this device.
  // The kept picture (`kept`, decoded already, else its file) shows once decoded (showPicture).
  std::shared_ptr<Fotos> newRow(const std::string& fotoID, const std::string& autor, const std::string& fecha,
                                const std::string& ownID, std::shared_ptr<const uikit::Image> kept = nullptr);
  // Where a row's picture comes from: downloaded (or decoded already), or the kept file of a photo
  // that waits on this device.
  enum class Picture { Downloaded, Kept };
  // Runs `read` on photoDecoders (it gives the picture at the row's thumbnail size) and then, on
  // the main queue, sets what it gave on `row` while `row` is still listed (a row gone meanwhile, or
  // the screen, takes nothing; a row gone before its turn comes is not decoded). A kept picture that gives
  // none because its photo was stored meanwhile (storing it removes the kept file) is downloaded instead, as
  // a stored photo's is.
  void showPicture(const std::shared_ptr<Fotos>& row, std::function<uikit::ImageRead()> read,
                   Picture picture = Picture::Downloaded);
  void pictureDecoded(const std::shared_ptr<Fotos>& row, std::shared_ptr<const uikit::Image> image,
                      Picture picture);
  // Downloads the object of the listed photo `fotoID` (unless it is on its way already) and shows
  // its picture on its row. `hold`: the download holds touches while the database is connected.
  void download(const std::string& fotoID, bool hold = true);
  void downloaded(const std::string& fotoID, uint64_t attempt, std::optional<Bytes> data,
                  const OptionalError& error);
  // The person's database says whether it is connected (see above).
  void connectionSaid(bool connected);
  std::shared_ptr<Fotos> rowOf(const std::string& fotoID) const;
  // The object of a photo of this comment.
  VODStorageReference photoObject(const std::string& fotoID) const;

  std::shared_ptr<uikit::TableView> table_;
  std::shared_ptr<uikit::BarButtonItem> btFotos_, btCancelar_;
  VODDatabaseReference ref_;
  std::string user_;
  VODStorageReference storage_;
  std::shared_ptr<uikit::ImagePickerController> imPicker_;
  std::shared_ptr<ActivityInicator> actInd_;
  std::vector<std::shared_ptr<Fotos>> fotos_;
  std::string taskid_;
  std::string author_;
  std::string commid_;
  // The downloads under way, by photo id: the task, which try it is (an answer of an earlier try,
  // cancelled, is dropped), and whether the device was away from the backend meanwhile.
  struct Download {
    uint64_t attempt = 0;
    std::shared_ptr<VODStorageDownloadTask> task;
    bool sawAway = false;
  };
  std::map<std::string, Download> downloads_;
  uint64_t attempts_ = 0;
  // Listed photos whose last download failed in a way a later one may mend (not a missing or too
  // large object): downloaded again when the connection returns.
  std::set<std::string> failed_;
  // Whether the database has said yet if it is connected.
  bool connectionKnown_ = false;
  // The person's database is connected to the backend. Away from it a download only waits, so the
  // rows (listed from the records the device holds) take touches at once instead of holding the
  // person until the bound; the holds of downloads under way end when the connection goes.
  bool connected_ = false;
  std::vector<std::weak_ptr<BusyToken>> downloadHolds_;
  bool photoCheckDone_ = false;
  TableReload reload_;                // one reload for the rows listed together
  std::optional<bool> commentExists_; // unknown until the comment's read answers
  bool authorSettled_ = false;        // the author's read has answered or failed (or there is none)
  size_t uploadsStored_ = 0;
  std::shared_ptr<PhotoQueue> queue_; // the person's; nullptr when nobody is signed in
  size_t queueObserver_ = 0;
  ListenerBag listeners_;
};

} // namespace vod::app
