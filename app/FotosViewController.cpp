#include "app/FotosViewController.h"

#include "app/AccountScreens.h"
#include "app/BusyToken.h"
#include "app/DateText.h"
#include "app/Layout.h"
#include "app/Notices.h"
#include "app/PathSegment.h"
#include "app/PictureRefusal.h"
#include "app/RecordReader.h"
#include "app/Scenes.h"
#include "app/SignedInUser.h"
#include "app/StoredText.h"
#include "app/TableRows.h"
#include "app/UserDatabase.h"
#include "app/ViewParts.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODServerValue.h"
#include "platform/crypto/Uuid.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageDownloadTask.h"
#include "storage/VODStorageErrors.h"
#include "storage/VODStorageMetadata.h"

#include <algorithm>
#include <iostream>

namespace vod::app {

namespace {

constexpr char kNotAComment[] = "Este comentario no es de la tarea abierta: no se le pueden agregar fotos";
// Pictures being prepared (read, fitted) for any screen, until they are kept or told of.
size_t gPreparing = 0;
// Rows' pictures being decoded for any screen, until they are set on their rows (or dropped).
size_t gDecoding = 0;

} // namespace

// ---- Cell.

FotosTableViewCell::FotosTableViewCell()
    : uikit::TableViewCell("LabelCell"), imgView(namedView<uikit::ImageView>("imgView")),
      txtDate(namedView<uikit::Label>("txtDate")), txtID(namedView<uikit::Label>("txtID")),
      txtOwner(namedView<uikit::Label>("txtOwner")), txtOwnID(namedView<uikit::Label>("txtOwnID")),
      txtEstado(namedView<uikit::Label>("txtEstado")) {
  // The ids each on a line of their own, whether it waits, the picture under the text.
  cellLayout(*this, {{txtOwner, txtDate}, {txtID}, {txtOwnID}, {txtEstado}, {imgView}});
}

void FotosTableViewCell::show(const Fotos& row) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (imgView) {
    imgView->setImage(row.image);
    if (!imgView->superview()) addSubview(imgView);
  }
  showLabel(txtID, row.imgID, *this);
  showLabel(txtOwner, row.imgOwner, *this);
  showLabel(txtDate, row.imgDate, *this);
  showLabel(txtOwnID, row.imgOwnID, *this);
  showLabel(txtEstado, row.waiting ? FotosViewController::kWaiting : "", *this);
}

// ---- Screen.

FotosViewController::FotosViewController()
    : ref_(userDatabaseRoot()), user_(signedInUid()), storage_(VODStorage::storage()->reference()),
      imPicker_(std::make_shared<uikit::ImagePickerController>()),
      actInd_(std::make_shared<ActivityInicator>()) {
  setTitle("Fotos");
}

FotosViewController::~FotosViewController() {
  if (!queue_) return;
  // The last owner may let go of the screen off the main queue; the queue is the main queue's.
  auto queue = queue_;
  size_t token = queueObserver_;
  DispatchQueue::main()->async([queue, token] { queue->removeObserver(token); });
}

void FotosViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  table_ = namedView<uikit::TableView>("table");
  table_->registerPrototype("LabelCell", [] { return std::make_shared<FotosTableViewCell>(); });
  using Screen = FotosViewController;
  btFotos_ = screenButton<Screen, uikit::BarButtonItem>(*this, "btFotos", "Foto", &Screen::tomarfotos);
  btCancelar_ =
      screenButton<Screen, uikit::BarButtonItem>(*this, "btCancelar", "Regresar", &Screen::cancelar);
  btFotos_->setEnabled(false); // until the comment is known to be one of the task's
  root->addSubview(btCancelar_);
  root->addSubview(btFotos_);
  root->addSubview(table_);
  stackLayout(*root, {{btCancelar_, btFotos_}, {table_}});
  setView(root);
}

void FotosViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  auto self = std::dynamic_pointer_cast<FotosViewController>(shared_from_this());
  table_->setDataSource(self);
  table_->setDelegate(self);
  imPicker_->setDelegate(self);

  taskid_ = storedText(*UserDefaults::standard(), "taskid");
  commid_ = storedText(*UserDefaults::standard(), "commid");
  if (!isSafePathSegment(taskid_) || !isSafePathSegment(commid_)) {
    std::cout << "Refusing the photos of task \"" << taskid_ << "\" comment \"" << commid_
              << "\": not valid ids" << std::endl;
    taskid_.clear();
    commid_.clear();
    return;
  }
  std::weak_ptr<FotosViewController> weak = self;
  queue_ = userPhotoQueue();
  if (queue_ && queue_->uid() != user_) queue_.reset();
  if (queue_)
    queueObserver_ = queue_->addObserver([weak](const std::string& fotoID, PhotoQueue::Outcome outcome) {
      if (auto strong = weak.lock()) strong->queueEnded(fotoID, outcome);
    });
  listWaiting();
  if (isSafePathSegment(user_)) {
    ref_.child("us3r1nf0")
        .child(user_)
        .observeSingleEventOfType(
            VODDataEventTypeValue,
            [weak](const VODDataSnapshot& snapshot) {
              if (auto strong = weak.lock()) strong->authorRead(snapshot);
            },
            [weak](const Error& error) {
              std::cout << error.localizedDescription() << std::endl;
              if (auto strong = weak.lock()) {
                strong->authorSettled_ = true;
                strong->enableCameraWhenReady();
              }
            });
  } else {
    authorSettled_ = true;
  }
  // The comment must be one of this task's before anything is read or written under it.
  ref_.child("comments")
      .child(taskid_)
      .child(commid_)
      .observeSingleEventOfType(
          VODDataEventTypeValue,
          [weak](const VODDataSnapshot& snapshot) {
            if (auto strong = weak.lock()) strong->commentRead(snapshot.value());
          },
          [weak](const Error& error) {
            std::cout << error.localizedDescription() << std::endl;
            if (auto strong = weak.lock()) strong->commentRead(Value());
          });
  BuscarDatos();
}

void FotosViewController::commentRead(const Value& comment) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  const Value* text = comment.isDictionary() ? comment.find("Comment") : nullptr;
  commentExists_ = text && text->isString();
  if (!*commentExists_) {
    std::cout << "Comment " << commid_ << " is not a comment of task " << taskid_ << ": no photos"
              << std::endl;
    photoCheckDone_ = true;
    alertas(*this, "Fotos", kNotAComment);
    return;
  }
  enableCameraWhenReady();
  std::weak_ptr<FotosViewController> weak =
      std::dynamic_pointer_cast<FotosViewController>(shared_from_this());
  ref_.child("fotos").child(taskid_).child(commid_).queryLimitedToLast(1).observeSingleEventOfType(
      VODDataEventTypeValue, [weak](const VODDataSnapshot& snapshot) {
        if (auto strong = weak.lock()) strong->photoCheck(snapshot);
      });
}

void FotosViewController::authorRead(const VODDataSnapshot& snapshot) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  RecordReader reader(user_, snapshot.value());
  std::string name = reader.text("Nombre");
  if (reader.valid()) author_ = name;
  authorSettled_ = true;
  enableCameraWhenReady();
}

void FotosViewController::enableCameraWhenReady() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (commentExists_ == true && authorSettled_) btFotos_->setEnabled(true);
}

// A comment left without photo records (its last one deleted) gets its "Foto" back to 0. A photo
// stored here meanwhile keeps its 1.
void FotosViewController::photoCheck(const VODDataSnapshot& snapshot) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  photoCheckDone_ = true;
  if (snapshot.exists() || uploadsStored_ > 0) return;
  if (queue_ && !queue_->waiting(taskid_, commid_).empty()) return; // it gets its 1 from the queue
  ref_.child("comments").child(taskid_).child(commid_).updateChildValues(Dictionary{{"Foto", Value(0)}});
}

void FotosViewController::BuscarDatos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  BusyToken busy(actInd_, view());
  listeners_.removeAll();
  if (!taskid_.empty()) {
    auto self = std::dynamic_pointer_cast<FotosViewController>(shared_from_this());
    listeners_.observe(
        ref_.child("fotos").child(taskid_).child(commid_).queryOrderedByChild("TimeStamp"),
        VODDataEventTypeChildAdded, self,
        [](FotosViewController& screen, const VODDataSnapshot& snapshot) { screen.photoAdded(snapshot); });
    listeners_.observe(connectedFlag(ref_), VODDataEventTypeValue, self,
                       [](FotosViewController& screen, const VODDataSnapshot& snapshot) {
                         screen.connectionSaid(saysConnected(snapshot));
                       });
  }
  busy.end();
}

