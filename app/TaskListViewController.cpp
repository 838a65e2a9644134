/*
 * Keeps a table of the signed-in user's tasks in step with one or two database indexes and runs
 * the alerts that act on a chosen row. The centre is load: it drops the previous load, then starts
 * child listeners, whose events go to childEvent, and one-time reads, whose answers partLoaded
 * counts until finishLoad. Both paths carry the load's generation number, so late answers of a
 * replaced load are dropped. entries_, tareas_ and sources_ describe the same rows and have to
 * change together. A selection goes through chooseTask, which stores the ids that the alert
 * actions use afterwards.
 */
#include "app/TaskListViewController.h"

#include "app/Layout.h"
#include "app/PathSegment.h"
#include "app/Scenes.h"
#include "app/SignedInUser.h"
#include "app/TableRows.h"
#include "app/TaskRecords.h"
#include "app/UserDatabase.h"
#include "app/ViewParts.h"
#include "database/sync/VODDataSnapshot.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"

#include <algorithm>
#include <iostream>

namespace vod::app {

namespace {

using uikit::AlertAction;
using uikit::AlertController;

} // namespace

// ---- Cell.

TaskTableViewCell::TaskTableViewCell(std::string reuseIdentifier)
    : uikit::TableViewCell(std::move(reuseIdentifier)), txtTitulo(namedView<uikit::Label>("txtTitulo")),
      txtAsignado(namedView<uikit::Label>("txtAsignado")), txtLimite(namedView<uikit::Label>("txtLimite")),
      txtOwner(namedView<uikit::Label>("txtOwner")), txtUser(namedView<uikit::Label>("txtUser")),
      txtID(namedView<uikit::Label>("txtID")), txtUpdated(namedView<uikit::Label>("txtUpdated")),
      txtOwnerName(namedView<uikit::Label>("txtOwnerName")) {
  cellLayout(*this,
             {{txtTitulo, txtLimite}, {txtAsignado, txtOwnerName}, {txtUpdated, txtID}, {txtUser, txtOwner}});
}

void TaskTableViewCell::show(const Tareas& row) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::pair<std::shared_ptr<uikit::Label>&, const std::string&> outlets[] = {
      {txtTitulo, row.titulo}, {txtAsignado, row.nombre},    {txtLimite, row.fecha},
      {txtID, row.id},         {txtUpdated, row.act},        {txtOwner, row.owner},
      {txtUser, row.usuario},  {txtOwnerName, row.ownerName}};
  for (auto& [label, text] : outlets) {
    // A null label is skipped. A label is added only while it has no superview, so showing another
    // row in the same cell does not add it again.
    if (!label) continue;
    label->setText(text);
    if (!label->superview()) addSubview(label);
  }
}

// ---- Screen.

TaskListViewController::TaskListViewController(Kind kind)
    : ref_(userDatabaseRoot()), user_(signedInUid()), actInd_(std::make_shared<ActivityInicator>()),
      kind_(std::move(kind)) {}

TaskListViewController::~TaskListViewController() = default;

void TaskListViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  controller_ =
      std::make_shared<uikit::SegmentedControl>(std::vector<std::string>{"Todas", "Creadas", "Asignadas"});
  controller_->setName("controller");
  controller_->setSelectedSegmentIndex(0);
  table_ = namedView<uikit::TableView>("table");
  // cellForRow asks the table for this identifier, so the prototype has to be registered before
  // the first row is shown.
  table_->registerPrototype(kind_.cellIdentifier, kind_.makeCell);
  root->addSubview(controller_);
  root->addSubview(table_);
  addControls(*root);
  // The screen's own controls (addControls) in a row above the list.
  LayoutRow extra;
  for (const auto& view : root->subviews())
    if (view != controller_ && view != table_) extra.push_back(view);
  std::vector<LayoutRow> rows;
  if (!extra.empty()) rows.push_back(extra);
  rows.push_back({controller_});
  rows.push_back({table_});
  stackLayout(*root, rows);
  setView(root);
}

void TaskListViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  auto self = std::dynamic_pointer_cast<TaskListViewController>(shared_from_this());
  table_->setDataSource(self);
  table_->setDelegate(self);
  // The screen owns the control and the control keeps this action, so a strong capture would be a
  // cycle that keeps both alive.
  std::weak_ptr<TaskListViewController> weak = self;
  controller_->addTarget(
      [weak] {
        if (auto strong = weak.lock()) strong->cambio();
      },
      uikit::ControlEvent::ValueChanged);
}

