#include "app/NewTaskViewController.h"

#include "app/AccountScreens.h"
#include "app/BusyToken.h"
#include "app/CommentSize.h"
#include "app/DateText.h"
#include "app/Layout.h"
#include "app/Notices.h"
#include "app/PathSegment.h"
#include "app/RecordReader.h"
#include "app/Scenes.h"
#include "app/StoredText.h"
#include "app/TaskRecords.h"
#include "app/UserDatabase.h"
#include "app/ViewParts.h"
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODServerValue.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Application.h"

#include <iostream>

namespace vod::app {

namespace {

void errorBorder(uikit::View& view) {
  view.layer().setBorderWidth(1.0);
  view.layer().setBorderColor(uikit::Color::redColor());
}
void plainBorder(uikit::View& view) {
  view.layer().setBorderWidth(0.0);
  view.layer().setBorderColor(uikit::Color::grayColor());
}

} // namespace

NewTaskViewController::NewTaskViewController()
    : ref_(userDatabaseRoot()), activityIndicator_(std::make_shared<uikit::ActivityIndicatorView>()) {
  auto current = VODAuth::auth()->currentUser();
  user_ = current ? current->uid().value_or("") : std::string();
  setTitle("Nueva tarea");
}

// A screen that goes while it holds the touches gives them back (the hold's destructor).
NewTaskViewController::~NewTaskViewController() = default;

void NewTaskViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  txtDes_ = namedView<uikit::TextView>("txtDes");
  lblName_ = namedView<uikit::Label>("lblName");
  txtDescrip_ = namedView<uikit::TextField>("txtDescrip");
  txtDescrip_->setPlaceholder("Título");
  datePicker_ = namedView<uikit::DatePicker>("datePicker");
  btAsignar_ = namedView<uikit::Button>("btAsignar");
  btAsignar_->setTitle("Asignar");
  btAsignar_->setEnabled(false);
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  btAsignar_->addTarget(
      [weak] {
        if (auto self = std::static_pointer_cast<NewTaskViewController>(weak.lock())) self->Asignar();
      },
      uikit::ControlEvent::TouchUpInside);
  btCancelar_ = screenButton(*this, "btCancelar", "Cancelar", &NewTaskViewController::cancelar);
  for (auto view : std::initializer_list<std::shared_ptr<uikit::View>>{lblName_, txtDescrip_, txtDes_,
                                                                       datePicker_, btCancelar_, btAsignar_})
    root->addSubview(view);
  stackLayout(*root, {{lblName_}, {txtDescrip_}, {txtDes_}, {datePicker_}, {btCancelar_, btAsignar_}});
  // The spinner of the task write, over the middle of the form while the write runs.
  activityIndicator_->setName("activityIndicator");
  activityIndicator_->setActivityIndicatorViewStyle(uikit::ActivityIndicatorView::Style::Gray);
  activityIndicator_->setHidesWhenStopped(true);
  activityIndicator_->setHidden(true);
  uikit::Rect bounds = root->frame();
  activityIndicator_->setFrame(
      uikit::Rect{{bounds.size.width / 2 - 20, bounds.size.height / 2 - 20}, {40, 40}});
  root->addSubview(activityIndicator_);
  setView(root);
}

void NewTaskViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  hideKeyboardWhenTappedAround();
  lightBorder(*txtDes_);
  lightBorder(*lblName_);
}

void NewTaskViewController::hideKeyboardWhenTappedAround() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  auto recognizer = std::make_shared<uikit::TapGestureRecognizer>([weak] {
    if (auto self = std::static_pointer_cast<NewTaskViewController>(weak.lock())) self->dismissKeyboard();
  });
  recognizer->setCancelsTouchesInView(false);
  view()->addGestureRecognizer(recognizer);
}

void NewTaskViewController::dismissKeyboard() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  view()->endEditing(true);
}

