// FotoReviewViewController: one photo of a comment at full size, scene "ftreview". It shows the
// object tasks/{taskid}/{commid}/{fID}.jpg (hand-over keys "taskid", "commid", "fID"; at most
// 1 MiB), zoomable between 1.0 and 6.0 in its scroll view.
//
// The picture (downloaded, or kept on the device) is read and decoded off the main queue
// (photoDecodeQueue, Fotos.h) at the window's size (windowFit): the viewer holds that one picture,
// never the whole photo. A photo that waits on this device to be stored (PhotoQueue.h) shows from
// its kept picture. While
// the picture is not there (the backend cannot be reached, or its download failed) the label
// "txtAviso" says so (kNotAvailable); it goes when the picture shows.
//
// The delete button `btElim` starts disabled and is enabled only when "fOwn" equals the signed-in
// uid (the photo's uploader). A photo that still waits on this device is taken out of the
// person's photo queue, so it is sent no more, and the photo list is shown again at once, without
// an alert: the queue itself removes what of it may have reached the backend (PhotoQueue.h).
// Delete of a stored photo asks storage
// to delete the object; only when that succeeded or found no object (-13010) is the PhotoRecord
// fotos/{taskid}/{commid}/{fID} removed, and then, when the viewer is still shown, the photo list,
// scene "fotos", is shown again (it sets the comment's "Foto" to 0 after its last photo). Any other
// failure keeps the object and the record, so the list never loses a photo whose object is still
// stored, and is told to the person (kNotDeleted) wherever they are; the viewer stays. The record
// follows the object even when the person has left the viewer meanwhile. The download and the
// delete hold touches for the busy overlay's bound at most (BusyToken.h); the photo shows when its
// download answers. "taskid",
// "commid" and "fID" must pass the segment check (PathSegment.h); otherwise the screen downloads and deletes
// nothing.
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/ViewController.h"
#include "storage/VODStorageReference.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vod::app {

class BusyToken;

class FotoReviewViewController : public uikit::ViewController, public uikit::ScrollViewDelegate {
 public:
  static constexpr double kMinimumZoom = 1.0;
  static constexpr double kMaximumZoom = 6.0;
  static constexpr const char* kNotAvailable =
      "La foto aún no está disponible; se mostrará cuando haya conexión";
  static constexpr const char* kNotDeleted = "La foto no se pudo eliminar; intente de nuevo";

  // REQUIRES: a configured default app with a storage bucket.
  FotoReviewViewController();
  ~FotoReviewViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  // Actions: delete the photo, and back to the photo list.
  void elminFoto();
  void regresar();

  // Downloads the photo `fotoID` of the comment and shows it.
  void bajarFoto(const std::string& fotoID);

  std::shared_ptr<uikit::View> viewForZoomingInScrollView(uikit::ScrollView& scrollView) override;

  const std::string& user() const { return user_; }
  const std::string& taskid() const { return taskid_; }
  const std::string& imgid() const { return imgid_; }
  const std::string& owner() const { return owner_; }
  const std::string& commid() const { return commid_; }
  const std::shared_ptr<uikit::ScrollView>& scrollview() const { return scrollview_; }
  const std::shared_ptr<uikit::ImageView>& imgView() const { return imgView_; }
  const std::shared_ptr<uikit::BarButtonItem>& btElim() const { return btElim_; }
  const std::shared_ptr<uikit::Label>& txtAviso() const { return txtAviso_; }
  const std::shared_ptr<ActivityInicator>& actInd() const { return actInd_; }
  const VODStorageReference& storage() const { return storage_; }
  // The size the viewer's picture is decoded to fit: the window's.
  static uikit::Image::Fit windowFit();
  // Whether the photo's download (or the read of its kept picture) has completed and its picture
  // is decoded (shown or not).
  bool downloadDone() const { return downloadDone_; }

 private:
  void deleted(bool objectGone);
  // Runs `read` (none: no picture) on photoDecodeQueue, then on the main queue shows what it gave
  // (or says the photo is not available) and ends `busy`.
  void decodeAndShow(std::function<uikit::ImageRead()> read, std::shared_ptr<BusyToken> busy = nullptr);
  void showImage(std::shared_ptr<const uikit::Image> image);
  void notAvailable();
  // True when the three ids passed the segment check in viewDidLoad.
  bool idsUsable() const { return !imgid_.empty(); }

  std::shared_ptr<uikit::ScrollView> scrollview_;
  std::shared_ptr<uikit::ImageView> imgView_;
  std::shared_ptr<uikit::Label> txtAviso_;
  VODDatabaseReference ref_;
  std::string user_;
  std::shared_ptr<ActivityInicator> actInd_;
  VODStorageReference storage_;
  std::string taskid_;
  std::string imgid_;
  std::string owner_;
  std::string commid_;
  std::shared_ptr<uikit::BarButtonItem> btElim_, btRegresar_;
  bool downloadDone_ = false;
  bool deleting_ = false;
};

} // namespace vod::app
