#include "app/ReviewTaskViewController.h"

#include "app/AccountScreens.h"
#include "app/BusyToken.h"
#include "app/CommentSize.h"
#include "app/DateText.h"
#include "app/Layout.h"
#include "app/LiveRows.h"
#include "app/Notices.h"
#include "app/PathSegment.h"
#include "app/RecordReader.h"
#include "app/Scenes.h"
#include "app/SignedInUser.h"
#include "app/TableRows.h"
#include "app/TaskRecords.h"
#include "app/UserDatabase.h"
#include "app/ViewParts.h"
#include "database/sync/VODDataSnapshot.h"
#include "database/sync/VODServerValue.h"
#include "platform/stores/UserDefaults.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/uikit/Alert.h"
#include "platform/uikit/TextMetrics.h"

#include <algorithm>
#include <iostream>

namespace vod::app {

namespace {

std::string textOf(const Value& record, std::string_view field) {
  const Value* found = record.isDictionary() ? record.find(field) : nullptr;
  return found && found->isString() ? found->asString() : std::string();
}

constexpr char kFinishTitle[] = "Finalizar Tarea";
constexpr char kFinishMessage[] = "¿Esta seguro de haber finalizado la tarea?";
constexpr char kFinishRetry[] = "¿Esta seguro de haber finalizado la tarea? - Debe escribir YES";
constexpr char kFotosTitle[] = "Fotos";
constexpr char kNotHeld[] =
    "Esta tarea no está guardada en este dispositivo; se mostrará cuando haya conexión";
constexpr char kChooseComment[] =
    "Seleccione primero un comentario de esta tarea para ver o agregar sus fotos";

} // namespace

// ---- Cell.

CommTableViewCell::CommTableViewCell()
    : uikit::TableViewCell("LabelCell"), txtComm(namedView<uikit::Label>("txtComm")),
      txtOwner(namedView<uikit::Label>("txtOwner")), txtDate(namedView<uikit::Label>("txtDate")),
      txtID(namedView<uikit::Label>("txtID")), imFoto(namedView<uikit::Button>("imFoto")),
      btMore(namedView<uikit::Button>("btMore")) {
  imFoto->setTitle("Fotos");
  addSubview(imFoto);
  btMore->setTitle("Ver más");
  btMore->setHidden(true);
  addSubview(btMore);
  // The comment across the whole row, in as many lines as it needs up to the row's cap.
  txtComm->setNumberOfLines(kCommentLines);
  cellLayout(*this, {{txtOwner, txtDate}, {txtComm}, {txtID, imFoto, btMore}});
}

void CommTableViewCell::show(const Comments& row) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!moreWired_) { // here, where the cell is shared and can be held weakly
    moreWired_ = true;
    std::weak_ptr<uikit::View> weak = weak_from_this();
    btMore->addTarget(
        [weak] {
          if (auto cell = std::static_pointer_cast<CommTableViewCell>(weak.lock())) cell->showMore();
        },
        uikit::ControlEvent::TouchUpInside);
    imFoto->addTarget(
        [weak] {
          if (auto cell = std::static_pointer_cast<CommTableViewCell>(weak.lock())) cell->showFotos();
        },
        uikit::ControlEvent::TouchUpInside);
  }
  row_ = row.weak_from_this();
  txtComm->setNumberOfLines(row.shownLines);
  showLabel(txtComm, row.comm, *this);
  showLabel(txtOwner, row.author, *this);
  showLabel(txtDate, row.date, *this);
  showLabel(txtID, row.id, *this);
  if (imFoto) imFoto->setHidden(row.foto != 1);
  btMore->setHidden(!uikit::wrapText(row.comm, cellLineWidth(), row.shownLines).truncated);
}

void CommTableViewCell::showMore() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  size_t lines = txtComm->numberOfLines() * kMoreLinesFactor;
  if (auto row = row_.lock()) row->shownLines = lines; // kept when the thread is shown again
  txtComm->setNumberOfLines(lines);
  btMore->setHidden(!uikit::wrapText(txtComm->text(), cellLineWidth(), lines).truncated);
}

