// The local storage service's objects: rows in SQLite (<folder>/objects.sqlite, WAL), keyed by
// (bucket, name) (a store made before the column "uploader" existed gets it, empty, when opened), and their
// bytes in files named by the SHA-256 of their contents
// (<folder>/blobs/<64 hex digits>). Names are opaque keys: no name ever becomes part of a file path.
//
// Durability: a blob is written to a temporary file, synced and renamed (and its folder synced)
// before the row that refers to it commits, so an acknowledged object is never missing its bytes.
// A blob that no row refers to any more is removed after the commit that dropped the last
// reference; open() also removes blobs and leftovers that no row refers to (a crash between a blob
// write and its row).
//
// Values go into SQL only as bound parameters.
//
// Threading: not thread-safe; the service calls it under its own lock.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vod::backend {

struct StorageObject {
  std::string bucket;
  std::string name;
  int64_t generation = 0;
  int64_t metageneration = 1;
  int64_t size = 0;
  std::string sha256;    // hex; names the blob
  std::string md5Base64; // of the bytes
  std::optional<std::string> contentType;
  std::optional<std::string> cacheControl;
  std::optional<std::string> contentDisposition;
  std::optional<std::string> contentEncoding;
  std::optional<std::string> contentLanguage;
  Dictionary customMetadata;  // string values
  std::string downloadTokens; // comma-separated
  int64_t timeCreatedMillis = 0;
  int64_t updatedMillis = 0;
  // The uid whose upload stored this generation; empty when unknown (seeded by the service's
  // controls, or stored before uploaders were kept). Never part of the metadata JSON.
  std::string uploader;
};

class StorageStore {
 public:
  ~StorageStore();
  StorageStore(const StorageStore&) = delete;
  StorageStore& operator=(const StorageStore&) = delete;

  // Opens (creating when missing) the store in `folder` (0700) and sweeps unreferenced blobs.
  static std::variant<std::unique_ptr<StorageStore>, Error> open(const std::filesystem::path& folder);

  std::optional<StorageObject> find(const std::string& bucket, const std::string& name);
  // Writes `bytes` as the blob of `object` (setting its size, sha256 and md5) and stores the row,
  // replacing an object of the same bucket and name.
  OptionalError put(StorageObject& object, std::string_view bytes);
  // put() in two steps, so that the costly one runs without the caller's lock: writeBlob() sets
  // the size, sha256 and md5 of `object` and writes its blob into the store in `folder` (safe from
  // any thread, without the store); putWritten() then stores the row (writing the blob again from
  // `bytes` in case it went meanwhile).
  static OptionalError writeBlob(const std::filesystem::path& folder, StorageObject& object,
                                 std::string_view bytes);
  OptionalError putWritten(const StorageObject& object, std::string_view bytes);
  // Removes the blob `sha256` when no row refers to it: one that writeBlob() wrote for an object
  // that is not to be stored after all.
  void removeBlobIfUnreferenced(const std::string& sha256);
  // Stores the row's metadata columns (the bytes stay).
  OptionalError update(const StorageObject& object);
  // Removes the object; false when there was none.
  std::variant<bool, Error> remove(const std::string& bucket, const std::string& name);
  // The file of a blob (to be read without holding it whole); nullopt for a malformed name.
  std::optional<std::filesystem::path> blobFile(const std::string& sha256) const;

  size_t objectCount();
  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Impl;
  explicit StorageStore(std::unique_ptr<Impl> impl, std::filesystem::path folder);
  OptionalError writeRow(const char* sql, const StorageObject& object);
  void sweep();

  std::unique_ptr<Impl> impl_;
  std::filesystem::path folder_;
};

} // namespace vod::backend
