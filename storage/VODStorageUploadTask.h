// VODStorageUploadTask: uploads bytes from memory or a file to one object with the resumable
// upload protocol (platform UploadFetcher), reporting to its observers (VODStorageObservableTask)
// and ending with the object's metadata as the server returned it.
//
// States: 1 when enqueued, 3 while running (4 while a progress report is delivered), 8 paused, 2 on
// resume, 9 cancelled (with -13040), and 10 or 11 at the end, after which all observers are
// removed. The task ends once: its completion runs exactly once, and a cancel after the end (or
// a second one) does nothing. A finalize reply that is not JSON ends the task in state 11 with -13000
// ("Invalid data returned from the server: ...") and fires Failure, never Success.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include "platform/network/UploadFetcher.h"
#include "storage/VODStorageTask.h"

#include <filesystem>
#include <optional>

namespace vod {

class VODStorageUploadTask : public VODStorageObservableTask {
 public:
  // Data upload: progress total = the data's length; a missing content type becomes
  // "application/octet-stream".
  VODStorageUploadTask(VODStorageReference reference, std::shared_ptr<FetcherService> fetcherService,
                       Bytes data, VODStorageMetadata metadata);
  // File upload: progress total 0 until the upload reports; a missing content type becomes the MIME
  // type of the file's extension, else "application/octet-stream".
  VODStorageUploadTask(VODStorageReference reference, std::shared_ptr<FetcherService> fetcherService,
                       std::filesystem::path file, VODStorageMetadata metadata);

  // Stops the upload (and drops its session on the server) when it has not ended.
  ~VODStorageUploadTask() override;

  void enqueue() override;
  void pause();
  void resume();
  void cancel();

  const VODStorageMetadata& uploadMetadata() const { return uploadMetadata_; }

 private:
  void fetchFinished(std::optional<Bytes> data, OptionalError error);
  // Marks the task ended; false when it had ended already (by its reply or a cancel).
  bool markEnded();

  std::optional<Bytes> uploadData_;
  std::filesystem::path fileURL_;
  VODStorageMetadata uploadMetadata_;
  std::shared_ptr<UploadFetcher> uploadFetcher_; // guarded by mutex_
  bool ended_ = false;                           // guarded by mutex_
};

} // namespace vod
