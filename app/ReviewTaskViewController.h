// ReviewTaskViewController: the task review screen, scene "review". It shows the task whose id the
// hand-over key "taskid" holds (title, deadline, details, assignee, owner) and under it the task's
// comment thread, newest first (CommTableViewCell rows, "LabelCell").
//
// The comment field `txtComment`, the finish button `btcomplete` and the add button `btAdd` start
// hidden and are shown, in that order, only once the task record has been read with "Status" 0.
// The record is followed while the screen is open (the device's offline store may answer first
// with what it last held): its fields and controls show the record as it is now. The person's own
// index copies (tasks/by-user/{uid}/{task}, tasks/by-owner/{uid}/{task}, from which the lists come)
// are followed beside tasks/global/{task}, and the newest of them by "TimeStamp" is shown, so a task
// listed offline opens offline too and can be commented or finished. When the device holds nothing
// of the task and the backend cannot be reached once a hold's bound (kMaxTouchHold) has passed, the
// label txtAviso says so until the task comes.
// `btAdd` is enabled only once the signed-in user's own record has given the author's "Nombre".
//
// Finishing asks "Finalizar Tarea" for the word "YES" (exactly); any other answer asks again. A
// finish or a comment changes only "Status", "Updated" and "TimeStamp" of the task's three copies,
// in one update whose paths come from the checked task id, "Owner" and "User" as read; so a field
// changed elsewhere is never overwritten, and nothing is sent before the record has been read. A
// finish leaves onfinish/{r}/{x}/{task} = "true" and opens the tab bar on tab 1; a comment is one
// update of comments/{task}/{push id}, oncomments/{r}/{x}/{task}/{push id} = "true" and the
// copies' Status 0, so that a comment the server refuses leaves nothing behind (commentUpdate,
// TaskRecords.h). ({r}, {x}: the other party and the user who acted, owner or assignee.)
//
// The thread listens for added and removed comments while the screen lives (the listeners go with
// it), each placed by the comment before it in the thread's order; a record without a text
// "Comment" is not listed. Selecting a comment stores its id under "commid"
// and opens the photo list, scene "fotos". The "Fotos" button (btFotos) opens it only when
// "commid" names a comment this thread lists; otherwise an alert "Fotos" asks to select a comment
// of this task first, and nothing else happens.
//
// The title shows at most kTaskTitleLines lines and the details at most kTaskDetailsLines, so that
// the screen's controls and comment thread stay in the window whatever the task holds; "Ver más"
// (btMoreTask), shown while either text goes on, shows the whole title and details in an alert
// ("Cerrar" closes it), whose text scrolls where it is longer than the window.
//
// Thread safety: main queue only.
#pragma once

#include "app/ActivityInicator.h"
#include "app/Comments.h"
#include "app/ListenerBag.h"
#include "app/TableRows.h"
#include "database/sync/VODDatabaseReference.h"
#include "platform/text/Value.h"
#include "platform/uikit/Controls.h"
#include "platform/uikit/TableView.h"
#include "platform/uikit/ViewController.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod::app {

// The lines of a task's title and of its details that the screen shows.
inline constexpr size_t kTaskTitleLines = 3;
inline constexpr size_t kTaskDetailsLines = 8;

// A comment's row: its text in at most the row's `shownLines` lines; "Ver más" (btMore), shown
// while the text goes on, shows more of it. "Fotos" (imFoto), shown when the comment has photos,
// opens them as a tap on the row does (the table's delegate selects the row).
class CommTableViewCell : public uikit::TableViewCell {
 public:
  CommTableViewCell();
  void show(const Comments& row);
  void showMore();
  void showFotos();

  std::shared_ptr<uikit::Label> txtComm, txtOwner, txtDate, txtID;
  std::shared_ptr<uikit::Button> imFoto, btMore;

 private:
  std::weak_ptr<const Comments> row_;
  bool moreWired_ = false;
};