void TaskListViewController::cambio() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  int64_t selected = controller_->selectedSegmentIndex();
  if (selected >= 0 && selected <= 2) BuscarDatos(selected);
}

void TaskListViewController::BuscarDatos(int64_t iTip) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  startLoad(iTip, false);
}

void TaskListViewController::startLoad(int64_t iTip, bool fromAppearance) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  load(iTip, fromAppearance, false);
}

// Replaces the running load with one for segment `iTip`. The order matters: the old listeners go,
// the number changes and the rows are emptied before new listeners start, so rows of two loads
// cannot mix. When there is an index to read, rows arrive through childEvent and the end through
// finishLoad.
void TaskListViewController::load(int64_t iTip, bool fromAppearance, bool quiet) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (iTip < 0 || iTip > 2) return;
  view(); // the table and the control exist from here on
  listeners_.removeAll();
  // The callbacks capture this number. If load 3 is replaced by load 4, an answer that still
  // carries 3 fails the comparison in childEvent or partLoaded.
  uint64_t generation = ++generation_;
  entries_.clear();
  sources_.clear();
  tareas_.clear();
  reload_.now(*table_);
  // A quiet load still ends in finishLoad, so initialLoadFinished can be called with no
  // loadStarted before it.
  if (!quiet) loadStarted(fromAppearance);

  std::vector<std::string> indexes;
  if (!isSafePathSegment(user_)) {
    std::cout << "No task list without a signed-in user" << std::endl;
  } else {
    if (iTip == 0 || iTip == 1) indexes.push_back("by-owner");
    if (iTip == 0 || iTip == 2) indexes.push_back("by-user");
  }
  partsPending_ = indexes.size();
  // With no index to read no answer would come, so the load ends here and the subclass still gets
  // initialLoadFinished.
  if (indexes.empty()) {
    finishLoad();
    return;
  }
  std::weak_ptr<TaskListViewController> weak =
      std::dynamic_pointer_cast<TaskListViewController>(shared_from_this());
  auto done = [weak, generation] {
    if (auto self = weak.lock()) self->partLoaded(generation);
  };
  for (const auto& index : indexes) {
    VODDatabaseQuery query = ref_.child("tasks").child(index).child(user_).queryOrderedByChild("TimeStamp");
    // Each index has its own bit, so one number can record both: 1 by-owner, 2 by-user, 3 a task
    // found in both.
    unsigned source = index == "by-owner" ? 1u : 2u;
    // Additions, changes and removals: the list follows the index while it is open.
    for (int64_t type :
         {VODDataEventTypeChildAdded, VODDataEventTypeChildChanged, VODDataEventTypeChildRemoved}) {
      auto handle = query.observeEventType(
          type,
          [weak, generation, source, type](const VODDataSnapshot& snapshot) {
            if (auto self = weak.lock()) self->childEvent(generation, source, type, snapshot);
          },
          [type](const Error& error) {
            // Three listeners watch the same query; logging for one of them keeps a cancelled
            // index from printing the error three times.
            if (type == VODDataEventTypeChildAdded) std::cout << error.localizedDescription() << std::endl;
          });
      listeners_.add(query, handle);
    }
    // Answers after the listener's initial children (or is cancelled with it).
    query.observeSingleEventOfType(
        VODDataEventTypeValue, [done](const VODDataSnapshot&) { done(); },
        [done](const Error& error) {
          // A failed read counts as answered too; otherwise partsPending_ would stay above 0 and
          // initialLoadFinished would not be called.
          std::cout << error.localizedDescription() << std::endl;
          done();
        });
  }
}

// For segment 0 the count goes 2, 1, 0 and the second answer finishes the load, whichever index it
// comes from. The test for 0 also keeps the unsigned count from wrapping around.
void TaskListViewController::partLoaded(uint64_t generation) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (generation != generation_ || partsPending_ == 0) return;
  if (--partsPending_ == 0) finishLoad();
}

