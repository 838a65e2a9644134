// FotosViewController: the photo list of one comment, scene "fotos". It lists the photo records
// under fotos/{taskid}/{commid} (hand-over keys "taskid" and "commid") with each photo downloaded
// from file storage (FotosTableViewCell rows, "LabelCell"), and adds photos from the camera.
//
// A photo from the camera (the UI kit's image picker: a JPEG or PNG file) is listed at once as a
// provisional row and uploaded as a JPEG at quality 0.02 to tasks/{taskid}/{commid}/{UUID}.jpg.
// Only when the upload has succeeded are its PhotoRecord and then the comment's {"Foto": 1}
// written; when it fails the provisional row goes and nothing is written, so no record ever names
// an object that is not stored. Rows are unique by photo id (the record of a photo taken here
// comes back through the list's own listener and is not listed again). An object over 1 MiB, or
// one that cannot be downloaded, is never listed.
//
// The comment must be one of the task's: loading first reads comments/{taskid}/{commid}; until it
// has answered with a comment (a record with a text "Comment") the camera (btFotos) is disabled and
// nothing is written; when it is none, an alert "Fotos" says so and nothing is ever written under
// it. A picture that cannot be stored (not encoded, not uploaded, its record refused) goes from
// the list with an alert "Foto"; the comment's "Foto" becomes 1 only once the record is in.
//
// Loading also sets the comment's "Foto" to 0 when no photo record is left under it (the viewer
// deletes photos). "taskid", "commid" and every photo id must pass the segment check
// (PathSegment.h) before they become a database or storage path; with a bad "taskid" or
// "commid" the screen reads and writes nothing.
//
// Each request's busy period (overlay shown, touches ignored) is one BusyToken that ends exactly
// once: the list set-up at once, a download and an upload in their completions or after
// kMaxTouchHold, whichever comes first. An upload still running then goes on: it is recorded when
// it succeeds, the screen gone or not; when it fails, or its record is refused (the stored object
// is then deleted, so nothing is left half-stored), the screen (if still there) takes the row away,
// and the person is told wherever they are (an alert here, else a notice, Notices.h) and can take
// the picture again.
//
// The listener lives as long as the screen. Choosing a row stores "fID" and "fOwn", empties the
// list and reloads the table, then opens the viewer, scene "ftreview"; `cancelar` opens "review".
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"
#include "app/Fotos.h"
#include "app/ListenerBag.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/ImagePicker.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/ViewController.h"
#include "storage/VODStorageReference.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vod::app {

// The storage object of a photo: "tasks/" + task + "/" + comment + "/" + photo + ".jpg".
// REQUIRES: the three ids passed the segment check.
std::string photoObjectPath(const std::string& taskId, const std::string& commentId,
                            const std::string& photoId);

class FotosTableViewCell : public uikit::TableViewCell {
 public:
  FotosTableViewCell();
  void show(const Fotos& row);

  std::shared_ptr<uikit::ImageView> imgView;
  std::shared_ptr<uikit::Label> txtDate, txtID, txtOwner, txtOwnID;
};

class FotosViewController : public uikit::ViewController,
                            public uikit::TableViewDataSource,
                            public uikit::TableViewDelegate,
                            public uikit::ImagePickerControllerDelegate {
 public:
  // The largest photo object that is downloaded (1 MiB); larger ones are not listed.
  static constexpr int64_t kMaxPhotoBytes = 1048576;
  // The JPEG compression quality of an uploaded photo.
  static constexpr double kUploadQuality = 0.02;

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
  // Downloads one photo object and lists it when it arrives (and is not listed yet).
  void bajarFoto(const std::string& fotoID, const std::string& autor, const std::string& fecha,
                 const std::string& ownID);
  // Uploads a photo taken here; on success writes its record, then the comment's "Foto" 1; on
  // failure removes its provisional row. False (nothing started) when the picture cannot be
  // encoded or the ids are not usable.
  bool oncomplete(const std::shared_ptr<const uikit::Image>& img, const std::string& fotoID,
                  const std::string& author, const std::string& fecha);

  // Table.
  int64_t tableViewNumberOfRowsInSection(uikit::TableView& tableView, int64_t section) override;
  std::shared_ptr<uikit::TableViewCell>
  tableViewCellForRowAtIndexPath(uikit::TableView& tableView, const uikit::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& tableView,
                                        const uikit::IndexPath& indexPath) override;

  // Camera.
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
  // Whether the first read of the comment's photo records (the "Foto" check) has answered (or the
  // comment turned out to be none).
  bool photoCheckDone() const { return photoCheckDone_; }
  // Uploads started here that have not completed yet.
  size_t uploadsRunning() const { return uploadsRunning_; }

 private:
  void authorRead(const VODDataSnapshot& snapshot);
  void commentRead(const Value& comment);
  // The camera button takes input once the comment is known to be the task's and the author's
  // name has been read (or its read has failed): a photo taken before would be stored without it.
  void enableCameraWhenReady();
  // A photo of this screen was not stored: its row goes, and the person is told wherever they are
  // (Notices.h: over this screen while it is shown).
  void notStored(const std::string& fotoID);
  // The same for a screen that may be gone: then only the notice.
  static void notStoredAnywhere(const std::weak_ptr<FotosViewController>& screen, const std::string& fotoID);
  void photoCheck(const VODDataSnapshot& snapshot);
  void photoAdded(const VODDataSnapshot& snapshot);
  void downloaded(const std::string& fotoID, std::shared_ptr<Fotos> row);
  void uploadFinished(const std::string& fotoID, bool stored);
  bool isListed(const std::string& fotoID) const;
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
  // Photo ids being downloaded or uploaded now (not listed again meanwhile).
  std::set<std::string> inFlight_;
  bool photoCheckDone_ = false;
  std::optional<bool> commentExists_; // unknown until the comment's read answers
  bool authorSettled_ = false;        // the author's read has answered or failed (or there is none)
  size_t uploadsRunning_ = 0;
  size_t uploadsStored_ = 0;
  ListenerBag listeners_;
};

} // namespace vod::app