void CommTableViewCell::showFotos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // What a tap on the row's text does: its table's delegate selects the row.
  auto table = std::dynamic_pointer_cast<uikit::TableView>(superview());
  if (!table) return;
  std::optional<uikit::IndexPath> path = table->indexPathForCell(*this);
  auto delegate = table->delegate();
  if (path && delegate) delegate->tableViewDidSelectRowAtIndexPath(*table, *path);
}

// ---- Screen.

ReviewTaskViewController::ReviewTaskViewController()
    : ref_(userDatabaseRoot()), user_(signedInUid()), actInd_(std::make_shared<ActivityInicator>()) {
  setTitle("Revisar");
}

ReviewTaskViewController::~ReviewTaskViewController() = default;

void ReviewTaskViewController::loadView() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto root = std::make_shared<uikit::View>(uikit::mainScreenBounds());
  txtTitulo_ = namedView<uikit::Label>("txtTitulo");
  txtLimite_ = namedView<uikit::Label>("txtLimite");
  txtDetalle_ = namedView<uikit::Label>("txtDetalle");
  txtUser_ = namedView<uikit::Label>("txtUser");
  txtOwner_ = namedView<uikit::Label>("txtOwner");
  txtAviso_ = namedView<uikit::Label>("txtAviso");
  txtAviso_->setHidden(true);
  txtComment_ = namedView<uikit::TextField>("txtComment");
  txtComment_->setPlaceholder("Comentario");
  table_ = namedView<uikit::TableView>("table");
  table_->registerPrototype("LabelCell", [] { return std::make_shared<CommTableViewCell>(); });
  btcomplete_ = screenButton(*this, "btcomplete", "Finalizar", &ReviewTaskViewController::endTask);
  btAdd_ = screenButton(*this, "btAdd", "Agregar", &ReviewTaskViewController::AddComment);
  btBack_ = screenButton(*this, "btBack", "Regresar", &ReviewTaskViewController::regresar);
  btFotos_ = screenButton(*this, "btFotos", "Fotos", &ReviewTaskViewController::fotos);
  btMoreTask_ = screenButton(*this, "btMoreTask", "Ver más", &ReviewTaskViewController::verMas);
  btMoreTask_->setHidden(true);
  txtTitulo_->setNumberOfLines(kTaskTitleLines);
  txtDetalle_->setNumberOfLines(kTaskDetailsLines);
  // Shown only for a pending task, once its record has been read; the add button only once the
  // author's name is known too.
  txtComment_->setHidden(true);
  btcomplete_->setHidden(true);
  btAdd_->setHidden(true);
  btAdd_->setEnabled(false);
  for (auto view : std::initializer_list<std::shared_ptr<uikit::View>>{
           txtAviso_, txtTitulo_, txtLimite_, txtDetalle_, txtUser_, txtOwner_, btMoreTask_, btBack_,
           btFotos_, btcomplete_, txtComment_, btAdd_, table_})
    root->addSubview(view);
  stackLayout(*root, {{txtAviso_},
                      {txtTitulo_},
                      {txtLimite_, txtUser_},
                      {txtDetalle_},
                      {txtOwner_, btMoreTask_},
                      {btBack_, btFotos_, btcomplete_},
                      {txtComment_, btAdd_},
                      {table_}});
  setView(root);
}

