// The on-disk layout of the database's offline cache: folder and file names, the keys of the two
// LevelDB databases and the encoding of stored leaves. Files written by one version of the app are
// read by the next, so none of these may change.
//
// All functions are pure and may be called from any thread.
#pragma once

#include "database/model/FPath.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// The file in the engine folder naming the layout version, and the one version this code reads.
inline constexpr const char* kFStorageVersionFile = "version";
inline constexpr const char* kFStorageVersion = "1";
// The LevelDB databases in the engine folder.
inline constexpr const char* kFServerCacheDatabase = "server_data";
inline constexpr const char* kFWritesDatabase = "writes";

// Key families of "server_data".
inline constexpr const char* kFServerCachePrefix = "/server_cache/";
inline constexpr const char* kFServerCacheRangeEnd = "/server_cache~";
inline constexpr const char* kFTrackedQueriesPrefix = "/tracked_queries/";
inline constexpr const char* kFTrackedQueryKeysPrefix = "/tracked_query_keys/";

class FStorageLayout {
 public:
  FStorageLayout() = delete;

  // "writes": the decimal write id ("%lu").
  static std::string writeKey(uint64_t writeId);
  // "/server_cache/" + the path with leading and trailing slash: "/server_cache//" for the root,
  // "/server_cache//users/ann/" for users/ann.
  static std::string serverCacheKey(const FPath& path);
  // "/tracked_queries/<id>".
  static std::string trackedQueryKey(uint64_t queryId);
  // "/tracked_query_keys/<id>/": the prefix of one query's tracked keys (the trailing slash keeps
  // query 1 from matching query 10).
  static std::string trackedQueryKeysPrefix(uint64_t queryId);
  // "/tracked_query_keys/<id>/<key>".
  static std::string trackedQueryKeysKey(uint64_t queryId, std::string_view key);

  // The stored bytes of a leaf: its compact JSON text (a string with its quotes and escapes, a
  // number as JSON number text, true or false). nullopt for a value that has no JSON text (NaN,
  // infinities, data, text that is not UTF-8).
  static std::optional<std::string> serializePrimitive(const Value& value);
  // Appends the same bytes to `out` and returns true; false (and `out` unchanged) where
  // serializePrimitive gives nullopt. Strings without escapes and numbers take no detour through a
  // JSON text.
  static bool appendSerializedPrimitive(const Value& value, std::string& out);
  // appendSerializedPrimitive of a string value, from its text.
  static bool appendSerializedString(std::string_view text, std::string& out);
  // The leaf stored as `data`: a string, number or boolean. A double that holds a whole number
  // comes back as an integer (2.0 reads as 2). nullopt when the bytes are not such a JSON value.
  static std::optional<Value> deserializePrimitive(std::string_view data);
  // The text of a stored string leaf that holds no escapes (quoted UTF-8 without quote, backslash
  // or control characters), as a view into `data`; nullopt for every other leaf.
  static std::optional<std::string_view> unescapedStoredString(std::string_view data);
  // Doubles equal to their 64-bit integer truncation become integers; every other value is returned
  // unchanged.
  static Value fixDoubleParsing(const Value& value);
};

} // namespace vod
