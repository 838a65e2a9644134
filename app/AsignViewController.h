// AsignViewController: the assignee picker, scene "userselect". Lists the users whose level
// number is the signed-in user's own or greater (the same or a lower rank, the user included), in
// the order of their "Nombre", then users added later; a chosen row is confirmed with "Asignar a:"
// and "Aceptar" stores "sCorreo", "sNombre", "sTipo" (the level number as text) and "sID" and
// shows "nuevasig".
//
// The picker keeps its navigation's back control and has its own "Cancelar": either returns to the
// screen it came from with nothing stored; choosing another tab returns its tab to the list.
//
// The list starts only once the user's own level has been read, so no row is judged against an
// unknown level; it follows changed and removed records too, and its listeners go with the screen. A record
// without the user fields is skipped with a log line (Usuars::fromRecord). The person's database
// client keeps the user list synced (UserDatabase.h), so the picker lists the users offline too.
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"
#include "app/ListenerBag.h"
#include "app/Usuars.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/ViewController.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod::app {

class AsignTableViewCell : public uikit::TableViewCell {
 public:
  AsignTableViewCell();
  std::shared_ptr<uikit::Label> txtNombre, txtType, txtEmail, txtID, txtTipo;
};

class AsignViewController : public uikit::ViewController,
                            public uikit::TableViewDataSource,
                            public uikit::TableViewDelegate {
 public:
  AsignViewController();

  void loadView() override;
  void viewDidLoad() override;
  // Leaving the tab for another returns the tab to its list (returnToTabRootWhenTabLeft).
  void viewDidDisappear(bool animated) override;

  // "Cancelar" (btCancelar): back to the screen the picker came from, nothing written (leaveScene).
  void cancelar();
  // Starts the live user list (called once the own level is known).
  void BuscarDatos();
  // The confirmation: "Cancelar", then "Aceptar" (acepted).
  void alertas(const std::string& title, const std::string& message);
  void acepted();

  int64_t tableViewNumberOfRowsInSection(uikit::TableView& tableView, int64_t section) override;
  std::shared_ptr<uikit::TableViewCell>
  tableViewCellForRowAtIndexPath(uikit::TableView& tableView, const uikit::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& tableView,
                                        const uikit::IndexPath& indexPath) override;

  int64_t userLevel() const { return userLevel_; }
  const std::vector<std::shared_ptr<Usuars>>& usuars() const { return usuars_; }

 private:
  // A user record added, changed or removed (LiveRows.h).
  void recordEvent(int64_t type, const VODDataSnapshot& snapshot, const std::optional<std::string>& previous);

  std::shared_ptr<uikit::TableView> table_;
  std::shared_ptr<uikit::Button> btCancelar_;
  VODDatabaseReference ref_;
  std::optional<std::string> user_;
  std::shared_ptr<ActivityInicator> actInd_;
  std::string correo_, nombre_, tipo_, id_;
  int64_t userLevel_ = 999;
  std::vector<std::shared_ptr<Usuars>> usuars_;
  std::vector<std::string> order_; // every record's key in the query's order (LiveRows.h)
  ListenerBag listeners_;
  ListenerBag ownRecord_; // the picker's own record, for its level
};

} // namespace vod::app
