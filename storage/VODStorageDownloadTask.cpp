/*
 * Runs one object download as a series of fetches, each built by enqueueWithData. The fetcher's
 * blocks lead back into the task: progress goes to reportProgress, the result to fetchFinished,
 * and resume data into downloadData_. pause stops the fetch and leaves that data behind; resume
 * takes it out and starts the next fetch with it. downloadData_ is guarded by mutex_ and has two
 * uses, resume data while paused and the finished body of an in-memory download.
 */
#include "storage/VODStorageDownloadTask.h"

#include "platform/threads/DispatchQueue.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageErrors.h"

namespace vod {

VODStorageDownloadTask::VODStorageDownloadTask(VODStorageReference reference,
                                               std::shared_ptr<FetcherService> fetcherService,
                                               std::optional<std::filesystem::path> file)
    : VODStorageObservableTask(std::move(reference), std::move(fetcherService)), fileURL_(std::move(file)) {}

// For a file task downloadData_ can only be resume data, since fetchFinished stores a body only
// when there is no file. No lock is taken: the last owner is gone.
VODStorageDownloadTask::~VODStorageDownloadTask() {
  // A file download released while paused leaves no partial file behind.
  if (fileURL_ && downloadData_) FetcherService::discardDownloadResumeData(*downloadData_, *fileURL_);
}

void VODStorageDownloadTask::setMaxDownloadSize(int64_t bytes) {
  maxDownloadSize_ = bytes;
}

// Returns a copy made under the lock, so a later resume, which empties the field, does not affect
// the caller.
std::optional<Bytes> VODStorageDownloadTask::downloadData() const {
  std::lock_guard lock(mutex_);
  return downloadData_;
}

void VODStorageDownloadTask::enqueue() {
  enqueueWithData(std::nullopt);
}

void VODStorageDownloadTask::enqueueWithData(const std::optional<Bytes>& resumeData) {
  setState(VODStorageTaskState::Queueing);
  const std::shared_ptr<VODStorage>& storage = reference_.storage();
  std::shared_ptr<Fetcher> fetcher;
  if (resumeData) {
    fetcher = fetcherService_->fetcherWithDownloadResumeData(*resumeData);
    if (fetcher) fetcher->setComment("Resuming DownloadTask");
  }
  // Reached without a fetcher when no resume data was given, or when the service could not make a
  // fetcher from it; either way the download starts from the first byte.
  if (!fetcher) {
    // Works on a copy, so that a second start does not append the query to a URL that already has
    // it. The base URL must carry no query of its own.
    HttpRequest request = baseRequest_;
    request.method = "GET";
    // Seconds to whole milliseconds: 600.0 becomes 600000, and a fraction of a millisecond is cut
    // off.
    request.timeout =
        std::chrono::milliseconds(static_cast<int64_t>(storage->maxDownloadRetryTime() * 1000.0));
    request.url += "?alt=media";
    fetcher = fetcherService_->fetcherWithRequest(std::move(request));
    fetcher->setComment("Starting DownloadTask");
  }
  // The resume and progress blocks hold the task weakly and so do not keep it alive; only the
  // completion handler below holds it strongly.
  std::weak_ptr<VODStorageTask> weak = weak_from_this();
  std::optional<std::filesystem::path> file = fileURL_;
  fetcher->setResumeDataBlock([weak, file](const Bytes& data) {
    auto self = std::static_pointer_cast<VODStorageDownloadTask>(weak.lock());
    if (!self) {
      // The task is gone (its fetch stops as it goes): nobody will resume, so its partial file goes.
      if (file) FetcherService::discardDownloadResumeData(data, *file);
      return;
    }
    std::lock_guard lock(self->mutex_);
    self->downloadData_ = data;
  });
  // Set outside the branches above, so that a resumed fetch gets the limit too.
  fetcher->setMaxRetryInterval(std::chrono::duration<double>(storage->maxDownloadRetryTime()));
  // Progress arrives on the task's callback queue, as the fetch result does (beginFetch), also after
  // a resume.
  std::shared_ptr<DispatchQueue> queue = callbackQueue_;
  fetcher->setCallbackQueue(queue);
  if (fileURL_) {
    fetcher->setDestinationFileURL(*fileURL_);
    fetcher->setDownloadProgressBlock([weak, queue](int64_t, int64_t totalWritten, int64_t totalExpected) {
      VOD_DCHECK_ON_QUEUE(queue);
      if (auto self = std::static_pointer_cast<VODStorageDownloadTask>(weak.lock())) {
        self->reportProgress(totalWritten, totalExpected);
      }
    });
  } else {
    // One byte over the cap is enough to know the body is too large; nothing more is held.
    if (maxDownloadSize_ > 0) fetcher->setMaxResponseBytes(static_cast<size_t>(maxDownloadSize_));
    // The fetcher holds this block, so a strong reference back to it would be a cycle that keeps
    // both alive. It is needed because this block, unlike the one for files, is not told the
    // expected length.
    std::weak_ptr<Fetcher> weakFetcher = fetcher;
    fetcher->setReceivedProgressBlock([weak, weakFetcher, queue](int64_t, int64_t totalReceived) {
      VOD_DCHECK_ON_QUEUE(queue);
      auto self = std::static_pointer_cast<VODStorageDownloadTask>(weak.lock());
      std::shared_ptr<Fetcher> running = weakFetcher.lock();
      if (self && running) self->reportProgress(totalReceived, running->expectedContentLength());
    });
  }
  std::shared_ptr<VODStorageDownloadTask> self =
      std::static_pointer_cast<VODStorageDownloadTask>(shared_from_this());
  std::weak_ptr<Fetcher> weakFetcher = fetcher;
  // Must come before beginFetch: reportProgress drops reports in other states, and a result that
  // came quickly would otherwise have its final state overwritten.
  setState(VODStorageTaskState::Running);
  beginFetch(fetcher, [self, weakFetcher](std::optional<Bytes> data, OptionalError error) {
    // Translated only when this task set a cap. With a cap of 1000 and an announced length of
    // 5000, the new error carries 5000 as total and 1000 as maximum. Being in the storage domain,
    // it passes through errorWithServerError unchanged.
    if (error && error->domain == kURLErrorDomain && error->code == kURLErrorDataLengthExceedsMaximum &&
        self->maxDownloadSize_ > 0) {
      // The receive path saw the cap first: the same failure the Progress check gives.
      std::shared_ptr<Fetcher> fetcher = weakFetcher.lock();
      int64_t announced = fetcher ? fetcher->expectedContentLength() : 0;
      error = VODStorageErrors::errorWithCode(
          VODStorageErrorCodeDownloadSizeExceeded,
          Dictionary{{kVODStorageTotalSizeKey, Value(announced)},
                     {kVODStorageMaxAllowedSizeKey, Value(self->maxDownloadSize_)}});
    }
    self->fetchFinished(std::move(data), std::move(error));
  });
}

void VODStorageDownloadTask::reportProgress(int64_t completed, int64_t total) {
  {
    // Reports that arrive once the task is pausing, paused, cancelled or ended are dropped here.
    // The lock ends with this block, so it is not held while observers run and they may call
    // downloadData().
    std::lock_guard lock(mutex_);
    VODStorageTaskState state = stateLocked();
    if (state != VODStorageTaskState::Running && state != VODStorageTaskState::Progress) return;
  }
  setState(VODStorageTaskState::Progress);
  // The order is total first, the reverse of the parameters: reportProgress(300, 1200) stores
  // {1200, 300}.
  setProgress(VODStorageProgress{total, completed});
  fireHandlersForStatus(VODStorageTaskStatus::Progress, snapshot());
  setState(VODStorageTaskState::Running);
}

void VODStorageDownloadTask::fetchFinished(std::optional<Bytes> data, OptionalError error) {
  // Observers get one last Progress event before the outcome, on failure as well as on success.
  fireHandlersForStatus(VODStorageTaskStatus::Progress, snapshot());
  if (error) {
    setState(VODStorageTaskState::Failed);
    // Set before the snapshot is taken, so that the Failure handlers can read the error from it.
    setError(VODStorageErrors::errorWithServerError(error, reference_));
    fireHandlersForStatus(VODStorageTaskStatus::Failure, snapshot());
  } else {
    setState(VODStorageTaskState::Success);
    if (data && !fileURL_) {
      std::lock_guard lock(mutex_);
      downloadData_ = std::move(data);
    }
    fireHandlersForStatus(VODStorageTaskStatus::Success, snapshot());
  }
  // Comes last, or the Success and Failure handlers above would have nobody to call.
  removeAllObservers();
}

void VODStorageDownloadTask::pause() {
  // Leaving Running before the fetch stops makes reportProgress ignore whatever still arrives
  // during the stop.
  setState(VODStorageTaskState::Pausing);
  stopFetch(); // hands over the resume data
  setState(VODStorageTaskState::Paused);
  fireHandlersForStatus(VODStorageTaskStatus::Pause, snapshot());
}

void VODStorageDownloadTask::resume() {
  setState(VODStorageTaskState::Resuming);
  fireHandlersForStatus(VODStorageTaskStatus::Resume, snapshot());
  setState(VODStorageTaskState::Running);
  std::optional<Bytes> resumeData;
  {
    // The resume data passes to the new fetch, which owns what it holds from now on.
    std::lock_guard lock(mutex_);
    resumeData = std::move(downloadData_);
    // A moved-from optional still counts as holding a value. Without the reset, downloadData() and
    // the destructor would take the emptied bytes for resume data.
    downloadData_.reset();
  }
  enqueueWithData(resumeData);
}

void VODStorageDownloadTask::cancel() {
  cancelWithError(VODStorageErrors::errorWithCode(VODStorageErrorCodeCancelled));
}

void VODStorageDownloadTask::cancelWithError(const Error& error) {
  {
    std::lock_guard lock(mutex_);
    VODStorageTaskState state = stateLocked();
    // A task that has ended keeps its outcome, and a second cancel sends no second Failure event.
    // A paused task is not ended and can be cancelled.
    if (state == VODStorageTaskState::Success || state == VODStorageTaskState::Failed ||
        state == VODStorageTaskState::Cancelled) {
      return;
    }
  }
  setState(VODStorageTaskState::Cancelled);
  stopFetch();
  setError(error);
  fireHandlersForStatus(VODStorageTaskStatus::Failure, snapshot());
}

} // namespace vod
