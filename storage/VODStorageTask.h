// Storage tasks: VODStorageTask (every operation runs as one: it builds one request from the
// object's REST URL and runs it through a fetcher of the shared service), VODStorageObservableTask
// (uploads and downloads, whose observers are called on resume, progress, pause, success and
// failure), the immutable VODStorageTaskSnapshot handed to observers, and the states and statuses.
//
// Each task is its own lock for its handler tables, handle map and snapshots. Handlers always run
// asynchronously on the task's callback queue, never inside observeStatus or inside the state change
// that fires them. A task's callback queue is the fetcher service's callback queue (the main queue
// when unset) as it stood when the task was made: every fetch of the task delivers there and every
// handler runs there, so one task's callbacks all arrive on one queue even when the service's queue
// is changed while the task runs (tasks made after the change use the new one). A task stops its fetcher when
// it is destroyed.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include "platform/network/FetcherService.h"
#include "platform/text/Error.h"
#include "storage/VODStorageMetadata.h"
#include "storage/VODStorageReference.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

class VODStorageTask;

// Task states (6 and 7 are never set by any operation).
enum class VODStorageTaskState : int {
  Unknown = 0,
  Queueing = 1,
  Resuming = 2,
  Running = 3,
  Progress = 4,
  Pausing = 5,
  Completing = 6,
  Failing = 7,
  Paused = 8,
  Cancelled = 9,
  Success = 10,
  Failed = 11,
};

// What observers register for and snapshots report.
enum class VODStorageTaskStatus : int {
  Unknown = 0,
  Resume = 1,
  Progress = 2,
  Pause = 3,
  Success = 4,
  Failure = 5,
};

// The status a state reports: 1-3 Resume, 4 Progress, 5 and 8 Pause, 6 and 10 Success, 7, 9 and 11
// Failure, anything else Unknown.
VODStorageTaskStatus VODStorageTaskStatusForState(VODStorageTaskState state);

// Bytes of a transfer: total (-1 while unknown) and completed.
struct VODStorageProgress {
  int64_t totalUnitCount = 0;
  int64_t completedUnitCount = 0;
  bool operator==(const VODStorageProgress&) const = default;
};

class VODStorageTaskSnapshot {
 public:
  VODStorageTaskSnapshot(std::shared_ptr<VODStorageTask> task, VODStorageTaskState state,
                         std::optional<VODStorageMetadata> metadata, VODStorageReference reference,
                         VODStorageProgress progress, OptionalError error);

  const std::shared_ptr<VODStorageTask>& task() const { return task_; }
  const std::optional<VODStorageMetadata>& metadata() const { return metadata_; }
  const VODStorageReference& reference() const { return reference_; }
  const VODStorageProgress& progress() const { return progress_; }
  const OptionalError& error() const { return error_; }
  VODStorageTaskStatus status() const { return status_; }
  // "<State: Resume>", "<State: Progress, Progress: ...>", "<State: Paused>", "<State: Success>",
  // "<State: Failed, Error: ...>" or "<State: Unknown>".
  std::string description() const;

 private:
  std::shared_ptr<VODStorageTask> task_;
  std::optional<VODStorageMetadata> metadata_;
  VODStorageReference reference_;
  VODStorageProgress progress_;
  OptionalError error_;
  VODStorageTaskStatus status_;
};

class VODStorageTask : public std::enable_shared_from_this<VODStorageTask> {
 public:
  // Builds the base request (VODStorageUtils::defaultRequestForPath of the reference's path) and
  // sets the service's maximum retry interval to the storage's maxOperationRetryTime.
  VODStorageTask(VODStorageReference reference, std::shared_ptr<FetcherService> fetcherService);
  virtual ~VODStorageTask();
  VODStorageTask(const VODStorageTask&) = delete;
  VODStorageTask& operator=(const VODStorageTask&) = delete;

  // Starts the task's work.
  virtual void enqueue() = 0;

  // The task now: state, metadata, reference, a copy of the progress and of the error.
  VODStorageTaskSnapshot snapshot();

