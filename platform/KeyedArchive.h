// KeyedUnarchiver: reads keyed archives, the object graphs that the platform's keyed archiver
// writes as property lists (binary or XML) with "$archiver", "$top" and "$objects": every object is
// an entry of "$objects" whose "$class" names its class, and refers to others by reference (UID).
//
// An unarchiver is positioned on one archived object (the root one at first) and decodes its
// entries by key:
//  - plain values (strings, numbers, booleans, data, null, and arrays, sets and string-keyed
//    dictionaries of plain values) become a Value, whatever the archiver's class for them;
//  - an object of any other class is decoded as a nested unarchiver with decodeObjectForKey, and
//    only when its class is on the allow-list given at the start.
// Anything else (a broken reference, a cycle, a class not allowed, a wrong type) is an error in
// kCocoaErrorDomain: kCorruptDataErrorCode when the bytes are no property list,
// kCoderReadCorruptErrorCode otherwise, with the reason under kDebugDescriptionKey.
//
// Thread safety: an unarchiver is an immutable value; it may be used from any thread.
#pragma once

#include "platform/Result.h"
#include "platform/Value.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

inline constexpr int64_t kCoderReadCorruptErrorCode = 4864;

class KeyedUnarchiver {
 public:
  // Reads `bytes` and positions on the root object, which must be of an allowed class.
  static Result<KeyedUnarchiver> unarchive(std::string_view bytes, std::vector<std::string> allowedClasses);

  // The class name of this object.
  const std::string& className() const;
  // Whether this object has an entry under `key`.
  bool containsValueForKey(std::string_view key) const;

  // The plain value under `key`; null when the key is absent or holds nil.
  Result<Value> decodeValueForKey(std::string_view key) const;
  // The object under `key` (of an allowed class).
  Result<KeyedUnarchiver> decodeObjectForKey(std::string_view key) const;
  // Numbers and booleans stored under `key`; 0 or false when the key is absent.
  Result<int64_t> decodeInt64ForKey(std::string_view key) const;
  Result<double> decodeDoubleForKey(std::string_view key) const;
  Result<bool> decodeBoolForKey(std::string_view key) const;

 private:
  struct Archive;
  KeyedUnarchiver(std::shared_ptr<const Archive> archive, size_t index, std::string className);
  static Result<KeyedUnarchiver> objectAt(const std::shared_ptr<const Archive>& archive,
                                          const Value& reference);
  const Value* entry(std::string_view key) const;

  std::shared_ptr<const Archive> archive_;
  size_t index_ = 0;
  std::string className_;
};

} // namespace vod
