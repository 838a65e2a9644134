// FUtilities: the database's small shared services: the order of child keys and its two sentinel
// keys, URL parsing, the process-wide local-id counter, status-to-error mapping, the IEEE-754 text of
// numbers, string splitting for the transport, a random double, and the database log switch.
//
// Everything here may be called on any thread.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Format.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

class FAtomicNumber;
struct FParsedUrl;

// A comparison of two keys answering -1, 0 or 1.
using FKeyComparator = int (*)(std::string_view a, std::string_view b);

class FUtilities {
 public:
  FUtilities(const FUtilities&) = delete;
  FUtilities& operator=(const FUtilities&) = delete;

  // The shared instance, created once on first use.
  static FUtilities& singleton();
  // The process-wide counter of local ids.
  FAtomicNumber& localUid() { return *localUid_; }

  // Debug logging on (threshold 1) or off (threshold 2).
  static void setLoggingEnabled(bool enabled);
  // True when the threshold is 1.
  static bool getLoggingEnabled();

  // Cuts `text` into consecutive pieces of `maxSize` UTF-16 units, the last one shorter. A piece
  // that would end inside a surrogate pair ends before it instead (one unit short), so every piece
  // is valid text. A text no longer than `maxSize` comes back whole. REQUIRES: maxSize >= 1.
  static std::vector<std::string> splitString(std::string_view text, uint32_t maxSize);

  // The next local id of the process: 1 on the first call, then 2, 3, ...
  static uint64_t LUIDGenerator();

  // The path part of a URL with each "/"-separated piece URL-decoded, empty pieces dropped, joined
  // with "/" behind one leading "/".
  static std::string decodePath(std::string_view pathString);

  // Parses a database URL ("https://<namespace>.<domain>.<tld>[:port]/<path>"). Throws Exception
  // "No Rivudiza database specified." when the host does not have exactly three labels.
  static FParsedUrl parseUrl(std::string_view url);

  // "object" for a dictionary, "string", "boolean", "number", and "null" for anything else.
  static std::string getJavascriptType(const Value& value);

  // nullopt for "ok"; otherwise an error in the domain "com.rivudiza" with the status's code and the
  // reason (or the status's message, or the status itself) as its description.
  static OptionalError errorForStatus(std::string_view status, std::optional<std::string_view> reason);

  // The integer when `text` is one or more ASCII digits whose value fits a signed 64-bit integer.
  static std::optional<int64_t> intForString(std::string_view text);

  // The IEEE-754 bits of `number` as 16 lowercase hex digits, most significant first.
  static std::string ieee754StringForNumber(double number);

  // The sentinel keys "[MAX_NAME]" and "[MIN_NAME]": the greatest and least key of all.
  static const std::string& maxName();
  static const std::string& minName();

  // The child-key order: the min sentinel, then 32-bit integer keys by value (shorter key first on
  // equal values), then all other keys in UTF-16 code-unit order, then the max sentinel. Answers 0
  // only for equal keys.
  static int compareKey(std::string_view a, std::string_view b);
  // compareKey as a comparator: the order of every child collection.
  static FKeyComparator keyComparator() { return &FUtilities::compareKey; }
  // A key read once for many comparisons (sorting): compareSortKeys(sortKey(a), sortKey(b)) equals
  // compareKey(a, b). Holds a view of the key.
  struct SortKey {
    std::string_view key;
    uint64_t prefix = 0; // the first eight bytes, big-endian, zero-padded
    int64_t integer = 0; // the value of an integer key
    uint8_t rank = 0;    // 0 the min sentinel, 1 an integer key, 2 any other key, 3 the max sentinel
  };
  static SortKey sortKey(std::string_view key);
  static int compareSortKeys(const SortKey& a, const SortKey& b);
  // Literal UTF-16 code-unit order: the order of the children of path trees.
  static FKeyComparator stringComparator();

  // A uniformly distributed double in [0, 1) from a 32-bit value of the system's random source.
  static double randomDouble();

 private:
  FUtilities();
  FAtomicNumber* localUid_;
};

// Database logging. Levels are 1 (debug), 2 (info) and 3 (warning); a level is enabled when the
// process-wide threshold (2 at start, 1 while debug logging is on) is at most the level. A single
// relaxed atomic read: safe on any thread.
bool FLoggingEnabledAtLevel(unsigned level);

// The levels of the core logger that database log lines are written at.
enum class FLogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Writes one database log line with the service "[Rivudiza/Database]" and `code` ("I-RDBnnnnnn").
// Every database log line goes through this one function. Callers test FLoggingEnabledAtLevel first
// (the FFLog/FFInfo/FFWarn macros do).
void FLogWrite(FLogPriority priority, std::string_view code, std::string_view message);

// The service name of database log lines.
inline constexpr const char* kFDatabaseLogService = "[Rivudiza/Database]";

} // namespace vod

// Log macros: the format and its arguments are evaluated only when the level is enabled.
// FFLog: level 1, written as debug. FFInfo: level 2, written as error. FFWarn: level 3, written as
// warning.
#define FFLog(code, ...)                                                                                     \
  do {                                                                                                       \
    if (::vod::FLoggingEnabledAtLevel(1))                                                                    \
      ::vod::FLogWrite(::vod::FLogPriority::Debug, (code), ::vod::format(__VA_ARGS__));                      \
  } while (0)
#define FFInfo(code, ...)                                                                                    \
  do {                                                                                                       \
    if (::vod::FLoggingEnabledAtLevel(2))                                                                    \
      ::vod::FLogWrite(::vod::FLogPriority::Error, (code), ::vod::format(__VA_ARGS__));                      \
  } while (0)
#define FFWarn(code, ...)                                                                                    \
  do {                                                                                                       \
    if (::vod::FLoggingEnabledAtLevel(3))                                                                    \
      ::vod::FLogWrite(::vod::FLogPriority::Warning, (code), ::vod::format(__VA_ARGS__));                    \
  } while (0)
