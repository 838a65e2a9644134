// VODStorage: the storage service of one app and one bucket, the entry point of the storage client.
//
// A storage is a light object made anew by every factory call; what is shared is its fetcher
// service: one per app name and bucket for the life of the process, kept in a registry under one
// lock, with retries on (the shared retry rule below) and a VODStorageTokenAuthorizer. Its callback
// queue (where every result of the storage arrives; the main queue when unset) is therefore shared
// by every storage of that app and bucket. A task keeps the queue that was set when it was made:
// changing the queue while tasks run moves only the tasks made afterwards.
//
// Argument and configuration mistakes raise vod::Exception at once with the texts given below;
// network and server failures arrive asynchronously as VODStorageErrorDomain errors.
//
// Thread safety: every member may be called from any thread. The retry times are atomic.
#pragma once

#include "platform/network/FetcherService.h"
#include "platform/text/Error.h"
#include "storage/VODStorageReference.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class DispatchQueue;
class VODApp;
class VODStorageTask;

class VODStorage : public std::enable_shared_from_this<VODStorage> {
  struct Private {};

 public:
  // storageForApp with the default app.
  static std::shared_ptr<VODStorage> storage();
  // The bucket of the app's "STORAGE_BUCKET" as "ds://<bucket>" (nullopt when absent, "" when
  // empty), then storageForAppURL.
  static std::shared_ptr<VODStorage> storageForApp(const std::shared_ptr<VODApp>& app);
  // storageForAppURL with the default app.
  static std::shared_ptr<VODStorage> storageWithURL(const std::optional<std::string>& url);
  // A new storage for `app` and the bucket of `url`. Raises NSInvalidArgumentException "No default
  // Storage bucket found. Did you configure Rivudiza Storage properly?" for nullopt;
  // NSInternalInconsistencyException "URI must be in the form of ds://<bucket>/" for a URL that
  // does not parse, and "Storage bucket cannot be initialized with a path" for one with an object.
  // "" gives the empty bucket.
  static std::shared_ptr<VODStorage> storageForAppURL(const std::shared_ptr<VODApp>& app,
                                                      const std::optional<std::string>& url);

  // initWithApp:bucket:.
  VODStorage(Private, std::shared_ptr<VODApp> app, std::string bucket);
  VODStorage(const VODStorage&) = delete;
  VODStorage& operator=(const VODStorage&) = delete;

  // The shared fetcher service of (app name, bucket), made on first use.
  static std::shared_ptr<FetcherService> fetcherServiceForApp(const std::shared_ptr<VODApp>& app,
                                                              const std::string& bucket);
  // The retry rule of every storage service: an unsuggested retry is made only for a failure with
  // code kURLErrorNotConnectedToInternet (-1009); otherwise the suggestion stands.
  static const FetcherService::RetryBlock& retryBlock();
  static void setDTMHTTPFetcherLoggingEnabled(bool enabled);

  const std::shared_ptr<VODApp>& app() const { return app_; }
  const std::string& storageBucket() const { return storageBucket_; }
  const std::shared_ptr<FetcherService>& fetcherServiceForApp() const { return fetcherService_; }

  // Seconds: time-out and longest retry interval of uploads and metadata updates (600), of
  // downloads and metadata reads (600), and of deletes (120; also set on the shared service as its
  // maximum retry interval whenever a task is made).
  double maxUploadRetryTime() const { return maxUploadRetryTime_; }
  void setMaxUploadRetryTime(double seconds) { maxUploadRetryTime_ = seconds; }
  double maxDownloadRetryTime() const { return maxDownloadRetryTime_; }
  void setMaxDownloadRetryTime(double seconds) { maxDownloadRetryTime_ = seconds; }
  double maxOperationRetryTime() const { return maxOperationRetryTime_; }
  void setMaxOperationRetryTime(double seconds) { maxOperationRetryTime_ = seconds; }

  // The shared service's callback queue (nullptr: the main queue), for the tasks made from now on.
  std::shared_ptr<DispatchQueue> callbackQueue() const;
  void setCallbackQueue(std::shared_ptr<DispatchQueue> queue);

  // The bucket root.
  VODStorageReference reference();
  // The reference of a "ds://", "http://" or "https://" location (VODStoragePath::pathFromString).
  // Raises NSInvalidArgumentException "Provided bucket: <parsed> does not match the Storage bucket
  // of the current instance: <own>" when this storage's bucket is not empty and differs.
  VODStorageReference referenceForURL(std::string_view string);
  // reference().child(path).
  VODStorageReference referenceWithPath(std::string_view path);

  // Not provided: each raises NSGenericException ("enableBackgroundTasks not implemented",
  // "getUploadTasks not implemented", "getDownloadTasks not implemented").
  static void enableBackgroundTasks(bool enabled);
  std::vector<std::shared_ptr<VODStorageTask>> uploadTasks() const;
  std::vector<std::shared_ptr<VODStorageTask>> downloadTasks() const;

  // Equal when the apps are (the same app object); the hash is the app's.
  bool isEqualToVODStorage(const VODStorage& other) const;
  size_t hash() const;
  // A new storage for the same app and bucket.
  std::shared_ptr<VODStorage> copy() const;
  std::string description() const;

 private:
  const std::shared_ptr<VODApp> app_;
  const std::string storageBucket_;
  const std::shared_ptr<FetcherService> fetcherService_;
  std::atomic<double> maxUploadRetryTime_{600.0};
  std::atomic<double> maxDownloadRetryTime_{600.0};
  std::atomic<double> maxOperationRetryTime_{120.0};
};

} // namespace vod
