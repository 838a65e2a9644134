// The one-shot tasks of an object: VODStorageGetMetadataTask (GET of the object's metadata),
// VODStorageUpdateMetadataTask (PATCH with the changes since the metadata was read) and
// VODStorageDeleteTask (DELETE). Each sends one request through a fetcher of the shared service and
// calls its completion once, on the task's callback queue, with the result or the storage error
// of the failure (VODStorageErrors::errorWithServerError). They do not use task states.
//
// Thread safety: enqueue once, from any thread.
#pragma once

#include "storage/VODStorageTask.h"

#include <functional>

namespace vod {

class VODStorageGetMetadataTask : public VODStorageTask {
 public:
  using Completion = VODStorageReference::MetadataCompletion;
  VODStorageGetMetadataTask(VODStorageReference reference, std::shared_ptr<FetcherService> fetcherService,
                            Completion completion);
  // "GET", time-out maxDownloadRetryTime, comment "GetMetadataTask".
  void enqueue() override;

 private:
  Completion completion_; // taken out by enqueue
};

class VODStorageUpdateMetadataTask : public VODStorageTask {
 public:
  using Completion = VODStorageReference::MetadataCompletion;
  VODStorageUpdateMetadataTask(VODStorageReference reference, std::shared_ptr<FetcherService> fetcherService,
                               VODStorageMetadata metadata, Completion completion);
  // "PATCH" with the JSON of updatedMetadata(), "Content-Type: application/json; charset=UTF-8",
  // time-out maxUploadRetryTime, comment "UpdateMetadataTask".
  void enqueue() override;

 private:
  const VODStorageMetadata updateMetadata_;
  Completion completion_; // taken out by enqueue
};

class VODStorageDeleteTask : public VODStorageTask {
 public:
  using Completion = VODStorageReference::ErrorCompletion;
  VODStorageDeleteTask(VODStorageReference reference, std::shared_ptr<FetcherService> fetcherService,
                       Completion completion);
  // "DELETE", time-out maxOperationRetryTime, comment "DeleteTask".
  void enqueue() override;

 private:
  Completion completion_; // taken out by enqueue
};

} // namespace vod
