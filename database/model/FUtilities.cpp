#include "database/model/FUtilities.h"

#include "core/VODLogger.h"
#include "database/model/FAtomicNumber.h"
#include "database/model/FParsedUrl.h"
#include "database/model/FStringUtilities.h"
#include "platform/text/Strings.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace vod {
namespace {

std::atomic<uint32_t> gLogThreshold{2};

constexpr std::string_view kMinNameText = "[MIN_NAME]";
constexpr std::string_view kMaxNameText = "[MAX_NAME]";

inline bool isSentinel(std::string_view key, std::string_view sentinel) {
  return key.size() == sentinel.size() && key[0] == '[' &&
         std::memcmp(key.data(), sentinel.data(), key.size()) == 0;
}

// Reads a 32-bit integer key: 1 to 11 characters, an optional leading "-" (not alone), the rest
// ASCII digits, the value within the signed 32-bit range.
inline bool readIntegerKey(std::string_view key, int64_t& value) {
  size_t n = key.size();
  if (n == 0 || n > 11) return false;
  size_t i = 0;
  bool negative = false;
  if (key[0] == '-') {
    if (n == 1) return false;
    negative = true;
    i = 1;
  }
  int64_t v = 0;
  for (; i < n; ++i) {
    unsigned digit = static_cast<unsigned char>(key[i]) - static_cast<unsigned>('0');
    if (digit > 9) return false;
    v = v * 10 + digit; // at most 11 digits: no overflow
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  value = v;
  return true;
}

uint32_t utilitiesRandom32() {
  thread_local std::random_device device;
  return static_cast<uint32_t>(device());
}

// UTF-16 code-unit order. UTF-8 byte order agrees with it unless the first differing bytes both
// start characters at or above U+E000 (lead bytes 0xEE and up), so only then is decoding needed.
int compareLiteral(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  // Eight bytes at a time up to the first difference (keys often share a long prefix).
  static_assert(std::endian::native == std::endian::little);
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      i += static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
      break;
    }
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  auto x = static_cast<unsigned char>(a[i]);
  auto y = static_cast<unsigned char>(b[i]);
  if (x < 0xEE || y < 0xEE) return x < y ? -1 : 1;
  return compareUtf16(a, b);
}

} // namespace

FUtilities::FUtilities() : localUid_(new FAtomicNumber()) {}

FUtilities& FUtilities::singleton() {
  static FUtilities* instance = new FUtilities();
  return *instance;
}

void FUtilities::setLoggingEnabled(bool enabled) {
  gLogThreshold.store(enabled ? 1 : 2, std::memory_order_relaxed);
}

bool FUtilities::getLoggingEnabled() {
  return gLogThreshold.load(std::memory_order_relaxed) == 1;
}

bool FLoggingEnabledAtLevel(unsigned level) {
  return gLogThreshold.load(std::memory_order_relaxed) <= level;
}

void FLogWrite(FLogPriority priority, std::string_view code, std::string_view message) {
  // The text is already formatted; "%@" keeps a percent sign in it from being read as a format.
  VODLoggerLog(static_cast<VODLoggerLevel>(priority), kFDatabaseLogService, code, "%@", message);
}

std::vector<std::string> FUtilities::splitString(std::string_view text, uint32_t maxSize) {
  if (maxSize >= 2) return splitUtf16(text, maxSize);
  if (maxSize == 0 || text.empty()) return {std::string(text)};
  // One unit per piece: each character alone (a surrogate pair stays whole).
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    pieces.emplace_back(text.substr(i, n));
    i += n;
  }
  return pieces;
}

uint64_t FUtilities::LUIDGenerator() {
  return singleton().localUid().getAndIncrement();
}

std::string FUtilities::decodePath(std::string_view pathString) {
  std::string decoded;
  for (const std::string& piece : split(pathString, '/')) {
    if (piece.empty()) continue;
    decoded += '/';
    decoded += FStringUtilities::urlDecoded(piece);
  }
  return decoded.empty() ? std::string("/") : decoded;
}

FParsedUrl FUtilities::parseUrl(std::string_view url) {
  std::string_view scheme;
  std::string_view rest = url;
  size_t slashes = url.find("//");
  if (slashes != std::string_view::npos) {
    // A URL that starts with "//" has no scheme.
    if (slashes > 0) scheme = url.substr(0, slashes - 1);
    rest = url.substr(slashes + 2);
  }
  size_t slash = rest.find('/');
  std::string host = toLower(rest.substr(0, slash));
  std::string_view pathPart = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  std::vector<std::string> labels = split(host, '.');
  if (labels.size() != 3) {
    throw Exception("No Rivudiza database specified.",
                    format("No Rivudiza database found for input: %@", pathPart));
  }
  bool secure = labels[2].find(':') == std::string::npos || scheme == "https";
  std::string namespaceName = toLower(labels[0]);
  std::string pathString = "/";
  pathString += pathPart;
  FParsedUrl parsed{std::make_shared<FRepoInfo>(host, secure, namespaceName), FPath(decodePath(pathString))};
  FFLog("I-RDB095002", "---> Parsed (%@) to: (%@,%@); ns=(%@); path=(%@)", url,
        parsed.repoInfo->description(), parsed.repoInfo->connectionURL(), parsed.repoInfo->namespace_(),
        parsed.path);
  return parsed;
}

