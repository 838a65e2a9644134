// FValidation: the argument checks of the database. The public interface calls them on the
// caller's thread before any work is queued, and the conversion of caller values into nodes calls
// the value, key and priority checks for every element. A failed check throws vod::Exception with
// the check's name and a reason that starts with the calling operation's name in parentheses.
// Pure functions: safe on any thread.
//
// Strings must be valid UTF-8: path strings, keys, string values and string priorities that are not
// are refused, so nothing malformed reaches the wire or the disk.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vod {

class FPath;
struct FParsedUrl;

class FValidation {
 public:
  // The largest string leaf, in UTF-8 bytes.
  static constexpr size_t kMaxLeafSizeBytes = 10485760;

  // Throws "WritablePathValidation" when the path's first key is ".info".
  static void validateFromWritablePath(std::string_view fn, const FPath& path);
  // Throws "KnownEventTypeValidation" unless 0 <= type <= 4.
  static void validateFromKnownEventType(std::string_view fn, int64_t type);

  // True when `path` is non-empty UTF-8 without any of "[].#$" (slashes allowed).
  static bool isValidPathString(std::string_view path);
  // Throws "InvalidPathValidation" unless isValidPathString.
  static void validateFromValidPathString(std::string_view fn, std::string_view path);
  // As validateFromValidPathString, but a path starting at the ".info" root is allowed.
  static void validateFromValidRootPathString(std::string_view fn, std::string_view path);
  // validateFromValidRootPathString on the parsed URL's path.
  static void validateFromValidURL(std::string_view fn, const FParsedUrl& parsedUrl);

  // True when `key` is non-empty UTF-8 without any of "[].#$/".
  static bool isValidKey(std::string_view key);
  // Throws "InvalidKeyValidation" unless isValidKey.
  static void validateFromValidKey(std::string_view fn, std::string_view key);

  // Data a server sent: true when every dictionary key at every depth is a valid key, ".priority"
  // or ".value", so everything taken into the cache can be named by a reference. Never throws.
  static bool isValidServerData(const Value& data);
  // A path a server sent: its keys (between slashes) are valid keys, ".priority" allowed as the
  // last; empty is the root. Never throws.
  static bool isValidServerPath(std::string_view path);

  // True when `value` is a non-empty string.
  static bool stringNonempty(const Value& value);
  // Throws NSInvalidArgumentException unless stringNonempty.
  static void validateToken(const Value& token);

  // Whether `value` is a leaf (string, number, boolean, server-value placeholder, null); false for
  // objects the caller converts as children. Throws "InvalidRivudizaData" for a leaf that cannot be
  // stored: a string over 10485760 UTF-8 bytes or not valid UTF-8, NaN or an infinity, a ".sv"
  // placeholder with other keys. `path` holds the keys from the value's root to this element.
  static bool validateFromIsValidLeafValue(std::string_view fn, const Value& value,
                                           std::span<const std::string> path);

  // The key as a string; throws "InvalidRivudizaData" when it is not one.
  static std::string parseAndValidateKey(const Value& key, std::string_view fn,
                                         std::span<const std::string> path);
  // Checks one key of a dictionary being stored: ".priority", ".value", ".sv" or a valid key.
  static void validateFromValidDictionaryKey(std::string_view fn, std::string_view key,
                                             std::span<const std::string> path);
  // Checks one key of a multi-path update (a path; ".priority" only as its last key, and then
  // `value` must be a valid priority).
  static void validateFromValidUpdateDictionaryKey(std::string_view fn, std::string_view key,
                                                   const Value& value);

  // Throws "InvalidRivudizaData" unless `value` may be a priority: a string, null, a finite number
  // (not a boolean) or a ".sv" placeholder alone.
  static void validateFromIsValidPriorityValue(std::string_view fn, const Value& value,
                                               std::span<const std::string> path);
  // The same as a yes/no answer; never throws.
  static bool validatePriorityValue(const Value& value);
  // The common form: throws when `throwError`, else answers false where it would throw.
  static bool validateFromIsValidPriorityValue(std::string_view fn, const Value& value,
                                               std::span<const std::string> path, bool throwError);
};

} // namespace vod
