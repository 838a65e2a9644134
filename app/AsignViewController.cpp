/*
 * Lists users live and hands the chosen one to the new-task scene. Loading the view starts a watch
 * on the user's own record; a level that differs from the current one empties the list and calls
 * BuscarDatos(), which attaches the list's listeners. Their child events go through recordEvent(),
 * which filters by that level and updates usuars_ and order_ together, and the value event then
 * settles the order. The table reads its rows from usuars_. A tap copies the row into members, the
 * alert asks, and acepted() writes those members to the user defaults.
 */
#include "app/AsignViewController.h"

#include "app/BusyToken.h"
#include "app/Layout.h"
#include "app/LiveRows.h"
#include "app/PathSegment.h"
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
std::shared_ptr<uikit::Label> label(const std::string& name) {
  auto view = std::make_shared<uikit::Label>();
  view->setName(name);
  return view;
}
} // namespace

AsignTableViewCell::AsignTableViewCell()
    : uikit::TableViewCell("LabelCell"), txtNombre(label("txtNombre")), txtType(label("txtType")),
      txtEmail(label("txtEmail")), txtID(label("txtID")), txtTipo(label("txtTipo")) {
  cellLayout(*this, {{txtNombre, txtType}, {txtEmail, txtTipo}, {txtID}});
}

AsignViewController::AsignViewController()
    : ref_(userDatabaseRoot()), actInd_(std::make_shared<ActivityInicator>()) {
  // The user id is taken once, here. It stays unset when nobody is signed in, and viewDidLoad()
  // then starts no listener.
  auto current = VODAuth::auth()->currentUser();
  if (current) user_ = current->uid();
  setTitle("Asignar");
}

void AsignViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  table_ = std::make_shared<uikit::TableView>();
  table_->setName("table");
  table_->registerPrototype("LabelCell", [] { return std::make_shared<AsignTableViewCell>(); });
  btCancelar_ = screenButton(*this, "btCancelar", "Cancelar", &AsignViewController::cancelar);
  root->addSubview(btCancelar_);
  root->addSubview(table_);
  stackLayout(*root, {{btCancelar_}, {table_}});
  setView(root);
}

void AsignViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  auto self = std::static_pointer_cast<AsignViewController>(shared_from_this());
  table_->setDataSource(self);
  table_->setDelegate(self);
  // The test for a value comes first, because reading an empty optional is undefined. Returning
  // here leaves an empty table that still works, as its data source and delegate are already set.
  if (!user_ || !isSafePathSegment(*user_)) {
    std::cout << "No assignee list without a signed-in user" << std::endl;
    return;
  }
  // The list goes by the picker's own level: what the device holds first, then the backend's level
  // whenever it differs (the list is made again for it).
  std::weak_ptr<AsignViewController> weak = self;
  // Dropping the earlier watch first keeps a repeated load from handling each change of the record
  // twice.
  ownRecord_.removeAll();
  watchOwnRecord(*user_, ownRecord_, [weak](const VODDataSnapshot& snapshot) {
    auto screen = weak.lock();
    if (!screen) return;
    RecordReader reader(snapshot.key().value_or(""), snapshot.value());
    int64_t level = reader.integer("TypeID");
    // The level starts at 999, so a first level of 10 builds the list. A later snapshot that still
    // says 10, say after a changed name, is ignored, while one that says 5 builds it again.
    if (!reader.valid() || level == screen->userLevel_) return;
    // The new level is stored before BuscarDatos(), since recordEvent() compares each record with
    // it. The old rows go because they were judged by the old level, and the reload keeps the
    // table from counting on rows that are gone.
    screen->userLevel_ = level;
    screen->usuars_.clear();
    screen->order_.clear();
    screen->table_->reloadData();
    screen->BuscarDatos();
  });
}

void AsignViewController::viewDidDisappear(bool) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  returnToTabRootWhenTabLeft(*this);
}

void AsignViewController::cancelar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  leaveScene(*this);
}

void AsignViewController::BuscarDatos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  BusyToken busy(actInd_, view());
  // A second call replaces the listeners; otherwise each event would be handled once for every
  // call made so far.
  listeners_.removeAll();
  for (int64_t type :
       {VODDataEventTypeChildAdded, VODDataEventTypeChildChanged, VODDataEventTypeChildRemoved})
    listeners_.observeWithPreviousKey(
        ref_.child("us3r1nf0").queryOrderedByChild("Nombre"), type,
        std::static_pointer_cast<AsignViewController>(shared_from_this()),
        [type](AsignViewController& self, const VODDataSnapshot& snapshot,
               const std::optional<std::string>& previous) { self.recordEvent(type, snapshot, previous); });
  // After each change, the rows in the query's order (LiveRows.h).
  listeners_.observe(ref_.child("us3r1nf0").queryOrderedByChild("Nombre"), VODDataEventTypeValue,
                     std::static_pointer_cast<AsignViewController>(shared_from_this()),
                     [](AsignViewController& self, const VODDataSnapshot& value) {
                       // recordEvent() has already reloaded the table for the record itself, so
                       // this reload runs only when settleRows() returns true.
                       if (settleRows(self.usuars_, self.order_, childKeys(value))) self.table_->reloadData();
                     });
  // The overlay goes at once: the rows come as they come.
  busy.end();
}