class ReviewTaskViewController : public uikit::ViewController,
                                 public uikit::TableViewDataSource,
                                 public uikit::TableViewDelegate {
 public:
  ReviewTaskViewController();
  ~ReviewTaskViewController() override;

  void loadView() override;
  void viewDidLoad() override;

  // Actions.
  void endTask();
  void regresar();
  void fotos();
  void AddComment();
  // The whole title and details in an alert.
  void verMas();

  // The finish prompt; "Finalizar" stores the typed text under "answer" and runs completar.
  void alertas(const std::string& title, const std::string& message);
  // True when the comment field holds text (red border otherwise).
  bool validar();
  // The comment's rewrite of the copies: Status 0, a new Updated and TimeStamp.
  void lastupdate();
  // Finishes the task when "answer" holds exactly "YES"; otherwise prompts again.
  void completar();
  void BuscarDatos();
  void hideKeyboardWhenTappedAround();
  void dismissKeyboard();

  // Table.
  int64_t tableViewNumberOfRowsInSection(uikit::TableView& tableView, int64_t section) override;
  std::shared_ptr<uikit::TableViewCell>
  tableViewCellForRowAtIndexPath(uikit::TableView& tableView, const uikit::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(uikit::TableView& tableView,
                                        const uikit::IndexPath& indexPath) override;

  const std::string& user() const { return user_; }
  const std::string& taskid() const { return taskid_; }
  const std::string& author() const { return author_; }
  int64_t completed() const { return completed_; }
  bool taskLoaded() const { return taskLoaded_; }
  const std::vector<std::shared_ptr<Comments>>& comments() const { return comments_; }
  const std::shared_ptr<ActivityInicator>& actInd() const { return actInd_; }
  const std::shared_ptr<uikit::Button>& btAdd() const { return btAdd_; }
  const std::shared_ptr<uikit::Button>& btcomplete() const { return btcomplete_; }
  const std::shared_ptr<uikit::TextField>& txtComment() const { return txtComment_; }
  const std::shared_ptr<uikit::TableView>& table() const { return table_; }
  // Comment events received by the running thread load.
  uint64_t received() const { return received_; }

 private:
  // The task's records the screen follows: its global record and the person's own index copies.
  enum class TaskCopy : size_t { kGlobal, kAssigned, kOwned };
  struct TaskShown {
    Value value;
    std::string owner, assignee;
    int64_t status = 0;
    int64_t timeStamp = 0; // 0 when the record has none
  };
  // One copy as it now is: the screen shows the newest valid copy.
  void taskRead(TaskCopy copy, const VODDataSnapshot& snapshot);
  // A copy's record when it is one of this task (with one log line when it is not); nullopt for
  // nothing there.
  std::optional<TaskShown> readCopy(TaskCopy copy, const Value& value) const;
  // The word that the device holds nothing of the task (txtAviso): shown while no copy has been
  // read, the backend cannot be reached and a hold's bound has passed since the screen loaded.
  void showNotHeld();
  void authorRead(const VODDataSnapshot& snapshot);
  void commentAdded(const VODDataSnapshot& snapshot, const std::optional<std::string>& previous);
  // The three copies' Status, Updated and TimeStamp in one update; false (nothing sent) before
  // the task has been read.
  bool writeStatus(int64_t status);

  std::shared_ptr<uikit::Label> txtLimite_, txtTitulo_, txtDetalle_, txtUser_, txtOwner_, txtAviso_;
  std::shared_ptr<uikit::TextField> txtComment_;
  std::shared_ptr<uikit::TableView> table_;
  std::shared_ptr<uikit::Button> btcomplete_, btAdd_, btBack_, btFotos_, btMoreTask_;
  VODDatabaseReference ref_;
  std::string user_;
  std::shared_ptr<ActivityInicator> actInd_;
  std::string sOwner_, sCorr_, sNomb_, sID_, sOwnName_;
  int64_t completed_ = 99;
  std::vector<std::shared_ptr<Comments>> comments_; // newest first
  std::vector<std::shared_ptr<Comments>> thread_;   // oldest first, as the query orders them
  std::vector<std::string> order_;                  // every comment's key in the query's order
  std::string taskid_;
  std::string author_;
  bool taskLoaded_ = false;
  bool connected_ = false;   // the person's database client is connected to the backend
  bool boundPassed_ = false; // a hold's bound has passed since the screen loaded
  uint64_t received_ = 0;
  TableReload reload_; // comments arriving together are shown with one reload
  ListenerBag listeners_;
  ListenerBag taskListener_;                       // the task's records, while the screen lives
  std::array<std::optional<TaskShown>, 3> copies_; // each TaskCopy as last read (nullopt: none valid)
  Value global_;                                   // the global record as last read
};

} // namespace vod::app
