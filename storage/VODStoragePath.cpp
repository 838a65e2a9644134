#include "storage/VODStoragePath.h"

#include "platform/network/Url.h"
#include "platform/text/Error.h"
#include "platform/text/Strings.h"
#include "storage/VODStorageUtils.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace vod {

namespace {

// Drops empty parts, and with them leading, trailing and doubled slashes: "/a//b/" becomes "a/b",
// and "//" becomes an empty string.
std::string standardized(std::string_view object) {
  std::string out;
  for (const std::string& part : split(object, '/')) {
    if (part.empty()) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

} // namespace

VODStoragePath::VODStoragePath(std::string bucket, std::optional<std::string> object)
    : bucket_(std::move(bucket)) {
  if (object) object_ = standardized(*object);
}

VODStoragePath VODStoragePath::pathFromString(std::string_view string) {
  if (startsWith(string, "ds://")) return pathFromDSURI(string);
  if (startsWith(string, "http://") || startsWith(string, "https://")) return pathFromHTTPURL(string);
  throw Exception(kInternalInconsistencyException, "URL scheme must be one of ds://, http://, or https:// ");
}

VODStoragePath VODStoragePath::pathFromDSURI(std::string_view uri) {
  static constexpr std::string_view kScheme = "ds://";
  if (!startsWith(uri, kScheme)) {
    throw Exception(kInternalInconsistencyException,
                    "URI must be in the form of ds://<bucket>/<path/to/object>");
  }
  std::string_view rest = uri.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view bucket = rest.substr(0, slash);
  if (bucket.empty()) {
    throw Exception(kInternalInconsistencyException,
                    "URI must be in the form of ds://<bucket>/<path/to/object>");
  }
  std::optional<std::string> object;
  if (slash != std::string_view::npos) {
    std::string_view tail = rest.substr(slash + 1);
    tail = tail.substr(0, tail.find('\n'));
    if (!tail.empty()) object = std::string(tail);
  }
  return VODStoragePath(std::string(bucket), std::move(object));
}

VODStoragePath VODStoragePath::pathFromHTTPURL(std::string_view text) {
  std::string host = VODStorageUtils::storageHost();
  std::optional<Url> url = Url::parse(text);
  std::string bucket;
  std::optional<std::string> object;
  if (url) {
    std::string urlHost = url->host();
    // The port is joined on so that a storage host configured as "host:port" can match.
    if (url->port()) urlHost += ":" + std::to_string(*url->port());
    if (!host.empty() && urlHost == toLower(host)) {
      // Components as a URL parser reads them: "/", then each non-empty segment, decoded.
      std::vector<std::string> components{"/"};
      for (const std::string& segment : split(url->path(), '/')) {
        if (segment.empty()) continue;
        // Decoding comes after splitting, so an escaped slash stays inside its segment:
        // "a%2Fb.mp4" is one component, "a/b.mp4". A segment that cannot be decoded is kept as
        // written.
        components.push_back(percentDecode(segment).value_or(segment));
      }
      // "/v0/b/bk/o/a/b.mp4" gives "/", "v0", "b", "bk", "o", "a", "b.mp4": the bucket is at index
      // 3, and the object is everything from index 5, joined again as "a/b.mp4".
      if (components.size() >= 4) bucket = components[3];
      if (components.size() >= 6) {
        std::string joined;
        for (size_t i = 5; i < components.size(); ++i) {
          if (i > 5) joined += '/';
          joined += components[i];
        }
        if (!joined.empty()) object = joined;
      }
    }
  }
  // Unparsable text, a different host and a path too short all arrive here with the bucket still
  // empty.
  if (bucket.empty()) {
    throw Exception(kInternalInconsistencyException,
                    "URL must be in the form of http[s]://" + host +
                        "/v0/b/<bucket>/o/<path/to/object>[?token=signed_url_params]");
  }
  return VODStoragePath(std::move(bucket), std::move(object));
}

VODStoragePath VODStoragePath::child(std::string_view childPath) const {
  if (childPath.empty()) return *this;
  // Slashes in childPath need no care, as the constructor cleans the result: "/b/" under "a" gives
  // "a//b/", then "a/b".
  std::string joined = object_ ? *object_ + "/" + std::string(childPath) : std::string(childPath);
  return VODStoragePath(bucket_, joined);
}

std::optional<VODStoragePath> VODStoragePath::parent() const {
  // An absent and an empty object both mean the bucket's root, which has no parent. The empty form
  // arises below, as the parent of "a".
  if (!object_ || object_->empty()) return std::nullopt;
  size_t slash = object_->rfind('/');
  return VODStoragePath(bucket_, slash == std::string::npos ? std::string() : object_->substr(0, slash));
}

VODStoragePath VODStoragePath::root() const {
  return VODStoragePath(bucket_, std::nullopt);
}

std::string VODStoragePath::stringValue() const {
  return "ds://" + bucket_ + "/" + object_.value_or("");
}

std::string VODStoragePath::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return std::string("VODStoragePath ") + address + ": " + stringValue();
}

size_t VODStoragePath::hash() const {
  std::hash<std::string> h;
  return h(bucket_) ^ (object_ ? h(*object_) : 0);
}

} // namespace vod
