// VODStorageReference: a storage location (VODStoragePath) bound to a storage service, with
// navigation and the operations that start tasks.
//
// A value: copies share the storage. Each operation makes its task with the storage's shared
// fetcher service and enqueues it at once; completions arrive on the storage's callback queue as it
// was when the operation started (the main queue when unset), exactly once.
//
// Thread safety: any thread may use a reference and start operations.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"
#include "storage/VODStoragePath.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODStorage;
class VODStorageMetadata;
class VODStorageUploadTask;
class VODStorageDownloadTask;

class VODStorageReference {
 public:
  using MetadataCompletion =
      std::function<void(std::optional<VODStorageMetadata> metadata, OptionalError error)>;
  using ErrorCompletion = std::function<void(OptionalError error)>;
  using URLCompletion = std::function<void(std::optional<std::string> url, OptionalError error)>;
  using DataCompletion = std::function<void(std::optional<Bytes> data, OptionalError error)>;
  using FileCompletion = std::function<void(std::optional<std::filesystem::path> file, OptionalError error)>;

  // The bucket root of VODStorage::storage() (the default app's bucket).
  VODStorageReference();
  VODStorageReference(std::shared_ptr<VODStorage> storage, VODStoragePath path);

  const std::shared_ptr<VODStorage>& storage() const { return storage_; }
  const VODStoragePath& path() const { return path_; }
  const std::string& bucket() const { return path_.bucket(); }
  // The object name, or "" for the root.
  std::string fullPath() const;
  // The last component of the object name, or "".
  std::string name() const;

  VODStorageReference root() const;
  // nullopt when the path has no parent.
  std::optional<VODStorageReference> parent() const;
  VODStorageReference child(std::string_view path) const;

  // Uploads `data` (or the file) as the object, with `metadata` (a new empty one when nullopt; its
  // path and name become the object's). When a completion is given it is called once on the
  // callback queue with the server's metadata, or with the error of a failure or a cancel. The task
  // is enqueued at once and returned.
  std::shared_ptr<VODStorageUploadTask> putData(Bytes data, const std::optional<VODStorageMetadata>& metadata,
                                                MetadataCompletion completion) const;
  std::shared_ptr<VODStorageUploadTask> putData(Bytes data) const;
  std::shared_ptr<VODStorageUploadTask> putFile(std::filesystem::path file,
                                                const std::optional<VODStorageMetadata>& metadata,
                                                MetadataCompletion completion) const;
  std::shared_ptr<VODStorageUploadTask> putFile(std::filesystem::path file) const;

  // Downloads the object into memory; a body larger than `maxSize` fails with -13032. The
  // completion (required) is called once on the callback queue with the bytes or the error.
  std::shared_ptr<VODStorageDownloadTask> dataWithMaxSize(int64_t maxSize, DataCompletion completion) const;
  // Downloads the object into `file`; the completion, when given, is called once with the file or
  // the error.
  std::shared_ptr<VODStorageDownloadTask> writeToFile(std::filesystem::path file,
                                                      FileCompletion completion) const;
  std::shared_ptr<VODStorageDownloadTask> writeToFile(std::filesystem::path file) const;

  // The metadata of the object.
  void metadataWithCompletion(MetadataCompletion completion) const;
  // Sends the changes of `metadata` since it was read (VODStorageMetadata::updatedMetadata) and
  // answers the object's new metadata.
  void updateMetadata(const VODStorageMetadata& metadata, MetadataCompletion completion) const;
  // Deletes the object; a missing object gives -13010.
  void deleteWithCompletion(ErrorCompletion completion) const;
  // The first download URL of the object's metadata (nullopt with the error on failure).
  void downloadURLWithCompletion(URLCompletion completion) const;

  // "ds://<bucket>/<object>".
  std::string stringValue() const { return path_.stringValue(); }
  std::string description() const { return stringValue(); }
  // Storages equal (VODStorage::isEqualToVODStorage) and paths equal.
  bool operator==(const VODStorageReference& other) const;
  size_t hash() const;

 private:
  std::shared_ptr<VODStorage> storage_;
  VODStoragePath path_;
};

} // namespace vod