void FotosViewController::connectionSaid(bool connected) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  const bool wasAway = connectionKnown_ && !connected_;
  connectionKnown_ = true;
  connected_ = connected;
  if (!connected) {
    for (const auto& weakHold : downloadHolds_)
      if (auto hold = weakHold.lock()) hold->end();
    downloadHolds_.clear();
    // Those under way now wait on the storage client's retries, which grow apart while it lasts.
    for (auto& [fotoID, under] : downloads_) under.sawAway = true;
    return;
  }
  if (!wasAway && failed_.empty()) return;
  // Back in touch with the backend: each row still without its stored picture gets a new download.
  std::vector<std::string> again(failed_.begin(), failed_.end());
  failed_.clear();
  for (auto& [fotoID, under] : downloads_)
    if (under.sawAway) again.push_back(fotoID);
  for (const std::string& fotoID : again) {
    auto found = downloads_.find(fotoID);
    if (found != downloads_.end()) {
      std::shared_ptr<VODStorageDownloadTask> task = std::move(found->second.task);
      downloads_.erase(found); // its answer (the cancel's) is dropped
      if (task) task->cancel();
    }
    std::shared_ptr<Fotos> row = rowOf(fotoID);
    if (row && !row->waiting) download(fotoID, false);
  }
}

void FotosViewController::photoAdded(const VODDataSnapshot& snapshot) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string key = snapshot.key().value_or("");
  if (!isSafePathSegment(key)) {
    std::cout << "Refusing photo id \"" << key << "\": not a valid id" << std::endl;
    return;
  }
  RecordReader reader(key, snapshot.value());
  std::string owner = reader.text("Owner");
  std::string date = reader.text("Date");
  std::string ownerId = reader.text("OwnerID");
  if (!reader.valid()) return;
  bajarFoto(key, owner, date, ownerId);
}

bool FotosViewController::isListed(const std::string& fotoID) const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return rowOf(fotoID) != nullptr;
}

std::shared_ptr<Fotos> FotosViewController::rowOf(const std::string& fotoID) const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto found =
      std::find_if(fotos_.begin(), fotos_.end(), [&](const auto& row) { return row->imgID == fotoID; });
  return found != fotos_.end() ? *found : nullptr;
}

size_t FotosViewController::uploadsRunning() const {
  return std::count_if(fotos_.begin(), fotos_.end(), [](const auto& row) { return row->waiting; });
}

VODStorageReference FotosViewController::photoObject(const std::string& fotoID) const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return storage_.child(photoObjectPath(taskid_, commid_, fotoID));
}

std::shared_ptr<Fotos> FotosViewController::newRow(const std::string& fotoID, const std::string& autor,
                                                   const std::string& fecha, const std::string& ownID,
                                                   std::shared_ptr<const uikit::Image> kept) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto row = std::make_shared<Fotos>();
  row->imgID = fotoID;
  row->imgOwner = autor;
  row->imgOwnID = ownID;
  row->imgDate = fecha;
  // A photo that waits on this device shows its kept picture, read off the main queue.
  if (queue_ && queue_->isWaiting(fotoID)) {
    row->waiting = true;
    if (kept)
      showPicture(row, [kept = std::move(kept)] {
        return uikit::ImageRead{uikit::ImageFittedWithin(kept, Fotos::kThumbnail),
                                uikit::Image::Refusal::None};
      });
    else
      showPicture(
          row,
          [file = queue_->pictureFile(fotoID)] { return uikit::Image::readFile(file, Fotos::kThumbnail); },
          Picture::Kept);
  }
  return row;
}

size_t FotosViewController::picturesBeingDecoded() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return gDecoding;
}

