// EditUserViewController: the edit-user scene "usrs". Shows the user named by the hand-over key
// "usrs" (name, e-mail, level name, id, level number), lists the catalogue's levels the editor may
// hand out (LevelID at least the editor's own "myLevel"), and after "¿Desea asignar el nivel de: L a
// N?" and "Guardar" gives the user the picked level, then opens the tab bar on "Usuarios" ("select"
// 2). "cancelar" opens it without saving.
//
// Mended: the save changes only "/us3r1nf0/K/Type" and "/us3r1nf0/K/TypeID" in one update, so the
// user's name, e-mail and device tokens are kept, and only when `txtID` holds the key of the user
// that was loaded and `txtTipoID` a whole number (else an "Error" alert, nothing written). A "usrs"
// that is not a user id loads nothing. The level list follows edited (changed where they stand)
// and removed levels; its listeners are removed before each reload and when the screen goes; level
// records without an integer "LevelID" are skipped with a log line.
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

inline constexpr char kEditUserScene[] = "usrs";

// The cell "LabelCell" of the level list: level name and number.
class LevelTableViewCell : public uikit::TableViewCell {
 public:
  LevelTableViewCell();
  std::shared_ptr<uikit::Label> txtLevel, txtLevelID;
};

class EditUserViewController : public uikit::ViewController,
                               public uikit::TableViewDataSource,
                               public uikit::TableViewDelegate {
 public:
  EditUserViewController();

  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

  int64_t tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) override;
  std::shared_ptr<uikit::TableViewCell>
  tableViewCellForRowAtIndexPath(uikit::TableView& tableView, const uikit::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& tableView,
                                        const uikit::IndexPath& indexPath) override;

  void BuscarDatos();
  void changeLevel();
  // The confirmation: "Cancelar" and "Guardar".
  void alertas(const std::string& title, const std::string& mensaje);
  void guardar();
  void cancelar();

  int64_t myLevel() const { return myLevel_; }
  const std::vector<std::shared_ptr<Levels>>& levels() const { return levels_; }

 private:
  void openUsers();

  VODDatabaseReference ref_;
  std::shared_ptr<ActivityInicator> actInd_;
  std::shared_ptr<uikit::Label> txtNombre_, txtCorreo_, txtTipo_, txtID_, txtTipoID_;
  std::shared_ptr<uikit::TableView> table_;
  std::vector<std::shared_ptr<Levels>> levels_;
  std::vector<std::string> order_; // every record's key in the query's order (LiveRows.h)
  std::string lvl_;
  int64_t lvlID_ = 999;
  int64_t iTp_ = 9999;
  int64_t myLevel_ = 999;
  std::string loadedKey_; // the key of the user record that was read; empty until then
  ListenerBag listeners_;
};

} // namespace vod::app