void TaskListViewController::finishLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Rows of the initial data may still wait for a posted reload; reloading now shows them before
  // the subclass's hook is called.
  if (reload_.posted()) reload_.now(*table_);
  ++initialLoads_;
  initialLoadFinished();
}

// Applies one event to sources_, entries_ and tareas_. A removal clears the bit of its index;
// additions and changes share one path, which reads the record and either takes the row out or
// puts it at its place.
void TaskListViewController::childEvent(uint64_t generation, unsigned source, int64_t type,
                                        const VODDataSnapshot& snapshot) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (generation != generation_) return;
  std::string key = snapshot.key().value_or("");
  if (type == VODDataEventTypeChildRemoved) {
    // Segment 0 reads two indexes: the row goes when neither holds the task any more.
    auto found = sources_.find(key);
    if (found == sources_.end()) return;
    // A task in both indexes has 3: a removal from by-owner leaves 2 and the row stays, then one
    // from by-user leaves 0 and the row goes.
    found->second &= ~source;
    if (found->second != 0) return;
    sources_.erase(found);
    if (removeRow(key)) reload_.schedule(table_);
    return;
  }
  // A malformed record gives nullopt and is treated as not listed, so a row already shown leaves
  // when its record turns bad.
  std::optional<TaskRow> task = readTaskRow(key, snapshot.value());
  bool listed =
      task && task->status == kind_.status && (task->row->owner == user_ || task->row->usuario == user_);
  if (!listed) {
    // A task that no longer belongs here (finished, reopened, not the user's) leaves the list.
    if (auto found = sources_.find(key); found != sources_.end()) {
      found->second &= ~source;
      if (found->second == 0) sources_.erase(found);
    }
    if (removeRow(key)) reload_.schedule(table_);
    return;
  }
  sources_[key] |= source;
  // One row per task (a task of both indexes, assigned to oneself, too), at its place by
  // "TimeStamp": a changed task takes its new place.
  removeRow(key);
  Entry entry{task->timeStamp, task->row};
  // Equal stamps are ordered by id, larger first, so such rows have a fixed order whatever order
  // their events arrive in.
  auto newerFirst = [](const Entry& a, const Entry& b) {
    return a.timeStamp != b.timeStamp ? a.timeStamp > b.timeStamp : a.row->id > b.row->id;
  };
  // Finds the first entry the new one precedes: with stamps 30, 20, 10 and a new 25 that is index
  // 1, between 30 and 20.
  auto position = std::upper_bound(entries_.begin(), entries_.end(), entry, newerFirst);
  // tareas_ goes first because `position` points into entries_, and inserting there invalidates
  // it.
  tareas_.insert(tareas_.begin() + (position - entries_.begin()), task->row);
  entries_.insert(position, std::move(entry));
  reload_.schedule(table_);
}

// Both vectors lose the same index, which keeps them parallel. sources_ is left to the caller,
// since childEvent also uses this to move a row that stays listed.
bool TaskListViewController::removeRow(const std::string& id) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.row->id == id; });
  if (found == entries_.end()) return false;
  tareas_.erase(tareas_.begin() + (found - entries_.begin()));
  entries_.erase(found);
  return true;
}

// Calls `then` at most once: immediately with false when user_ fails the id check, otherwise after
// the second answer, and not at all if the screen is gone by then.
void TaskListViewController::checkTasksExist(std::function<void(TaskListViewController&, bool)> then) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!isSafePathSegment(user_)) {
    ++existenceChecks_;
    then(*this, false);
    return;
  }
  struct Check {
    int answers = 0;
    bool exists = false;
  };
  auto check = std::make_shared<Check>();
  std::weak_ptr<TaskListViewController> weak =
      std::dynamic_pointer_cast<TaskListViewController>(shared_from_this());
  auto answer = [weak, check, then](bool exists) {
    check->exists = check->exists || exists;
    if (++check->answers < 2) return;
    if (auto self = weak.lock()) {
      ++self->existenceChecks_;
      then(*self, check->exists);
    }
  };
  for (const char* index : {"by-owner", "by-user"}) {
    ref_.child("tasks").child(index).child(user_).queryLimitedToLast(1).observeSingleEventOfType(
        VODDataEventTypeValue, [answer](const VODDataSnapshot& snapshot) { answer(snapshot.exists()); },
        [answer](const Error& error) {
          std::cout << error.localizedDescription() << std::endl;
          answer(false);
        });
  }
}