void ReviewTaskViewController::viewDidLoad() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  uikit::ViewController::viewDidLoad();
  auto self = std::dynamic_pointer_cast<ReviewTaskViewController>(shared_from_this());
  table_->setDataSource(self);
  table_->setDelegate(self);
  hideKeyboardWhenTappedAround();
  for (auto& field : {txtLimite_, txtTitulo_, txtDetalle_, txtUser_, txtOwner_}) field->setText("");
  txtComment_->setText("");
  for (auto view : std::initializer_list<std::shared_ptr<uikit::View>>{txtLimite_, txtTitulo_, txtDetalle_,
                                                                       txtUser_, txtOwner_, table_})
    lightBorder(*view);

  Value stored = UserDefaults::standard()->objectForKey("taskid");
  taskid_ = stored.isString() ? stored.asString() : std::string();
  if (!isSafePathSegment(taskid_)) {
    std::cout << "Refusing task id \"" << taskid_ << "\": not a valid id" << std::endl;
    taskid_.clear();
    return;
  }
  std::weak_ptr<ReviewTaskViewController> weak = self;
  auto logError = [](const Error& error) { std::cout << error.localizedDescription() << std::endl; };
  // The record is followed while the screen is open: the device's offline store may answer first
  // with what it last held, and the backend then with the task as it is (finished elsewhere, say),
  // so nothing is written from a stale "Status". Besides its global record, the person's own index
  // copies are followed: the lists come from them, so a task listed offline is held there even when
  // its global record never reached this device.
  std::vector<std::pair<TaskCopy, VODDatabaseQuery>> copies{
      {TaskCopy::kGlobal, ref_.child("tasks").child("global").child(taskid_)}};
  if (isSafePathSegment(user_)) {
    copies.emplace_back(TaskCopy::kAssigned,
                        ref_.child("tasks").child("by-user").child(user_).child(taskid_));
    copies.emplace_back(TaskCopy::kOwned, ref_.child("tasks").child("by-owner").child(user_).child(taskid_));
  }
  for (auto& [copy, query] : copies)
    taskListener_.add(query, query.observeEventType(
                                 VODDataEventTypeValue,
                                 [weak, copy](const VODDataSnapshot& snapshot) {
                                   if (auto strong = weak.lock()) strong->taskRead(copy, snapshot);
                                 },
                                 logError));
  // Where the device holds nothing of the task while the backend cannot be reached, the person is
  // told so once the bound of a hold has passed; the task is shown when it comes.
  VODDatabaseQuery connected = connectedFlag(ref_);
  taskListener_.add(
      connected, connected.observeEventType(VODDataEventTypeValue, [weak](const VODDataSnapshot& snapshot) {
        auto strong = weak.lock();
        if (!strong) return;
        strong->connected_ = saysConnected(snapshot);
        strong->showNotHeld();
      }));
  DispatchQueue::main()->after(kMaxTouchHold, [weak] {
    if (auto strong = weak.lock()) {
      strong->boundPassed_ = true;
      strong->showNotHeld();
    }
  });
  if (isSafePathSegment(user_)) {
    ref_.child("us3r1nf0")
        .child(user_)
        .observeSingleEventOfType(
            VODDataEventTypeValue,
            [weak](const VODDataSnapshot& snapshot) {
              if (auto strong = weak.lock()) strong->authorRead(snapshot);
            },
            logError);
  } else {
    std::cout << "No comments without a signed-in user" << std::endl;
  }
  BuscarDatos();
}

void ReviewTaskViewController::taskRead(TaskCopy copy, const VODDataSnapshot& snapshot) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  Value value = snapshot.value();
  if (copy == TaskCopy::kGlobal) global_ = value;
  copies_[static_cast<size_t>(copy)] = readCopy(copy, value);
  // The copies are written together; the one last written is shown (a copy the device kept from an
  // earlier answer may be older than another), the global record on a tie.
  const TaskShown* shown = nullptr;
  for (const std::optional<TaskShown>& candidate : copies_)
    if (candidate && (!shown || candidate->timeStamp > shown->timeStamp)) shown = &*candidate;
  if (shown)
    value = shown->value;
  else
    value = global_;
  txtTitulo_->setText(textOf(value, "Title"));
  txtLimite_->setText(textOf(value, "Date"));
  txtDetalle_->setText(textOf(value, "Details"));
  txtUser_->setText(textOf(value, "Asigned"));
  txtOwner_->setText(textOf(value, "OwnerName"));
  // The labels have their frames now (a label's new text lays its screen out again).
  bool cut = false;
  for (const auto& [label, lines] :
       {std::pair{txtTitulo_, kTaskTitleLines}, {txtDetalle_, kTaskDetailsLines}})
    cut = cut || uikit::wrapText(label->text(), label->frame().size.width, lines).truncated;
  btMoreTask_->setHidden(!cut);
  if (!shown) return;
  sOwner_ = shown->owner;
  sCorr_ = textOf(value, "Mail");
  sNomb_ = textOf(value, "Asigned");
  sID_ = shown->assignee;
  sOwnName_ = textOf(value, "OwnerName");
  completed_ = shown->status;
  taskLoaded_ = true;
  showNotHeld();
  bool pending = completed_ == 0;
  txtComment_->setHidden(!pending);
  btcomplete_->setHidden(!pending);
  btAdd_->setHidden(!pending);
}

