// Property lists (XML and binary) to and from Value.
//
// Reading maps booleans, integers (Int, or UInt above INT64_MAX), reals (Double), strings (UTF-8;
// other text is refused), data (Bytes), dates (Double seconds since 1970), arrays and dictionaries
// (keys in file order). Keyed-archive references (UIDs) are refused. Writing refuses null and
// strings or keys that are not UTF-8 or hold NUL; there is no date type to write.
//
// Errors are in kCocoaErrorDomain: kCorruptDataErrorCode when the bytes are not a readable
// property list (or not of the kind asked for), kWriteInvalidErrorCode when a value cannot be
// written; the user info's kDebugDescriptionKey says why. File errors use the errno of the failure
// in the "NSPOSIXErrorDomain" domain.
//
// Thread safety: every function may be called from any number of threads at once.
#pragma once

#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace vod {

// Seconds between 1970-01-01 and 2001-01-01, the reference date of property-list dates.
inline constexpr double kPlistDateEpochOffset = 978307200.0;

// Files larger than this are not read.
inline constexpr uintmax_t kMaxPlistFileSize = 64 * 1024 * 1024;

// Reads an XML or binary property list (told apart by the binary header).
Result<Value> readPlist(std::string_view bytes);
Result<Value> readPlist(const Bytes& bytes);
Result<Value> readPlistFile(const std::filesystem::path& path);

// As above, and refuses (kCorruptDataErrorCode) a list whose top-level value is not a dictionary.
Result<Dictionary> readPlistDictionary(std::string_view bytes);
Result<Dictionary> readPlistDictionaryFile(const std::filesystem::path& path);

Result<std::string> writePlistXml(const Value& value);
Result<Bytes> writePlistBinary(const Value& value);

} // namespace vod
