/*
 * Edits one user's level in two steps that meet in the labels. viewDidLoad reads the chosen user
 * into them once, while BuscarDatos, on each appearance, registers fresh listeners that keep
 * levels_ and order_ in step with the level catalogue. Tapping a row only rewrites the level's
 * name and number on the screen; changeLevel asks for confirmation, and guardar takes what it
 * writes from the labels. loadedKey_ guards the save: it stays empty until a user record with a
 * usable level has arrived, and guardar refuses until then.
 */
#include "app/EditUserViewController.h"

#include "app/AccountScreens.h"
#include "app/BusyToken.h"
#include "app/Layout.h"
#include "app/LiveRows.h"
#include "app/PathSegment.h"
#include "app/RecordReader.h"
#include "app/Scenes.h"
#include "app/TableRows.h"
#include "app/UserDatabase.h"
#include "app/ViewParts.h"
#include "database/sync/VODDataSnapshot.h"
#include "platform/stores/UserDefaults.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"

#include <iostream>

namespace vod::app {

LevelTableViewCell::LevelTableViewCell()
    : uikit::TableViewCell("LabelCell"), txtLevel(namedView<uikit::Label>("txtLevel")),
      txtLevelID(namedView<uikit::Label>("txtLevelID")) {
  addSubview(txtLevel);
  addSubview(txtLevelID);
  cellLayout(*this, {{txtLevel, txtLevelID}});
}

EditUserViewController::EditUserViewController()
    : ref_(userDatabaseRoot()), actInd_(std::make_shared<ActivityInicator>()) {
  setTitle("Usuario");
}

void EditUserViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  txtNombre_ = namedView<uikit::Label>("txtNombre");
  txtCorreo_ = namedView<uikit::Label>("txtCorreo");
  txtTipo_ = namedView<uikit::Label>("txtTipo");
  txtID_ = namedView<uikit::Label>("txtID");
  txtTipoID_ = namedView<uikit::Label>("txtTipoID");
  table_ = namedView<uikit::TableView>("table");
  // The name must match the one tableViewCellForRowAtIndexPath passes to cellForRow, and the cell
  // type the one named there.
  table_->registerPrototype("LabelCell", [] { return std::make_shared<LevelTableViewCell>(); });
  auto cambiar = screenButton(*this, "btCambiar", "Cambiar nivel", &EditUserViewController::changeLevel);
  auto cancelar = screenButton(*this, "btCancelar", "Cancelar", &EditUserViewController::cancelar);
  for (const std::shared_ptr<uikit::View>& view : std::initializer_list<std::shared_ptr<uikit::View>>{
           txtNombre_, txtCorreo_, txtTipo_, txtID_, txtTipoID_, table_, cambiar, cancelar})
    root->addSubview(view);
  stackLayout(*root,
              {{txtNombre_}, {txtCorreo_}, {txtTipo_, txtTipoID_}, {txtID_}, {table_}, {cambiar, cancelar}});
  setView(root);
}

void EditUserViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  for (const auto& label : {txtNombre_, txtCorreo_, txtTipo_, txtID_, txtTipoID_}) label->setText("");
  for (const auto& label : {txtNombre_, txtCorreo_, txtTipo_, txtTipoID_}) lightBorder(*label);
  // shared_from_this needs a shared_ptr that already owns the screen, so this cannot move to the
  // constructor.
  auto self = std::static_pointer_cast<EditUserViewController>(shared_from_this());
  table_->setDataSource(self);
  table_->setDelegate(self);
  auto defaults = UserDefaults::standard();
  Value chosen = defaults->objectForKey("usrs");
  // Set here because the listeners compare each level with it, and they are registered later, in
  // viewDidAppear.
  myLevel_ = defaults->integerForKey("myLevel");
  std::string key = chosen.isString() ? chosen.asString() : std::string();
  // The stored text becomes one segment of the database path below, so a text that cannot serve as
  // one stops here; loadedKey_ then stays empty and guardar refuses to save.
  if (!isSafePathSegment(key)) {
    std::cout << "No user to edit: \"usrs\" does not hold a user id." << std::endl;
    return;
  }
  readOnce(ref_.child("us3r1nf0").child(key), self,
           [](EditUserViewController& screen, const VODDataSnapshot& snapshot) {
             RecordReader reader(snapshot.key().value_or(""), snapshot.value());
             screen.txtNombre_->setText(reader.optionalText("Nombre"));
             screen.txtCorreo_->setText(reader.optionalText("Correo"));
             screen.txtTipo_->setText(reader.optionalText("Type"));
             screen.txtID_->setText(reader.key());
             // The texts are shown even when this number is missing, but the return below then
             // leaves loadedKey_ empty, so the record can be seen and not saved.
             int64_t level = reader.integer("TypeID");
             if (!reader.valid()) return; // logged; without a level the user cannot be saved
             screen.iTp_ = level;
             screen.txtTipoID_->setText(std::to_string(level));
             screen.loadedKey_ = reader.key();
           });
}

void EditUserViewController::viewDidAppear(bool animated) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidAppear(animated);
  BuscarDatos();
}

