/*
 * Turns storage paths, dictionaries and file extensions into the text that storage requests need,
 * and JSON into dictionaries and back. Bucket names, object names and query pairs all pass through
 * DCSEscapedString(), the names by way of escapedSegment(). The functions share no state besides
 * two lazily filled settings, the host and the console address, each behind its own mutex.
 */
#include "storage/VODStorageUtils.h"

#include "core/VODApp.h"
#include "core/VODOptions.h"
#include "platform/network/Url.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"
#include "storage/VODStoragePath.h"

#include <mutex>
#include <utility>

namespace vod {

namespace {

// A process-wide text setting read once from the client configuration until it is set.
class ConfiguredSetting {
 public:
  // Keeps the pointer, not a copy, so the key must outlive the setting; both callers pass string
  // constants.
  explicit ConfiguredSetting(const char* key) : key_(key) {}
  std::string get() {
    std::lock_guard lock(mutex_);
    if (!value_) {
      std::string configured;
      if (std::optional<Dictionary> config = VODOptions::defaultOptionsDictionary()) {
        if (const Value* entry = config->find(key_); entry && entry->isString())
          configured = entry->asString();
      }
      // Stored even when empty, so a missing or non-string entry is not looked up again on the
      // next call.
      value_ = configured;
    }
    return *value_;
  }
  // A value set before the first get() keeps the configuration from being read; an empty one
  // counts as set too.
  void set(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  const char* key_;
  std::mutex mutex_;
  std::optional<std::string> value_; // guarded by mutex_
};

// Allocated once and never deleted, so threads still running at process exit can go on using it.
ConfiguredSetting& hostSetting() {
  static auto* setting = new ConfiguredSetting(kVODStorageHostConfigKey);
  return *setting;
}

ConfiguredSetting& consoleSetting() {
  static auto* setting = new ConfiguredSetting(kVODStorageConsoleConfigKey);
  return *setting;
}

struct MimeEntry {
  const char* extension;
  const char* type;
};

// The content types the client recognises by extension.
constexpr MimeEntry kMimeTypes[] = {
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"rtf", "text/rtf"},
    {"zip", "application/zip"},
    {"gz", "application/x-gzip"},
    {"tar", "application/x-tar"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"caf", "audio/x-caf"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"},
    {"avi", "video/avi"},
    {"doc", "application/msword"},
    {"plist", "application/x-plist"},
    {"bin", "application/octet-stream"},
};

} // namespace

std::string VODStorageUtils::DCSEscapedString(std::string_view string) {
  return percentEncode(string, UrlCharacterSet::kOpaqueSegment);
}

std::optional<std::string>
VODStorageUtils::MIMETypeForExtension(const std::optional<std::string>& extension) {
  if (!extension) return std::nullopt;
  for (const MimeEntry& entry : kMimeTypes) {
    // Extensions come without the dot: "PNG" matches "png", while ".png" matches nothing.
    if (equalsIgnoringAsciiCase(*extension, entry.extension)) return std::string(entry.type);
  }
  return std::nullopt;
}

std::string VODStorageUtils::queryStringForDictionary(const std::optional<Dictionary>& dictionary) {
  if (!dictionary) return std::string();
  std::string query;
  for (const auto& [key, value] : *dictionary) {
    if (!query.empty()) query += '&';
    // The pair can be escaped as a whole because "=" stays as it is, while "&" becomes %26: the
    // key name with the value "a&b" gives name=a%26b, so a bare "&" only ever separates two pairs.
    query += DCSEscapedString(key + "=" + (value.isString() ? value.asString() : value.description()));
  }
  return query;
}

HttpRequest VODStorageUtils::defaultRequestForPath(const VODStoragePath& path) {
  HttpRequest request;
  // The host is read on each call, so setStorageHost() affects later requests, not those already
  // built.
  request.url = "https://" + storageHost() + encodedURLForPath(path);
  return request;
}

std::string VODStorageUtils::encodedURLForPath(const VODStoragePath& path) {
  std::string url = "/v0/b/" + escapedSegment(path.bucket()) + "/o";
  // With bucket "b1" and object "a/b.png" the result is /v0/b/b1/o/a%2Fb.png.
  if (path.object()) url += "/" + escapedSegment(*path.object());
  return url;
}

std::string VODStorageUtils::escapedSegment(std::string_view name) {
  std::string escaped = DCSEscapedString(name);
  // A segment of dots alone would be removed from the URL as a dot segment: the name "." or ".."
  // must reach the server as itself.
  if (escaped == "." || escaped == "..") {
    // The name ".." becomes %2E%2E; a longer name such as "..a" never gets here.
    std::string dots;
    for (size_t i = 0; i < escaped.size(); ++i) dots += "%2E";
    return dots;
  }
  return escaped;
}

std::string VODStorageUtils::storageHost() {
  return hostSetting().get();
}

void VODStorageUtils::setStorageHost(std::string host) {
  hostSetting().set(std::move(host));
}

std::string VODStorageUtils::consoleAddress() {
  std::string address = consoleSetting().get();
  // An empty address counts as none, so setting "" brings back the built-in one.
  return address.empty() ? std::string(kVODConsoleAddress) : address;
}

void VODStorageUtils::setConsoleAddress(std::string address) {
  consoleSetting().set(std::move(address));
}

std::optional<Dictionary> VODStorageUtils::dictionaryFromJSONData(const std::optional<Bytes>& data) {
  if (!data) return std::nullopt;
  Result<Value> parsed =
      parseJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  // The text "[1]" parses but is refused here; fetchFinished() relies on this to treat such a
  // reply as a failure.
  if (!parsed.ok() || !parsed.value().isDictionary()) return std::nullopt;
  return parsed.value().asDictionary();
}

std::optional<Bytes> VODStorageUtils::dataFromJSONDictionary(const std::optional<Dictionary>& dictionary) {
  if (!dictionary) return std::nullopt;
  Result<std::string> text = writeJson(Value(*dictionary));
  // In enqueue() this nullopt turns into an empty request body.
  if (!text.ok()) return std::nullopt;
  return Bytes(text.value().begin(), text.value().end());
}

} // namespace vod
