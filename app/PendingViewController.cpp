#include "app/PendingViewController.h"

#include "app/AccountScreens.h"
#include "app/PathSegment.h"
#include "app/RecordReader.h"
#include "app/Scenes.h"
#include "app/TaskRecords.h"
#include "app/UserDatabase.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODDatabase.h"
#include "messaging/VODMessaging.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"

#include <iostream>

namespace vod::app {

PendingViewController::PendingViewController()
    : TaskListViewController(Kind{0, "PendCell", "¿Desea atender esta tarea?", "Atender",
                                  [] { return std::make_shared<PendTableViewCell>(); }}) {
  setTitle("Pendientes");
}

void PendingViewController::addControls(uikit::View& root) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto button = std::make_shared<uikit::BarButtonItem>();
  button->setName("btAsignar");
  button->setTitle("Asignar");
  std::weak_ptr<uikit::ViewController> weak = weak_from_this();
  button->addTarget(
      [weak] {
        if (auto self = std::static_pointer_cast<PendingViewController>(weak.lock())) self->asignar();
      },
      uikit::ControlEvent::TouchUpInside);
  root.addSubview(button);
}

void PendingViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  TaskListViewController::viewDidLoad();
  buscarToken();
}

void PendingViewController::buscarToken() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  writeDeviceToken(ref_, user_, VODMessaging::messaging()->RCMToken());
}

void PendingViewController::viewDidAppear(bool) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  navigationItem().setHidesBackButton(true);
  finishBusy(levelBusy_);
  levelBusy_ = std::make_unique<BusyToken>(actInd_, view());
  std::weak_ptr<PendingViewController> weak =
      std::static_pointer_cast<PendingViewController>(shared_from_this());
  uint64_t appearance = ++appearances_;
  // Only the answer to this appearance's read ends this appearance's token.
  auto finished = [weak, appearance] {
    auto self = weak.lock();
    if (self && self->appearances_ == appearance) self->finishBusy(self->levelBusy_);
  };
  levelListener_.removeAll();
  levelAnswered_ = false;
  if (isSafePathSegment(user_)) {
    // True when the snapshot holds a level.
    auto levelOf = [weak](const VODDataSnapshot& snapshot) {
      auto self = weak.lock();
      if (!self) return false;
      RecordReader reader(snapshot.key().value_or(""), snapshot.value());
      int64_t level = reader.integer("TypeID");
      if (!reader.valid()) return false;
      self->userLevel_ = level;
      return true;
    };
    auto logError = [](const Error& error) { std::cout << error.localizedDescription() << std::endl; };
    // The level the device holds (the person's offline store answers at once, also offline), and
    // every change of it while the list is shown. Once the device has shown a level while the
    // person's database has no connection (no answer of the backend is coming soon), this
    // appearance holds the person no longer.
    levelOnDevice_ = false;
    deviceOnline_ = false;
    auto mayEnd = [weak, finished] {
      auto self = weak.lock();
      if (self && self->levelOnDevice_ && !self->deviceOnline_) finished();
    };
    VODDatabaseQuery record = ref_.child("us3r1nf0").child(user_);
    levelListener_.add(record, record.observeEventType(
                                   VODDataEventTypeValue,
                                   [weak, levelOf, mayEnd](const VODDataSnapshot& snapshot) {
                                     if (!levelOf(snapshot)) return;
                                     if (auto self = weak.lock()) self->levelOnDevice_ = true;
                                     mayEnd();
                                   },
                                   logError));
    VODDatabaseQuery connected = connectedFlag(ref_);
    levelListener_.add(connected, connected.observeEventType(
                                      VODDataEventTypeValue,
                                      [weak, mayEnd](const VODDataSnapshot& snapshot) {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        self->deviceOnline_ = saysConnected(snapshot);
                                        mayEnd();
                                      },
                                      logError));
    // The level as the backend has it, which may have been changed elsewhere since the device last
    // heard (a person promoted while signed out): the app's shared client keeps no offline store, so
    // its first answer comes from the backend. Its first answer, or error, ends this appearance's
    // hold; "Asignar" waits for it where the device's level would refuse (asignar). Without a
    // connection and without a level on the device, the hold ends after its bound. It stays a
    // listener: the shared client may answer from a copy another read of it holds, older than the
    // person's own (a change on its way to one of them), and only its next answer mends that.
    auto answered = [weak, appearance, finished] {
      finished();
      auto self = weak.lock();
      if (self && self->appearances_ == appearance && !self->levelAnswered_) self->levelRead();
    };
    VODDatabaseQuery backendRecord = VODDatabase::database()->reference().child("us3r1nf0").child(user_);
    levelListener_.add(backendRecord, backendRecord.observeEventType(
                                          VODDataEventTypeValue,
                                          [levelOf, answered](const VODDataSnapshot& snapshot) {
                                            levelOf(snapshot);
                                            answered();
                                          },
                                          [logError, answered](const Error& error) {
                                            logError(error);
                                            answered();
                                          }));
  } else {
    finished();
    levelRead();
  }
  UserDefaults::standard()->setObject("sNombre", Value(std::string()));
  loadOnAppearance();
}

