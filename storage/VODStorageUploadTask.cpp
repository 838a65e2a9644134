/*
 * Runs one resumable upload: enqueue() builds the start request with the metadata as JSON, hands
 * the bytes or the file to a fetcher and starts it. Progress calls and the final reply come back
 * from the fetcher, update the task's state and metadata, and are passed to the observers as
 * snapshots. The reply and cancel() compete for the ended_ flag, and only the winner reports an
 * ending. The fetcher pointer is shared by enqueue(), pause(), resume() and cancel() under mutex_.
 */
#include "storage/VODStorageUploadTask.h"

#include "platform/threads/DispatchQueue.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageErrors.h"
#include "storage/VODStorageUtils.h"

namespace vod {

namespace {

VODStorageMetadata withContentType(VODStorageMetadata metadata,
                                   const std::optional<std::string>& contentType) {
  if (!metadata.contentType()) metadata.setContentType(contentType.value_or("application/octet-stream"));
  return metadata;
}

std::optional<std::string> extensionOf(const std::filesystem::path& file) {
  // extension() keeps the dot: "photo.jpg" gives ".jpg" and then "jpg", "a.tar.gz" gives "gz", and
  // ".profile" has no extension at all, so nullopt.
  std::string extension = file.extension().string();
  if (extension.empty()) return std::nullopt;
  return extension.substr(1);
}

} // namespace

VODStorageUploadTask::VODStorageUploadTask(VODStorageReference reference,
                                           std::shared_ptr<FetcherService> fetcherService, Bytes data,
                                           VODStorageMetadata metadata)
    : VODStorageObservableTask(std::move(reference), std::move(fetcherService)), uploadData_(std::move(data)),
      uploadMetadata_(withContentType(metadata.copy(), std::nullopt)) {
  setProgress(VODStorageProgress{static_cast<int64_t>(uploadData_->size()), 0});
}

// fileURL_ is declared before uploadMetadata_ and so is initialized first; the content type is
// worked out from the member because the parameter is already moved from. Swapping the two
// declarations would read an unset path.
VODStorageUploadTask::VODStorageUploadTask(VODStorageReference reference,
                                           std::shared_ptr<FetcherService> fetcherService,
                                           std::filesystem::path file, VODStorageMetadata metadata)
    : VODStorageObservableTask(std::move(reference), std::move(fetcherService)), fileURL_(std::move(file)),
      uploadMetadata_(
          withContentType(metadata.copy(), VODStorageUtils::MIMETypeForExtension(extensionOf(fileURL_)))) {}

VODStorageUploadTask::~VODStorageUploadTask() {
  if (uploadFetcher_) uploadFetcher_->stopFetching();
}

void VODStorageUploadTask::enqueue() {
  setState(VODStorageTaskState::Queueing);
  const std::shared_ptr<VODStorage>& storage = reference_.storage();
  HttpRequest request = baseRequest_;
  request.method = "POST";
  // The retry time is in seconds: 1.5 becomes 1500 milliseconds here, while the fetcher's retry
  // interval below takes the seconds as they are.
  request.timeout = std::chrono::milliseconds(static_cast<int64_t>(storage->maxUploadRetryTime() * 1000.0));
  Bytes body =
      VODStorageUtils::dataFromJSONDictionary(uploadMetadata_.dictionaryRepresentation()).value_or(Bytes());
  request.headers.set("Content-Type", "application/json; charset=UTF-8");
  // Counted in bytes before the body is moved into the fetcher; metadata that cannot be written as
  // JSON gives an empty body and "0".
  request.headers.set("Content-Length", std::to_string(body.size()));
  Dictionary query{{"uploadType", Value("resumable")}, {"name", Value(uploadMetadata_.path().value_or(""))}};
  // A path of "a/b.png" ends up as name=a%2Fb.png. The "?" is added unconditionally, so the base
  // URL must not carry a query yet.
  request.url += "?" + VODStorageUtils::queryStringForDictionary(query);

  std::shared_ptr<UploadFetcher> fetcher =
      UploadFetcher::uploadFetcherWithRequest(std::move(request), uploadMetadata_.contentType().value_or(""),
                                              kUploadFetcherStandardChunkSize, fetcherService_);
  fetcher->setBodyData(std::move(body));
  // An empty data upload still holds a value, so zero bytes take this branch and not the file one.
  if (uploadData_) {
    fetcher->setUploadData(*uploadData_);
    fetcher->setComment("Data UploadTask");
  } else {
    fetcher->setUploadFileURL(fileURL_);
    fetcher->setComment("File UploadTask");
  }
  fetcher->setMaxRetryInterval(std::chrono::duration<double>(storage->maxUploadRetryTime()));
  // Progress arrives on the task's callback queue, as the fetch result does, chunk after chunk.
  std::shared_ptr<DispatchQueue> queue = callbackQueue_;
  fetcher->setCallbackQueue(queue);

  std::weak_ptr<VODStorageTask> weak = weak_from_this();
  fetcher->setSendProgressBlock([weak, queue](int64_t, int64_t totalSent, int64_t totalExpected) {
    VOD_DCHECK_ON_QUEUE(queue);
    auto self = std::static_pointer_cast<VODStorageUploadTask>(weak.lock());
    if (!self) return;
    self->setState(VODStorageTaskState::Progress);
    // The total comes first here, the reverse of the block's parameters.
    self->setProgress(VODStorageProgress{totalExpected, totalSent});
    self->setMetadata(self->uploadMetadata_);
    self->fireHandlersForStatus(VODStorageTaskStatus::Progress, self->snapshot());
    self->setState(VODStorageTaskState::Running);
  });
  {
    std::lock_guard lock(mutex_);
    uploadFetcher_ = fetcher;
  }
  // Set before the fetch begins; afterwards it could overwrite the final state of a fetch that
  // ends quickly.
  setState(VODStorageTaskState::Running);
  std::shared_ptr<VODStorageUploadTask> self =
      std::static_pointer_cast<VODStorageUploadTask>(shared_from_this());
  // The completion holds the task until the upload ends; the fetcher reaches the task weakly.
  auto completion = std::make_shared<std::function<void(std::optional<Bytes>, OptionalError)>>(
      [self](std::optional<Bytes> data, OptionalError error) {
        self->fetchFinished(std::move(data), std::move(error));
      });
  fetcher->beginFetchWithCompletionHandler(
      [weak, completion](std::optional<Bytes> data, OptionalError error) mutable {
        // Moving the pointer out makes the completion run at most once and drops its hold on the
        // task when this call returns.
        auto run = std::move(completion);
        if (weak.lock() && run && *run) (*run)(std::move(data), std::move(error));
      });
}

// Tests and sets the flag under one lock, so of two threads racing to end the task at most one
// gets true.
bool VODStorageUploadTask::markEnded() {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  ended_ = true;
  return true;
}

void VODStorageUploadTask::fetchFinished(std::optional<Bytes> data, OptionalError error) {
  // A cancel that came first has ended the task: the reply that raced it changes nothing.
  if (!markEnded()) return;
  fireHandlersForStatus(VODStorageTaskStatus::Progress, snapshot());
  if (error) {
    setState(VODStorageTaskState::Failed);
    setError(VODStorageErrors::errorWithServerError(error, reference_));
    setMetadata(uploadMetadata_);
    fireHandlersForStatus(VODStorageTaskStatus::Failure, snapshot());
  } else if (std::optional<Dictionary> reply = VODStorageUtils::dictionaryFromJSONData(data)) {
    VODStorageMetadata metadata(*reply);
    metadata.setType(VODStorageMetadataType::File);
    setMetadata(std::move(metadata));
    setState(VODStorageTaskState::Success);
    fireHandlersForStatus(VODStorageTaskStatus::Success, snapshot());
  } else {
    // A reply that is not the object's metadata is a failure, whatever its status said.
    std::string text = data ? std::string(data->begin(), data->end()) : std::string();
    setError(VODStorageErrors::errorWithCode(
        VODStorageErrorCodeUnknown,
        Dictionary{{"NSLocalizedFailureReason", Value("Invalid data returned from the server: " + text)}}));
    setMetadata(uploadMetadata_);
    setState(VODStorageTaskState::Failed);
    fireHandlersForStatus(VODStorageTaskStatus::Failure, snapshot());
  }
  // Comes last, because the outcome above still has to reach the observers.
  removeAllObservers();
}

void VODStorageUploadTask::pause() {
  std::shared_ptr<UploadFetcher> fetcher;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and used after it is released; null before enqueue(), when only the
    // task's own state and its observers are affected.
    fetcher = uploadFetcher_;
  }
  setState(VODStorageTaskState::Paused);
  if (fetcher) fetcher->pauseFetching();
  setMetadata(uploadMetadata_);
  fireHandlersForStatus(VODStorageTaskStatus::Pause, snapshot());
}

