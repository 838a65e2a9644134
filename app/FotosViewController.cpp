#include "app/FotosViewController.h"

#include "app/AccountScreens.h"
#include "app/BusyToken.h"
#include "app/DateText.h"
#include "app/Layout.h"
#include "app/Notices.h"
#include "app/PathSegment.h"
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
#include "storage/VODStorageMetadata.h"

#include <algorithm>
#include <iostream>

namespace vod::app {

namespace {

constexpr char kNotAComment[] = "Este comentario no es de la tarea abierta: no se le pueden agregar fotos";
constexpr char kNotStored[] = "La foto no se pudo guardar; intente de nuevo";

void showLabel(const std::shared_ptr<uikit::Label>& label, const std::string& text, uikit::View& cell) {
  if (!label) return;
  label->setText(text);
  if (!label->superview()) cell.addSubview(label);
}

} // namespace

std::string photoObjectPath(const std::string& taskId, const std::string& commentId,
                            const std::string& photoId) {
  return "tasks/" + taskId + "/" + commentId + "/" + photoId + ".jpg";
}

// ---- Cell.

FotosTableViewCell::FotosTableViewCell()
    : uikit::TableViewCell("LabelCell"), imgView(namedView<uikit::ImageView>("imgView")),
      txtDate(namedView<uikit::Label>("txtDate")), txtID(namedView<uikit::Label>("txtID")),
      txtOwner(namedView<uikit::Label>("txtOwner")), txtOwnID(namedView<uikit::Label>("txtOwnID")) {
  // The ids each on a line of their own, the picture under the text.
  cellLayout(*this, {{txtOwner, txtDate}, {txtID}, {txtOwnID}, {imgView}});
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
}

// ---- Screen.

FotosViewController::FotosViewController()
    : ref_(userDatabaseRoot()), user_(signedInUid()), storage_(VODStorage::storage()->reference()),
      imPicker_(std::make_shared<uikit::ImagePickerController>()),
      actInd_(std::make_shared<ActivityInicator>()) {
  setTitle("Fotos");
}

FotosViewController::~FotosViewController() = default;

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
  }
  busy.end();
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
  return std::any_of(fotos_.begin(), fotos_.end(), [&](const auto& row) { return row->imgID == fotoID; });
}

VODStorageReference FotosViewController::photoObject(const std::string& fotoID) const {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return storage_.child(photoObjectPath(taskid_, commid_, fotoID));
}

void FotosViewController::bajarFoto(const std::string& fotoID, const std::string& autor,
                                    const std::string& fecha, const std::string& ownID) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (taskid_.empty() || !isSafePathSegment(fotoID)) return;
  // Listed already (a photo taken here comes back through the listener) or on its way.
  if (isListed(fotoID) || inFlight_.count(fotoID)) return;
  inFlight_.insert(fotoID);
  auto busy = std::make_shared<BusyToken>(actInd_, view());
  auto row = std::make_shared<Fotos>();
  row->imgID = fotoID;
  row->imgOwner = autor;
  row->imgOwnID = ownID;
  row->imgDate = fecha;
  std::weak_ptr<FotosViewController> weak =
      std::dynamic_pointer_cast<FotosViewController>(shared_from_this());
  photoObject(fotoID).dataWithMaxSize(
      kMaxPhotoBytes, [weak, busy, fotoID, row](std::optional<Bytes> data, OptionalError error) {
        if (auto self = weak.lock()) {
          self->inFlight_.erase(fotoID);
          if (!error && data) {
            row->image = uikit::Image::imageWithData(
                std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
            self->downloaded(fotoID, row);
          }
        }
        busy->end();
      });
}

void FotosViewController::downloaded(const std::string& fotoID, std::shared_ptr<Fotos> row) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (isListed(fotoID)) return;
  fotos_.push_back(std::move(row));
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

void FotosViewController::imagePickerControllerDidFinishPickingMediaWithInfo(
    uikit::ImagePickerController& picker, const uikit::MediaInfo& info) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string fecha = dateText(std::chrono::system_clock::now());
  auto row = std::make_shared<Fotos>();
  std::string fotoID = randomUuidString();
  auto found = info.find(uikit::kImagePickerControllerOriginalImage);
  std::shared_ptr<const uikit::Image> img = found != info.end() ? found->second : nullptr;
  row->image = img;
  row->imgDate = fecha;
  row->imgOwner = author_;
  row->imgOwnID = user_;
  row->imgID = fotoID;
  // The row is listed from the camera's picture at once; it goes again if the upload fails.
  bool started = oncomplete(img, fotoID, author_, fecha);
  if (started) {
    fotos_.push_back(row);
    table_->reloadData();
  }
  picker.dismissViewControllerAnimated(true, nullptr);
  // A picture that cannot be stored is never dropped in silence.
  if (!started) alertas(*this, "Foto", kNotStored);
}

