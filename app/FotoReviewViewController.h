// FotoReviewViewController: one photo of a comment at full size, scene "ftreview". It shows the
// object tasks/{taskid}/{commid}/{fID}.jpg (hand-over keys "taskid", "commid", "fID"; at most
// 1 MiB), zoomable between 1.0 and 6.0 in its scroll view.
//
// The picture (downloaded, or kept on the device) is read and decoded off the main queue, on the
// viewer's own lane (viewerDecodeQueue, Fotos.h: never behind a row's picture) at the size the zoom in force
// draws it: the window's size (windowFit) times the smallest of kDecodeScales that is at least the zoom
// (zoomFit), never larger than the picture's own. A zoom that asks for another of those scales has the
// picture decoded again, off the main queue, from the photo's JPEG the viewer keeps (at most 1 MiB), the
// picture shown meanwhile: a zoomed picture is drawn from at least as many pixels as it shows (up to the
// picture's own), and the viewer holds one picture of at most that size, never more. A photo that
// waits on this device to be stored (PhotoQueue.h) shows from its kept picture; one stored before
// its kept picture was read (storing it removes the kept file) is downloaded as a stored photo is.
// The label "txtAviso" tells why the picture is not there, and goes when it shows: while the device
// is away from the backend (the person's database is not connected) and the stored picture has not
// come, that it will come with the connection (kNotAvailable); a stored object that cannot be shown,
// whatever the connection, that it is too large (over the 1 MiB bound, or past what the kit decodes:
// kStoredTooLarge) or damaged (not a whole picture: kStoredDamaged). A kept picture that cannot be
// read while its photo still waits says kNotAvailable. The picture comes with the connection: when
// the database connects again after being away, a download the storage client gave up on (past its
// maxDownloadRetryTime), or one that was under way while the device was away (it waits in the
// client's back-off: it is cancelled), is started afresh, without holding touches; nothing is tried
// again while away.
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
#include "app/ListenerBag.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/text/Value.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/Image.h"
#include "platform/uikit/ViewController.h"
#include "storage/VODStorageReference.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vod::app {

class BusyToken;

class FotoReviewViewController : public uikit::ViewController, public uikit::ScrollViewDelegate {
 public:
  static constexpr double kMinimumZoom = 1.0;
  static constexpr double kMaximumZoom = 6.0;
  // The zoom scales the picture is decoded for (see above), smallest first.
  static constexpr double kDecodeScales[] = {1.0, 2.0, 4.0, kMaximumZoom};
  static constexpr const char* kNotAvailable =
      "La foto aún no está disponible; se mostrará cuando haya conexión";
  static constexpr const char* kStoredTooLarge = "La foto guardada es demasiado grande y no se puede mostrar";
  static constexpr const char* kStoredDamaged = "La foto guardada está dañada y no se puede mostrar";
  static constexpr const char* kNotDeleted = "La foto no se pudo eliminar; intente de nuevo";

  // REQUIRES: a configured default app with a storage bucket.
  FotoReviewViewController();
  ~FotoReviewViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  // Actions: delete the photo, and back to the photo list.
  void elminFoto();
  void regresar();

  // Downloads the photo `fotoID` of the comment, the viewer's own ("fID"), and shows it; another id
  // downloads nothing.
  void bajarFoto(const std::string& fotoID);

  std::shared_ptr<uikit::View> viewForZoomingInScrollView(uikit::ScrollView& scrollView) override;
  void scrollViewDidZoom(uikit::ScrollView& scrollView) override;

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
  // The size the viewer's picture is decoded to fit at zoom 1: the window's.
  static uikit::Image::Fit windowFit();
  // The size it is decoded to fit for the decode scale `scale`: the window's times `scale`.
  static uikit::Image::Fit zoomFit(double scale);
  // The decode scale for a zoom: the smallest of kDecodeScales at least `zoom` (the largest past it).
  static double decodeScaleFor(double zoom);
  // Whether the photo's download (or the read of its kept picture) has completed and its picture
  // is decoded (shown or not).
  bool downloadDone() const { return downloadDone_; }

 private:
  // Where a decode's bytes come from: the kept file of a waiting photo, the download of a stored
  // one, or the JPEG of the picture shown (decoded again for another zoom).
  enum class Source { Kept, Downloaded, Shown };
  // Why the picture is not shown (the notice's text, see above).
  enum class Missing { Nothing, Stored, TooLarge, Damaged, KeptUnread };
  void deleted(bool objectGone);
  // Downloads the stored photo (see above); `hold`: the download holds touches.
  void downloadStored(bool hold = true);
  void downloadAnswered(uint64_t attempt, std::optional<Bytes> data, const OptionalError& error,
                        std::shared_ptr<BusyToken> busy);
  // The person's database says whether it is connected (see above).
  void connectionSaid(bool connected);
  // Runs `source` (none: no picture) on viewerDecodeQueue and decodes what it gives for the zoom in
  // force, then on the main queue takes it (decoded) and ends `busy`.
  void decodeAndShow(std::function<std::shared_ptr<const Bytes>()> source, std::shared_ptr<BusyToken> busy,
                     Source from);
  // Shows a decode's picture (keeping its bytes for other zooms); without one, downloads a stored
  // photo whose kept picture went, or says why the photo cannot be shown (`refusal`).
  void decoded(std::shared_ptr<const Bytes> bytes, std::shared_ptr<const uikit::Image> image,
               uikit::Image::Refusal refusal, double scale, uikit::Image::Fit fit, Source from);
  // Decodes the picture again when the zoom in force asks for another decode scale (one at a time).
  void decodeForZoom();
  void showImage(std::shared_ptr<const uikit::Image> image);
  // Shows the notice for what is missing now, or takes it down.
  void showNotice();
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
  // The photo's JPEG, once its picture showed, to decode again at another zoom.
  std::shared_ptr<const Bytes> bytes_;
  // The decode scale of the picture shown, and whether it is the picture's own size already.
  double decodedScale_ = 0;
  bool decodedWhole_ = false;
  bool decoding_ = false; // a decode runs on viewerDecodeQueue
  Missing missing_ = Missing::Nothing;
  // The stored photo's download under way (nullptr: none), which try it is (the answer of an
  // earlier try, cancelled, is dropped), and whether the device was away from the backend meanwhile.
  std::shared_ptr<VODStorageDownloadTask> download_;
  uint64_t downloadAttempt_ = 0;
  bool downloadSawAway_ = false;
  // Whether the person's database is connected; unknown until it first says.
  std::optional<bool> connected_;
  ListenerBag listeners_;
};

} // namespace vod::app
