/*
 * Shows the signed-in user's name, a sign-out button and, for levels below 2, an editor for the
 * level catalogue. viewDidLoad reads the user's record once and decides whether the editor becomes
 * visible; each appearance empties the fields and registers fresh listeners that keep levels_ and
 * order_ current. A tapped row is copied into the fields, and txtID_ then carries its id: AddEdit
 * writes to that level, or makes a new one when limpiar has left the label empty. Saved levels
 * come back as rows through the listeners, not through AddEdit.
 */
#include "app/ExtrasViewController.h"

#include "app/AccountScreens.h"
#include "app/BusyToken.h"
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
#include "database/sync/VODDatabase.h"
#include "database/sync/VODServerValue.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"

#include <iostream>

namespace vod::app {

EditLvlTableViewCell::EditLvlTableViewCell()
    : uikit::TableViewCell("LabelCell"), txtTLevel(namedView<uikit::Label>("txtTLevel")),
      txtTLevelID(namedView<uikit::Label>("txtTLevelID")), txtTID(namedView<uikit::Label>("txtTID")) {
  for (const auto& label : {txtTLevel, txtTLevelID, txtTID}) addSubview(label);
  cellLayout(*this, {{txtTLevel, txtTLevelID, txtTID}});
}

ExtrasViewController::ExtrasViewController()
    : ref_(userDatabaseRoot()), actInd_(std::make_shared<ActivityInicator>()) {
  auto current = VODAuth::auth()->currentUser();
  // Without a signed-in user this stays empty, and viewDidLoad then skips the read, which also
  // leaves the editor hidden.
  user_ = current ? current->uid().value_or("") : "";
  setTitle("Extras");
}

void ExtrasViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  txtName_ = namedView<uikit::Label>("txtName");
  txtTitle_ = namedView<uikit::Label>("txtTitle");
  txtTitle_->setText("Niveles");
  txtLevel_ = namedView<uikit::TextField>("txtLevel");
  txtLevel_->setPlaceholder("Nivel");
  txtLevelID_ = namedView<uikit::TextField>("txtLevelID");
  txtLevelID_->setPlaceholder("Número");
  txtID_ = namedView<uikit::Label>("txtID");
  table_ = namedView<uikit::TableView>("table");
  table_->registerPrototype("LabelCell", [] { return std::make_shared<EditLvlTableViewCell>(); });
  btAddEdit_ = screenButton(*this, "btAddEdit", "Guardar", &ExtrasViewController::AddEdit);
  btClean_ = screenButton(*this, "btClean", "Limpiar", &ExtrasViewController::limpiar);
  // The level editor starts hidden; only the administrator gate shows it.
  for (const std::shared_ptr<uikit::View>& editor : std::initializer_list<std::shared_ptr<uikit::View>>{
           txtTitle_, txtLevel_, txtLevelID_, table_, btAddEdit_, btClean_})
    editor->setHidden(true);
  auto cerrar = screenButton(*this, "btCerrar", "Cerrar sesión", &ExtrasViewController::cerrarSesion);
  for (const std::shared_ptr<uikit::View>& view : std::initializer_list<std::shared_ptr<uikit::View>>{
           txtName_, cerrar, txtTitle_, txtLevel_, txtLevelID_, txtID_, table_, btAddEdit_, btClean_})
    root->addSubview(view);
  stackLayout(*root, {{txtName_},
                      {cerrar},
                      {txtTitle_, txtID_},
                      {txtLevel_, txtLevelID_},
                      {btAddEdit_, btClean_},
                      {table_}});
  setView(root);
}

void ExtrasViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  installKeyboardDismissal(*this);
  navigationItem().setHidesBackButton(true);
  for (const std::shared_ptr<uikit::View>& view :
       std::initializer_list<std::shared_ptr<uikit::View>>{txtName_, btAddEdit_, btClean_})
    lightBorder(*view);
  auto self = std::static_pointer_cast<ExtrasViewController>(shared_from_this());
  table_->setDataSource(self);
  table_->setDelegate(self);
  if (user_.empty()) return;
  readOnce(ref_.child("us3r1nf0").child(user_), self,
           [](ExtrasViewController& screen, const VODDataSnapshot& snapshot) {
             RecordReader reader(snapshot.key().value_or(""), snapshot.value());
             screen.txtName_->setText(reader.optionalText("Nombre"));
             int64_t level = reader.integer("TypeID");
             if (!reader.valid()) return; // logged; the editor stays hidden
             screen.userLevel_ = level;
             // A level of 1 goes on to reveal the editor, 2 leaves it hidden. As the views start
             // hidden, a late or unreadable record shows nothing of it.
             if (level >= 2) return;
             for (const std::shared_ptr<uikit::View>& editor :
                  std::initializer_list<std::shared_ptr<uikit::View>>{screen.btAddEdit_, screen.table_,
                                                                      screen.btClean_, screen.txtLevelID_,
                                                                      screen.txtLevel_, screen.txtTitle_})
               editor->setHidden(false);
           });
}

void ExtrasViewController::viewDidAppear(bool animated) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidAppear(animated);
  limpiar();
  BuscarDatos();
}

// Emptying txtID_ is what switches the editor from changing a level to adding one, since AddEdit
// makes a new key only for an empty label.
void ExtrasViewController::limpiar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  txtID_->setText("");
  txtLevel_->setText("");
  txtLevelID_->setText("");
}

