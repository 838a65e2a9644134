// VODStorageDownloadTask: fetches an object's bytes ("alt=media") into memory or into a file,
// reporting to its observers (VODStorageObservableTask); pause and resume go through the fetcher's
// resume data.
//
// States: 1 when enqueued, 3 while running (4 while a progress report is delivered), 5 then 8 on
// pause, 2 on resume, 9 when cancelled, and 10 or 11 at the end, after which all observers are
// removed. An in-memory download may carry a size cap (dataWithMaxSize): a body beyond it fails with
// -13032 ("totalSize": the announced length, or 0 when none was announced; "maxAllowedSize": the
// cap), whether the Progress check or the receive path sees it first, and the task never holds more
// than the cap in memory. A file download writes a private file beside the destination and renames
// it only on success, so the destination never holds part of a body.
//
// A pause, or a connection lost part-way, keeps the bytes already received (in memory, or in the
// private partial file): the resumed or retried fetch asks only for the rest ("Range" with
// "If-Range"), and starts over when the object has changed. A file task released while paused
// removes its partial file.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include "storage/VODStorageTask.h"

#include <filesystem>
#include <optional>

namespace vod {

class VODStorageDownloadTask : public VODStorageObservableTask {
 public:
  // `file`: the destination, or nullopt for an in-memory download.
  VODStorageDownloadTask(VODStorageReference reference, std::shared_ptr<FetcherService> fetcherService,
                         std::optional<std::filesystem::path> file);
  ~VODStorageDownloadTask() override;

  // enqueueWithData(nullopt).
  void enqueue() override;
  // Starts the fetch, from resume data when given ("Resuming DownloadTask"), else anew ("Starting
  // DownloadTask").
  void enqueueWithData(const std::optional<Bytes>& resumeData);
  void pause();
  void resume();
  // cancelWithError(-13040).
  void cancel();
  // Stops the fetch and fails the task with `error` (nothing happens once the task has ended).
  void cancelWithError(const Error& error);

  // The in-memory bytes after success; while paused, the resume data.
  std::optional<Bytes> downloadData() const;
  const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }
  // The most bytes an in-memory download may hold; 0 for no cap. REQUIRES: before enqueue.
  void setMaxDownloadSize(int64_t bytes);

 private:
  void fetchFinished(std::optional<Bytes> data, OptionalError error);
  void reportProgress(int64_t completed, int64_t total);

  const std::optional<std::filesystem::path> fileURL_;
  std::optional<Bytes> downloadData_; // guarded by mutex_
  int64_t maxDownloadSize_ = 0;
};

} // namespace vod