void PendingViewController::loadStarted(bool fromAppearance) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  finishBusy(loadBusy_);
  if (fromAppearance) loadBusy_ = std::make_unique<BusyToken>(actInd_, view());
}

void PendingViewController::initialLoadFinished() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  finishBusy(loadBusy_);
}

void PendingViewController::finishBusy(std::unique_ptr<BusyToken>& token) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!token) return;
  token->end();
  token.reset();
  const auto& other = &token == &levelBusy_ ? loadBusy_ : levelBusy_;
  if (other && other->isActive()) actInd_->showActivityIndicator(view());
}

void PendingViewController::asignar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (userLevel_ >= 10 && !levelAnswered_) {
    // The device's level may be older than the backend's (a person promoted while signed out):
    // the backend's answer decides, or what is known when the hold's bound ends.
    if (assignHold_) return;
    std::weak_ptr<PendingViewController> weak =
        std::static_pointer_cast<PendingViewController>(shared_from_this());
    assignHold_ = std::make_unique<TouchHold>([weak] {
      // Runs inside the hold's end: the decision waits for the next turn of the main queue.
      DispatchQueue::main()->async([weak] {
        auto self = weak.lock();
        if (!self || !self->assignHold_) return;
        self->assignHold_.reset();
        // The backend's level, or at the bound what the device holds, decides.
        if (self->viewWindow()) self->assignWithKnownLevel();
      });
    });
    return;
  }
  assignWithKnownLevel();
}

void PendingViewController::assignWithKnownLevel() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (userLevel_ < 10) {
    buscarToken();
    auto picker = instantiateMainScene(kUserSelectScene);
    showViewController(picker, picker);
    return;
  }
  validar("Atención!", "Usted no tiene el nivel para asignar tareas");
}

void PendingViewController::levelRead() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  levelAnswered_ = true;
  if (assignHold_) assignHold_->end(); // a waiting "Asignar" goes on
}

void PendingViewController::validar(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  alertas(*this, title, message);
}

void PendingViewController::listarFotos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  fotos_.clear();
  fotosListener_.removeAll();
  if (!isSafePathSegment(taskID())) return;
  fotosListener_.observe(ref_.child("fotos").child(taskID()), VODDataEventTypeChildAdded,
                         std::static_pointer_cast<PendingViewController>(shared_from_this()),
                         [](PendingViewController& self, const VODDataSnapshot& snapshot) {
                           self.fotos_.push_back(snapshot.key().value_or(""));
                         });
}

void PendingViewController::confEliminar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  removeSelectedTask();
  listarFotos();
  BuscarDatos(0);
}

} // namespace vod::app