void EditUserViewController::BuscarDatos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // The old listeners go before the lists are emptied, so none of them can add a row beside those
  // the new listeners deliver; without this, each appearance would add another set.
  listeners_.removeAll();
  levels_.clear();
  order_.clear();
  table_->reloadData();
  // Ends when this method returns, so it spans the registration below and whatever callbacks run
  // within it.
  BusyToken busy(actInd_, view());
  auto self = std::static_pointer_cast<EditUserViewController>(shared_from_this());
  for (int64_t type :
       {VODDataEventTypeChildAdded, VODDataEventTypeChildChanged, VODDataEventTypeChildRemoved})
    listeners_.observeWithPreviousKey(
        ref_.child("levels").queryOrderedByChild("Level"), type, self,
        [type](EditUserViewController& screen, const VODDataSnapshot& snapshot,
               const std::optional<std::string>& previous) {
          std::string key = snapshot.key().value_or("");
          // A record that fromRecord turns down and a level below the editor's both reach putRow
          // as a null row, though with their key, since order_ holds the keys of records without a
          // row too and a later previous key may name one of them. With myLevel_ 2, levelID "1" is
          // passed as null and "2" as a row. The null test comes first, so stoll only sees a real
          // row's number.
          auto row =
              type == VODDataEventTypeChildRemoved ? nullptr : Levels::fromRecord(key, snapshot.value());
          // An edited level changes where it stands (or leaves when above the editor's).
          if (type == VODDataEventTypeChildRemoved)
            dropRow(screen.levels_, screen.order_, key);
          else
            putRow(screen.levels_, screen.order_, key, previous,
                   row && std::stoll(row->levelID) >= screen.myLevel_ ? row : nullptr);
          screen.table_->reloadData();
        });
  // After each change, the rows in the query's order (LiveRows.h).
  listeners_.observe(ref_.child("levels").queryOrderedByChild("Level"), VODDataEventTypeValue, self,
                     [](EditUserViewController& screen, const VODDataSnapshot& value) {
                       if (settleRows(screen.levels_, screen.order_, childKeys(value)))
                         screen.table_->reloadData();
                     });
}

int64_t EditUserViewController::tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return rowCount(levels_);
}

std::shared_ptr<uikit::TableViewCell>
EditUserViewController::tableViewCellForRowAtIndexPath(uikit::TableView& tableView,
                                                       const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return cellForRow<LevelTableViewCell>(tableView, indexPath, "LabelCell", levels_,
                                        [](LevelTableViewCell& cell, const Levels& row) {
                                          if (cell.txtLevel) cell.txtLevel->setText(row.level);
                                          if (cell.txtLevelID) cell.txtLevelID->setText(row.levelID);
                                        });
}

void EditUserViewController::tableViewDidSelectRowAtIndexPath(uikit::TableView&,
                                                              const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<Levels> selected = rowAt(levels_, indexPath);
  if (!selected) return;
  const Levels& row = *selected;
  lvl_ = row.level;
  // Picking changes only the screen: a row with levelID "3" puts "3" in txtTipoID_, which guardar
  // parses back to the 3 it stores. A text that does not parse keeps the previous number.
  lvlID_ = parseWholeNumber(row.levelID).value_or(lvlID_);
  txtTipo_->setText(lvl_);
  txtTipoID_->setText(std::to_string(lvlID_));
}

void EditUserViewController::changeLevel() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  alertas("Cambio de Nivel",
          "¿Desea asignar el nivel de: " + txtTipo_->text() + " a " + txtNombre_->text() + "?");
}

void EditUserViewController::alertas(const std::string& title, const std::string& mensaje) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  using uikit::AlertAction;
  auto alert =
      uikit::AlertController::alertControllerWithTitle(title, mensaje, uikit::AlertController::Style::Alert);
  // The handler holds the screen weakly, so the alert does not keep it alive and a tap after it
  // has gone saves nothing.
  std::weak_ptr<EditUserViewController> weak =
      std::static_pointer_cast<EditUserViewController>(shared_from_this());
  alert->addAction(AlertAction::actionWithTitle("Cancelar", AlertAction::Style::Default));
  alert->addAction(AlertAction::actionWithTitle("Guardar", AlertAction::Style::Default, [weak](AlertAction&) {
    if (auto screen = weak.lock()) screen->guardar();
  }));
  presentViewController(alert, true, nullptr);
}

void EditUserViewController::guardar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  const std::string key = txtID_->text();
  std::optional<int64_t> level = parseWholeNumber(txtTipoID_->text());
  // The empty test is needed on its own: before the read both texts are "" and would compare
  // equal. A record without a usable TypeID also ends here, since loadedKey_ was never set.
  if (key.empty() || key != loadedKey_ || !level) {
    app::alertas(*this, "Error", "Los datos del usuario aún no se han cargado; vuelva a intentarlo.");
    return;
  }
  // Only the level: the name, e-mail and device tokens of the record stay as they are.
  ref_.updateChildValues(
      Dictionary{{"/us3r1nf0/" + key + "/Type", txtTipo_->text()}, {"/us3r1nf0/" + key + "/TypeID", *level}});
  openUsers();
}

void EditUserViewController::cancelar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  openUsers();
}

void EditUserViewController::openUsers() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Stored before the tab bar scene is made, so the choice is there when it opens; both saving and
  // cancelling leave this way.
  UserDefaults::standard()->setObject("select", Value(int64_t{2}));
  showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
}

} // namespace vod::app