void FotosViewController::showPicture(const std::shared_ptr<Fotos>& row,
                                      std::function<uikit::ImageRead()> read, Picture picture) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  ++gDecoding;
  std::weak_ptr<FotosViewController> weak =
      std::dynamic_pointer_cast<FotosViewController>(shared_from_this());
  // The decode holds the row weakly: a row gone (the list left, or emptied) before its turn is not
  // decoded, so a list opened again does not wait behind the pictures of the one before.
  std::weak_ptr<Fotos> weakRow = row;
  photoDecoders()->async([weak, weakRow, picture, read = std::move(read)]() mutable {
    std::shared_ptr<const uikit::Image> image;
    if (!weakRow.expired() && !weak.expired()) image = read().image;
    read = nullptr; // what it held (the bytes, a whole picture) goes here, off the main queue
    DispatchQueue::main()->async([weak, weakRow, picture, image = std::move(image)]() mutable {
      --gDecoding;
      std::shared_ptr<Fotos> row = weakRow.lock();
      if (auto self = weak.lock(); self && row) self->pictureDecoded(row, std::move(image), picture);
    });
  });
}

void FotosViewController::pictureDecoded(const std::shared_ptr<Fotos>& row,
                                         std::shared_ptr<const uikit::Image> image, Picture picture) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // The row listed now under its id must be this very row: one gone meanwhile takes nothing.
  if (rowOf(row->imgID) != row) return;
  if (!image) {
    // A kept picture that could not be read because the photo got stored meanwhile (which removes
    // it) is downloaded as a stored photo's is; one still waiting keeps the placeholder (the queue
    // ends it either way).
    if (picture == Picture::Kept && !(queue_ && queue_->isWaiting(row->imgID))) download(row->imgID);
    return;
  }
  row->image = std::move(image);
  // Its cell, when the table shows it, takes the picture as it is: the other rows stay as they are.
  auto at = std::find(fotos_.begin(), fotos_.end(), row);
  auto cell = std::dynamic_pointer_cast<FotosTableViewCell>(
      table_->cellForRowAtIndexPath(uikit::IndexPath{0, int64_t(at - fotos_.begin())}));
  if (cell && cell->imgView && cell->txtID && cell->txtID->text() == row->imgID)
    cell->imgView->setImage(row->image);
  else
    table_->reloadData();
}

// The photos of this comment that wait on the device, from their kept pictures.
void FotosViewController::listWaiting(const std::string& keptId,
                                      const std::shared_ptr<const uikit::Image>& kept) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!queue_ || taskid_.empty()) return;
  bool added = false;
  for (const WaitingPhoto& photo : queue_->waiting(taskid_, commid_)) {
    if (isListed(photo.id)) continue;
    fotos_.push_back(
        newRow(photo.id, photo.owner, photo.date, photo.ownerId, photo.id == keptId ? kept : nullptr));
    added = true;
  }
  if (added) table_->reloadData();
}

void FotosViewController::bajarFoto(const std::string& fotoID, const std::string& autor,
                                    const std::string& fecha, const std::string& ownID) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (taskid_.empty() || !isSafePathSegment(fotoID)) return;
  // Listed already (a photo taken here comes back through the listener) or on its way.
  if (isListed(fotoID) || downloads_.count(fotoID)) return;
  // Listed at once from its record, with the placeholder until its picture comes; the records that
  // come together (a list opened on many photos) are shown by one reload.
  std::shared_ptr<Fotos> row = newRow(fotoID, autor, fecha, ownID);
  fotos_.push_back(row);
  reload_.schedule(table_);
  if (!row->waiting) download(fotoID);
}

void FotosViewController::download(const std::string& fotoID, bool hold) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (downloads_.count(fotoID)) return;
  failed_.erase(fotoID);
  Download& under = downloads_[fotoID];
  under.attempt = ++attempts_;
  under.sawAway = connectionKnown_ && !connected_;
  std::shared_ptr<BusyToken> busy;
  if (connected_ && hold) {
    busy = std::make_shared<BusyToken>(actInd_, view());
    std::erase_if(downloadHolds_, [](const std::weak_ptr<BusyToken>& hold) { return hold.expired(); });
    downloadHolds_.push_back(busy);
  }
  std::weak_ptr<FotosViewController> weak =
      std::dynamic_pointer_cast<FotosViewController>(shared_from_this());
  under.task = photoObject(fotoID).dataWithMaxSize(
      kMaxPhotoBytes,
      [weak, busy, fotoID, attempt = under.attempt](std::optional<Bytes> data, OptionalError error) {
        if (auto self = weak.lock()) self->downloaded(fotoID, attempt, std::move(data), error);
        if (busy) busy->end();
      });
}

