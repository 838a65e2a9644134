/*
 * Lists the users whose level number is not below the viewer's own, live from the signed-in
 * person's database, and offers to edit a tapped user or assign them a task. The viewer's own
 * record is read once for the level, and listeners on the user list then fill usuars_ and order_,
 * from which the table draws. The viewer's record is also among those children, so a change of
 * level is noticed there and queues a new listing. A tap copies the row into members, and the
 * alert's actions pass those copies on through UserDefaults.
 */
#include "app/UsuariosViewController.h"

#include "app/BusyToken.h"
#include "app/EditUserViewController.h"
#include "app/Layout.h"
#include "app/LiveRows.h"
#include "app/RecordReader.h"
#include "app/Scenes.h"
#include "app/TableRows.h"
#include "app/UserDatabase.h"
#include "app/ViewParts.h"
#include "auth/VODAuth.h"
#include "auth/VODUser.h"
#include "database/sync/VODDataSnapshot.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"

#include <iostream>

namespace vod::app {

namespace {
constexpr char kAssignScene[] = "nuevasig"; // the new-task screen of the task workflow
} // namespace

UsuarTableViewCell::UsuarTableViewCell()
    : uikit::TableViewCell("LabelCell"), txtNombre(namedView<uikit::Label>("txtNombre")),
      txtTipo(namedView<uikit::Label>("txtTipo")), txtCorreo(namedView<uikit::Label>("txtCorreo")),
      txtID(namedView<uikit::Label>("txtID")), txtTipoID(namedView<uikit::Label>("txtTipoID")) {
  for (const auto& label : {txtNombre, txtTipo, txtCorreo, txtID, txtTipoID}) addSubview(label);
  cellLayout(*this, {{txtNombre, txtTipo}, {txtCorreo, txtTipoID}, {txtID}});
}

// The database root and the uid are both taken once, here, so the screen keeps to the person
// signed in when it was made. With nobody signed in user_ is "", which viewDidLoad checks before
// using it as a path segment.
UsuariosViewController::UsuariosViewController()
    : ref_(userDatabaseRoot()), actInd_(std::make_shared<ActivityInicator>()) {
  auto current = VODAuth::auth()->currentUser();
  user_ = current ? current->uid().value_or("") : "";
  setTitle("Usuarios");
}

void UsuariosViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  table_ = namedView<uikit::TableView>("table");
  // The identifier must stay the one tableViewCellForRowAtIndexPath asks for.
  table_->registerPrototype("LabelCell", [] { return std::make_shared<UsuarTableViewCell>(); });
  root->addSubview(table_);
  stackLayout(*root, {{table_}});
  setView(root);
}

void UsuariosViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  navigationItem().setHidesBackButton(true);
  auto self = std::static_pointer_cast<UsuariosViewController>(shared_from_this());
  table_->setDataSource(self);
  table_->setDelegate(self);
  if (user_.empty()) {
    std::cout << "No signed-in user: the user list stays empty." << std::endl;
    return;
  }
  readOnce(ref_.child("us3r1nf0").child(user_), self,
           [](UsuariosViewController& screen, const VODDataSnapshot& snapshot) {
             RecordReader reader(snapshot.key().value_or(""), snapshot.value());
             int64_t level = reader.integer("TypeID");
             if (!reader.valid()) return; // logged; without a level nothing is listed
             // Set before the listing starts: the viewer's own record comes again among the
             // children, and ownRecordChanged would take a level not yet stored for a change and
             // queue a second listing.
             screen.userLevel_ = level;
             screen.BuscarDatosWithITip(level);
           });
}

// Starts the list afresh for level iTip, first from viewDidLoad and again from the block
// ownRecordChanged queues. The old listeners go before the rows are cleared, so no event filtered
// by the former level lands in the emptied list. Each child listener carries its own iTip to
// recordEvent.
void UsuariosViewController::BuscarDatosWithITip(int64_t iTip) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  listeners_.removeAll();
  usuars_.clear();
  order_.clear();
  table_->reloadData();
  BusyToken busy(actInd_, view());
  auto self = std::static_pointer_cast<UsuariosViewController>(shared_from_this());
  for (int64_t type :
       {VODDataEventTypeChildAdded, VODDataEventTypeChildChanged, VODDataEventTypeChildRemoved})
    listeners_.observeWithPreviousKey(ref_.child("us3r1nf0").queryOrderedByChild("Nombre"), type, self,
                                      [iTip, type](UsuariosViewController& screen,
                                                   const VODDataSnapshot& snapshot,
                                                   const std::optional<std::string>& previous) {
                                        screen.recordEvent(type, snapshot, previous, iTip);
                                      });
  // After each change, the rows in the query's order (LiveRows.h).
  listeners_.observe(ref_.child("us3r1nf0").queryOrderedByChild("Nombre"), VODDataEventTypeValue, self,
                     [](UsuariosViewController& screen, const VODDataSnapshot& value) {
                       // A value event comes after the child events of the same change, so the
                       // rows are already updated here and only their order is left to settle.
                       if (settleRows(screen.usuars_, screen.order_, childKeys(value)))
                         screen.table_->reloadData();
                     });
}