void VODStorageUploadTask::resume() {
  std::shared_ptr<UploadFetcher> fetcher;
  {
    std::lock_guard lock(mutex_);
    fetcher = uploadFetcher_;
  }
  setState(VODStorageTaskState::Resuming);
  if (fetcher) fetcher->resumeFetching();
  setMetadata(uploadMetadata_);
  fireHandlersForStatus(VODStorageTaskStatus::Resume, snapshot());
  setState(VODStorageTaskState::Running);
}

void VODStorageUploadTask::cancel() {
  // A task ends once: a cancel after the end (or a second cancel) does nothing.
  if (!markEnded()) return;
  std::shared_ptr<UploadFetcher> fetcher;
  {
    std::lock_guard lock(mutex_);
    fetcher = uploadFetcher_;
  }
  // The task is already marked ended, so a reply arriving while the fetcher is being stopped is
  // dropped by fetchFinished().
  setState(VODStorageTaskState::Cancelled);
  if (fetcher) fetcher->stopFetching();
  setMetadata(uploadMetadata_);
  setError(VODStorageErrors::errorWithCode(VODStorageErrorCodeCancelled));
  // Observers learn of a cancel as a Failure whose error has the Cancelled code.
  fireHandlersForStatus(VODStorageTaskStatus::Failure, snapshot());
}

} // namespace vod
