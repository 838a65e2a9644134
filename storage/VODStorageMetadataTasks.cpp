/*
 * Sends the single request of the get, update and delete tasks and turns its reply into one
 * completion call. Each enqueue() copies baseRequest_, sets the method and time-out, obtains a
 * fetcher and hands it to beginFetch() with a reply handler. Get and update share
 * finishMetadataFetch() for that reply, while delete reports only an error. The handlers hold a
 * shared pointer to their task, so a task must already be owned by a shared_ptr when it is
 * enqueued.
 */
#include "storage/VODStorageMetadataTasks.h"

#include "storage/VODStorage.h"
#include "storage/VODStorageErrors.h"
#include "storage/VODStorageUtils.h"

#include <chrono>

namespace vod {

namespace {

// The cast drops fractions of a millisecond: 1.5 gives 1500 ms, 0.0004 gives 0 ms.
std::chrono::milliseconds timeoutOf(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

} // namespace

VODStorageGetMetadataTask::VODStorageGetMetadataTask(VODStorageReference reference,
                                                     std::shared_ptr<FetcherService> fetcherService,
                                                     Completion completion)
    : VODStorageTask(std::move(reference), std::move(fetcherService)), completion_(std::move(completion)) {}

VODStorageUpdateMetadataTask::VODStorageUpdateMetadataTask(VODStorageReference reference,
                                                           std::shared_ptr<FetcherService> fetcherService,
                                                           VODStorageMetadata metadata, Completion completion)
    : VODStorageTask(std::move(reference), std::move(fetcherService)), updateMetadata_(std::move(metadata)),
      completion_(std::move(completion)) {}

VODStorageDeleteTask::VODStorageDeleteTask(VODStorageReference reference,
                                           std::shared_ptr<FetcherService> fetcherService,
                                           Completion completion)
    : VODStorageTask(std::move(reference), std::move(fetcherService)), completion_(std::move(completion)) {}

namespace {

// The common ending of the get and update tasks: the metadata of a successful reply, or the error.
// Runs on the callback queue.
void finishMetadataFetch(VODStorageTask& task, const std::optional<Bytes>& data,
                         const OptionalError& fetchError, OptionalError& taskError,
                         const VODStorageReference::MetadataCompletion& completion) {
  // A fetch error decides the outcome even if data came with it.
  if (fetchError) {
    // An error the task already holds takes precedence and is the one reported; the fetch error is
    // translated only when there is none.
    if (!taskError) taskError = VODStorageErrors::errorWithServerError(fetchError, task.reference());
    if (completion) completion(std::nullopt, taskError);
    return;
  }
  std::optional<Dictionary> dictionary = VODStorageUtils::dictionaryFromJSONData(data);
  if (dictionary) {
    VODStorageMetadata metadata(*dictionary);
    // The type is not among the JSON fields the constructor reads, so without this it would stay
    // Unknown.
    metadata.setType(VODStorageMetadataType::File);
    if (completion) completion(std::move(metadata), std::nullopt);
    return;
  }
  // Reached when the fetch succeeded but its data gave no dictionary. The reply's text goes into
  // the failure reason, empty if there was no data, and this error replaces any the task held.
  std::string body = data ? std::string(data->begin(), data->end()) : std::string();
  taskError = VODStorageErrors::errorWithCode(
      VODStorageErrorCodeUnknown,
      Dictionary{{"NSLocalizedFailureReason", Value("Invalid data returned from the server: " + body)}});
  if (completion) completion(std::nullopt, taskError);
}

} // namespace

void VODStorageGetMetadataTask::enqueue() {
  HttpRequest request = baseRequest_;
  request.method = "GET";
  request.timeout = timeoutOf(reference_.storage()->maxDownloadRetryTime());
  // Moved out so that the handler owns the completion and the task no longer does. A moved-from
  // std::function has an unspecified value, hence the explicit nullptr; a second enqueue() would
  // find no completion to call.
  Completion completion = std::move(completion_);
  completion_ = nullptr;
  std::shared_ptr<Fetcher> fetcher = fetcherService_->fetcherWithRequest(std::move(request));
  fetcher->setComment("GetMetadataTask");
  // Captured by the handler, this keeps the task alive until the reply, even if the caller drops
  // its own pointer.
  std::shared_ptr<VODStorageGetMetadataTask> self =
      std::static_pointer_cast<VODStorageGetMetadataTask>(shared_from_this());
  beginFetch(fetcher, [self, completion](std::optional<Bytes> data, OptionalError error) {
    // finishMetadataFetch() works on this local copy, which is stored back into the task once it
    // returns.
    OptionalError taskError = self->error();
    finishMetadataFetch(*self, data, error, taskError, completion);
    self->setError(taskError);
  });
}

void VODStorageUpdateMetadataTask::enqueue() {
  HttpRequest request = baseRequest_;
  request.method = "PATCH";
  request.timeout = timeoutOf(reference_.storage()->maxUploadRetryTime());
  // Only the difference is sent: unchanged strings are left out, and fields cleared since the
  // metadata was read go as null. It is serialized first because Content-Length needs its size.
  std::optional<Bytes> body = VODStorageUtils::dataFromJSONDictionary(updateMetadata_.updatedMetadata());
  request.headers.set("Content-Type", "application/json; charset=UTF-8");
  // Counts the bytes of the same body that setBodyData() gets below; if serialization gives
  // nothing, the length is 0 and the body empty. Headers must be set before the request is moved
  // into the fetcher.
  request.headers.set("Content-Length", std::to_string(body ? body->size() : 0));
  Completion completion = std::move(completion_);
  completion_ = nullptr;
  std::shared_ptr<Fetcher> fetcher = fetcherService_->fetcherWithRequest(std::move(request));
  fetcher->setBodyData(body.value_or(Bytes()));
  fetcher->setComment("UpdateMetadataTask");
  std::shared_ptr<VODStorageUpdateMetadataTask> self =
      std::static_pointer_cast<VODStorageUpdateMetadataTask>(shared_from_this());
  beginFetch(fetcher, [self, completion](std::optional<Bytes> data, OptionalError error) {
    OptionalError taskError = self->error();
    finishMetadataFetch(*self, data, error, taskError, completion);
    self->setError(taskError);
  });
}

void VODStorageDeleteTask::enqueue() {
  HttpRequest request = baseRequest_;
  request.method = "DELETE";
  request.timeout = timeoutOf(reference_.storage()->maxOperationRetryTime());
  Completion completion = std::move(completion_);
  completion_ = nullptr;
  std::shared_ptr<Fetcher> fetcher = fetcherService_->fetcherWithRequest(std::move(request));
  fetcher->setComment("DeleteTask");
  std::shared_ptr<VODStorageDeleteTask> self =
      std::static_pointer_cast<VODStorageDeleteTask>(shared_from_this());
  // The reply's data is ignored, since a delete has no result besides success or failure.
  beginFetch(fetcher, [self, completion](std::optional<Bytes>, OptionalError error) {
    OptionalError taskError = self->error();
    // For a successful fetch this yields nullopt, so the completion receives no error.
    if (!taskError) taskError = VODStorageErrors::errorWithServerError(error, self->reference());
    // Stored before the completion runs, so the task already carries the error that the completion
    // is given.
    self->setError(taskError);
    if (completion) completion(taskError);
  });
}

} // namespace vod
