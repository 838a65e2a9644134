/*
 * Starts the storage operations for one location. Each operation takes the storage's fetcher
 * service, makes a new task for this reference, connects the task's outcome to the caller's
 * completion, and calls enqueue last. Uploads and downloads report through status observers, while
 * metadata, update and delete tasks are given a completion directly. Completions fed by observers
 * are posted to the task's callback queue again instead of being called inside the observer.
 * Navigation gives new references that keep the same storage and differ only in path.
 */
#include "storage/VODStorageReference.h"

#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/threads/DispatchQueue.h"
#include "storage/VODStorage.h"
#include "storage/VODStorageDownloadTask.h"
#include "storage/VODStorageErrors.h"
#include "storage/VODStorageMetadata.h"
#include "storage/VODStorageMetadataTasks.h"
#include "storage/VODStorageUploadTask.h"

namespace vod {

namespace {

// With no default app, or with options that name no bucket, the bucket name is the empty string.
std::string defaultBucket() {
  std::shared_ptr<VODApp> app = VODApp::defaultApp();
  return app ? app->options()->storageBucket().value_or("") : std::string();
}

} // namespace

VODStorageReference::VODStorageReference()
    : storage_(VODStorage::storage()), path_(defaultBucket(), std::nullopt) {}

VODStorageReference::VODStorageReference(std::shared_ptr<VODStorage> storage, VODStoragePath path)
    : storage_(std::move(storage)), path_(std::move(path)) {}

// The root (no object) and an empty object both give "", so callers can't tell the two apart from
// this value; path().object() can.
std::string VODStorageReference::fullPath() const {
  return path_.object().value_or("");
}

std::string VODStorageReference::name() const {
  // The path keeps its object standardized, without a trailing slash, so the text after the last
  // slash is the last component. For "a/b/c" rfind gives 3 and substr(4) gives "c"; an object
  // without a slash is its own name.
  const std::optional<std::string>& object = path_.object();
  if (!object) return std::string();
  size_t slash = object->rfind('/');
  return slash == std::string::npos ? *object : object->substr(slash + 1);
}

VODStorageReference VODStorageReference::root() const {
  return VODStorageReference(storage_, path_.root());
}

std::optional<VODStorageReference> VODStorageReference::parent() const {
  std::optional<VODStoragePath> parentPath = path_.parent();
  if (!parentPath) return std::nullopt;
  return VODStorageReference(storage_, *parentPath);
}

VODStorageReference VODStorageReference::child(std::string_view path) const {
  return VODStorageReference(storage_, path_.child(path));
}

namespace {

// The upload's metadata: the caller's, or a new one, naming the object.
VODStorageMetadata uploadMetadataFor(const VODStorageReference& ref,
                                     const std::optional<VODStorageMetadata>& metadata) {
  // The path is set on the upload's own metadata object and replaces any path the caller's
  // metadata carried, so metadata read from one object can accompany an upload to another.
  VODStorageMetadata result = metadata ? *metadata : VODStorageMetadata();
  result.setPath(ref.fullPath());
  return result;
}

// A Failure observer that passes the task's error, and no result, to `completion` on the task's
// callback queue.
template <typename Completion>
void observeFailureForCompletion(VODStorageObservableTask& task, const Completion& completion) {
  // Requires a non-empty completion, which the callers check first. It is a template because the
  // completions differ in their first parameter; std::nullopt converts to each of those optionals.
  std::shared_ptr<DispatchQueue> queue = task.callbackQueue();
  // The handler is stored in the task's own handler table, so it captures the queue and the
  // completion but not the task. A strong capture would make the task keep itself alive.
  task.observeStatus(VODStorageTaskStatus::Failure,
                     [queue, completion](const VODStorageTaskSnapshot& snapshot) {
                       VOD_DCHECK_ON_QUEUE(queue); // observers run on the task's callback queue
                       OptionalError error = snapshot.error();
                       // The error is copied out of the snapshot, so the posted block doesn't
                       // depend on the snapshot reference, which is only good during the handler's
                       // call.
                       queue->async([completion, error] { completion(std::nullopt, error); });
                     });
}

// Success and Failure observers that pass the outcome to `completion` on the task's callback queue.
void observeForCompletion(const std::shared_ptr<VODStorageUploadTask>& task,
                          const VODStorageReference::MetadataCompletion& completion) {
  // The short putData and putFile overloads pass nullptr and stop here; their callers can still
  // register observers on the returned task.
  if (!completion) return;
  std::shared_ptr<DispatchQueue> queue = task->callbackQueue();
  task->observeStatus(VODStorageTaskStatus::Success,
                      [queue, completion](const VODStorageTaskSnapshot& snapshot) {
                        VOD_DCHECK_ON_QUEUE(queue); // observers run on the task's callback queue
                        std::optional<VODStorageMetadata> metadata = snapshot.metadata();
                        queue->async([completion, metadata] { completion(metadata, std::nullopt); });
                      });
  observeFailureForCompletion(*task, completion);
}

} // namespace

std::shared_ptr<VODStorageUploadTask> VODStorageReference::putData(Bytes data) const {
  return putData(std::move(data), std::nullopt, nullptr);
}

std::shared_ptr<VODStorageUploadTask> VODStorageReference::putFile(std::filesystem::path file) const {
  return putFile(std::move(file), std::nullopt, nullptr);
}

std::shared_ptr<VODStorageUploadTask>
VODStorageReference::putData(Bytes data, const std::optional<VODStorageMetadata>& metadata,
                             MetadataCompletion completion) const {
  std::shared_ptr<FetcherService> service = storage_->fetcherServiceForApp();
  auto task = std::make_shared<VODStorageUploadTask>(*this, service, std::move(data),
                                                     uploadMetadataFor(*this, metadata));
  // The observers go in before enqueue, so an upload that ends quickly still finds them
  // registered.
  observeForCompletion(task, completion);
  task->enqueue();
  return task;
}

std::shared_ptr<VODStorageUploadTask>
VODStorageReference::putFile(std::filesystem::path file, const std::optional<VODStorageMetadata>& metadata,
                             MetadataCompletion completion) const {
  std::shared_ptr<FetcherService> service = storage_->fetcherServiceForApp();
  auto task = std::make_shared<VODStorageUploadTask>(*this, service, std::move(file),
                                                     uploadMetadataFor(*this, metadata));
  observeForCompletion(task, completion);
  task->enqueue();
  return task;
}

std::shared_ptr<VODStorageDownloadTask>
VODStorageReference::dataWithMaxSize(int64_t maxSize, DataCompletion completion) const {
  std::shared_ptr<FetcherService> service = storage_->fetcherServiceForApp();
  // Passing no target file makes this an in-memory download, whose bytes are read back through
  // downloadData() on success.
  auto task = std::make_shared<VODStorageDownloadTask>(*this, service, std::nullopt);
  // The limit has to be on the task before enqueue starts the transfer.
  task->setMaxDownloadSize(maxSize);
  std::shared_ptr<DispatchQueue> queue = task->callbackQueue();
  task->observeStatus(VODStorageTaskStatus::Success,
                      [queue, completion](const VODStorageTaskSnapshot& snapshot) {
                        VOD_DCHECK_ON_QUEUE(queue);
                        // The snapshot carries the task that fired it, and this observer is
                        // registered only on the download task made above, so the static downcast
                        // holds.
                        auto download = std::static_pointer_cast<VODStorageDownloadTask>(snapshot.task());
                        std::optional<Bytes> data = download->downloadData();
                        queue->async([completion, data] {
                          if (completion) completion(data, std::nullopt);
                        });
                      });
  if (completion) observeFailureForCompletion(*task, completion);
  // The progress handler needs the task in order to cancel it, but it lives in that task's handler
  // table. A weak pointer avoids the ownership cycle, and a task that is already gone needs no
  // cancelling.
  std::weak_ptr<VODStorageDownloadTask> weak = task;
  task->observeStatus(VODStorageTaskStatus::Progress,
                      [queue, weak, maxSize](const VODStorageTaskSnapshot& snapshot) {
                        // The size cap is checked on the callback queue, with each progress report.
                        VOD_DCHECK_ON_QUEUE(queue);
                        std::shared_ptr<VODStorageDownloadTask> download = weak.lock();
                        if (!download) return;
                        const VODStorageProgress& progress = snapshot.progress();
                        // Either count can trip the cap. With maxSize 1000, a report of 100 of
                        // 5000 bytes cancels at once because the total is too large; when the
                        // total is unknown (-1), the download is cancelled once the completed
                        // count passes 1000. Exactly 1000 bytes is allowed.
                        if (progress.totalUnitCount > maxSize || progress.completedUnitCount > maxSize) {
                          download->cancelWithError(VODStorageErrors::errorWithCode(
                              VODStorageErrorCodeDownloadSizeExceeded,
                              Dictionary{{kVODStorageTotalSizeKey, Value(progress.totalUnitCount)},
                                         {kVODStorageMaxAllowedSizeKey, Value(maxSize)}}));
                        }
                      });
  task->enqueue();
  return task;
}

std::shared_ptr<VODStorageDownloadTask> VODStorageReference::writeToFile(std::filesystem::path file) const {
  return writeToFile(std::move(file), nullptr);
}

std::shared_ptr<VODStorageDownloadTask> VODStorageReference::writeToFile(std::filesystem::path file,
                                                                         FileCompletion completion) const {
  std::shared_ptr<FetcherService> service = storage_->fetcherServiceForApp();
  // The path is copied into the task, not moved, because the success observer below hands the same
  // path to the completion.
  auto task = std::make_shared<VODStorageDownloadTask>(*this, service, file);
  if (completion) {
    std::shared_ptr<DispatchQueue> queue = task->callbackQueue();
    task->observeStatus(VODStorageTaskStatus::Success,
                        [queue, completion, file](const VODStorageTaskSnapshot&) {
                          VOD_DCHECK_ON_QUEUE(queue);
                          queue->async([completion, file] { completion(file, std::nullopt); });
                        });
    observeFailureForCompletion(*task, completion);
  }
  task->enqueue();
  return task;
}

void VODStorageReference::metadataWithCompletion(MetadataCompletion completion) const {
  // The task isn't returned, so the caller can neither observe nor cancel it; the completion is
  // the only way to learn the outcome.
  auto task = std::make_shared<VODStorageGetMetadataTask>(*this, storage_->fetcherServiceForApp(),
                                                          std::move(completion));
  task->enqueue();
}

void VODStorageReference::updateMetadata(const VODStorageMetadata& metadata,
                                         MetadataCompletion completion) const {
  // The task gets metadata.copy(), not the caller's object, which is passed by reference and may
  // change or go away after this call returns.
  auto task = std::make_shared<VODStorageUpdateMetadataTask>(*this, storage_->fetcherServiceForApp(),
                                                             metadata.copy(), std::move(completion));
  task->enqueue();
}

void VODStorageReference::deleteWithCompletion(ErrorCompletion completion) const {
  auto task =
      std::make_shared<VODStorageDeleteTask>(*this, storage_->fetcherServiceForApp(), std::move(completion));
  task->enqueue();
}

void VODStorageReference::downloadURLWithCompletion(URLCompletion completion) const {
  // The metadata task's completion runs on the task's callback queue; the URL goes out there too.
  auto queue = std::make_shared<std::shared_ptr<DispatchQueue>>();
  // The completion must know the task's callback queue, but the task exists only after the
  // completion has been passed to its constructor. The shared outer pointer bridges that: the
  // lambda holds the slot, and the slot is filled once the task is made.
  auto task = std::make_shared<VODStorageGetMetadataTask>(
      *this, storage_->fetcherServiceForApp(),
      [queue, completion = std::move(completion)](std::optional<VODStorageMetadata> metadata,
                                                  OptionalError error) {
        VOD_DCHECK_ON_QUEUE(*queue);
        if (!completion) return;
        // Without metadata the URL is nullopt and the error is passed on unchanged. Metadata that
        // has no download URL also gives nullopt, so a missing URL alone doesn't prove a failure.
        std::optional<std::string> url = metadata ? metadata->downloadURL() : std::nullopt;
        (*queue)->async(
            [completion, url = std::move(url), error = std::move(error)] { completion(url, error); });
      });
  *queue = task->callbackQueue(); // set before the fetch starts, read only after it ends
  task->enqueue();
}

bool VODStorageReference::operator==(const VODStorageReference& other) const {
  // The same storage pointer, including null on both sides, is equal without a deeper comparison.
  // If only one side is null the storages differ, and the null checks keep isEqualToVODStorage
  // from being reached through a null pointer.
  bool storagesEqual = storage_ == other.storage_ ||
                       (storage_ && other.storage_ && storage_->isEqualToVODStorage(*other.storage_));
  return storagesEqual && path_ == other.path_;
}

size_t VODStorageReference::hash() const {
  // Equal references must hash alike, so VODStorage::hash has to agree with isEqualToVODStorage. A
  // null storage contributes 0, which leaves the path's hash unchanged.
  return (storage_ ? storage_->hash() : 0) ^ path_.hash();
}

} // namespace vod
