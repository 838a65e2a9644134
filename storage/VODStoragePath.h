// VODStoragePath: a bucket and an object name, parsed from the "ds://", "http://" and "https://"
// forms of a storage location.
//
// The object is kept standardized: split at "/", empty parts removed, joined with "/" (so "a//b/"
// is "a/b"); an object that standardizes to nothing is the empty string; no object at all (the
// bucket root) is nullopt. Names are opaque: "." and ".." are plain parts, never resolved.
//
// Parsing failures raise vod::Exception with the texts below. A value; any thread may use it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODStoragePath {
 public:
  // initWithBucket:object:. The object is standardized; nullopt stays nullopt.
  VODStoragePath(std::string bucket, std::optional<std::string> object);

  // "ds://..." goes to pathFromDSURI, "http://..." and "https://..." to pathFromHTTPURL; anything
  // else raises NSInternalInconsistencyException "URL scheme must be one of ds://, http://, or
  // https:// ".
  static VODStoragePath pathFromString(std::string_view string);
  // "ds://<bucket>[/<object>]"; raises NSInternalInconsistencyException "URI must be in the form of
  // ds://<bucket>/<path/to/object>" when there is no "ds://" or no bucket.
  static VODStoragePath pathFromDSURI(std::string_view uri);
  // http[s]://<storage host>/v0/b/<bucket>/o/<object>, percent escapes decoded (so %2F is a slash).
  // Raises NSInternalInconsistencyException when the host is another or the bucket is missing.
  static VODStoragePath pathFromHTTPURL(std::string_view url);

  const std::string& bucket() const { return bucket_; }
  const std::optional<std::string>& object() const { return object_; }

  // An empty child gives a copy; else the child appended as a path component, standardized.
  VODStoragePath child(std::string_view childPath) const;
  // nullopt for the root and for the empty object; the object minus its last component otherwise.
  std::optional<VODStoragePath> parent() const;
  VODStoragePath root() const;

  // "ds://<bucket>/<object>" (the empty string for no object).
  std::string stringValue() const;
  std::string description() const;
  size_t hash() const;
  bool operator==(const VODStoragePath& other) const = default;

 private:
  std::string bucket_;
  std::optional<std::string> object_;
};

} // namespace vod
