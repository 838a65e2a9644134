// TaskListViewController: what the pending list (tab 0) and the completed list (tab 1) share: a
// segmented control "controller" choosing which of the signed-in user's tasks are listed, the
// table "table" of Tareas rows, newest "TimeStamp" first, and the row alerts that open a task for
// review or delete it.
//
// Segments: 0 the tasks the user owns or is assigned (tasks/by-owner/{uid} and tasks/by-user/{uid}
// merged, one row per task), 1 those the user owns, 2 those assigned to the user; each ordered by
// "TimeStamp". Only records of the list's "Status" whose "Owner" or "User" is the user are shown;
// malformed records are skipped with a log line (readTaskRow).
//
// The list follows its indexes while it is open: a task added, changed (it takes its new place by
// "TimeStamp", or leaves when it no longer has the list's "Status") or removed elsewhere shows at
// once, one row per task. Rows arriving together are shown with one reload of the table.
//
// A load first removes the listeners of the previous one (and the screen's listeners go with it),
// so no row is listed twice. Its initial data is complete when, for every index it reads, a
// one-time value read of the same query has answered (it answers after the initial children) or
// been cancelled; the subclass then ends its busy state (initialLoadFinished).
//
// Deleting (the owner's "Eliminar", confirmed) is one update that nulls the three copies and the
// task's comment thread; photo records and stored photos stay.
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"
#include "app/ListenerBag.h"
#include "app/TableRows.h"
#include "app/Tareas.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vod::app {

// A task row's cell: eight labels named after their outlets.
class TaskTableViewCell : public uikit::TableViewCell {
 public:
  explicit TaskTableViewCell(std::string reuseIdentifier);
  // Sets the labels from `row`, in the order title, assignee, due date, id, updated, owner, user,
  // owner's name.
  void show(const Tareas& row);

  std::shared_ptr<uikit::Label> txtTitulo, txtAsignado, txtLimite, txtOwner, txtUser, txtID, txtUpdated,
      txtOwnerName;
};

class TaskListViewController : public uikit::ViewController,
                               public uikit::TableViewDataSource,
                               public uikit::TableViewDelegate {
 public:
  struct Kind {
    int64_t status;              // the "Status" listed: 0 pending, 1 finished
    const char* cellIdentifier;  // "PendCell", "LabelCell"
    const char* assigneeMessage; // the assignee's alert message
    const char* assigneeAction;  // the assignee's second action ("Atender", "Revisar")
    std::function<std::shared_ptr<TaskTableViewCell>()> makeCell;
  };

  explicit TaskListViewController(Kind kind);
  ~TaskListViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  // The segmented control's action: loads the selected segment (none selected: nothing).
  void cambio();
  // Loads segment `iTip` (0, 1 or 2; anything else does nothing).
  void BuscarDatos(int64_t iTip);

  // The selection: remembers the task and shows the owner's, the assignee's or the outsider's alert.
  void chooseTask(const Tareas& row);
  void alertasOwner(const std::string& title, const std::string& message);
  void alertasUser(const std::string& title, const std::string& message);
  void alertasNonUser(const std::string& title, const std::string& message);
  void pregunta(const std::string& title, const std::string& message);
  // "Revisar" / "Atender": stores "taskid" and shows the scene "review".
  void editar();
  // "Eliminar": asks for confirmation.
  void eliminar();
  // The confirmed delete (see above), then segment 0 is loaded again.
  virtual void confEliminar();

  // Table.
  int64_t tableViewNumberOfRowsInSection(uikit::TableView& tableView, int64_t section) override;
  std::shared_ptr<uikit::TableViewCell>
  tableViewCellForRowAtIndexPath(uikit::TableView& tableView, const uikit::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& tableView,
                                        const uikit::IndexPath& indexPath) override;

  const std::string& user() const { return user_; }
  const std::vector<std::shared_ptr<Tareas>>& tareas() const { return tareas_; }
  const std::string& taskID() const { return taskID_; }
  const std::shared_ptr<ActivityInicator>& actInd() const { return actInd_; }
  const std::shared_ptr<uikit::TableView>& table() const { return table_; }
  const std::shared_ptr<uikit::SegmentedControl>& controller() const { return controller_; }
  // How many loads have brought their initial data, and how many existence checks have answered
  // (what a test or benchmark waits for).
  uint64_t initialLoads() const { return initialLoads_; }
  uint64_t existenceChecks() const { return existenceChecks_; }

 protected:
  // Starts loading segment `iTip`; `fromAppearance` tells the subclass whether an appearance
  // started it.
  void startLoad(int64_t iTip, bool fromAppearance);
  // Reads the last task of the user's two indexes once and calls `then(exists)` when both have
  // answered (a cancelled read counts as empty).
  void checkTasksExist(std::function<void(TaskListViewController&, bool exists)> then);
  // What an appearance loads: segment 0 when checkTasksExist finds a task. When it finds none and
  // no load has listened yet, segment 0 is listened to quietly all the same (loadStarted is not
  // called, so no busy state), so that a task added later is listed without reopening the screen;
  // a list that has loaded before keeps its rows and its listeners.
  void loadOnAppearance();

  // Hooks: a load starts (the previous one is dropped), its initial data is complete.
  virtual void loadStarted(bool fromAppearance) {}
  virtual void initialLoadFinished() {}
  // The view to add after the segmented control and the table (the pending list's assign button).
  virtual void addControls(uikit::View& root) {}
  // The delete of the selected task (one update); false when its ids fail the check.
  bool removeSelectedTask();

  VODDatabaseReference ref_;
  std::string user_;
  std::shared_ptr<ActivityInicator> actInd_;

 private:
  // startLoad; a quiet load skips the loadStarted hook.
  void load(int64_t iTip, bool fromAppearance, bool quiet);
  // One child event of the index `source` (1 by-owner, 2 by-user) of the load `generation`.
  void childEvent(uint64_t generation, unsigned source, int64_t type, const VODDataSnapshot& snapshot);
  // Takes the row of task `id` out; false when it is not listed.
  bool removeRow(const std::string& id);
  void partLoaded(uint64_t generation);
  void finishLoad();

  Kind kind_;
  std::shared_ptr<uikit::TableView> table_;
  std::shared_ptr<uikit::SegmentedControl> controller_;
  std::string titulo_;
  std::string ownerID_;
  std::string userID_;
  std::string taskID_;
  struct Entry {
    int64_t timeStamp;
    std::shared_ptr<Tareas> row;
  };
  std::vector<Entry> entries_;                        // newest first; tareas_ mirrors the rows
  std::unordered_map<std::string, unsigned> sources_; // task id -> the indexes that hold it now
  // One reload for all the rows that arrive in one turn of the main queue (a load of n rows would
  // otherwise ask for n * n cells).
  TableReload reload_;
  std::vector<std::shared_ptr<Tareas>> tareas_;
  ListenerBag listeners_;
  uint64_t generation_ = 0; // of the running load; answers of older loads are ignored
  size_t partsPending_ = 0;
  uint64_t initialLoads_ = 0;
  uint64_t existenceChecks_ = 0;
};

} // namespace vod::app
