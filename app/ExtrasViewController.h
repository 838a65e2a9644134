// ExtrasViewController: the extras tab: the signed-in user's name, sign-out, and for
// administrators (own "TypeID" below 2) the level catalogue editor: a table of the levels under
// "levels" in name order, a form filled from a tapped row (edit mode: `txtID` holds the key) or
// cleared for a new level, and a save that writes the whole record {Level, LevelID, ID, TimeStamp}
// with one multi-path update.
//
// Mended: each appearance removes the earlier level listeners before registering again, so each
// level is listed once; the list follows edited (changed where it stands) and removed levels; a level number
// that is not a base-10 integer is marked like an empty field and nothing is written; level records without
// an integer "LevelID" are skipped with a log line. Sign-out stores "logged" "0" only after the sign-out
// succeeded (else an "Error" alert with its description), then makes the login scene the root, so the old
// screens and their listeners go. The editor's visibility is a hint: the backend's rules decide who may write
// "levels".
//
// Thread safety: main queue only (database callbacks arrive there).
#pragma once

#include "app/ActivityInicator.h"
#include "app/Levels.h"
#include "app/ListenerBag.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/ViewController.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vod::app {

// The cell "LabelCell" of the level catalogue: level name, number and record key.
class EditLvlTableViewCell : public uikit::TableViewCell {
 public:
  EditLvlTableViewCell();
  std::shared_ptr<uikit::Label> txtTLevel, txtTLevelID, txtTID;
};

class ExtrasViewController : public uikit::ViewController,
                             public uikit::TableViewDataSource,
                             public uikit::TableViewDelegate {
 public:
  ExtrasViewController();

  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

  int64_t numberOfSectionsInTableView(uikit::TableView&) override { return 1; }
  int64_t tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) override;
  std::shared_ptr<uikit::TableViewCell>
  tableViewCellForRowAtIndexPath(uikit::TableView& tableView, const uikit::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& tableView,
                                        const uikit::IndexPath& indexPath) override;

  // Reloads the level list (listeners of added, changed and removed children of "levels" ordered by
  // "Level").
  void BuscarDatos();
  // Clears the form: add mode.
  void limpiar();
  // Marks each empty input (and a level number that is not a whole number) red; true when both hold.
  bool validar();
  // Saves the form's level (a new push id in add mode).
  void AddEdit();
  void cerrarSesion();

  int64_t userLevel() const { return userLevel_; }
  const std::vector<std::shared_ptr<Levels>>& levels() const { return levels_; }

 private:
  VODDatabaseReference ref_;
  std::string user_;
  std::shared_ptr<ActivityInicator> actInd_;
  std::shared_ptr<uikit::Label> txtName_, txtTitle_, txtID_;
  std::shared_ptr<uikit::TextField> txtLevel_, txtLevelID_;
  std::shared_ptr<uikit::TableView> table_;
  std::shared_ptr<uikit::Button> btAddEdit_, btClean_;
  std::vector<std::shared_ptr<Levels>> levels_;
  std::vector<std::string> order_; // every record's key in the query's order (LiveRows.h)
  int64_t userLevel_ = 9999;
  ListenerBag listeners_;
};

} // namespace vod::app