void NewTaskViewController::viewDidDisappear(bool) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  returnToTabRootWhenTabLeft(*this);
}

void NewTaskViewController::cancelar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Touches are ignored meanwhile; a call from code waits for them too. A task write that started
  // is never cancelled: it lands (and its marker with it), so the form waits for it to be kept.
  if (writing_) return;
  leaveScene(*this);
}

void NewTaskViewController::viewDidAppear(bool) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (isSafePathSegment(user_)) {
    std::weak_ptr<uikit::ViewController> weak = weak_from_this();
    // What the device holds first, then the backend's record whenever it differs.
    ownRecord_.removeAll();
    watchOwnRecord(user_, ownRecord_, [weak](const VODDataSnapshot& snapshot) {
      auto self = std::static_pointer_cast<NewTaskViewController>(weak.lock());
      if (!self) return;
      RecordReader reader(snapshot.key().value_or(""), snapshot.value());
      std::string name = reader.text("Nombre");
      int64_t level = reader.integer("TypeID");
      if (!reader.valid() || name.empty()) return;
      self->name_ = name;
      self->level_ = level;
      if (!self->writing_) self->btAsignar_->setEnabled(true);
    });
  } else {
    std::cout << "No new task without a signed-in user" << std::endl;
  }
  auto defaults = UserDefaults::standard();
  if (auto correo = storedTextIfAny(*defaults, "sCorreo")) {
    sCorr_ = *correo;
    sNomb_ = storedTextIfAny(*defaults, "sNombre").value_or("");
    sTip_ = storedTextIfAny(*defaults, "sTipo").value_or("");
    sID_ = storedTextIfAny(*defaults, "sID").value_or("");
  }
  if (!sNomb_.empty()) lblName_->setText(sNomb_);
}

bool NewTaskViewController::validar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // All three are styled, also after one has failed.
  bool description = !txtDes_->text().empty();
  bool assignee = !lblName_->text().empty();
  bool title = !txtDescrip_->text().empty();
  description ? lightBorder(*txtDes_) : errorBorder(*txtDes_);
  assignee ? plainBorder(*lblName_) : errorBorder(*lblName_);
  title ? plainBorder(*txtDescrip_) : errorBorder(*txtDescrip_);
  return description && assignee && title;
}