void FotosViewController::downloaded(const std::string& fotoID, uint64_t attempt, std::optional<Bytes> data,
                                     const OptionalError& error) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto found = downloads_.find(fotoID);
  if (found == downloads_.end() || found->second.attempt != attempt) return; // one started again since
  downloads_.erase(found);
  std::shared_ptr<Fotos> row = rowOf(fotoID);
  if (!row) return;
  if (!error && data) {
    showPicture(row, [data = std::move(*data)] {
      return uikit::Image::readData(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                                    Fotos::kThumbnail);
    });
    return;
  }
  // A record whose object is not stored, or too large to show, is not listed; one that could not be
  // downloaded now keeps its placeholder, and is downloaded again when the connection returns.
  bool gone = error && error->domain == kVODStorageErrorDomain &&
              (error->code == VODStorageErrorCodeObjectNotFound ||
               error->code == VODStorageErrorCodeDownloadSizeExceeded);
  if (row->waiting) return;
  if (!gone) {
    failed_.insert(fotoID);
    return;
  }
  fotos_.erase(std::remove(fotos_.begin(), fotos_.end(), row), fotos_.end());
  table_->reloadData();
}

void FotosViewController::tomarfotos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (imPicker_->presentingViewController()) return; // already open
  if (commentExists_ != true) {
    alertas(*this, "Fotos", kNotAComment);
    return;
  }
  imPicker_->setSourceType(uikit::ImagePickerController::SourceType::Camera);
  presentViewController(imPicker_, true, nullptr);
}

void FotosViewController::imagePickerControllerDidPickPictureFile(uikit::ImagePickerController& picker,
                                                                  const std::filesystem::path& file) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string fecha = dateText(std::chrono::system_clock::now());
  std::string fotoID = randomUuidString();
  picker.dismissViewControllerAnimated(true, nullptr);
  if (std::optional<WaitingPhoto> photo = photoToTake(fotoID, author_, fecha))
    prepare(std::move(*photo), [file] { return uikit::Image::readFile(file); });
}

void FotosViewController::imagePickerControllerDidFinishPickingMediaWithInfo(
    uikit::ImagePickerController& picker, const uikit::MediaInfo& info) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string fecha = dateText(std::chrono::system_clock::now());
  std::string fotoID = randomUuidString();
  auto found = info.find(uikit::kImagePickerControllerOriginalImage);
  std::shared_ptr<const uikit::Image> img = found != info.end() ? found->second : nullptr;
  picker.dismissViewControllerAnimated(true, nullptr);
  // The row is listed once the picture is kept; a picture that cannot be kept is never dropped in
  // silence (oncomplete tells why).
  if (!img)
    alertas(*this, "Foto", kPictureNotRead);
  else
    oncomplete(img, fotoID, author_, fecha);
}

bool FotosViewController::oncomplete(const std::shared_ptr<const uikit::Image>& img,
                                     const std::string& fotoID, const std::string& author,
                                     const std::string& fecha) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::optional<WaitingPhoto> photo = photoToTake(fotoID, author, fecha);
  if (!photo) return false;
  prepare(std::move(*photo), [img] { return uikit::ImageRead{img, uikit::Image::Refusal::None}; });
  return true;
}

std::optional<WaitingPhoto> FotosViewController::photoToTake(const std::string& fotoID,
                                                             const std::string& author,
                                                             const std::string& fecha) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (taskid_.empty() || !isSafePathSegment(user_) || !isSafePathSegment(fotoID)) {
    std::cout << "No photo stored: the task, comment or user is not known" << std::endl;
    return std::nullopt;
  }
  if (commentExists_ != true) {
    std::cout << "No photo stored: " << commid_ << " is not known as a comment of task " << taskid_
              << std::endl;
    return std::nullopt;
  }
  if (!queue_ || queue_->uid() != signedInUid()) {
    std::cout << "No photo stored: " << user_ << " is no longer signed in" << std::endl;
    alertas(*this, "Foto", PhotoQueue::kNotStored);
    return std::nullopt;
  }
  return WaitingPhoto{fotoID, taskid_, commid_, author, user_, fecha};
}

