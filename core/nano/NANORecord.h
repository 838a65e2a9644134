// The plain message record of the nano protocol-buffer runtime and the functions that fill it.
//
// A message record (`NANOMessageInfo`) holds one untyped value pointer per field index; the
// field's type flags say what the pointer points to:
//
//   singular scalar      a heap slot of 8 bytes (float: 4); 32-bit kinds use the first four bytes,
//                        a bool its first byte
//   string, bytes        a NANOArray: `data` the bytes, `count` their number
//   message              a nested NANOMessageInfo of the sub-message's type
//   repeated (0x8)       a NANOArray whose `data` holds `count` element pointers, each pointing to
//                        what a singular field of the element type would hold
//
// A NULL value pointer means the (singular) field is absent; a repeated field always holds its
// NANOArray. A record owns everything reachable from `fields`. All memory is from malloc/calloc.
//
// Thread safety: none; a record is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vod {

// Field type flags: one label bit plus one type bit per field.
inline constexpr int32_t kNANOFlagSingular = 0x2;
inline constexpr int32_t kNANOFlagRepeated = 0x8;
inline constexpr int32_t kNANOFlagBool = 0x20;
inline constexpr int32_t kNANOFlagEnum = 0x40;
inline constexpr int32_t kNANOFlagInt32 = 0x80;
inline constexpr int32_t kNANOFlagUInt32 = 0x100;
inline constexpr int32_t kNANOFlagInt64 = 0x200;
inline constexpr int32_t kNANOFlagUInt64 = 0x400;
inline constexpr int32_t kNANOFlagFloat = 0x800;
inline constexpr int32_t kNANOFlagDouble = 0x1000;
inline constexpr int32_t kNANOFlagString = 0x2000;
inline constexpr int32_t kNANOFlagMessage = 0x4000;
inline constexpr int32_t kNANOFlagBytes = 0x8000;

inline constexpr bool NANOIsRepeated(int32_t flags) {
  return (flags & kNANOFlagRepeated) != 0;
}

// The largest string or bytes value the decoder accepts.
inline constexpr uint32_t kNANOMaxValueSize = 1048576;

// The length the encoders return on failure.
inline constexpr uint32_t kNANOEncodeFailed = 0xFFFFFFFF;

struct NANOArray {
  uint32_t cursor; // next element to fill while decoding a repeated field
  uint32_t count;  // elements of a repeated field, or bytes of a string or bytes value
  void* data;      // the bytes, or the array of element pointers; NULL when nothing is held
};

struct NANOMessageInfo {
  void** fields;             // one value pointer per field index
  const int32_t* fieldFlags; // the type's flag table, shared by all records of the type
  const char* messageName;   // the type's name; the same pointer for every record of the type
};

// Function types of a message family.
using NANOInitMessageInfoFn = bool (*)(NANOMessageInfo* info);
using NANODeallocMessageFieldFn = bool (*)(NANOMessageInfo* info, int32_t index);
using NANOCopyMessageInfoFn = bool (*)(NANOMessageInfo** destination, const NANOMessageInfo* source);
using NANOFreeMessageInfoFn = bool (*)(NANOMessageInfo* info);

// Store functions. Each takes the address of a field's (or element's) value pointer, allocates the
// slot when it is absent and stores the value. A NULL address reports the function's failure line
// and does nothing. Return false on a NULL address or when memory runs out.
bool NANOStoreBool(void** slot, bool value);
bool NANOStoreUInt32(void** slot, uint32_t value); // zero-extended into an 8-byte slot
bool NANOStoreUInt64(void** slot, uint64_t value);
bool NANOStoreFloat(void** slot, float value);
bool NANOStoreDouble(void** slot, double value);

// Creates an empty NANOArray at `slot` when absent, releases its previous bytes, and copies
// `length` bytes followed by one zero byte (`count` = length).
bool NANOStoreString(void** slot, const uint8_t* bytes, uint32_t length);

// Frees `data` and zeroes `cursor`, `count` and `data`. Element pointers are not followed.
void NANOFreeArray(NANOArray* array);
// Frees `data` and zeroes `count` and `data`.
void NANOFreeString(NANOArray* array);

// Copies a string's UTF-8 bytes into `array` (exactly the bytes, no terminator). nullopt stores
// nothing and succeeds; text that is not valid UTF-8 stores nothing and fails.
// REQUIRES: `array` holds no data.
bool NANOStringFromString(std::optional<std::string_view> string, NANOArray* array);
// Copies bytes into `array`; nullopt stores nothing and succeeds.
// REQUIRES: `array` holds no data.
bool NANOBytesFromData(std::optional<std::span<const uint8_t>> data, NANOArray* array);

// A new zeroed NANOArray, or NULL when memory runs out.
NANOArray* NANONewArray();

} // namespace vod