void NewTaskViewController::Asignar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string date = dateText(datePicker_->date());
  std::cout << date << std::endl;
  if (!validar()) return;
  if (name_.empty()) return; // the creator's record has not been read (the button stays off)
  if (level_ >= 10) {
    alertas("Atención!", "Usted no tiene el nivel para asignar tareas");
    return;
  }
  if (!isSafePathSegment(sID_)) {
    std::cout << "Refusing task for assignee \"" << sID_ << "\": not a valid id" << std::endl;
    return;
  }
  if (writing_) return;
  std::string id = ref_.child("tasks").childByAutoId().key().value_or("");
  Dictionary record{{"Owner", Value(user_)},
                    {"Status", Value(0)},
                    {"User", Value(sID_)},
                    {"Title", Value(txtDescrip_->text())},
                    {"Details", Value(txtDes_->text())},
                    {"Date", Value(date)},
                    {"Updated", Value(date)},
                    {"Asigned", Value(sNomb_)},
                    {"Mail", Value(sCorr_)},
                    {"ID", Value(id)},
                    {"OwnerName", Value(name_)},
                    {"TimeStamp", Value(VODServerValue::timestamp())}};
  // The three copies go in one message: what the backend would refuse for its size is refused
  // here, before anything is written; what was typed stays for the person to shorten.
  std::optional<Dictionary> update = taskUpdate(id, record);
  if (update && !fitsOneMessage("/", Value(*update))) {
    alertas(kTaskTooLargeTitle, kTaskTooLarge);
    return;
  }
  // The spinner turns until the server has answered the task write; touches are held until then,
  // or for kMaxTouchHold at most. Offline the database keeps the write (in its offline store) and
  // sends it when the connection returns, which may take minutes: once the hold is over and the
  // write is kept, the form ends as it does after an answer, and a refusal that comes later is told
  // to the person wherever they are.
  activityIndicator_->startAnimating();
  btAsignar_->setEnabled(false); // one task per form: no second write while this one runs
  writing_ = true;
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  hold_ = std::make_unique<TouchHold>([weak] {
    // Runs inside the hold's end: the hand-over waits for the next turn of the main queue.
    DispatchQueue::main()->async([weak] {
      if (auto self = std::static_pointer_cast<NewTaskViewController>(weak.lock())) self->handOver();
    });
  });
  taskId_ = id;
  std::string assignee = sID_;
  bool started = writeTask(ref_, id, record, [weak, id, user = user_](const OptionalError& error) {
    auto self = std::static_pointer_cast<NewTaskViewController>(weak.lock());
    if (self && !self->handedOver_) {
      self->written(error);
      return;
    }
    if (error) {
      std::cout << "Task " << id << " not written: " << error->localizedDescription() << std::endl;
      tellPerson(user, "Error", "No se guardó la tarea: " + error->localizedDescription());
    }
  });
  if (!started) {
    endWriting();
    return;
  }
  // The marker follows the task in the same queue of writes, so it is kept with it and lands right
  // after it; the access rules refuse it where the task was refused.
  ref_.child("notificaciones")
      .child(assignee)
      .child(user_)
      .child(id)
      .setValue(Value("true"), [id](const OptionalError& error, const VODDatabaseReference&) {
        if (error)
          std::cout << "Marker of task " << id << " not written: " << error->localizedDescription()
                    << std::endl;
      });
  // Without a connection no answer is coming soon: the form ends as soon as the device holds the
  // task, without waiting for the hold's bound.
  connectedFlag(ref_).observeSingleEventOfType(
      VODDataEventTypeValue,
      [weak](const VODDataSnapshot& snapshot) {
        auto self = std::static_pointer_cast<NewTaskViewController>(weak.lock());
        if (self && !saysConnected(snapshot)) self->handOver();
      },
      [](const Error& error) { std::cout << error.localizedDescription() << std::endl; });
}

void NewTaskViewController::handOver() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!writing_ || handedOver_) return;
  // The task's copy in the person's own index, as the database holds it now: it answers once the
  // write is kept (applied and in the offline store), whatever the network does.
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  ref_.child("tasks")
      .child("by-owner")
      .child(user_)
      .child(taskId_)
      .observeSingleEventOfType(
          VODDataEventTypeValue,
          [weak](const VODDataSnapshot& snapshot) {
            auto self = std::static_pointer_cast<NewTaskViewController>(weak.lock());
            if (!self || !self->writing_ || self->handedOver_ || !snapshot.exists()) return;
            self->handedOver_ = true;
            self->endWriting();
            // The task is kept and in the person's list: the form is done, as after an answer.
            if (self->viewWindow()) showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
          },
          [](const Error& error) { std::cout << error.localizedDescription() << std::endl; });
}

void NewTaskViewController::endWriting() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!writing_) return;
  writing_ = false;
  activityIndicator_->stopAnimating();
  btAsignar_->setEnabled(true);
  hold_.reset();
}

void NewTaskViewController::written(const OptionalError& error) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  endWriting();
  if (error)
    std::cout << "Task " << taskId_ << " not written: " << error->localizedDescription() << std::endl;
  // A refusal is told where the person is: over the form, which stays, or wherever they went.
  if (error) {
    tellPerson(user_, "Error", "No se guardó la tarea: " + error->localizedDescription());
    return;
  }
  // A form the person has left meanwhile takes them nowhere.
  if (!viewWindow()) return;
  showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
}

void NewTaskViewController::alertas(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  app::alertas(*this, title, message);
}

} // namespace vod::app
