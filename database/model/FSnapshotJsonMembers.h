// The members of the objects FSnapshotUtilities::nodeFromJson converts (FSnapshotJson.cpp, the one
// file that includes this header): the record a member is kept in until the object's members are in
// key order, the sort entries that put them in key order, and the tests of keys the converter makes
// as it reads them. Everything here has internal linkage, as in the converter's own file, so that it
// is inlined there as before.
//
// Thread safety: pure functions and plain values.
#pragma once

#include "database/model/FUtilities.h"
#include "platform/port/ByteScan.h"
#include "platform/text/JsonReader.h"
#include "platform/text/Strings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace vod {
namespace {

// Whether `key` is plain: not empty, and none of its bytes is "[", "]", ".", "#", "$" or "/".
inline bool isPlainKey(std::string_view key) {
  return !holdsAnyByte<'[', ']', '.', '#', '$', '/'>(key) && !key.empty();
}

// Whether the keys `a` and `b` are the same; a short key is looked at in two overlapping words.
inline bool sameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  auto twoWords = [&]<typename Word>() {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), sizeof(Word));
    std::memcpy(&a1, a.data() + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b0, b.data(), sizeof(Word));
    std::memcpy(&b1, b.data() + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  };
  if (n >= 8 && n <= 16) return twoWords.template operator()<uint64_t>();
  if (n >= 4 && n < 8) return twoWords.template operator()<uint32_t>();
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// A member of an object being converted, kept until the members are in key order: what converting
// it needs, read while the reader hands it out, in document order, so that converting in key order
// does not go back to the document for a scalar. 32 bytes, so that a large object's members, read
// in key order, are fewer cache lines and pages apart; a large object's scalar member whose key and
// value fit is held whole, so that converting it in key order reads nothing else (push-id keys with
// a short string or a number). Words are read in the sizes they were written in: loads of other
// sizes are not forwarded from stores still on their way to the cache.
class Field {
 public:
  // The reader's `member`, its key and any text left in the document.
  void take(const JsonMember& member) {
    // The document parser reads texts of up to 4 GiB: every key's size fits.
    raw_[0] = static_cast<unsigned char>(member.type);
    store(4, static_cast<uint32_t>(member.key.size()));
    store(8, member.key.data());
    switch (member.type) {
    case JsonType::String:
      store(16, member.text.data());
      store(24, member.text.size());
      break;
    case JsonType::Object:
    case JsonType::Array:
      store(16, member.element.document);
      store(24, member.element.index);
      break;
    case JsonType::Bool:
      store(16, member.boolean);
      break;
    case JsonType::Null:
      break;
    default: // the numbers: one word
      store(16, member.uint64);
      break;
    }
  }

  // The reader's scalar `member` held whole, when its key and value fit; false (and nothing
  // written) when they do not.
  bool hold(const JsonMember& member) {
    const size_t keySize = member.key.size();
    size_t valueSize;
    switch (member.type) {
    case JsonType::String:
      valueSize = member.text.size();
      break;
    case JsonType::Int64:
    case JsonType::UInt64:
    case JsonType::Double:
      valueSize = 8;
      break;
    case JsonType::Bool:
      valueSize = 1;
      break;
    default:
      return false;
    }
    if (keySize + valueSize > kHeldBytes) return false;
    raw_[0] = static_cast<unsigned char>(member.type) | kHeld;
    raw_[1] = static_cast<unsigned char>(keySize);
    raw_[2] = static_cast<unsigned char>(valueSize);
    unsigned char* bytes = raw_ + kHeldAt;
    copyShortBytes(bytes, member.key.data(), keySize);
    switch (member.type) {
    case JsonType::String:
      copyShortBytes(bytes + keySize, member.text.data(), valueSize);
      break;
    case JsonType::Bool:
      bytes[keySize] = member.boolean ? 1 : 0;
      break;
    default:
      std::memcpy(bytes + keySize, &member.uint64, 8);
      break;
    }
    return true;
  }

  JsonType type() const { return static_cast<JsonType>(raw_[0] & ~kHeld); }
  bool held() const { return (raw_[0] & kHeld) != 0; }
  std::string_view key() const {
    if (held()) return {reinterpret_cast<const char*>(raw_ + kHeldAt), raw_[1]};
    return {load<const char*>(8), load<uint32_t>(4)};
  }
  // A String's text.
  std::string_view text() const {
    if (held()) return {reinterpret_cast<const char*>(raw_ + kHeldAt + raw_[1]), raw_[2]};
    return {load<const char*>(16), load<size_t>(24)};
  }
  // A number's or Bool's value.
  template <typename T> T value() const {
    T value;
    std::memcpy(&value, raw_ + (held() ? kHeldAt + raw_[1] : 16), sizeof value);
    return value;
  }
  bool boolean() const { return raw_[held() ? kHeldAt + raw_[1] : 16] != 0; }
  // An Object's or Array's element.
  JsonElement element() const { return JsonElement{load<const void*>(16), load<size_t>(24)}; }

 private:
  static constexpr unsigned char kHeld = 0x80;
  static constexpr size_t kHeldAt = 3; // the held key, then its value
  static constexpr size_t kHeldBytes = 29;

  template <typename T> void store(size_t at, T value) { std::memcpy(raw_ + at, &value, sizeof value); }
  template <typename T> T load(size_t at) const {
    T value;
    std::memcpy(&value, raw_ + at, sizeof value);
    return value;
  }

  alignas(8) unsigned char raw_[32];
};
static_assert(sizeof(Field) == 32);

