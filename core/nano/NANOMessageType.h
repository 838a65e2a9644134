// Message types of the nano runtime: the field table that describes one message type, and the
// record functions (init, release of one field, free, deep copy) that work from such a table.
//
// A message type is a constant NANOMessageType built from a NANOFieldTable. Each entry of the
// table gives, for one field index, the field's tag, its type flags (NANORecord.h), its wire form
// and, for message fields, the sub-message's type. Field indexes are the table order, which need
// not be the tag order.
//
// Thread safety: tables are constant; the record functions touch only the records they are given.
#pragma once

#include "core/nano/NANORecord.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace vod {

struct NANOMessageType;

// Which occurrence of a singular string or bytes field the decoder keeps when one input holds the
// field more than once: the last (protocol-buffer rule) or the first (the analytics messages, whose
// decoder skips a string it already holds).
enum class NANODuplicateStrings : uint8_t { kKeepLast, kKeepFirst };

// How a scalar travels on the wire. kDefault picks the usual form of the field's kind: varints for
// bool, enum, uint32, int64 and uint64, a sign-extended varint for int32, fixed32 for float,
// fixed64 for double, length-delimited for string, bytes and message.
enum class NANOWire : uint8_t {
  kDefault,
  kVarint,       // the value's bits as an unsigned varint (32-bit kinds zero-extended)
  kSignedVarint, // 32-bit kinds sign-extended to 64 bits first
  kZigZag,       // sint32 / sint64
  kFixed32,
  kFixed64,
  kLengthDelimited,
};

struct NANOFieldInfo {
  uint32_t tag = 0;
  int32_t flags = 0;
  const char* name = "";
  NANOWire wire = NANOWire::kDefault;
  const NANOMessageType* messageType = nullptr; // for message fields: the (element) type
};

// The resolved wire form of a field.
constexpr NANOWire NANOWireOf(const NANOFieldInfo& field) {
  if (field.wire != NANOWire::kDefault) return field.wire;
  int32_t f = field.flags;
  if (f & (kNANOFlagString | kNANOFlagBytes | kNANOFlagMessage)) return NANOWire::kLengthDelimited;
  if (f & kNANOFlagFloat) return NANOWire::kFixed32;
  if (f & kNANOFlagDouble) return NANOWire::kFixed64;
  if (f & kNANOFlagInt32) return NANOWire::kSignedVarint;
  return NANOWire::kVarint;
}

// The field entries of one type with the derived arrays the record and the encoder need.
template <size_t N> struct NANOFieldTable {
  std::array<NANOFieldInfo, N> fields{};
  std::array<int32_t, N> flags{};    // what records' `fieldFlags` point to
  std::array<int32_t, N> tagOrder{}; // field indexes by ascending tag: the encoding order
};

template <size_t N> constexpr NANOFieldTable<N> NANOMakeFieldTable(const NANOFieldInfo (&fields)[N]) {
  NANOFieldTable<N> table;
  for (size_t i = 0; i < N; ++i) {
    table.fields[i] = fields[i];
    table.fields[i].wire = NANOWireOf(fields[i]);
    table.flags[i] = fields[i].flags;
    table.tagOrder[i] = static_cast<int32_t>(i);
  }
  std::sort(table.tagOrder.begin(), table.tagOrder.end(),
            [&](int32_t a, int32_t b) { return fields[a].tag < fields[b].tag; });
  return table;
}

struct NANOMessageType {
  const char* name; // the records' `messageName`; records are of this type exactly when equal
  int32_t fieldCount;
  const NANOFieldInfo* fields;
  const int32_t* fieldFlags;
  const int32_t* tagOrder;
  // The type's family functions (the generic ones below, bound to this type).
  NANOInitMessageInfoFn initMessageInfo;
  NANODeallocMessageFieldFn deallocMessageField;
  NANOCopyMessageInfoFn copyMessageInfo;
  NANOFreeMessageInfoFn freeMessageInfo;
  NANODuplicateStrings duplicateStrings = NANODuplicateStrings::kKeepLast;
};

template <size_t N>
constexpr NANOMessageType
NANOMakeMessageType(const char* name, const NANOFieldTable<N>& table, NANOInitMessageInfoFn init,
                    NANODeallocMessageFieldFn dealloc, NANOCopyMessageInfoFn copy, NANOFreeMessageInfoFn free,
                    NANODuplicateStrings duplicateStrings = NANODuplicateStrings::kKeepLast) {
  return NANOMessageType{name,
                         static_cast<int32_t>(N),
                         table.fields.data(),
                         table.flags.data(),
                         table.tagOrder.data(),
                         init,
                         dealloc,
                         copy,
                         free,
                         duplicateStrings};
}

// Sets up a zeroed record of `type`: its name, a zeroed `fields` array, the flag table and an
// empty NANOArray for every repeated field. Returns false for a NULL record or when memory runs
// out (the record is then left zeroed).
bool NANOInitMessageInfo(const NANOMessageType& type, NANOMessageInfo* info);

// Releases field `index` so that it reads as absent; a repeated field keeps its (now empty)
// NANOArray. An index outside the type prints "<ERROR> <name>: Cannot deallocate field %d:
// Unknown field" and returns false.
bool NANODeallocMessageField(const NANOMessageType& type, NANOMessageInfo* info, int32_t index);

// Releases every field and the record itself. Returns false for a NULL record.
bool NANOFreeMessageInfo(const NANOMessageType& type, NANOMessageInfo* info);

// Replaces *destination (NULL or a record of `type`, which is freed) by a deep copy of `source`.
// Returns false when `source` is NULL or of another type, or when memory runs out (*destination
// is then NULL), and when *destination holds a record of another type (left untouched).
bool NANOCopyMessageInfo(const NANOMessageType& type, NANOMessageInfo** destination,
                         const NANOMessageInfo* source);

// A new initialised record of `type`, or NULL when memory runs out.
NANOMessageInfo* NANONewMessageInfo(const NANOMessageType& type);

// Whether `info` is a record of `type`.
inline bool NANOIsRecordOfType(const NANOMessageType& type, const NANOMessageInfo* info) {
  return info != nullptr && info->messageName == type.name && info->fields != nullptr;
}

} // namespace vod
