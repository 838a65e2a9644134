// UsuariosViewController: the user list (tab "Usuarios"). Lists every user whose level number
// ("TypeID") is at least the signed-in user's own, in name order as the records first arrive, and
// on a tap offers "Cancelar", "Editar" (to viewers below level 2) and "Asignar". "Asignar" hands the
// user to the new-task scene "nuevasig" through "sCorreo", "sNombre", "sTipo" (the level number as
// text) and "sID" and pushes it on the tab's navigation (its back control returns here); "Editar" hands the
// user id ("usrs") and the viewer's own level ("myLevel", an integer) to the edit-user scene "usrs".
//
// The list follows the records while it is open: a changed user's row changes where it stands, a
// removed one goes. The viewer's own level is followed too: when it changes the list is made again
// for the new level, and "Editar" is offered (and done) by the level the viewer has now. The list's
// listeners are removed before each reload and when the screen goes. A user record without an
// integer "TypeID" is skipped with a log line (the own one leaves the list empty). The buttons are
// hints: the backend's rules decide what the chosen action may change. Offline the list shows what
// the person's database client keeps of the user list, which it keeps synced (UserDatabase.h).
//
// Thread safety: main queue only (database callbacks arrive there).
#pragma once

#include "app/ActivityInicator.h"
#include "app/ListenerBag.h"
#include "app/Usuars.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/ViewController.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod::app {

// The cell "LabelCell" of the user list: name, level name, e-mail, user id and level number.
class UsuarTableViewCell : public uikit::TableViewCell {
 public:
  UsuarTableViewCell();
  std::shared_ptr<uikit::Label> txtNombre, txtTipo, txtCorreo, txtID, txtTipoID;
};

class UsuariosViewController : public uikit::ViewController,
                               public uikit::TableViewDataSource,
                               public uikit::TableViewDelegate {
 public:
  UsuariosViewController();

  void loadView() override;
  void viewDidLoad() override;

  int64_t numberOfSectionsInTableView(uikit::TableView&) override { return 1; }
  int64_t tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) override;
  std::shared_ptr<uikit::TableViewCell>
  tableViewCellForRowAtIndexPath(uikit::TableView& tableView, const uikit::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& tableView,
                                        const uikit::IndexPath& indexPath) override;

  // The row alert: title `title`, message `mensaje`, "Cancelar", "Editar" below level 2, "Asignar".
  void alertas(const std::string& title, const std::string& mensaje);
  virtual void Asignar();
  virtual void Editar();
  // Lists the users of level `iTip` and below (larger numbers), replacing the earlier listener.
  virtual void BuscarDatosWithITip(int64_t iTip);

  // The viewer's own level number; kUnknownLevel until (and while) the own record has none.
  int64_t userLevel() const { return userLevel_; }
  static constexpr int64_t kUnknownLevel = 9999;
  const std::vector<std::shared_ptr<Usuars>>& usuars() const { return usuars_; }
  const std::shared_ptr<uikit::TableView>& table() const { return table_; }

 private:
  // A user record added, changed or removed: its row is put in place, added at the end or taken
  // out (LiveRows.h); `level` is the lowest level number listed.
  void recordEvent(int64_t type, const VODDataSnapshot& snapshot, const std::optional<std::string>& previous,
                   int64_t level);
  // The viewer's own record as the list's listeners brought it (nullptr: removed or without a
  // level): a changed level is taken at once and the list made again for it.
  void ownRecordChanged(const std::shared_ptr<Usuars>& own);

  VODDatabaseReference ref_;
  std::string user_;
  std::shared_ptr<ActivityInicator> actInd_;
  std::shared_ptr<uikit::TableView> table_;
  std::string correo_, nombre_, tipo_, id_;
  int64_t userLevel_ = kUnknownLevel;
  std::vector<std::shared_ptr<Usuars>> usuars_;
  std::vector<std::string> order_; // every record's key in the query's order (LiveRows.h)
  ListenerBag listeners_;
  bool relistQueued_ = false;
};

} // namespace vod::app
