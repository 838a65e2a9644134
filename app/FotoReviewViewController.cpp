#include "app/FotoReviewViewController.h"

#include "app/BusyToken.h"
#include "app/Fotos.h"
#include "app/FotosViewController.h"
#include "app/Layout.h"
#include "app/Notices.h"
#include "app/PathSegment.h"
#include "app/PhotoQueue.h"
#include "app/Scenes.h"
#include "app/SignedInUser.h"
#include "app/StoredText.h"
#include "app/UserDatabase.h"
#include "app/ViewParts.h"
#include "database/sync/VODDataSnapshot.h"
#include "platform/stores/Files.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageDownloadTask.h"
#include "storage/VODStorageErrors.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

namespace vod::app {

FotoReviewViewController::FotoReviewViewController()
    : ref_(userDatabaseRoot()), user_(signedInUid()), actInd_(std::make_shared<ActivityInicator>()),
      storage_(VODStorage::storage()->reference()) {
  setTitle("Foto");
}

FotoReviewViewController::~FotoReviewViewController() = default;

void FotoReviewViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  using Screen = FotoReviewViewController;
  btRegresar_ =
      screenButton<Screen, uikit::BarButtonItem>(*this, "btRegresar", "Regresar", &Screen::regresar);
  btElim_ = screenButton<Screen, uikit::BarButtonItem>(*this, "btElim", "Eliminar", &Screen::elminFoto);
  // Enabled by viewDidLoad for the photo's uploader only.
  btElim_->setEnabled(false);
  scrollview_ = namedView<uikit::ScrollView>("scrollview");
  imgView_ = namedView<uikit::ImageView>("imgView");
  txtAviso_ = namedView<uikit::Label>("txtAviso");
  txtAviso_->setHidden(true);
  scrollview_->addSubview(imgView_);
  root->addSubview(scrollview_);
  root->addSubview(btRegresar_);
  root->addSubview(btElim_);
  root->addSubview(txtAviso_);
  // The two buttons above the notice and the picture, which takes the rest of the screen.
  stackLayout(*root, {{btRegresar_, btElim_}, {txtAviso_}, {scrollview_}});
  imgView_->setFrame(uikit::Rect{{0, 0}, scrollview_->frame().size});
  setView(root);
}

void FotoReviewViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  scrollview_->setDelegate(std::dynamic_pointer_cast<FotoReviewViewController>(shared_from_this()));
  scrollview_->setMinimumZoomScale(kMinimumZoom);
  scrollview_->setMaximumZoomScale(kMaximumZoom);
  taskid_ = storedText(*UserDefaults::standard(), "taskid");
  imgid_ = storedText(*UserDefaults::standard(), "fID");
  owner_ = storedText(*UserDefaults::standard(), "fOwn");
  commid_ = storedText(*UserDefaults::standard(), "commid");
  if (!isSafePathSegment(taskid_) || !isSafePathSegment(commid_) || !isSafePathSegment(imgid_)) {
    std::cout << "Refusing photo \"" << imgid_ << "\" of task \"" << taskid_ << "\" comment \"" << commid_
              << "\": not valid ids" << std::endl;
    taskid_.clear();
    commid_.clear();
    imgid_.clear();
    return;
  }
  if (!user_.empty() && owner_ == user_) btElim_->setEnabled(true);
  listeners_.observe(connectedFlag(ref_), VODDataEventTypeValue,
                     std::dynamic_pointer_cast<FotoReviewViewController>(shared_from_this()),
                     [](FotoReviewViewController& screen, const VODDataSnapshot& snapshot) {
                       screen.connectionSaid(saysConnected(snapshot));
                     });
  // A photo taken here that waits to be stored shows from the device.
  std::shared_ptr<PhotoQueue> queue = userPhotoQueue();
  if (queue && queue->uid() == user_ && queue->isWaiting(imgid_)) {
    decodeAndShow(
        [file = queue->pictureFile(imgid_)]() -> std::shared_ptr<const Bytes> {
          std::error_code error;
          std::optional<Bytes> bytes = readFileNoFollow(file, error);
          return bytes ? std::make_shared<const Bytes>(std::move(*bytes)) : nullptr;
        },
        nullptr, Source::Kept);
    return;
  }
  downloadStored();
}

void FotoReviewViewController::downloadStored(bool hold) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!idsUsable() || download_) return;
  missing_ = Missing::Stored;
  showNotice(); // away from the backend the download waits: the person is told the picture is not there yet
  auto busy = hold ? std::make_shared<BusyToken>(actInd_, view()) : nullptr;
  const uint64_t attempt = ++downloadAttempt_;
  downloadSawAway_ = connected_ == false;
  std::weak_ptr<FotoReviewViewController> weak =
      std::dynamic_pointer_cast<FotoReviewViewController>(shared_from_this());
  download_ = storage_.child(photoObjectPath(taskid_, commid_, imgid_))
                  .dataWithMaxSize(FotosViewController::kMaxPhotoBytes,
                                   [weak, busy, attempt](std::optional<Bytes> data, OptionalError error) {
                                     if (auto self = weak.lock())
                                       self->downloadAnswered(attempt, std::move(data), error, busy);
                                     else if (busy)
                                       busy->end();
                                   });
}

