// VODStorageUtils: the storage REST URLs, the escaping of object names, query strings, content
// types, and the two JSON conversions of the storage client.
//
// The storage host ("host[:port]") and the address shown for quota errors are process-wide
// settings: until set, they are read once from the client configuration ("DuziveService-Info":
// kVODStorageHostConfigKey and kVODStorageConsoleConfigKey). No host is built in; without one the
// request URLs fail as a network error.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "platform/network/Http.h"
#include "platform/text/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODStoragePath;

// Client-configuration keys written by the local backend.
inline constexpr const char* kVODStorageHostConfigKey = "LocalBackendStorageHost";
inline constexpr const char* kVODStorageConsoleConfigKey = "LocalBackendURL";

class VODStorageUtils {
 public:
  // Percent-encodes every byte of the UTF-8 text outside
  // "A-Z a-z 0-9 - . _ ~ ! $ ' ( ) * , ; = : @", so a whole object name is one URL segment ("/"
  // becomes %2F; "?", "&", "+", "#", "%" and blanks are encoded too).
  static std::string DCSEscapedString(std::string_view string);
  // The MIME type of a file-name extension from the built-in table (case-insensitive), or nullopt.
  static std::optional<std::string> MIMETypeForExtension(const std::optional<std::string>& extension);
  // "" for nullopt; else each pair "key=value" (a value that is not a string as its description),
  // the whole pair escaped with DCSEscapedString, joined by "&" in the dictionary's order.
  static std::string queryStringForDictionary(const std::optional<Dictionary>& dictionary);
  // DCSEscapedString of a bucket or object name as one URL path segment; the names "." and ".."
  // (which URL handling would remove as dot segments) are written "%2E" and "%2E%2E".
  static std::string escapedSegment(std::string_view name);
  // A request (GET) for https://<storage host><encodedURLForPath(path)>.
  static HttpRequest defaultRequestForPath(const VODStoragePath& path);
  // "/v0/b/<escaped bucket>/o/<escaped object>", or ".../o" when the object is nullopt.
  static std::string encodedURLForPath(const VODStoragePath& path);

  // The storage host, "host[:port]"; "" when none is configured.
  static std::string storageHost();
  static void setStorageHost(std::string host);
  // Where the quota of a bucket is shown: the configured backend address, else the core's console.
  static std::string consoleAddress();
  static void setConsoleAddress(std::string address);

  // The dictionary of JSON data; nullopt for no data, for text that does not parse and for JSON
  // that is not an object.
  static std::optional<Dictionary> dictionaryFromJSONData(const std::optional<Bytes>& data);
  // The compact JSON of a dictionary; nullopt for nullopt and for what JSON cannot hold.
  static std::optional<Bytes> dataFromJSONDictionary(const std::optional<Dictionary>& dictionary);

  VODStorageUtils() = delete;
};

} // namespace vod
