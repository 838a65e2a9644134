// NewTaskViewController: the new-task screen, scene "nuevasig". The assignee comes through the
// hand-over keys "sCorreo", "sNombre", "sTipo", "sID"; the creator's name and level are read from
// the creator's user record at each appearance. "Asignar" (btAsignar) prints the date text, checks
// that the description, the assignee's name and the title are filled (red borders otherwise,
// nothing written), then writes the task's three copies in one update (Status 0, "Date" ==
// "Updated", a server "TimeStamp", writeTask); the marker notificaciones/{assignee}/{creator}/{task
// id} = "true" is written right behind it, in the database's queue of writes, so it is kept and
// sent with the task and the access rules refuse it where they refuse the task. The spinner
// `activityIndicator` turns until the server has answered the task write; then the tab bar is
// shown, or, when the write was refused, an "Error" alert says so and the form stays. Touches are held
// meanwhile, for kMaxTouchHold (BusyToken.h) at most: without a connection the database keeps the write (in
// the signed-in person's offline store, UserDatabase.h) and sends it when the connection returns, even after
// the app was closed. So once the hold is over and the database holds the task, the form ends as it does
// after an answer (the tab bar, with the task in the person's list); no second task is written, and a refusal
// that comes later is told to the person wherever they are (Notices.h). A write started while the person's
// database is not connected hands over that way at once, as soon as the database holds the task, instead
// of after the bound.
//
// "Cancelar" (btCancelar), like the navigation's back control, returns to the screen the form came
// from (the assignee picker, the user list), with nothing written; once a write has started it is
// never cancelled, so "Cancelar" waits for it. Choosing another tab leaves the form too.
//
// The button is enabled only once the creator's record has been read, so no task is written with
// an empty "OwnerName"; a creator of level 10 or more gets "Atención!" instead of a write, and an
// assignee id that fails the path check writes nothing (one log line). A task whose three copies
// would not fit one message of the backend (CommentSize.h) gets "Tarea" (kTaskTooLarge) instead of
// a write; the typed texts stay.
//
// Thread safety: main queue only.
#pragma once

#include "app/BusyToken.h"
#include "app/ListenerBag.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/text/Error.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/ViewController.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vod::app {

class NewTaskViewController : public uikit::ViewController {
 public:
  NewTaskViewController();
  ~NewTaskViewController() override;

  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  // Leaving the tab for another returns the tab to its list (returnToTabRootWhenTabLeft).
  void viewDidDisappear(bool animated) override;

  void Asignar();
  // "Cancelar" (btCancelar): back to the screen the form came from, nothing written (leaveScene).
  void cancelar();
  // True when all three texts are filled; styles each one (see above).
  bool validar();
  void alertas(const std::string& title, const std::string& message);
  void hideKeyboardWhenTappedAround();
  void dismissKeyboard();

  const std::string& name() const { return name_; }
  // The creator's level as last read (9999 before any read).
  int64_t level() const { return level_; }
  const std::string& sID() const { return sID_; }
  const std::shared_ptr<uikit::ActivityIndicatorView>& activityIndicator() const {
    return activityIndicator_;
  }
  // Whether the task write runs (sent, neither answered nor handed over).
  bool isWriting() const { return writing_; }
  // Whether this form holds the touches (a write started less than kMaxTouchHold ago).
  bool isHoldingTouches() const { return hold_ && hold_->isActive(); }

 private:
  void written(const OptionalError& error);
  // The hold is over and the write not answered: once the database holds the task, the form ends.
  void handOver();
  void endWriting();

  VODDatabaseReference ref_;
  std::shared_ptr<uikit::ActivityIndicatorView> activityIndicator_;
  std::string user_;
  std::shared_ptr<uikit::TextView> txtDes_;
  std::shared_ptr<uikit::Label> lblName_;
  std::shared_ptr<uikit::TextField> txtDescrip_;
  std::shared_ptr<uikit::DatePicker> datePicker_;
  std::shared_ptr<uikit::Button> btAsignar_, btCancelar_;
  std::string sCorr_, sNomb_, sTip_, sID_;
  std::string name_;
  int64_t level_ = 9999;  // the creator's "TypeID" once read
  ListenerBag ownRecord_; // the creator's record, for its name and level
  bool writing_ = false;
  bool handedOver_ = false; // the form ended before the answer: a refusal is a notice
  std::string taskId_;      // the task being written
  std::unique_ptr<TouchHold> hold_;
};

} // namespace vod::app
