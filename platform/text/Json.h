// JSON text to and from Value.
//
// Reading is strict: UTF-8 only (invalid sequences and lone surrogate escapes are refused), no
// NaN/Infinity, nothing but white space after the value, nesting at most 1000 deep. Numbers: an
// integer that fits int64 becomes Int, one above INT64_MAX that fits uint64 becomes UInt, anything
// else (fractions, exponents, larger integers, "-0") becomes Double; a number out of double range
// is refused. Object members keep their order; a repeated key keeps its first position and its
// last value.
//
// Writing is compact (no white space): strings escaped as JSON requires ('"', '\\', and control
// characters as \b \f \n \r \t or \u00XX; '/' and non-ASCII are written as they are), doubles in
// their shortest round-tripping form (2.0 as "2", 1e300 as "1e+300"). NaN, Infinity, Data values
// and strings that are not UTF-8 are refused.
//
// Errors are in kCocoaErrorDomain: kCorruptDataErrorCode for unreadable text, kWriteInvalidErrorCode
// for a value that cannot be written; the user info's kDebugDescriptionKey says why.
//
// Thread safety: both functions may be called from any number of threads at once.
#pragma once

#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace vod {

struct JsonReadOptions {
  // false: the top-level value must be an object or an array. true: any value is accepted.
  bool allowFragments = false;
};

struct JsonWriteOptions {
  // Members of every object written in ascending key order (by UTF-16 code units) instead of
  // insertion order.
  bool sortedKeys = false;
};

Result<Value> parseJson(std::string_view text, JsonReadOptions options = {});

// Writes any value (a fragment at top level is allowed; callers that need an object check first).
Result<std::string> writeJson(const Value& value, JsonWriteOptions options = {});

// True when the text may hold the number "-0" (a '-' where a value may start, after white space,
// ':', ',' or '[', followed by a lone '0'); false guarantees it does not. A document parser reads
// "-0" as the integer 0, where parseJson keeps it a Double of negative zero: readers that build
// values straight from such a parser take parseJson's way when this is true.
bool jsonMayHoldNegativeZero(std::string_view text);
// Copies `text` to `out` and answers jsonMayHoldNegativeZero(text), in one pass over the text.
// REQUIRES: `out` has room for text.size() bytes and does not overlap the text.
bool copyJsonFindingNegativeZero(std::string_view text, char* out);

// The number that `text` (nothing but a JSON number, no white space) is, read as parseJson reads
// numbers; nullopt when it is no JSON number or is out of double range.
std::optional<Value> parseJsonNumber(std::string_view text);

} // namespace vod