void FotoReviewViewController::downloadAnswered(uint64_t attempt, std::optional<Bytes> data,
                                                const OptionalError& error, std::shared_ptr<BusyToken> busy) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (attempt != downloadAttempt_ || !download_) { // one started again since
    if (busy) busy->end();
    return;
  }
  download_.reset();
  if (error || !data) {
    downloadDone_ = true;
    if (busy) busy->end();
    // An object over the bound is told so; any other failure waits for the connection (see above).
    if (error && error->domain == kVODStorageErrorDomain &&
        error->code == VODStorageErrorCodeDownloadSizeExceeded)
      missing_ = Missing::TooLarge;
    showNotice();
    return;
  }
  // Downloaded: nothing waits for the connection now. Decoded off the main queue at the size the
  // zoom in force draws it.
  missing_ = Missing::Nothing;
  decodeAndShow([data = std::make_shared<const Bytes>(std::move(*data))] { return data; }, std::move(busy),
                Source::Downloaded);
}

void FotoReviewViewController::connectionSaid(bool connected) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  const bool wasAway = connected_ == false;
  connected_ = connected;
  if (!connected) {
    if (download_) downloadSawAway_ = true; // it waits on the storage client's retries meanwhile
  } else if (wasAway && missing_ == Missing::Stored) {
    // Back in touch with the backend: the stored picture still missing is downloaded afresh.
    if (download_ && downloadSawAway_) {
      std::shared_ptr<VODStorageDownloadTask> task = std::move(download_);
      task->cancel(); // its answer is dropped
    }
    if (!download_ && !decoding_) downloadStored(false);
  }
  showNotice();
}

uikit::Image::Fit FotoReviewViewController::windowFit() {
  return zoomFit(1);
}

uikit::Image::Fit FotoReviewViewController::zoomFit(double scale) {
  uikit::Size window = uikit::mainScreenBounds().size;
  return {std::max(1, int(std::ceil(window.width * scale))),
          std::max(1, int(std::ceil(window.height * scale)))};
}

double FotoReviewViewController::decodeScaleFor(double zoom) {
  for (double scale : kDecodeScales)
    if (zoom <= scale) return scale;
  return kDecodeScales[std::size(kDecodeScales) - 1];
}

void FotoReviewViewController::decodeAndShow(std::function<std::shared_ptr<const Bytes>()> source,
                                             std::shared_ptr<BusyToken> busy, Source from) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  decoding_ = true;
  const double scale = decodeScaleFor(scrollview_->zoomScale());
  const uikit::Image::Fit fit = zoomFit(scale);
  std::weak_ptr<FotoReviewViewController> weak =
      std::dynamic_pointer_cast<FotoReviewViewController>(shared_from_this());
  viewerDecodeQueue()->async(
      [weak, busy = std::move(busy), source = std::move(source), scale, fit, from]() mutable {
        // A viewer left before its turn came decodes nothing.
        std::shared_ptr<const Bytes> bytes = source && !weak.expired() ? source() : nullptr;
        source = nullptr; // what it held goes here, off the main queue
        uikit::ImageRead read;
        if (bytes && !weak.expired())
          read = uikit::Image::readData(
              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), fit);
        DispatchQueue::main()->async([weak, busy = std::move(busy), bytes = std::move(bytes),
                                      image = std::move(read.image), refusal = read.refusal, scale, fit,
                                      from]() mutable {
          if (auto self = weak.lock())
            self->decoded(std::move(bytes), std::move(image), refusal, scale, fit, from);
          if (busy) busy->end();
        });
      });
}

