// PendingViewController: the pending task list, tab 0 (TaskListViewController with "Status" 0 and
// the cell PendTableViewCell, "PendCell"). It also records the device's push registration token
// under the signed-in user (when it loads and before it opens the assignee picker), reads the
// user's level at each appearance (from the backend, as the app's shared client without an offline
// store reads it, and from the person's offline store, whose copy it follows from then on, so the
// list knows a level offline too) and opens the assignee picker, scene
// "userselect", for a level below 10 ("Atención!" otherwise, and before the level is known).
//
// Busy state: each appearance shows the overlay and ignores touches until a level is known, from
// the backend, or from the person's offline store while that person's database has no connection,
// or the backend's read was cancelled (one BusyToken), and while the appearance's load of segment 0 brings
// its initial data (a second one); each ends exactly once, and a load replaced by another ends its token. The
// overlay stays up while either is running, and neither holds the person longer than the overlay's bound
// (BusyToken.h): what the device holds ends the hold as soon as it is shown, also offline, and the list fills
// in when the backend answers; the bound is for what the device does not hold. Since the device's level may
// be older than the backend's, "Asignar" tapped before the backend's answer with a level that would refuse
// waits for that answer (touches held, within the same bound) before it decides. Segment changes and deletes
// load without the overlay.
//
// Thread safety: main queue only.
#pragma once

#include "app/BusyToken.h"
#include "app/TaskListViewController.h"

namespace vod::app {

class PendTableViewCell : public TaskTableViewCell {
 public:
  PendTableViewCell() : TaskTableViewCell("PendCell") {}
};

class PendingViewController : public TaskListViewController {
 public:
  PendingViewController();

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

  // Writes the device-token leaf for the current registration token (none: nothing).
  void buscarToken();
  // The assign action (see above).
  void asignar();
  // A one-button "Cerrar" alert.
  void validar(const std::string& title, const std::string& message);
  // Gathers the keys under fotos/{taskID} (nothing reads them; photos stay with a deleted task).
  void listarFotos();
  void confEliminar() override;

  int64_t userLevel() const { return userLevel_; }
  const std::vector<std::string>& fotos() const { return fotos_; }

 protected:
  void loadStarted(bool fromAppearance) override;
  void initialLoadFinished() override;
  void addControls(uikit::View& root) override;

 private:
  // Ends `token` (when running); the overlay stays while the other token runs.
  void finishBusy(std::unique_ptr<BusyToken>& token);
  // The backend has answered (or refused) this appearance's level read.
  void levelRead();
  // The picker for a level below 10, "Atención!" otherwise.
  void assignWithKnownLevel();

  int64_t userLevel_ = 9999;
  std::vector<std::string> fotos_;
  ListenerBag fotosListener_;
  ListenerBag levelListener_; // the user's record, from the latest appearance on
  std::unique_ptr<BusyToken> levelBusy_;
  std::unique_ptr<BusyToken> loadBusy_;
  bool levelAnswered_ = false;            // the backend answered this appearance's level read
  bool levelOnDevice_ = false;            // the person's offline store showed a level
  bool deviceOnline_ = false;             // the person's database is connected
  std::unique_ptr<TouchHold> assignHold_; // "Asignar" waits for that answer
  uint64_t appearances_ = 0;
};

} // namespace vod::app