// Applies one child event to the rows. `level` is the one the listener was made for, while
// userLevel_ may already be newer. With `level` 1, records of level 1 and 2 are listed and one of
// level 0 is not. A record that does not qualify still goes to putRow, as a null row under its
// key, so that a row listed earlier does not linger.
void UsuariosViewController::recordEvent(int64_t type, const VODDataSnapshot& snapshot,
                                         const std::optional<std::string>& previous, int64_t level) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string key = snapshot.key().value_or("");
  std::cout << key << std::endl;
  std::shared_ptr<Usuars> row =
      type == VODDataEventTypeChildRemoved ? nullptr : Usuars::fromRecord(key, snapshot.value());
  // Must run before the filter below, which reads userLevel_. A removed or unreadable own record
  // arrives as null and makes the level unknown, so no row passes from this event on.
  if (key == user_) ownRecordChanged(row);
  // A record changed out of the levels listed (or removed) leaves the list; without an own level
  // nothing is listed.
  if (type == VODDataEventTypeChildRemoved)
    dropRow(usuars_, order_, key);
  else
    putRow(usuars_, order_, key, previous,
           row && userLevel_ != kUnknownLevel && std::stoll(row->tipoid) >= level ? row : nullptr);
  table_->reloadData();
}

void UsuariosViewController::ownRecordChanged(const std::shared_ptr<Usuars>& own) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  int64_t level = own ? std::stoll(own->tipoid) : kUnknownLevel;
  if (level == userLevel_) return;
  // "Editar" goes by the new level at once; the list is made again for it once this event is done
  // (its listeners are replaced, which is not done from inside one of them).
  userLevel_ = level;
  // userLevel_ is already stored at this point, so changes that come while a listing is queued
  // need no second one: going from 1 to 2 and then to 3 queues one block, which lists for 3.
  if (relistQueued_) return;
  relistQueued_ = true;
  // Held weakly, so the queued block does not keep a closed screen alive.
  std::weak_ptr<UsuariosViewController> weak =
      std::static_pointer_cast<UsuariosViewController>(shared_from_this());
  DispatchQueue::main()->async([weak] {
    auto screen = weak.lock();
    if (!screen) return;
    // Cleared before the listing, so that a further change of level heard through the new
    // listeners can queue another.
    screen->relistQueued_ = false;
    screen->BuscarDatosWithITip(screen->userLevel_);
  });
}

int64_t UsuariosViewController::tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return rowCount(usuars_);
}

std::shared_ptr<uikit::TableViewCell>
UsuariosViewController::tableViewCellForRowAtIndexPath(uikit::TableView& tableView,
                                                       const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return cellForRow<UsuarTableViewCell>(tableView, indexPath, "LabelCell", usuars_,
                                        [](UsuarTableViewCell& cell, const Usuars& row) {
                                          if (cell.txtNombre) cell.txtNombre->setText(row.nombre);
                                          if (cell.txtTipo) cell.txtTipo->setText(row.tipo);
                                          if (cell.txtCorreo) cell.txtCorreo->setText(row.correo);
                                          if (cell.txtTipoID) cell.txtTipoID->setText(row.tipoid);
                                          if (cell.txtID) cell.txtID->setText(row.id);
                                        });
}

void UsuariosViewController::tableViewDidSelectRowAtIndexPath(uikit::TableView&,
                                                              const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<Usuars> selected = rowAt(usuars_, indexPath);
  if (!selected) return;
  const Usuars& row = *selected;
  // Copied because the alert's actions run later, when the list may have changed under the tapped
  // position. Note that tipo_ takes the level number (tipoid), not the text shown as tipo.
  correo_ = row.correo;
  nombre_ = row.nombre;
  tipo_ = row.tipoid;
  id_ = row.id;
  alertas(row.nombre, "Puede editar el usuario o asignarle una nueva tarea");
}

void UsuariosViewController::alertas(const std::string& title, const std::string& mensaje) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  using uikit::AlertAction;
  auto alert =
      uikit::AlertController::alertControllerWithTitle(title, mensaje, uikit::AlertController::Style::Alert);
  std::weak_ptr<UsuariosViewController> weak =
      std::static_pointer_cast<UsuariosViewController>(shared_from_this());
  // Wraps a member function as an alert handler that does nothing once the screen is gone.
  auto run = [weak](void (UsuariosViewController::*action)()) {
    return [weak, action](AlertAction&) {
      if (auto screen = weak.lock()) ((*screen).*action)();
    };
  };
  alert->addAction(AlertAction::actionWithTitle("Cancelar", AlertAction::Style::Default));
  // Lower numbers may do more: levels 0 and 1 are offered "Editar", level 2 and above only
  // "Asignar".
  if (userLevel_ < 2)
    alert->addAction(AlertAction::actionWithTitle("Editar", AlertAction::Style::Default,
                                                  run(&UsuariosViewController::Editar)));
  alert->addAction(AlertAction::actionWithTitle("Asignar", AlertAction::Style::Default,
                                                run(&UsuariosViewController::Asignar)));
  presentViewController(alert, true, nullptr);
}

void UsuariosViewController::Asignar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto defaults = UserDefaults::standard();
  // All four keys are overwritten together before the next screen is made, so it cannot find a mix
  // of this user and one chosen earlier.
  defaults->setObject("sCorreo", Value(correo_));
  defaults->setObject("sNombre", Value(nombre_));
  defaults->setObject("sTipo", Value(tipo_));
  defaults->setObject("sID", Value(id_));
  // Pushed on the tab's navigation: the tab bar stays, and the back control returns here.
  auto next = instantiateMainScene(kAssignScene);
  showViewController(next, next);
}

// Checks the level again before anything is stored, so a refused edit leaves "usrs" and "myLevel"
// as they were.
void UsuariosViewController::Editar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // An alert opened before the viewer's level changed may still offer it.
  if (userLevel_ >= 2) {
    std::cout << "No user editing at level " << userLevel_ << std::endl;
    return;
  }
  auto defaults = UserDefaults::standard();
  defaults->setObject("usrs", Value(id_));
  defaults->setObject("myLevel", Value(userLevel_));
  showScene(instantiateMainScene(kEditUserScene), kEditUserScene);
}

} // namespace vod::app