std::optional<ReviewTaskViewController::TaskShown>
ReviewTaskViewController::readCopy(TaskCopy copy, const Value& value) const {
  if (!value.isDictionary()) return std::nullopt; // nothing there
  RecordReader reader(taskid_, value);
  TaskShown task;
  task.value = value;
  task.owner = reader.text("Owner");
  reader.text("Mail");
  reader.text("Asigned");
  task.assignee = reader.text("User");
  reader.text("OwnerName");
  task.status = reader.integer("Status");
  if (!reader.valid()) return std::nullopt;
  if (!isSafePathSegment(task.owner) || !isSafePathSegment(task.assignee)) {
    std::cout << "Refusing task " << taskid_ << ": its \"Owner\" or \"User\" is not a user id" << std::endl;
    return std::nullopt;
  }
  // A person's copy is the person's own: an assignee's under by-user, an owner's under by-owner.
  if ((copy == TaskCopy::kAssigned && task.assignee != user_) ||
      (copy == TaskCopy::kOwned && task.owner != user_)) {
    std::cout << "Skipping a copy of task " << taskid_ << " kept under another person's index" << std::endl;
    return std::nullopt;
  }
  if (const Value* stamp = value.find("TimeStamp"); stamp && stamp->isNumber())
    task.timeStamp = stamp->asInt64();
  return task;
}

void ReviewTaskViewController::showNotHeld() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  bool shown = !taskLoaded_ && boundPassed_ && !connected_;
  txtAviso_->setText(shown ? kNotHeld : "");
  txtAviso_->setHidden(!shown);
}

void ReviewTaskViewController::authorRead(const VODDataSnapshot& snapshot) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  RecordReader reader(user_, snapshot.value());
  std::string name = reader.text("Nombre");
  if (!reader.valid() || name.empty()) return;
  author_ = name;
  btAdd_->setEnabled(true);
}

bool ReviewTaskViewController::validar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (txtComment_->text().empty()) {
    txtComment_->layer().setBorderWidth(1.0);
    txtComment_->layer().setBorderColor(uikit::Color::redColor());
    return false;
  }
  txtComment_->layer().setBorderWidth(0.0);
  txtComment_->layer().setBorderColor(uikit::Color::grayColor());
  return true;
}

bool ReviewTaskViewController::writeStatus(int64_t status) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!taskLoaded_) {
    std::cout << "The task has not been read yet: nothing written" << std::endl;
    return false;
  }
  Dictionary changes;
  if (!addTaskState(changes, taskid_, sOwner_, sID_, status, dateText(std::chrono::system_clock::now())))
    return false;
  ref_.updateChildValues(changes);
  return true;
}

void ReviewTaskViewController::lastupdate() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  writeStatus(0);
}

void ReviewTaskViewController::endTask() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  alertas(kFinishTitle, kFinishMessage);
}

void ReviewTaskViewController::alertas(const std::string& title, const std::string& message) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto alert =
      uikit::AlertController::alertControllerWithTitle(title, message, uikit::AlertController::Style::Alert);
  std::weak_ptr<uikit::AlertController> weakAlert = alert;
  std::weak_ptr<ReviewTaskViewController> weak =
      std::dynamic_pointer_cast<ReviewTaskViewController>(shared_from_this());
  auto finish = uikit::AlertAction::actionWithTitle(
      "Finalizar", uikit::AlertAction::Style::Default, [weak, weakAlert](uikit::AlertAction&) {
        auto self = weak.lock();
        auto shown = weakAlert.lock();
        if (!self || !shown || shown->textFields().empty()) return;
        auto defaults = UserDefaults::standard();
        defaults->setObject("answer", Value(shown->textFields().front()->text()));
        defaults->synchronize();
        self->completar();
      });
  auto cancel = uikit::AlertAction::actionWithTitle("Cancel", uikit::AlertAction::Style::Cancel);
  alert->addTextFieldWithConfigurationHandler(
      [](uikit::TextField& field) { field.setPlaceholder("Escriba YES"); });
  alert->addAction(finish);
  alert->addAction(cancel);
  presentViewController(alert, true, nullptr);
}