// What sorting a member needs, in 16 bytes: its rank in the key order (1 an integer key, 2 any
// other), `major` (an integer key's value with the sign bit flipped, or the first eight bytes of any
// other key big-endian and zero-padded: unsigned order is key order wherever they differ, except for
// bytes from 0xEE on, see compareKeys), the key's length up to 255, and its field's position; and
// beside them whether the field is held whole (nothing in the document to ask for ahead of it).
struct SortEntry {
  uint64_t major;
  uint32_t field;
  uint8_t rank;
  uint8_t size;
  bool held;
};
static_assert(sizeof(SortEntry) == 16);

// The first eight bytes of `key`, big-endian and zero-padded, as FUtilities::sortKey gives them;
// read in at most two loads, nothing outside the key.
inline uint64_t keyPrefix(std::string_view key) {
  // Whole words put together in registers: a word read back from smaller stores waits for them.
  constexpr bool kLittle = std::endian::native == std::endian::little;
  const char* p = key.data();
  const size_t n = key.size();
  if (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return kLittle ? __builtin_bswap64(word) : word;
  }
  if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    if constexpr (kLittle) {
      first = __builtin_bswap32(first);
      last = __builtin_bswap32(last);
    }
    // The bytes both hold agree.
    return (uint64_t{first} << 32) | (uint64_t{last} << (32 - 8 * (n - 4)));
  }
  uint64_t word = 0;
  for (size_t i = 0; i < n; ++i) word |= uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i);
  return word;
}

// The sort entry of the plain (so not empty) `key`, no sentinel (those hold "[" and "]"), its field
// at `field`.
SortEntry sortEntry(std::string_view key, uint32_t field) {
  SortEntry entry;
  entry.field = field;
  entry.held = false;
  entry.size = static_cast<uint8_t>(std::min<size_t>(key.size(), 255));
  // An integer key is a digit, or "-" and a digit, then digits: anything else (push ids, words)
  // ranks among the other keys without being read further.
  const auto digitAt = [&](size_t i) { return i < key.size() && key[i] >= '0' && key[i] <= '9'; };
  if (!digitAt(0) && !(key[0] == '-' && digitAt(1))) {
    entry.major = keyPrefix(key);
    entry.rank = 2;
    return entry;
  }
  FUtilities::SortKey sortKey = FUtilities::sortKey(key);
  entry.major =
      sortKey.rank == 1 ? static_cast<uint64_t>(sortKey.integer) ^ (uint64_t{1} << 63) : sortKey.prefix;
  entry.rank = sortKey.rank;
  return entry;
}

// compareKeys when the entries do not decide: the whole keys.
[[gnu::noinline]] int compareWholeKeys(const SortEntry& a, const SortEntry& b, const Field* fields) {
  return FUtilities::compareKey(fields[a.field].key(), fields[b.field].key());
}

// FUtilities::compareKey of the two members' keys, decided on the entries where they differ.
// Inlined into the sorts: most comparisons end on the entries.
[[gnu::always_inline]] inline int compareKeys(const SortEntry& a, const SortEntry& b, const Field* fields) {
  if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
  if (a.major != b.major) {
    if (a.rank == 1) return a.major < b.major ? -1 : 1;
    if (a.rank == 2) {
      auto at = static_cast<unsigned>(std::countl_zero(a.major ^ b.major)) / 8; // first differing byte
      unsigned shorter = std::min(a.size, b.size);
      // Past the end of the shorter key: it is a prefix of the other, so it comes first.
      if (at >= shorter) return a.size < b.size ? -1 : 1;
      unsigned shift = 56 - 8 * at;
      auto x = static_cast<unsigned>((a.major >> shift) & 0xFF);
      auto y = static_cast<unsigned>((b.major >> shift) & 0xFF);
      // From 0xEE on, UTF-8 byte order and UTF-16 code-unit order part: the whole keys decide.
      if (x < 0xEE || y < 0xEE) return x < y ? -1 : 1;
    }
  }
  return compareWholeKeys(a, b, fields);
}

// Sorts `entries` by `major` alone (stable, least significant digit first). A digit is the 12 bits
// of `major` from the lowest bit in which the entries not yet sorted on differ: bits in which all
// entries agree are skipped, and as a digit's bits are mostly such bits or few values (push-id
// keys: a few bits of each character), few buckets are used and the passes are few (three for
// push-id keys). `spare` is scratch of the same size. Out of line: its counts are on the stack only
// while it runs.
[[gnu::noinline]] void radixSortByMajor(SortEntry* entries, SortEntry* spare, size_t count) {
  constexpr unsigned kDigitBits = 12;
  constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;
  uint64_t varying = 0; // the bits in which some entries differ
  const uint64_t first = entries[0].major;
  for (size_t i = 0; i < count; ++i) varying |= entries[i].major ^ first;
  std::array<uint32_t, size_t{1} << kDigitBits> bucket; // counts fit: a member's position does
  SortEntry* from = entries;
  SortEntry* to = spare;
  while (varying != 0) {
    const auto low = static_cast<unsigned>(std::countr_zero(varying));
    bucket.fill(0);
    for (size_t i = 0; i < count; ++i) ++bucket[(from[i].major >> low) & kDigitMask];
    uint32_t offset = 0;
    for (uint32_t& b : bucket) {
      uint32_t n = b;
      b = offset;
      offset += n;
    }
    for (size_t i = 0; i < count; ++i) to[bucket[(from[i].major >> low) & kDigitMask]++] = from[i];
    std::swap(from, to);
    varying = low + kDigitBits >= 64 ? 0 : varying & ~((uint64_t{1} << (low + kDigitBits)) - 1);
  }
  if (from != entries) std::memcpy(entries, from, count * sizeof(SortEntry));
}

} // namespace
} // namespace vod
