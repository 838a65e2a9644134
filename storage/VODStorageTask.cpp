/*
 * Holds the state every storage task shares and delivers its changes to observers. A subclass
 * starts a fetch with beginFetch, records the outcome through the setters, and passes a snapshot
 * to fireHandlersForStatus, which posts the matching handlers to the callback queue. One
 * non-recursive mutex guards state, fetch and handler tables, so handlers, completions and fetcher
 * calls are copied or moved out and run after it is released. Tasks must be owned by a shared_ptr,
 * because snapshots and fetch callbacks obtain the task from itself.
 */
#include "storage/VODStorageTask.h"

#include "platform/crypto/Uuid.h"
#include "platform/threads/DispatchQueue.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageUtils.h"

namespace vod {

namespace {

constexpr const char* kInvalidObserverStatus =
    "Invalid observer status requested, use one of: VODStorageTaskStatusPause, Resume, Progress, Complete, "
    "or Failure";

// Decides whether a newly added observer fires at once, and is not the inverse of
// VODStorageTaskStatusForState. Running matches both Resume and Progress here, while Queueing,
// Completing and Cancelled match nothing. An observer added for Progress while the task is Running
// can therefore receive a snapshot whose status is Resume.
bool stateMatches(VODStorageTaskStatus status, VODStorageTaskState state) {
  switch (status) {
  case VODStorageTaskStatus::Resume:
    return state == VODStorageTaskState::Resuming || state == VODStorageTaskState::Running;
  case VODStorageTaskStatus::Progress:
    return state == VODStorageTaskState::Running || state == VODStorageTaskState::Progress;
  case VODStorageTaskStatus::Pause:
    return state == VODStorageTaskState::Pausing || state == VODStorageTaskState::Paused;
  case VODStorageTaskStatus::Success:
    return state == VODStorageTaskState::Success;
  case VODStorageTaskStatus::Failure:
    return state == VODStorageTaskState::Failing || state == VODStorageTaskState::Failed;
  default:
    return false;
  }
}

} // namespace

VODStorageTaskStatus VODStorageTaskStatusForState(VODStorageTaskState state) {
  // Switching on the integer lets a value outside the enumerators fall through to Unknown.
  // Cancelled (9) reports Failure, so a cancelled task's snapshot reads like a failed one.
  switch (static_cast<int>(state)) {
  case 1:
  case 2:
  case 3:
    return VODStorageTaskStatus::Resume;
  case 4:
    return VODStorageTaskStatus::Progress;
  case 5:
  case 8:
    return VODStorageTaskStatus::Pause;
  case 6:
  case 10:
    return VODStorageTaskStatus::Success;
  case 7:
  case 9:
  case 11:
    return VODStorageTaskStatus::Failure;
  default:
    return VODStorageTaskStatus::Unknown;
  }
}

// Only the derived status is kept, not the state, so a snapshot can't tell Pausing from Paused or
// Cancelled from Failed. It owns the task strongly, which keeps the task alive while a posted
// handler still holds the snapshot.
VODStorageTaskSnapshot::VODStorageTaskSnapshot(std::shared_ptr<VODStorageTask> task,
                                               VODStorageTaskState state,
                                               std::optional<VODStorageMetadata> metadata,
                                               VODStorageReference reference, VODStorageProgress progress,
                                               OptionalError error)
    : task_(std::move(task)), metadata_(std::move(metadata)), reference_(std::move(reference)),
      progress_(progress), error_(std::move(error)), status_(VODStorageTaskStatusForState(state)) {}

std::string VODStorageTaskSnapshot::description() const {
  switch (status_) {
  case VODStorageTaskStatus::Resume:
    return "<State: Resume>";
  case VODStorageTaskStatus::Progress:
    return "<State: Progress, Progress: " + std::to_string(progress_.completedUnitCount) + " of " +
           std::to_string(progress_.totalUnitCount) + ">";
  case VODStorageTaskStatus::Pause:
    return "<State: Paused>";
  case VODStorageTaskStatus::Success:
    return "<State: Success>";
  case VODStorageTaskStatus::Failure:
    return "<State: Failed, Error: " + (error_ ? error_->description() : std::string("(null)")) + ">";
  default:
    return "<State: Unknown>";
  }
}

// The initializers depend on the members' declaration order: baseRequest_ reads reference_, and
// callbackQueue_ reads fetcherService_ after the parameter has been moved into it. The service
// must not be null.
VODStorageTask::VODStorageTask(VODStorageReference reference, std::shared_ptr<FetcherService> fetcherService)
    : reference_(std::move(reference)),
      baseRequest_(VODStorageUtils::defaultRequestForPath(reference_.path())),
      fetcherService_(std::move(fetcherService)), callbackQueue_(fetcherService_->effectiveCallbackQueue()) {
  // The interval is set on the service, which other tasks may share, so it isn't private to this
  // task. A reference without a storage leaves it as it was.
  if (reference_.storage()) {
    fetcherService_->setMaxRetryInterval(
        std::chrono::duration<double>(reference_.storage()->maxOperationRetryTime()));
  }
}

VODStorageTask::~VODStorageTask() {
  // Nobody holds the task any more: its fetch has nobody to report to.
  if (fetcher_) fetcher_->stopFetching();
}

VODStorageTaskSnapshot VODStorageTask::snapshot() {
  // One lock covers all the fields, so they belong to the same moment. shared_from_this throws
  // std::bad_weak_ptr when no shared_ptr owns the task, which rules out calling this from a
  // constructor.
  std::lock_guard lock(mutex_);
  return VODStorageTaskSnapshot(shared_from_this(), state_, metadata_, reference_,
                                VODStorageProgress{progress_.totalUnitCount, progress_.completedUnitCount},
                                error_);
}

VODStorageTaskState VODStorageTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<VODStorageMetadata> VODStorageTask::metadata() const {
  std::lock_guard lock(mutex_);
  return metadata_;
}

OptionalError VODStorageTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

VODStorageProgress VODStorageTask::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

// Each setter locks on its own, so a snapshot taken between two setter calls sees the first change
// without the second. Code that already holds mutex_ must not call the setters or getters;
// stateLocked exists for that case.
void VODStorageTask::setState(VODStorageTaskState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

void VODStorageTask::setMetadata(std::optional<VODStorageMetadata> metadata) {
  std::lock_guard lock(mutex_);
  metadata_ = std::move(metadata);
}

void VODStorageTask::setError(OptionalError error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void VODStorageTask::setProgress(VODStorageProgress progress) {
  std::lock_guard lock(mutex_);
  progress_ = progress;
}

void VODStorageTask::stopFetch() {
  std::shared_ptr<Fetcher> fetcher;
  FetcherCompletion dropped; // may hold this task: released after the lock
  {
    std::lock_guard lock(mutex_);
    fetcher = fetcher_;
    dropped = std::move(fetcherCompletion_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly; a late
    // fetch callback then finds nothing to run.
    fetcherCompletion_ = nullptr;
  }
  if (fetcher) fetcher->stopFetching();
}

void VODStorageTask::beginFetch(const std::shared_ptr<Fetcher>& fetcher, FetcherCompletion completion) {
  {
    // The completion is stored in the task, not in the fetcher's callback. If it holds the task,
    // the two keep each other alive until the result arrives or stopFetch drops it.
    std::lock_guard lock(mutex_);
    fetcher_ = fetcher;
    fetcherCompletion_ = std::move(completion);
  }
  std::weak_ptr<VODStorageTask> weak = weak_from_this();
  // The fetch result arrives on the task's callback queue.
  std::shared_ptr<DispatchQueue> queue = callbackQueue_;
  // The queue is set before the fetch begins, so that the result is delivered where the callback's
  // queue check expects it.
  fetcher->setCallbackQueue(queue);
  fetcher->beginFetchWithCompletionHandler([weak, queue](std::optional<Bytes> data, OptionalError error) {
    VOD_DCHECK_ON_QUEUE(queue);
    // Holding self keeps the task alive until its completion has returned, even if that completion
    // drops the last outside reference.
    std::shared_ptr<VODStorageTask> self = weak.lock();
    if (!self) return;
    FetcherCompletion run;
    {
      std::lock_guard lock(self->mutex_);
      // Taking the completion out under the lock settles the race with stopFetch: whichever gets
      // there first has it, so it runs at most once. It runs after the lock is released because it
      // may call the setters, which lock mutex_ themselves.
      run = std::move(self->fetcherCompletion_);
      self->fetcherCompletion_ = nullptr;
    }
    if (run) run(std::move(data), std::move(error));
  });
}

std::string VODStorageObservableTask::observeStatus(VODStorageTaskStatus status, Handler handler) {
  // Taken before the lock below, since snapshot() locks the same mutex.
  VODStorageTaskSnapshot now = snapshot();
  std::string handle = randomUuidString();
  int value = static_cast<int>(status);
  // Unknown (0) has to be refused here, because handlerTableForStatus would accept it and return
  // the scratch table, which is emptied at the next such lookup.
  if (value < 1 || value > 5) throw Exception(kInternalInconsistencyException, kInvalidObserverStatus);
  HandlerTable toFire;
  {
    std::lock_guard lock(mutex_);
    HandlerTable& table = handlerTableForStatus(status);
    table[handle] = std::move(handler);
    // The copy is made after the new handler is stored, so that handler is among those fired. The
    // table and the handle map change under one lock, which keeps every handle findable in both.
    if (stateMatches(status, stateLocked())) toFire = table;
    handleToStatusMap_[handle] = status;
  }
  if (!toFire.empty()) fireHandlers(toFire, now);
  return handle;
}

void VODStorageObservableTask::removeObserverWithHandle(const std::string& handle) {
  std::lock_guard lock(mutex_);
  auto found = handleToStatusMap_.find(handle);
  if (found == handleToStatusMap_.end()) return;
  // The table entry goes first, because found->second names its table and the iterator is invalid
  // after the map erase.
  handlerTableForStatus(found->second).erase(handle);
  handleToStatusMap_.erase(found);
}

void VODStorageObservableTask::removeAllObserversForStatus(VODStorageTaskStatus status) {
  std::lock_guard lock(mutex_);
  HandlerTable& table = handlerTableForStatus(status);
  // The handles are read from the table, so they must leave the map before the table is cleared.
  for (const auto& entry : table) handleToStatusMap_.erase(entry.first);
  table.clear();
}

void VODStorageObservableTask::removeAllObservers() {
  std::lock_guard lock(mutex_);
  for (HandlerTable* table :
       {&resumeHandlers_, &progressHandlers_, &pauseHandlers_, &successHandlers_, &failureHandlers_}) {
    table->clear();
  }
  handleToStatusMap_.clear();
}

VODStorageObservableTask::HandlerTable&
VODStorageObservableTask::handlerTableForStatus(VODStorageTaskStatus status) {
  switch (status) {
  case VODStorageTaskStatus::Resume:
    return resumeHandlers_;
  case VODStorageTaskStatus::Progress:
    return progressHandlers_;
  case VODStorageTaskStatus::Pause:
    return pauseHandlers_;
  case VODStorageTaskStatus::Success:
    return successHandlers_;
  case VODStorageTaskStatus::Failure:
    return failureHandlers_;
  case VODStorageTaskStatus::Unknown:
    // Cleared on each lookup, so Unknown always yields an empty table: firing it calls nothing and
    // removing from it changes nothing.
    scratch_.clear();
    return scratch_;
  }
  throw Exception(kInternalInconsistencyException, kInvalidObserverStatus);
}

void VODStorageObservableTask::fireHandlersForStatus(VODStorageTaskStatus status,
                                                     const VODStorageTaskSnapshot& snapshot) {
  HandlerTable handlers;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so handlers can add or remove observers freely. A handler removed after
    // this copy is made still runs for this event.
    handlers = handlerTableForStatus(status);
  }
  fireHandlers(handlers, snapshot);
}

void VODStorageObservableTask::fireHandlers(const HandlerTable& handlers,
                                            const VODStorageTaskSnapshot& snapshot) {
  const std::shared_ptr<DispatchQueue>& queue = callbackQueue_;
  // The table is keyed by random UUIDs, so handlers are posted in handle order, not in the order
  // they were registered.
  for (const auto& entry : handlers) {
    Handler handler = entry.second;
    // The block owns copies of the handler and the snapshot, because both originals may be gone by
    // the time the queue runs it.
    queue->async([handler, snapshot] { handler(snapshot); });
  }
}

} // namespace vod
