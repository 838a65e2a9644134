// PendingViewController: the pending task list, tab 0 (TaskListViewController with "Status" 0 and
// the cell PendTableViewCell, "PendCell"). It also records the device's push registration token
// under the signed-in user (when it loads and before it opens the assignee picker), reads the
// user's level at each appearance (from the backend, as the app's shared client without an offline
// store reads it, and from the person's offline store, whose copy it follows from then on, so the
// list knows a level offline too) and opens the assignee picker, scene
// "userselect", for a level below 10 ("Atención!" otherwise, and before the level is known).
//
// Busy state: each appearance shows the overlay and ignores touches until the level read has
// answered or been cancelled (one BusyToken), and while the appearance's load of segment 0 brings
// its initial data (a second one); each ends exactly once, and a load replaced by another ends
// its token. The overlay stays up while either is running, and neither holds the person longer
// than the overlay's bound (BusyToken.h): offline, the list shows what the person's offline store
// holds and fills in when the backend answers. Segment changes and deletes load without the overlay.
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

  int64_t userLevel_ = 9999;
  std::vector<std::string> fotos_;
  ListenerBag fotosListener_;
  ListenerBag levelListener_; // the user's record, from the latest appearance on
  std::unique_ptr<BusyToken> levelBusy_;
  std::unique_ptr<BusyToken> loadBusy_;
  uint64_t appearances_ = 0;
};

} // namespace vod::app