void AsignViewController::recordEvent(int64_t type, const VODDataSnapshot& snapshot,
                                      const std::optional<std::string>& previous) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::string key = snapshot.key().value_or("");
  std::cout << key << std::endl;
  // A removed record is not parsed, as its key is enough to drop the row.
  std::shared_ptr<Usuars> row =
      type == VODDataEventTypeChildRemoved ? nullptr : Usuars::fromRecord(key, snapshot.value());
  // The level is compared as a number, because as text "9" would come after "10". For a user of
  // level 10, a record with "10" or "12" is listed and one with "5" is passed on as null. putRow()
  // is called even then, since order_ holds the keys of unlisted records too. Testing row first
  // keeps a null one from being read.
  if (type == VODDataEventTypeChildRemoved)
    dropRow(usuars_, order_, key);
  else
    putRow(usuars_, order_, key, previous, row && std::stoll(row->tipoid) >= userLevel_ ? row : nullptr);
  table_->reloadData();
}

int64_t AsignViewController::tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return rowCount(usuars_);
}

std::shared_ptr<uikit::TableViewCell>
AsignViewController::tableViewCellForRowAtIndexPath(uikit::TableView& tableView,
                                                    const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return cellForRow<AsignTableViewCell>(
      tableView, indexPath, "LabelCell", usuars_, [](AsignTableViewCell& cell, const Usuars& row) {
        // Mind the similar names: txtType shows tipo, while txtTipo shows tipoid, the level number
        // as text. The pairs hold references, so they are good only while this cell and row are.
        std::pair<std::shared_ptr<uikit::Label>&, const std::string&> outlets[] = {
            {cell.txtNombre, row.nombre},
            {cell.txtType, row.tipo},
            {cell.txtEmail, row.correo},
            {cell.txtTipo, row.tipoid},
            {cell.txtID, row.id}};
        for (auto& [outlet, text] : outlets) {
          if (!outlet) continue;
          outlet->setText(text);
          // A reused cell already has its labels, so a label is added only when it has no
          // superview.
          if (!outlet->superview()) cell.addSubview(outlet);
        }
      });
}

void AsignViewController::tableViewDidSelectRowAtIndexPath(uikit::TableView&,
                                                           const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<Usuars> selected = rowAt(usuars_, indexPath);
  if (!selected) return;
  const Usuars& row = *selected;
  // The fields are copied because the list stays live while the alert is open: "Aceptar" then
  // stores the user who was tapped, even if that row has since changed or gone.
  correo_ = row.correo;
  nombre_ = row.nombre;
  tipo_ = row.tipoid;
  id_ = row.id;
  alertas("Asignar a:", "¿Desea asignar esta tarea a " + row.nombre + " ?");
}

void AsignViewController::alertas(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto alert =
      uikit::AlertController::alertControllerWithTitle(title, message, uikit::AlertController::Style::Alert);
  // No handler is needed: nothing has been stored yet, and the next tap overwrites the copied
  // fields.
  alert->addAction(uikit::AlertAction::actionWithTitle("Cancelar", uikit::AlertAction::Style::Default));
  // The alert keeps its actions while this screen presents it, so the handler holds the screen
  // weakly to avoid a cycle of owners.
  std::weak_ptr<AsignViewController> weak = std::static_pointer_cast<AsignViewController>(shared_from_this());
  alert->addAction(uikit::AlertAction::actionWithTitle("Aceptar", uikit::AlertAction::Style::Default,
                                                       [weak](uikit::AlertAction&) {
                                                         if (auto self = weak.lock()) self->acepted();
                                                       }));
  presentViewController(alert, true, nullptr);
}

void AsignViewController::acepted() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // The four values are stored before the next scene is made, so the scene finds the chosen user
  // whenever it reads them.
  auto defaults = UserDefaults::standard();
  defaults->setObject("sCorreo", Value(correo_));
  defaults->setObject("sNombre", Value(nombre_));
  defaults->setObject("sTipo", Value(tipo_));
  defaults->setObject("sID", Value(id_));
  auto next = instantiateMainScene(kNewTaskScene);
  showViewController(next, next);
}

} // namespace vod::app