  const VODStorageReference& reference() const { return reference_; }
  const std::shared_ptr<FetcherService>& fetcherService() const { return fetcherService_; }
  // Where this task's results, progress and handlers run (see above).
  const std::shared_ptr<DispatchQueue>& callbackQueue() const { return callbackQueue_; }
  VODStorageTaskState state() const;
  std::optional<VODStorageMetadata> metadata() const;
  OptionalError error() const;
  VODStorageProgress progress() const;

 protected:
  using FetcherCompletion = std::function<void(std::optional<Bytes> data, OptionalError error)>;

  // Starts `fetcher` on the task's callback queue with `completion` as the task's fetcher
  // completion: the fetcher reaches the task weakly, and the completion (which may hold the task) is
  // dropped once it has run.
  void beginFetch(const std::shared_ptr<Fetcher>& fetcher, FetcherCompletion completion);

  void setState(VODStorageTaskState state);
  // REQUIRES: mutex_ held.
  VODStorageTaskState stateLocked() const { return state_; }
  // Stops the fetch of the last beginFetch: its completion will not run and is dropped.
  void stopFetch();
  void setMetadata(std::optional<VODStorageMetadata> metadata);
  void setError(OptionalError error);
  void setProgress(VODStorageProgress progress);

  const VODStorageReference reference_;
  const HttpRequest baseRequest_;
  const std::shared_ptr<FetcherService> fetcherService_;
  const std::shared_ptr<DispatchQueue> callbackQueue_;
  mutable std::mutex mutex_;

 private:
  VODStorageTaskState state_ = VODStorageTaskState::Unknown; // guarded by mutex_
  std::optional<VODStorageMetadata> metadata_;               // guarded by mutex_
  OptionalError error_;                                      // guarded by mutex_
  VODStorageProgress progress_;                              // guarded by mutex_
  std::shared_ptr<Fetcher> fetcher_;                         // guarded by mutex_
  FetcherCompletion fetcherCompletion_;                      // guarded by mutex_
};

class VODStorageObservableTask : public VODStorageTask {
 public:
  using Handler = std::function<void(const VODStorageTaskSnapshot& snapshot)>;

  using VODStorageTask::VODStorageTask;

  // Registers `handler` for `status` (1 to 5) and returns its handle (a fresh UUID). When the task
  // is already in a matching state (Resume: 2, 3; Progress: 3, 4; Pause: 5, 8; Success: 10;
  // Failure: 7, 11) every handler of that status fires with a snapshot taken at the call. Any other
  // status raises NSInternalInconsistencyException "Invalid observer status requested, use one of:
  // VODStorageTaskStatusPause, Resume, Progress, Complete, or Failure".
  std::string observeStatus(VODStorageTaskStatus status, Handler handler);
  // Unknown handles change nothing.
  void removeObserverWithHandle(const std::string& handle);
  void removeAllObserversForStatus(VODStorageTaskStatus status);
  void removeAllObservers();

 protected:
  // Calls every handler of `status` with `snapshot`, each asynchronously on the task's callback
  // queue.
  void fireHandlersForStatus(VODStorageTaskStatus status, const VODStorageTaskSnapshot& snapshot);

 private:
  using HandlerTable = std::map<std::string, Handler>;
  // REQUIRES: mutex_ held. Status 0 gives a scratch table; others raise as observeStatus does.
  HandlerTable& handlerTableForStatus(VODStorageTaskStatus status);
  void fireHandlers(const HandlerTable& handlers, const VODStorageTaskSnapshot& snapshot);

  HandlerTable resumeHandlers_;                                   // guarded by mutex_
  HandlerTable progressHandlers_;                                 // guarded by mutex_
  HandlerTable pauseHandlers_;                                    // guarded by mutex_
  HandlerTable successHandlers_;                                  // guarded by mutex_
  HandlerTable failureHandlers_;                                  // guarded by mutex_
  HandlerTable scratch_;                                          // guarded by mutex_
  std::map<std::string, VODStorageTaskStatus> handleToStatusMap_; // guarded by mutex_
};

} // namespace vod