size_t FotosViewController::picturesBeingPrepared() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return gPreparing;
}

void FotosViewController::prepare(WaitingPhoto photo, std::function<uikit::ImageRead()> read) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  ++gPreparing;
  // The work holds the person's queue, not the screen: a photo whose screen closed, or whose
  // person signed out, meanwhile is kept for them all the same (and sent at their next sign-in).
  std::weak_ptr<FotosViewController> weak =
      std::dynamic_pointer_cast<FotosViewController>(shared_from_this());
  uikit::ImagePickerController::pictureQueue()->async([weak, queue = queue_, photo = std::move(photo),
                                                       read = std::move(read)]() mutable {
    std::optional<std::string> jpeg;
    std::string why = kPictureNotRead;
    {
      uikit::ImageRead picture = read();
      if (picture.image) {
        // A picture whose JPEG would pass the bound of a photo object is scaled down until it fits.
        jpeg = uikit::ImageJPEGRepresentationWithin(picture.image, kUploadQuality, kPhotoMaxBytes);
        if (!jpeg || jpeg->empty()) {
          std::cout << "No photo stored: the picture could not be encoded as JPEG" << std::endl;
          jpeg.reset();
        }
      } else {
        std::cout << "No photo stored: the picture could not be read" << std::endl;
        why = pictureRefusalText(picture.refusal);
      }
      read = nullptr;
    } // the decoded picture goes here, off the main queue
    // What its row shows, decoded here too: the picture as it is kept, at the row's size.
    std::shared_ptr<const uikit::Image> shown =
        jpeg ? uikit::Image::readData(*jpeg, Fotos::kThumbnail).image : nullptr;
    DispatchQueue::main()->async([weak, queue = std::move(queue), photo = std::move(photo),
                                  jpeg = std::move(jpeg), why = std::move(why), shown = std::move(shown)] {
      --gPreparing;
      std::shared_ptr<FotosViewController> screen = weak.lock();
      // Kept on the device first: the queue sends it under this person's sign-in, now or later.
      std::optional<std::string> notKept = jpeg ? queue->keep(photo, *jpeg) : std::optional<std::string>(why);
      if (!notKept) {
        if (screen) screen->listWaiting(photo.id, shown);
        return;
      }
      // Told on this screen while it is shown to its person; else wherever they are, or at their
      // next sign-in.
      if (screen && screen->viewWindow() && signedInUid() == photo.ownerId)
        alertas(*screen, "Foto", *notKept);
      else
        tellPerson(photo.ownerId, "Foto", *notKept);
    });
  });
}

void FotosViewController::queueEnded(const std::string& fotoID, PhotoQueue::Outcome outcome) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<Fotos> row = rowOf(fotoID);
  if (!row) return;
  if (outcome == PhotoQueue::Outcome::Stored) {
    ++uploadsStored_;
    row->waiting = false;
  } else {
    // The queue told the person; they may take it again.
    fotos_.erase(std::remove(fotos_.begin(), fotos_.end(), row), fotos_.end());
  }
  table_->reloadData();
}

void FotosViewController::cancelar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  showScene(instantiateMainScene(kReviewScene), kReviewScene);
}

int64_t FotosViewController::tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return rowCount(fotos_);
}

std::shared_ptr<uikit::TableViewCell>
FotosViewController::tableViewCellForRowAtIndexPath(uikit::TableView& tableView,
                                                    const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return cellForRow<FotosTableViewCell>(tableView, indexPath, "LabelCell", fotos_,
                                        [](FotosTableViewCell& cell, const Fotos& row) { cell.show(row); });
}

void FotosViewController::tableViewDidSelectRowAtIndexPath(uikit::TableView&,
                                                           const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<Fotos> row = rowAt(fotos_, indexPath);
  if (!row) return;
  auto defaults = UserDefaults::standard();
  defaults->setObject("fID", Value(row->imgID));
  defaults->setObject("fOwn", Value(row->imgOwnID));
  fotos_.clear();
  table_->reloadData();
  showScene(instantiateMainScene(kFotoReviewScene), kFotoReviewScene);
}

} // namespace vod::app