std::string FUtilities::getJavascriptType(const Value& value) {
  if (value.isDictionary()) return "object";
  if (value.isString()) return "string";
  if (value.isBool()) return "boolean";
  if (value.isNumber()) return "number";
  return "null";
}

OptionalError FUtilities::errorForStatus(std::string_view status, std::optional<std::string_view> reason) {
  if (status == "ok") return std::nullopt;
  struct Entry {
    std::string_view status;
    int64_t code;
    std::string_view message;
  };
  static constexpr Entry kTable[] = {
      {"permission_denied", 1, "Permission Denied"},
      {"unavailable", 2, "Service is unavailable"},
      {"write_canceled", 3, "Write cancelled by user"},
      // Our own: the database URL is http:// and the host is another machine.
      {"tls_required", 9999,
       "TLS is required: a database on another machine is only reached over https, never in plain text"},
  };
  int64_t code = 9999;
  std::string description(status);
  for (const auto& entry : kTable) {
    if (entry.status == status) {
      code = entry.code;
      description = std::string(entry.message);
      break;
    }
  }
  if (reason) description = std::string(*reason);
  return Error("com.rivudiza", code, Dictionary{{kLocalizedDescriptionKey, Value(description)}});
}

std::optional<int64_t> FUtilities::intForString(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string FUtilities::ieee754StringForNumber(double number) {
  auto bits = std::bit_cast<uint64_t>(number);
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(bits));
  return std::string(buffer, 16);
}

const std::string& FUtilities::maxName() {
  static const std::string* name = new std::string(kMaxNameText);
  return *name;
}

const std::string& FUtilities::minName() {
  static const std::string* name = new std::string(kMinNameText);
  return *name;
}

FUtilities::SortKey FUtilities::sortKey(std::string_view key) {
  SortKey sorted;
  sorted.key = key;
  if (isSentinel(key, kMinNameText)) {
    sorted.rank = 0;
  } else if (isSentinel(key, kMaxNameText)) {
    sorted.rank = 3;
  } else {
    sorted.rank = readIntegerKey(key, sorted.integer) ? 1 : 2;
  }
  if (key.size() >= 8) {
    uint64_t word;
    std::memcpy(&word, key.data(), 8);
    sorted.prefix = __builtin_bswap64(word); // big-endian: byte order is numeric order
  } else {
    for (size_t i = 0; i < 8; ++i) {
      sorted.prefix = (sorted.prefix << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
  }
  return sorted;
}

// The same decisions as compareKey, on keys read once.
int FUtilities::compareSortKeys(const SortKey& a, const SortKey& b) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  switch (a.rank) {
  case 1:
    if (a.integer != b.integer) return a.integer < b.integer ? -1 : 1;
    if (a.key.size() != b.key.size()) return a.key.size() < b.key.size() ? -1 : 1;
    // Same value, same length ("-0" and "00"): literal order, so that distinct keys never tie.
    return compareLiteral(a.key, b.key);
  case 2: {
    // Most keys differ in their first eight bytes: decided there without reading the texts.
    if (a.prefix != b.prefix) {
      auto at = static_cast<size_t>(std::countl_zero(a.prefix ^ b.prefix)) / 8; // first differing byte
      size_t shorter = a.key.size() < b.key.size() ? a.key.size() : b.key.size();
      // Past the end of the shorter key: it is a prefix of the other, so it comes first.
      if (at >= shorter) return a.key.size() < b.key.size() ? -1 : 1;
      unsigned shift = 56 - 8 * static_cast<unsigned>(at);
      auto x = static_cast<unsigned>((a.prefix >> shift) & 0xFF);
      auto y = static_cast<unsigned>((b.prefix >> shift) & 0xFF);
      if (x < 0xEE || y < 0xEE) return x < y ? -1 : 1; // as compareLiteral decides it
    }
    return compareLiteral(a.key, b.key);
  }
  default:
    return 0; // the same sentinel
  }
}

int FUtilities::compareKey(std::string_view a, std::string_view b) {
  if (a.data() == b.data() && a.size() == b.size()) return 0;
  if (isSentinel(a, kMinNameText)) return isSentinel(b, kMinNameText) ? 0 : -1;
  if (isSentinel(b, kMaxNameText)) return isSentinel(a, kMaxNameText) ? 0 : -1;
  if (isSentinel(b, kMinNameText)) return 1;
  if (isSentinel(a, kMaxNameText)) return 1;

  int64_t aValue = 0, bValue = 0;
  bool aIsInt = readIntegerKey(a, aValue);
  bool bIsInt = readIntegerKey(b, bValue);
  if (aIsInt && bIsInt) {
    if (aValue != bValue) return aValue < bValue ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Same value, same length ("-0" and "00"): literal order, so that distinct keys never tie.
    return compareLiteral(a, b);
  }
  if (aIsInt) return -1;
  if (bIsInt) return 1;
  return compareLiteral(a, b);
}

FKeyComparator FUtilities::stringComparator() {
  return &compareLiteral;
}

double FUtilities::randomDouble() {
  return static_cast<double>(utilitiesRandom32()) * 0x1p-32;
}

} // namespace vod