bool FotosViewController::oncomplete(const std::shared_ptr<const uikit::Image>& img,
                                     const std::string& fotoID, const std::string& author,
                                     const std::string& fecha) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (taskid_.empty() || !isSafePathSegment(user_) || !isSafePathSegment(fotoID)) {
    std::cout << "No photo stored: the task, comment or user is not known" << std::endl;
    return false;
  }
  if (commentExists_ != true) {
    std::cout << "No photo stored: " << commid_ << " is not known as a comment of task " << taskid_
              << std::endl;
    return false;
  }
  std::optional<std::string> jpeg = uikit::ImageJPEGRepresentation(img, kUploadQuality);
  if (!jpeg || jpeg->empty()) {
    std::cout << "No photo stored: the picture could not be encoded as JPEG" << std::endl;
    return false;
  }
  // While the backend cannot be reached the upload retries for minutes: the person gets the screen
  // back meanwhile (the token's bound) and may leave; what the completion does needs no screen.
  auto busy = std::make_shared<BusyToken>(actInd_, view());
  inFlight_.insert(fotoID);
  ++uploadsRunning_;
  // Everything the writes need is copied: the record is written even when the screen has gone by
  // the time the upload succeeds, so a stored object is never left without its record.
  VODDatabaseReference comment = ref_.child("comments").child(taskid_).child(commid_);
  VODDatabaseReference record = ref_.child("fotos").child(taskid_).child(commid_).child(fotoID);
  Dictionary photoRecord{{"Owner", Value(author)},
                         {"OwnerID", Value(user_)},
                         {"FotoID", Value(fotoID)},
                         {"Date", Value(fecha)},
                         {"TimeStamp", Value(VODServerValue::timestamp())}};
  std::weak_ptr<FotosViewController> weak =
      std::dynamic_pointer_cast<FotosViewController>(shared_from_this());
  std::string path = photoObjectPath(taskid_, commid_, fotoID);
  VODStorageReference object = photoObject(fotoID);
  object.putData(
      Bytes(jpeg->begin(), jpeg->end()), std::nullopt,
      [weak, busy, fotoID, path, object, comment, record,
       photoRecord](std::optional<VODStorageMetadata> metadata, OptionalError error) {
        bool stored = metadata && !error;
        if (stored) {
          // The comment is flagged once its record is in.
          record.setValue(Value(photoRecord), [weak, fotoID, path, object, comment](
                                                  const OptionalError& refused, const VODDatabaseReference&) {
            if (!refused) {
              comment.updateChildValues(Dictionary{{"Foto", Value(1)}});
              return;
            }
            std::cout << "Photo record " << fotoID << " refused: " << refused->localizedDescription()
                      << std::endl;
            // Nothing is left half-stored: the object goes with its refused record.
            object.deleteWithCompletion([path](OptionalError failed) {
              if (failed)
                std::cout << "Photo " << path
                          << " without a record not deleted: " << failed->localizedDescription() << std::endl;
            });
            notStoredAnywhere(weak, fotoID);
          });
        } else {
          std::cout << "Photo " << path << " not uploaded: "
                    << (error ? error->localizedDescription() : std::string("no metadata")) << std::endl;
        }
        if (auto self = weak.lock())
          self->uploadFinished(fotoID, stored);
        else if (!stored)
          tellPerson("Foto", kNotStored);
        busy->end();
      });
  return true;
}

void FotosViewController::notStoredAnywhere(const std::weak_ptr<FotosViewController>& screen,
                                            const std::string& fotoID) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (auto self = screen.lock())
    self->notStored(fotoID);
  else
    tellPerson("Foto", kNotStored);
}

void FotosViewController::notStored(const std::string& fotoID) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto gone =
      std::remove_if(fotos_.begin(), fotos_.end(), [&](const auto& row) { return row->imgID == fotoID; });
  if (gone != fotos_.end()) {
    fotos_.erase(gone, fotos_.end());
    table_->reloadData();
  }
  // The person is told wherever they are: here, or on the screen they went on to.
  tellPerson("Foto", kNotStored);
}

void FotosViewController::uploadFinished(const std::string& fotoID, bool stored) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  inFlight_.erase(fotoID);
  --uploadsRunning_;
  if (stored) {
    ++uploadsStored_;
    return;
  }
  notStored(fotoID);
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