void ExtrasViewController::BuscarDatos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Removing comes first: a listener from the last appearance would otherwise feed the same lists
  // as its replacement. levels_ and order_ are emptied together because putRow, dropRow and
  // settleRows work on the pair.
  listeners_.removeAll();
  levels_.clear();
  order_.clear();
  table_->reloadData();
  BusyToken busy(actInd_, view());
  auto self = std::static_pointer_cast<ExtrasViewController>(shared_from_this());
  for (int64_t type :
       {VODDataEventTypeChildAdded, VODDataEventTypeChildChanged, VODDataEventTypeChildRemoved})
    listeners_.observeWithPreviousKey(ref_.child("levels").queryOrderedByChild("Level"), type, self,
                                      [type](ExtrasViewController& screen, const VODDataSnapshot& snapshot,
                                             const std::optional<std::string>& previous) {
                                        std::string key = snapshot.key().value_or("");
                                        // Each record that fromRecord accepts is passed on as a
                                        // row, with no comparison against the user's own level.
                                        // One it turns down reaches putRow as null, still with its
                                        // key and the key before it, so its place in the order is
                                        // not lost.
                                        std::shared_ptr<Levels> row =
                                            type == VODDataEventTypeChildRemoved
                                                ? nullptr
                                                : Levels::fromRecord(key, snapshot.value());
                                        // An edited level changes where it stands; a removed one goes.
                                        if (type == VODDataEventTypeChildRemoved)
                                          dropRow(screen.levels_, screen.order_, key);
                                        else
                                          putRow(screen.levels_, screen.order_, key, previous, row);
                                        screen.table_->reloadData();
                                      });
  // After each change, the rows in the query's order (LiveRows.h).
  listeners_.observe(ref_.child("levels").queryOrderedByChild("Level"), VODDataEventTypeValue, self,
                     [](ExtrasViewController& screen, const VODDataSnapshot& value) {
                       // Both lists are handed over with the keys of the whole query result, and
                       // the table is redrawn only on a true result.
                       if (settleRows(screen.levels_, screen.order_, childKeys(value)))
                         screen.table_->reloadData();
                     });
}

int64_t ExtrasViewController::tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return rowCount(levels_);
}

std::shared_ptr<uikit::TableViewCell>
ExtrasViewController::tableViewCellForRowAtIndexPath(uikit::TableView& tableView,
                                                     const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return cellForRow<EditLvlTableViewCell>(tableView, indexPath, "LabelCell", levels_,
                                          [](EditLvlTableViewCell& cell, const Levels& row) {
                                            if (cell.txtTLevel) cell.txtTLevel->setText(row.level);
                                            if (cell.txtTLevelID) cell.txtTLevelID->setText(row.levelID);
                                            if (cell.txtTID) cell.txtTID->setText(row.id);
                                          });
}

void ExtrasViewController::tableViewDidSelectRowAtIndexPath(uikit::TableView&,
                                                            const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<Levels> selected = rowAt(levels_, indexPath);
  if (!selected) return;
  const Levels& row = *selected;
  txtLevel_->setText(row.level);
  txtLevelID_->setText(row.levelID);
  // A non-empty id here makes a following save write to that id's path instead of adding a level.
  txtID_->setText(row.id);
}

bool ExtrasViewController::validar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Also takes the red border away again once a field has been put right, as each save attempt
  // marks both fields anew.
  auto mark = [](uikit::TextField& field, bool filled) {
    field.layer().setBorderWidth(filled ? 0.0 : 1.0);
    field.layer().setBorderColor(filled ? uikit::Color::grayColor() : uikit::Color::redColor());
    return filled;
  };
  // Both fields are marked on each attempt: the second mark call stands before && valid, so a
  // failed first field does not skip it. With an empty name and "3x" as the number, both turn red
  // and the result is false.
  bool valid = mark(*txtLevel_, !txtLevel_->text().empty());
  // A level number that is not a base-10 integer is marked like an empty one.
  valid = mark(*txtLevelID_, parseWholeNumber(txtLevelID_->text()).has_value()) && valid;
  return valid;
}

void ExtrasViewController::AddEdit() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!validar()) return;
  // An id from a tapped row is kept, so the save goes to that level; otherwise a new one is
  // generated. If that too is empty, nothing is written, as the path would become "/levels/" with
  // no record named.
  std::string key = txtID_->text();
  if (key.empty()) key = ref_.child("levels").childByAutoId().key().value_or("");
  if (key.empty()) return;
  // validar has just parsed the same text, so the optional is known to hold a number when it is
  // dereferenced. The key is stored inside the record too, as "ID".
  Dictionary record{{"Level", txtLevel_->text()},
                    {"LevelID", *parseWholeNumber(txtLevelID_->text())},
                    {"ID", key},
                    {"TimeStamp", VODServerValue::timestamp()}};
  ref_.updateChildValues(Dictionary{{"/levels/" + key, std::move(record)}});
  // Only redraws the rows already held; the new or changed level enters levels_ through the
  // listeners of BuscarDatos.
  table_->reloadData();
}

void ExtrasViewController::cerrarSesion() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // The person's writes still waiting for the backend stay in their own store, offline, until they
  // sign in again: none goes out under nobody's or another person's sign-in.
  userDatabaseWillSignOut();
  // The database was told of the sign-out before the attempt, so a failure has to be reported back
  // to it; the return then leaves "logged" and the scene as they were.
  if (OptionalError error = VODAuth::auth()->signOut()) {
    userDatabaseSignOutFailed();
    alertas(*this, "Error", error->localizedDescription());
    return;
  }
  // Reached only after a sign-out without an error, and stored before the login scene is made.
  UserDefaults::standard()->setObject("logged", Value(std::string("0")));
  // The login scene replaces the root: the tab bar's screens and their listeners go with it.
  showScene(instantiateMainScene(kLoginScene), kLoginScene);
}

} // namespace vod::app