void ReviewTaskViewController::completar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  Value answer = UserDefaults::standard()->objectForKey("answer");
  if (!answer.isString() || answer.asString() != "YES") {
    alertas(kFinishTitle, kFinishRetry);
    return;
  }
  if (!writeStatus(1)) return;
  if (user_ == sID_)
    ref_.child("onfinish").child(sOwner_).child(sID_).child(taskid_).setValue(Value("true"));
  else
    ref_.child("onfinish").child(sID_).child(sOwner_).child(taskid_).setValue(Value("true"));
  UserDefaults::standard()->setObject("select", Value(int64_t(1)));
  auto tabBar = instantiateMainScene(kTabBarScene);
  showScene(tabBar, kTabBarScene);
}

void ReviewTaskViewController::regresar() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  showScene(instantiateMainScene(kTabBarScene), kTabBarScene);
}

void ReviewTaskViewController::verMas() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  app::alertas(*this, txtTitulo_->text(), txtDetalle_->text());
}

void ReviewTaskViewController::fotos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  // Only a comment of this task, as the thread lists it: "commid" may still name a comment of
  // another task, whose photos would be stored where nobody finds them.
  Value stored = UserDefaults::standard()->objectForKey("commid");
  std::string commid = stored.isString() ? stored.asString() : std::string();
  bool ofThisTask = !commid.empty() && std::any_of(comments_.begin(), comments_.end(),
                                                   [&](const auto& row) { return row->id == commid; });
  if (!ofThisTask) {
    app::alertas(*this, kFotosTitle, kChooseComment);
    return;
  }
  showScene(instantiateMainScene(kFotosScene), kFotosScene);
}

// ---- Comment thread.

void ReviewTaskViewController::AddComment() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  if (!validar()) return;
  if (!taskLoaded_ || author_.empty() || !isSafePathSegment(user_)) {
    std::cout << "The task or the author has not been read yet: no comment written" << std::endl;
    return;
  }
  std::string date = dateText(std::chrono::system_clock::now());
  Dictionary record{{"Comment", Value(txtComment_->text())},
                    {"Author", Value(author_)},
                    {"Date", Value(date)},
                    {"Foto", Value(int64_t(0))},
                    {"TimeStamp", Value(VODServerValue::timestamp())}};
  // The comment, its marker and the copies' new state go in one update (commentUpdate): a comment
  // the server refuses (too large, no longer allowed) leaves nothing behind, and is told to the
  // person, wherever they are by then. What the backend would refuse for its size is refused here,
  // before anything is written; the text stays.
  std::optional<Dictionary> update = commentUpdate(ref_, taskid_, sOwner_, sID_, user_, record, date);
  if (update && !fitsOneMessage("/", Value(*update))) {
    app::alertas(*this, kCommentTooLargeTitle, kCommentTooLarge);
    return;
  }
  if (update)
    ref_.updateChildValues(*update, [user = user_](const OptionalError& error, const VODDatabaseReference&) {
      if (!error) return;
      std::cout << "Comment not written: " << error->localizedDescription() << std::endl;
      tellPerson(user, "Error", "No se guardó el comentario: " + error->localizedDescription());
    });
  txtComment_->setText("");
  table_->reloadData();
}

