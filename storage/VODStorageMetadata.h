// VODStorageMetadata: an object's description as the storage service's JSON resource gives it,
// converted both ways, and the difference against what was read (the body of a metadata update).
//
// JSON keys: "bucket", "cacheControl", "contentDisposition", "contentEncoding", "contentLanguage",
// "contentType", "metadata" (custom string pairs), "downloadTokens" (comma-separated; each becomes
// a download URL), "generation" and "metageneration" (64-bit, read from a number or a decimal
// string, written as a decimal string when not 0), "timeCreated" and "updated" (RFC 3339 with
// milliseconds, GMT), "name" (the full object name) and "size" (64-bit, read from a number or a
// decimal string, written as a number when not 0). Integers are kept exactly (no detour through
// floating point).
//
// A value; any thread may use its own copy.
#pragma once

#include "platform/text/Value.h"
#include "storage/VODStorageReference.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

enum class VODStorageMetadataType : int { Unknown = 0, File = 1, Folder = 2 };

class VODStorageMetadata {
 public:
  VODStorageMetadata();
  explicit VODStorageMetadata(const Dictionary& dictionary);

  const std::optional<std::string>& bucket() const { return bucket_; }
  const std::optional<std::string>& cacheControl() const { return cacheControl_; }
  void setCacheControl(std::optional<std::string> v) { cacheControl_ = std::move(v); }
  const std::optional<std::string>& contentDisposition() const { return contentDisposition_; }
  void setContentDisposition(std::optional<std::string> v) { contentDisposition_ = std::move(v); }
  const std::optional<std::string>& contentEncoding() const { return contentEncoding_; }
  void setContentEncoding(std::optional<std::string> v) { contentEncoding_ = std::move(v); }
  const std::optional<std::string>& contentLanguage() const { return contentLanguage_; }
  void setContentLanguage(std::optional<std::string> v) { contentLanguage_ = std::move(v); }
  const std::optional<std::string>& contentType() const { return contentType_; }
  void setContentType(std::optional<std::string> v) { contentType_ = std::move(v); }
  const std::optional<Dictionary>& customMetadata() const { return customMetadata_; }
  void setCustomMetadata(std::optional<Dictionary> v) { customMetadata_ = std::move(v); }
  // The download URLs, in the order of the tokens.
  const std::optional<std::vector<std::string>>& downloadURLs() const { return downloadURLs_; }
  // The first download URL.
  std::optional<std::string> downloadURL() const;
  int64_t generation() const { return generation_; }
  int64_t metageneration() const { return metageneration_; }
  // Seconds since 1970.
  const std::optional<double>& timeCreated() const { return timeCreated_; }
  const std::optional<double>& updated() const { return updated_; }
  const std::optional<std::string>& path() const { return path_; }
  void setPath(std::optional<std::string> v);
  const std::optional<std::string>& name() const { return name_; }
  int64_t size() const { return size_; }
  VODStorageMetadataType type() const { return type_; }
  void setType(VODStorageMetadataType type) { type_ = type; }
  bool isFile() const { return type_ == VODStorageMetadataType::File; }
  bool isFolder() const { return type_ == VODStorageMetadataType::Folder; }
  const std::optional<VODStorageReference>& reference() const { return reference_; }
  void setReference(std::optional<VODStorageReference> reference) { reference_ = std::move(reference); }
  // A copy of the dictionary this metadata was made from.
  const Dictionary& initialMetadata() const { return initialMetadata_; }

  // The JSON dictionary of the fields set.
  Dictionary dictionaryRepresentation() const;
  // The changes since creation: dictionaryRepresentation() with removeMatchingMetadata applied
  // against initialMetadata().
  Dictionary updatedMetadata() const;
  // For each key of `oldMetadata`: absent from `metadata` -> JSON null (so an update deletes it);
  // equal strings -> removed; both dictionaries -> the same, recursively (a dictionary left empty is
  // removed); otherwise left as is.
  static void removeMatchingMetadata(Dictionary& metadata, const Dictionary& oldMetadata);

  // "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ" in GMT ("2016-05-04T03:02:01.123Z"); nullopt for text that
  // does not have that form.
  static std::optional<double> dateFromRFC3339String(std::string_view text);
  static std::string RFC3339StringFromDate(double seconds);

  // Equal dictionary representations.
  bool operator==(const VODStorageMetadata& other) const;
  size_t hash() const;
  // initWithDictionary of dictionaryRepresentation(), with initialMetadata() copied across.
  VODStorageMetadata copy() const;
  std::string description() const;

 private:
  std::optional<std::string> bucket_;
  std::optional<std::string> cacheControl_;
  std::optional<std::string> contentDisposition_;
  std::optional<std::string> contentEncoding_;
  std::optional<std::string> contentLanguage_;
  std::optional<std::string> contentType_;
  std::optional<Dictionary> customMetadata_;
  std::optional<std::vector<std::string>> downloadURLs_;
  int64_t generation_ = 0;
  int64_t metageneration_ = 0;
  std::optional<double> timeCreated_;
  std::optional<double> updated_;
  std::optional<std::string> path_;
  std::optional<std::string> name_;
  int64_t size_ = 0;
  VODStorageMetadataType type_ = VODStorageMetadataType::Unknown;
  std::optional<VODStorageReference> reference_;
  Dictionary initialMetadata_;
};

} // namespace vod
