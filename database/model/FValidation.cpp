/*
 * Rejects paths, keys, values and priorities that the database must not take in, either by
 * throwing an Exception or by answering false. Two character tests sit at the base:
 * isValidPathString for whole paths and isValidKey for single keys, which also refuses "/"; the
 * throwing forms wrap them and put the caller's `fn` into the message. Caller values go through
 * the leaf, dictionary-key and priority checks, while data and paths from a server go through
 * isValidServerData and isValidServerPath, which only answer yes or no. No state is kept between
 * calls, so the checks can run in any order.
 */
#include "database/model/FValidation.h"

#include "database/model/FParsedUrl.h"
#include "database/model/FPath.h"
#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"

#include <cmath>

namespace vod {
namespace {

constexpr const char* kInvalidValidationData = "InvalidRivudizaData";

// The first 50 keys joined with ".".
std::string pathText(std::span<const std::string> path) {
  // The cap keeps an error message bounded for deeply nested data; keys past the fiftieth are
  // dropped without a mark. An empty path gives empty text.
  std::string text;
  size_t count = path.size() < 50 ? path.size() : 50;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += '.';
    text += path[i];
  }
  return text;
}

bool containsAny(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// Recognizes a dictionary holding the key ".sv"; what is stored under that key is not examined.
// `hasOtherKeys` is written only when the answer is true, so callers initialize it and read it
// only then.
bool isServerValuePlaceholder(const Value& value, bool& hasOtherKeys) {
  if (!value.isDictionary() || !value.asDictionary().contains(".sv")) return false;
  hasOtherKeys = value.asDictionary().size() > 1;
  return true;
}

} // namespace

void FValidation::validateFromWritablePath(std::string_view fn, const FPath& path) {
  // isEmpty is tested first because the root path has no front key to read. Only the first key
  // counts: ".info" deeper in a path passes this check.
  if (!path.isEmpty() && path.front() == ".info") {
    throw Exception("WritablePathValidation", format("(%@) failed to path %@: Can't modify data under %@", fn,
                                                     path.toString(), ".info"));
  }
}

void FValidation::validateFromKnownEventType(std::string_view fn, int64_t type) {
  if (type < 0 || type > 4) {
    throw Exception("KnownEventTypeValidation", format("(%@) Unknown event type: %d", fn, type));
  }
}

bool FValidation::isValidPathString(std::string_view path) {
  return !path.empty() && !containsAny(path, "[].#$") && isValidUtf8(path);
}

void FValidation::validateFromValidPathString(std::string_view fn, std::string_view path) {
  if (!isValidPathString(path)) {
    throw Exception("InvalidPathValidation",
                    format("(%@) Must be a non-empty string and not contain '.' '#' '$' '[' or ']'", fn));
  }
}

// The "." in ".info" would fail the path check, so that one leading key is cut out of a copy and
// the remainder is tested as usual.
void FValidation::validateFromValidRootPathString(std::string_view fn, std::string_view path) {
  std::string tested(path);
  if (path.find(".info") != std::string_view::npos) {
    // Replace a leading "/*.info" followed by "/" or the end with "/".
    size_t slashes = 0;
    while (slashes < path.size() && path[slashes] == '/') ++slashes;
    std::string_view rest = path.substr(slashes);
    // The sixth character must be "/" or absent, so ".information" is not taken for the ".info"
    // root and is later refused for its ".".
    if (rest.substr(0, 5) == ".info" && (rest.size() == 5 || rest[5] == '/')) {
      // For "//.info/connected", slashes is 2 and matched is 2 + 6 = 8, leaving "/connected". For
      // ".info" alone, matched is 5 and the result is "/", which is non-empty and passes.
      size_t matched = slashes + (rest.size() == 5 ? 5 : 6);
      tested = "/" + std::string(path.substr(matched));
    }
  }
  validateFromValidPathString(fn, tested);
}

// The path was already URL-decoded by FUtilities::parseUrl, so a reserved character written in
// percent-encoded form is checked here as the character itself.
void FValidation::validateFromValidURL(std::string_view fn, const FParsedUrl& parsedUrl) {
  validateFromValidRootPathString(fn, parsedUrl.path.toString());
}

bool FValidation::isValidKey(std::string_view key) {
  return !key.empty() && !containsAny(key, "[].#$/") && isValidUtf8(key);
}

void FValidation::validateFromValidKey(std::string_view fn, std::string_view key) {
  if (!isValidKey(key)) {
    throw Exception("InvalidKeyValidation",
                    format("(%@) Must be a non-empty string and not contain '/' '.' '#' '$' '[' or ']'", fn));
  }
}

// Walks arrays and dictionaries recursively, and the first bad key ends the walk. Leaves pass
// whatever they hold, since only keys decide the answer.
bool FValidation::isValidServerData(const Value& data) {
  if (data.isArray()) {
    for (const Value& item : data.asArray()) {
      if (!isValidServerData(item)) return false;
    }
    return true;
  }
  if (!data.isDictionary()) return true;
  for (const auto& [key, item] : data.asDictionary()) {
    // The two special names need their own test because isValidKey refuses any ".". ".sv" is not
    // among them, so a placeholder in server data makes the answer false.
    if (!isValidKey(key) && key != ".priority" && key != ".value") return false;
    if (!isValidServerData(item)) return false;
  }
  return true;
}

bool FValidation::isValidServerPath(std::string_view path) {
  // Keys between slashes (empty pieces are dropped, as FPath does); ".priority" only last.
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view key = path.substr(start, end - start);
    // Only slashes may follow the last key: in "a/.priority//" the ".priority" counts as last and
    // passes, in ".priority/a" it does not and the path is refused.
    bool last = path.find_first_not_of('/', end) == std::string_view::npos;
    if (!key.empty() && !isValidKey(key) && !(last && key == ".priority")) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool FValidation::stringNonempty(const Value& value) {
  return value.isString() && !value.asString().empty();
}

void FValidation::validateToken(const Value& token) {
  if (!stringNonempty(token)) {
    throw Exception(kInvalidArgumentException, "Can't have empty string or nil for custom token");
  }
}

// Has three outcomes: true for a storable leaf, false for a container whose children the caller
// must handle, and an exception for a leaf that cannot be stored.
bool FValidation::validateFromIsValidLeafValue(std::string_view fn, const Value& value,
                                               std::span<const std::string> path) {
  switch (value.type()) {
  case Value::Type::String: {
    const std::string& text = value.asString();
    // A string of exactly kMaxLeafSizeBytes is accepted. Testing the size first avoids scanning an
    // oversized string for valid UTF-8.
    if (text.size() > kMaxLeafSizeBytes) {
      throw Exception(kInvalidValidationData,
                      format("(%@) String exceeds max size of %u utf8 bytes: %@", fn,
                             static_cast<unsigned>(kMaxLeafSizeBytes), pathText(path)));
    }
    if (!isValidUtf8(text)) {
      throw Exception(kInvalidValidationData,
                      format("(%@) String is not valid UTF-8 at path: %@.", fn, pathText(path)));
    }
    return true;
  }
  case Value::Type::Double: {
    double number = value.asDouble();
    if (std::isnan(number)) {
      throw Exception(kInvalidValidationData,
                      format("(%@) Cannot store NaN at path: %@.", fn, pathText(path)));
    }
    if (std::isinf(number)) {
      throw Exception(kInvalidValidationData,
                      format("(%@) Cannot store Infinity at path: %@.", fn, pathText(path)));
    }
    return true;
  }
  case Value::Type::Bool:
  case Value::Type::Int:
  case Value::Type::UInt:
  case Value::Type::Null:
    return true;
  case Value::Type::Dictionary: {
    bool hasOtherKeys = false;
    // A dictionary without ".sv" is no error here; false hands it back as an ordinary object.
    if (!isServerValuePlaceholder(value, hasOtherKeys)) return false;
    if (hasOtherKeys) {
      throw Exception(kInvalidValidationData,
                      format("(%@) Cannot store other keys with server value keys.%@.", fn, pathText(path)));
    }
    return true;
  }
  default:
    return false;
  }
}

std::string FValidation::parseAndValidateKey(const Value& key, std::string_view fn,
                                             std::span<const std::string> path) {
  if (!key.isString()) {
    throw Exception(kInvalidValidationData,
                    format("(%@) Non-string keys are not allowed in object at path: %@", fn, pathText(path)));
  }
  return key.asString();
}

void FValidation::validateFromValidDictionaryKey(std::string_view fn, std::string_view key,
                                                 std::span<const std::string> path) {
  // These names contain "." and would fail isValidKey, so they must be let through before it runs.
  if (key == ".priority" || key == ".value" || key == ".sv") return;
  if (!isValidKey(key)) {
    throw Exception(kInvalidValidationData,
                    format("(%@) Invalid key in object at path: %@. Keys must be non-empty and cannot "
                           "contain '/' '.' '#' '$' '[' or ']'",
                           fn, pathText(path)));
  }
}

// Splits the key into a path and checks each piece. The value is looked at only when the last
// piece is ".priority".
void FValidation::validateFromValidUpdateDictionaryKey(std::string_view fn, std::string_view key,
                                                       const Value& value) {
  FPath keyPath(key);
  size_t length = keyPath.length();
  for (size_t i = 0; i < length; ++i) {
    const std::string& piece = keyPath.at(i);
    // In "a/b/.priority" the length is 3 and the match is at i = 2, so the value is checked as a
    // priority. In ".priority/a" the match is at i = 0, so the piece falls through to isValidKey
    // and is refused.
    if (piece == ".priority" && i == length - 1) {
      validateFromIsValidPriorityValue(fn, value, {}, true);
      return;
    }
    if (!isValidKey(piece)) {
      throw Exception(kInvalidValidationData,
                      format("(%@) Invalid key in object. Keys must be non-empty and cannot contain "
                             "'.' '#' '$' '[' or ']'",
                             fn));
    }
  }
}

void FValidation::validateFromIsValidPriorityValue(std::string_view fn, const Value& value,
                                                   std::span<const std::string> path) {
  validateFromIsValidPriorityValue(fn, value, path, true);
}

bool FValidation::validatePriorityValue(const Value& value) {
  // The empty name and path are never shown, because the message is formatted only when throwing.
  return validateFromIsValidPriorityValue("", value, {}, false);
}

bool FValidation::validateFromIsValidPriorityValue(std::string_view fn, const Value& value,
                                                   std::span<const std::string> path, bool throwError) {
  // Holds the message format of the failed check, or null when the value is acceptable. Each
  // format takes `fn` and then the path text, so the single format call at the end serves them
  // all; a new one must keep that order.
  const char* problem = nullptr;
  switch (value.type()) {
  case Value::Type::Double:
    if (std::isnan(value.asDouble()))
      problem = "(%@) Cannot store NaN as priority at path: %@.";
    else if (std::isinf(value.asDouble()))
      problem = "(%@) Cannot store Infinity as priority at path: %@.";
    break;
  case Value::Type::Bool:
    problem = "(%@) Cannot store true/false as priority at path: %@.";
    break;
  case Value::Type::Dictionary: {
    bool hasOtherKeys = false;
    if (!isServerValuePlaceholder(value, hasOtherKeys)) {
      problem = "(%@) Cannot store an NSDictionary as priority at path: %@.";
    } else if (hasOtherKeys) {
      problem = "(%@) Cannot store other keys with server value keys as priority at path: %@.";
    }
    break;
  }
  case Value::Type::Array:
    problem = "(%@) Cannot store an NSArray as priority at path: %@.";
    break;
  case Value::Type::String:
    if (!isValidUtf8(value.asString())) {
      problem = "(%@) Cannot store a string that is not valid UTF-8 as priority at path: %@.";
    }
    break;
  // Integers and null arrive here and are valid priorities, as is any type without a case of its
  // own.
  default:
    break;
  }
  if (problem == nullptr) return true;
  if (throwError) throw Exception(kInvalidValidationData, format(problem, fn, pathText(path)));
  return false;
}

} // namespace vod