void TaskListViewController::loadOnAppearance() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // A generation_ of 0 means no load has begun; after the first one, finding no task leaves the
  // rows and listeners alone.
  checkTasksExist([](TaskListViewController& self, bool exists) {
    if (exists)
      self.startLoad(0, true);
    else if (self.generation_ == 0 && isSafePathSegment(self.user_))
      self.load(0, false, true);
  });
}

// ---- Table.

int64_t TaskListViewController::tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return rowCount(tareas_);
}

std::shared_ptr<uikit::TableViewCell>
TaskListViewController::tableViewCellForRowAtIndexPath(uikit::TableView& tableView,
                                                       const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return cellForRow<TaskTableViewCell>(tableView, indexPath, kind_.cellIdentifier, tareas_,
                                       [](TaskTableViewCell& cell, const Tareas& row) { cell.show(row); });
}

void TaskListViewController::tableViewDidSelectRowAtIndexPath(uikit::TableView&,
                                                              const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (std::shared_ptr<Tareas> row = rowAt(tareas_, indexPath)) chooseTask(*row);
}

// Copies the task's fields, because childEvent may replace or remove the row while the alert is
// open. The owner is tested first, so someone who assigned a task to themselves gets the owner's
// alert, with its delete action.
void TaskListViewController::chooseTask(const Tareas& row) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  titulo_ = row.titulo;
  ownerID_ = row.owner;
  userID_ = row.usuario;
  taskID_ = row.id;
  if (ownerID_ == user_)
    alertasOwner(titulo_, "¿Desea revisar esta tarea?");
  else if (userID_ == user_)
    alertasUser(titulo_, kind_.assigneeMessage);
  else
    alertasNonUser(titulo_, "Usted no esta asignado a esta tarea");
}

// ---- Alerts.

namespace {

using Handler = void (TaskListViewController::*)();

// A null handler leaves `run` empty, so that action runs no code of the screen. The others call
// their member function through a weak pointer, so an open alert's actions do not keep the screen
// alive.
void present(TaskListViewController& screen, const std::string& title, const std::string& message,
             std::initializer_list<std::pair<const char*, Handler>> actions) {
  auto alert = AlertController::alertControllerWithTitle(title, message, AlertController::Style::Alert);
  std::weak_ptr<TaskListViewController> weak =
      std::dynamic_pointer_cast<TaskListViewController>(screen.shared_from_this());
  for (const auto& [actionTitle, handler] : actions) {
    AlertAction::Handler run;
    if (handler)
      run = [weak, handler = handler](AlertAction&) {
        if (auto self = weak.lock()) ((*self).*handler)();
      };
    alert->addAction(AlertAction::actionWithTitle(actionTitle, AlertAction::Style::Default, std::move(run)));
  }
  screen.presentViewController(alert, true, nullptr);
}

} // namespace

void TaskListViewController::alertasOwner(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  present(*this, title, message,
          {{"Eliminar", &TaskListViewController::eliminar},
           {"Cancelar", nullptr},
           {"Revisar", &TaskListViewController::editar}});
}

void TaskListViewController::alertasUser(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  present(*this, title, message,
          {{"Cancelar", nullptr}, {kind_.assigneeAction, &TaskListViewController::editar}});
}

void TaskListViewController::alertasNonUser(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  present(*this, title, message, {{"Cerrar", nullptr}});
}

void TaskListViewController::pregunta(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  present(*this, title, message,
          {{"Cancelar", nullptr}, {"Eliminar", &TaskListViewController::confEliminar}});
}

// The id is stored before the scene is made, so it is in place from the new screen's start.
void TaskListViewController::editar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  UserDefaults::standard()->setObject("taskid", Value(taskID_));
  showScene(instantiateMainScene(kReviewScene), kReviewScene);
}

void TaskListViewController::eliminar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  pregunta("Eliminar Tarea: " + titulo_, "¿Esta seguro de elimnar esta tarea?");
}

// Uses the ids chooseTask remembered, so a selection must have come first.
bool TaskListViewController::removeSelectedTask() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return removeTask(ref_, taskID_, ownerID_, userID_);
}

void TaskListViewController::confEliminar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  removeSelectedTask();
  BuscarDatos(0);
}

} // namespace vod::app