void ReviewTaskViewController::BuscarDatos() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  listeners_.removeAll();
  comments_.clear();
  thread_.clear();
  order_.clear();
  received_ = 0;
  table_->reloadData();
  BusyToken busy(actInd_, view());
  if (!taskid_.empty()) {
    auto self = std::dynamic_pointer_cast<ReviewTaskViewController>(shared_from_this());
    VODDatabaseQuery thread = ref_.child("comments").child(taskid_).queryOrderedByChild("TimeStamp");
    // A comment changed (the server's time stamp of one written offline, say) takes its new
    // place, as one moved does (its changed event follows with the same previous key).
    for (int64_t type : {VODDataEventTypeChildAdded, VODDataEventTypeChildChanged})
      listeners_.observeWithPreviousKey(
          thread, type, self,
          [](ReviewTaskViewController& screen, const VODDataSnapshot& snapshot,
             const std::optional<std::string>& previous) { screen.commentAdded(snapshot, previous); });
    // A comment the server refused (too large, say) is taken back on the device: it leaves.
    listeners_.observe(thread, VODDataEventTypeChildRemoved, self,
                       [](ReviewTaskViewController& screen, const VODDataSnapshot& snapshot) {
                         std::string key = snapshot.key().value_or("");
                         if (!dropRow(screen.thread_, screen.order_, key)) return;
                         dropRow(screen.comments_, key);
                         screen.reload_.schedule(screen.table_);
                       });
    // After each change, the thread in the query's order (LiveRows.h), newest first.
    listeners_.observe(thread, VODDataEventTypeValue, self,
                       [](ReviewTaskViewController& screen, const VODDataSnapshot& value) {
                         if (!settleRows(screen.thread_, screen.order_, childKeys(value))) return;
                         screen.comments_.assign(screen.thread_.rbegin(), screen.thread_.rend());
                         screen.reload_.schedule(screen.table_);
                       });
  }
  busy.end();
}

void ReviewTaskViewController::commentAdded(const VODDataSnapshot& snapshot,
                                            const std::optional<std::string>& previous) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  auto row = std::make_shared<Comments>();
  Value value = snapshot.value();
  // A comment added, or changed: its row so far goes.
  bool listed = dropRow(thread_, snapshot.key().value_or(""));
  if (listed) {
    dropRow(comments_, snapshot.key().value_or(""));
    reload_.schedule(table_);
  }
  // Every comment has its text; a record without one (a lone "Foto" flag) is no comment.
  const Value* text = value.isDictionary() ? value.find("Comment") : nullptr;
  if (!text || !text->isString()) {
    std::cout << "Skipping comment " << snapshot.key().value_or("") << ": it has no text" << std::endl;
    placeKey(order_, snapshot.key().value_or(""), previous);
    return;
  }
  row->comm = textOf(value, "Comment");
  row->author = textOf(value, "Author");
  row->date = textOf(value, "Date");
  const Value* foto = value.isDictionary() ? value.find("Foto") : nullptr;
  row->foto = foto && foto->isNumber() ? foto->asInt64() : 0;
  row->id = snapshot.key().value_or("");
  if (!listed) {
    ++received_;
    std::cout << received_ << std::endl;
  }
  // Newest first: the thread in the query's order (the device's offline store may bring some
  // comments before the backend brings the others), shown the other way round.
  putRow(thread_, order_, row->id, previous, row);
  size_t fromEnd = std::find(thread_.rbegin(), thread_.rend(), row) - thread_.rbegin();
  comments_.insert(comments_.begin() + static_cast<std::ptrdiff_t>(fromEnd), row);
  reload_.schedule(table_);
}

void ReviewTaskViewController::hideKeyboardWhenTappedAround() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  installKeyboardDismissal(*this);
}

void ReviewTaskViewController::dismissKeyboard() {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  view()->endEditing(true);
}

int64_t ReviewTaskViewController::tableViewNumberOfRowsInSection(uikit::TableView&, int64_t) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return rowCount(comments_);
}

std::shared_ptr<uikit::TableViewCell>
ReviewTaskViewController::tableViewCellForRowAtIndexPath(uikit::TableView& tableView,
                                                         const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  return cellForRow<CommTableViewCell>(tableView, indexPath, "LabelCell", comments_,
                                       [](CommTableViewCell& cell, const Comments& row) { cell.show(row); });
}

void ReviewTaskViewController::tableViewDidSelectRowAtIndexPath(uikit::TableView&,
                                                                const uikit::IndexPath& indexPath) {
  VOD_DCHECK_ON_QUEUE(DispatchQueue::main());
  std::shared_ptr<Comments> row = rowAt(comments_, indexPath);
  if (!row) return;
  const std::string& id = row->id;
  if (!isSafePathSegment(id)) {
    std::cout << "Refusing comment id \"" << id << "\": not a valid id" << std::endl;
    return;
  }
  UserDefaults::standard()->setObject("commid", Value(id));
  fotos();
}

} // namespace vod::app