void FotoReviewViewController::decoded(std::shared_ptr<const Bytes> bytes,
                                       std::shared_ptr<const uikit::Image> image,
                                       uikit::Image::Refusal refusal, double scale, uikit::Image::Fit fit,
                                       Source from) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  decoding_ = false;
  if (from == Source::Shown) {
    // A picture of another zoom; one that could not be made (no memory now) leaves the one shown,
    // and is not asked for again at this zoom.
    decodedScale_ = scale;
    if (image) {
      decodedWhole_ = image->width() < fit.width && image->height() < fit.height;
      showImage(std::move(image));
    }
    decodeForZoom();
    return;
  }
  if (!image) {
    // The kept picture went before it was read: its photo was stored meanwhile (which removes the
    // kept file), and is downloaded as a stored photo is.
    std::shared_ptr<PhotoQueue> queue = userPhotoQueue();
    if (from == Source::Kept && !(queue && queue->uid() == user_ && queue->isWaiting(imgid_))) {
      downloadStored();
      return;
    }
    downloadDone_ = true;
    if (from == Source::Kept)
      missing_ = Missing::KeptUnread;
    else if (bytes) // the stored object, downloaded whole, is not a picture the viewer can show
      missing_ = refusal == uikit::Image::Refusal::TooLarge ? Missing::TooLarge : Missing::Damaged;
    showNotice();
    return;
  }
  downloadDone_ = true;
  missing_ = Missing::Nothing;
  bytes_ = std::move(bytes);
  decodedScale_ = scale;
  // Fitted to a box it is smaller than on both sides: the picture's own size, all a zoom can show.
  decodedWhole_ = image->width() < fit.width && image->height() < fit.height;
  showImage(std::move(image));
  decodeForZoom(); // the zoom may have changed meanwhile
}

void FotoReviewViewController::decodeForZoom() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!bytes_ || decoding_ || !idsUsable()) return;
  const double scale = decodeScaleFor(scrollview_->zoomScale());
  if (scale == decodedScale_ || (scale > decodedScale_ && decodedWhole_)) return;
  decodeAndShow([bytes = bytes_] { return bytes; }, nullptr, Source::Shown);
}

void FotoReviewViewController::showImage(std::shared_ptr<const uikit::Image> image) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  imgView_->setImage(std::move(image));
  txtAviso_->setHidden(true);
}

void FotoReviewViewController::showNotice() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  const char* text = nullptr;
  if (!imgView_->image()) {
    switch (missing_) {
    case Missing::Stored:
      if (connected_ == false) text = kNotAvailable;
      break;
    case Missing::TooLarge:
      text = kStoredTooLarge;
      break;
    case Missing::Damaged:
      text = kStoredDamaged;
      break;
    case Missing::KeptUnread:
      text = kNotAvailable;
      break;
    case Missing::Nothing:
      break;
    }
  }
  if (text) txtAviso_->setText(text);
  txtAviso_->setHidden(text == nullptr);
}

std::shared_ptr<uikit::View> FotoReviewViewController::viewForZoomingInScrollView(uikit::ScrollView&) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return imgView_;
}

void FotoReviewViewController::scrollViewDidZoom(uikit::ScrollView&) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  decodeForZoom(); // the picture is decoded again where the zoom in force asks for another size
}

void FotoReviewViewController::bajarFoto(const std::string& fotoID) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!idsUsable() || fotoID != imgid_) return;
  downloadStored();
}

void FotoReviewViewController::elminFoto() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!idsUsable() || deleting_) return;
  deleting_ = true;
  // A photo of this person's that still waits is sent no more; the queue removes what of it may
  // have reached the backend, when it can, and the person has nothing to wait for.
  std::shared_ptr<PhotoQueue> queue = userPhotoQueue();
  if (queue && queue->uid() == user_ && queue->isWaiting(imgid_)) {
    queue->discard(imgid_);
    deleted(true);
    return;
  }
  auto busy = std::make_shared<BusyToken>(actInd_, view());
  std::weak_ptr<FotoReviewViewController> weak =
      std::dynamic_pointer_cast<FotoReviewViewController>(shared_from_this());
  // The record follows its object whether the person is still here or not: offline the delete
  // answers long after the screen has given the touches back, and the person may have left.
  std::string object = photoObjectPath(taskid_, commid_, imgid_);
  VODDatabaseReference record = ref_.child("fotos").child(taskid_).child(commid_).child(imgid_);
  std::string uid = user_; // a failure is told to this person only
  storage_.child(object).deleteWithCompletion([weak, busy, object, record, uid](OptionalError error) {
    busy->end();
    bool objectGone = !error || (error->domain == kVODStorageErrorDomain &&
                                 error->code == VODStorageErrorCodeObjectNotFound);
    if (objectGone) {
      record.removeValue();
    } else {
      std::cout << "Photo " << object << " not deleted, its record is kept: " << error->localizedDescription()
                << std::endl;
      // Told wherever the person is: over this viewer while it is shown.
      tellPerson(uid, "Foto", kNotDeleted);
    }
    if (auto self = weak.lock()) self->deleted(objectGone);
  });
}

// The record goes only with its object: a failed delete keeps both, so the photo stays listed and
// the viewer stays, its delete free to be tried again.
void FotoReviewViewController::deleted(bool objectGone) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  deleting_ = false;
  // A viewer the person has left meanwhile takes them nowhere.
  if (!objectGone || !viewWindow()) return;
  showScene(instantiateMainScene(kFotosScene), kFotosScene);
}

void FotoReviewViewController::regresar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  showScene(instantiateMainScene(kFotosScene), kFotosScene);
}

} // namespace vod::app
