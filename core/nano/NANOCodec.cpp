/*
 * Converts nano records to and from protocol-buffer bytes by walking a type's field table over
 * nanopb streams. Decoding goes through decodeRecord once per message level: it clears the record,
 * counts repeated elements, allocates their arrays and then reads the same bytes again to fill
 * them. Nested messages re-enter decodeRecord on their slice of the buffer. Encoding runs
 * encodeRecord against a sizing stream and then against a buffer of exactly that size. Error text
 * travels in the stream's errmsg until decodeRecord, encodedSize or encodeInto prints it.
 */
#include "core/nano/NANOCodec.h"

#include "core/nano/NANOLog.h"
#include "platform/text/Format.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

namespace vod {
namespace {

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
constexpr int kMaxNestingDepth = 64;

// Selects the kinds whose singular values use a 32-bit slot value; storeInteger and encodeScalar
// must both rely on this test so that they agree on the width.
bool is32BitKind(int32_t flags) {
  return (flags & (kNANOFlagEnum | kNANOFlagInt32 | kNANOFlagUInt32)) != 0;
}

// Zigzag and signed varints share the plain varint wire type, because they differ only in how the
// number is mapped, not in how the bytes are framed.
pb_wire_type_t wireTypeOf(NANOWire wire) {
  switch (wire) {
  case NANOWire::kFixed32:
    return PB_WT_32BIT;
  case NANOWire::kFixed64:
    return PB_WT_64BIT;
  case NANOWire::kLengthDelimited:
    return PB_WT_STRING;
  default:
    return PB_WT_VARINT;
  }
}

// errmsg stays null until something sets it, so a failure detected outside nanopb, such as a size
// mismatch in encodeInto, prints "(none)".
const char* errorOf(const pb_istream_t& stream) {
  return stream.errmsg ? stream.errmsg : "(none)";
}
const char* errorOf(const pb_ostream_t& stream) {
  return stream.errmsg ? stream.errmsg : "(none)";
}

// Returns the position in the type's table, which also indexes info->fields; it is not the tag. -1
// means the tag is unknown to this type.
int32_t findField(const NANOMessageType& type, uint32_t tag) {
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    if (type.fields[i].tag == tag) return i;
  }
  return -1;
}

bool decodeRecord(const NANOMessageType& type, const uint8_t* buffer, size_t length, NANOMessageInfo* info,
                  int depth);

// ---- decoding -----------------------------------------------------------------------------------

// The view of the buffer a stream reads, so a nested message can be decoded in place.
struct Source {
  const uint8_t* buffer;
  size_t length;
  int depth;
  // Turns the remaining byte count into a position: with length 10 and bytes_left 4 the result is
  // buffer + 6. This holds only for a stream over the whole source, not for a packed substream.
  const uint8_t* at(const pb_istream_t& stream) const { return buffer + (length - stream.bytes_left); }
};

bool storeInteger(pb_istream_t* stream, const NANOFieldInfo& field, bool repeated, void** slot,
                  uint64_t value) {
  bool stored;
  if (field.flags & kNANOFlagBool) {
    // Compares instead of truncating, so a varint such as 256, whose low byte is zero, still
    // counts as true.
    stored = NANOStoreBool(slot, value != 0);
  } else if (is32BitKind(field.flags) && !repeated) {
    // Drops the upper half: an int32 of -1 arrives as 64 one-bits and is kept as 0xFFFFFFFF.
    stored = NANOStoreUInt32(slot, static_cast<uint32_t>(value));
  } else {
    // 64-bit kinds, and every repeated integer element, keep the full 64-bit value.
    stored = NANOStoreUInt64(slot, value);
  }
  if (!stored) PB_RETURN_ERROR(stream, "out of memory");
  return true;
}

// Reads one value without its tag, which lets decodeRepeated use it both for single elements and
// for each element of a packed run.
bool decodeScalar(pb_istream_t* stream, const NANOFieldInfo& field, bool repeated, void** slot) {
  switch (field.wire) {
  case NANOWire::kFixed32: {
    uint32_t bits;
    if (!pb_decode_fixed32(stream, &bits)) return false;
    if (field.flags & kNANOFlagFloat) {
      float value;
      // Reinterprets the bits without numeric conversion: 0x3F800000 becomes 1.0f.
      std::memcpy(&value, &bits, sizeof value);
      if (!NANOStoreFloat(slot, value)) PB_RETURN_ERROR(stream, "out of memory");
      return true;
    }
    return storeInteger(stream, field, repeated, slot, bits);
  }
  case NANOWire::kFixed64: {
    uint64_t bits;
    if (!pb_decode_fixed64(stream, &bits)) return false;
    if (field.flags & kNANOFlagDouble) {
      double value;
      std::memcpy(&value, &bits, sizeof value);
      if (!NANOStoreDouble(slot, value)) PB_RETURN_ERROR(stream, "out of memory");
      return true;
    }
    return storeInteger(stream, field, repeated, slot, bits);
  }
  case NANOWire::kZigZag: {
    int64_t value;
    if (!pb_decode_svarint(stream, &value)) return false;
    // The zigzag mapping is already undone here, so wire value 1 is -1; the cast keeps its two's
    // complement bits for storeInteger to narrow if needed.
    return storeInteger(stream, field, repeated, slot, static_cast<uint64_t>(value));
  }
  default: {
    uint64_t value;
    if (!pb_decode_varint(stream, &value)) return false;
    return storeInteger(stream, field, repeated, slot, value);
  }
  }
}

// Must consume exactly the bytes decodeScalar would for the same wire type, otherwise the counting
// and filling passes disagree on the number of packed elements.
bool skipScalar(pb_istream_t* stream, pb_wire_type_t wireType) {
  // Eight bytes wide so that the same variable can receive either fixed size.
  uint64_t ignored;
  switch (wireType) {
  case PB_WT_32BIT:
    return pb_decode_fixed32(stream, &ignored);
  case PB_WT_64BIT:
    return pb_decode_fixed64(stream, &ignored);
  default:
    return pb_decode_varint(stream, &ignored);
  }
}

bool readLength(pb_istream_t* stream, uint32_t* size) {
  if (!pb_decode_varint32(stream, size)) return false;
  // Checked before the length is used: decodeString allocates this many bytes, and decodeNested
  // opens a new stream on a raw pointer that knows nothing of the parent's end.
  if (*size > stream->bytes_left) PB_RETURN_ERROR(stream, "parent stream too short");
  return true;
}

// A string or bytes value into the NANOArray at *slot (created when absent). Earlier bytes are
// replaced, or with `keepFirst` kept and the new value skipped.
bool decodeString(pb_istream_t* stream, void** slot, bool keepFirst = false) {
  uint32_t size;
  if (!readLength(stream, &size)) return false;
  // Non-null data marks a value as present, even an empty one. The check comes before the size
  // limit, so an oversized later duplicate is skipped rather than refused.
  if (keepFirst && *slot != nullptr && static_cast<NANOArray*>(*slot)->data != nullptr) {
    return pb_read(stream, nullptr, size);
  }
  if (size > kNANOMaxValueSize) {
    NANOReportFailure(NANOFailureChannel::kPrint,
                      format("Unable to process proto stream. Buffer is too big. %zu > %d", size_t{size},
                             static_cast<int>(kNANOMaxValueSize)));
    PB_RETURN_ERROR(stream, "callback failed");
  }
  if (*slot == nullptr) {
    *slot = NANONewArray();
    if (*slot == nullptr) PB_RETURN_ERROR(stream, "out of memory");
  }
  auto* array = static_cast<NANOArray*>(*slot);
  NANOFreeString(array);
  // malloc(0) may return null, which would look like a lack of memory. The one-byte block also
  // gives an empty value the non-null data that encodeValue requires.
  void* data = std::malloc(size == 0 ? 1 : size);
  if (data == nullptr) PB_RETURN_ERROR(stream, "out of memory");
  // The array takes ownership only after a complete read; until then the block has to be freed
  // here.
  if (!pb_read(stream, static_cast<pb_byte_t*>(data), size)) {
    std::free(data);
    return false;
  }
  array->data = data;
  array->count = size;
  return true;
}

// A nested message value into `record`, decoded in place from the source buffer. A failing
// element of a repeated field is reported as such.
bool decodeNested(pb_istream_t* stream, const Source& source, const NANOMessageType& type,
                  NANOMessageInfo* record, bool repeatedElement = false) {
  uint32_t size;
  if (!readLength(stream, &size)) return false;
  // The child is parsed by its own stream over the same bytes, so this stream is still at the
  // child's first byte and the pb_read below steps past it.
  if (!decodeRecord(type, source.at(*stream), size, record, source.depth + 1)) {
    if (repeatedElement) {
      NANOReportFailure(
          NANOFailureChannel::kPrint,
          format("<ERROR> %s decoder failed: Unable to decode repeated %s", type.name, type.name));
    }
    // The nested decodeRecord has already printed the real reason; each enclosing level then
    // prints its own line with this generic text.
    PB_RETURN_ERROR(stream, "callback failed");
  }
  return pb_read(stream, nullptr, size);
}

// Moves everything present in `from` into `into`: singular values replace (strings and bytes only
// when absent, for a type that keeps the first occurrence), nested messages merge, repeated
// elements are appended.
bool mergeRecord(const NANOMessageType& type, NANOMessageInfo* into, NANOMessageInfo* from) {
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    const NANOFieldInfo& field = type.fields[i];
    if (NANOIsRepeated(field.flags)) {
      auto* target = static_cast<NANOArray*>(into->fields[i]);
      auto* extra = static_cast<NANOArray*>(from->fields[i]);
      if (extra->count == 0) continue;
      uint64_t total = uint64_t{target->count} + extra->count;
      // Counts are 32-bit, so the sum is formed in 64 bits and refused when it does not fit.
      // decodeSingular reports this case as "out of memory" too.
      if (total > std::numeric_limits<uint32_t>::max()) return false;
      // Both old arrays stay untouched until the new one exists, so a failed allocation loses no
      // elements. With 2 elements in target and 3 in extra, slots 0-1 come from target and 2-4
      // from extra.
      void** elements = static_cast<void**>(std::calloc(total, sizeof(void*)));
      if (elements == nullptr) return false;
      // An empty target may have null data, which memcpy must not be given even for zero bytes.
      if (target->count > 0) std::memcpy(elements, target->data, target->count * sizeof(void*));
      std::memcpy(elements + target->count, extra->data, extra->count * sizeof(void*));
      std::free(target->data);
      target->data = elements;
      target->count = static_cast<uint32_t>(total);
      target->cursor = target->count;
      // Only the pointer array is freed, since the elements now belong to target. Clearing extra
      // keeps the later release of `from` from freeing them a second time.
      std::free(extra->data);
      extra->data = nullptr;
      extra->count = 0;
      extra->cursor = 0;
    } else if (from->fields[i] != nullptr) {
      // The skipped value stays in `from` and is released with it.
      if ((field.flags & (kNANOFlagString | kNANOFlagBytes)) && into->fields[i] != nullptr &&
          type.duplicateStrings == NANODuplicateStrings::kKeepFirst) {
        continue;
      }
      // Only when both sides hold the message is a field-by-field merge needed; otherwise the
      // whole child is handed over by pointer below.
      if ((field.flags & kNANOFlagMessage) && into->fields[i] != nullptr) {
        if (!mergeRecord(*field.messageType, static_cast<NANOMessageInfo*>(into->fields[i]),
                         static_cast<NANOMessageInfo*>(from->fields[i]))) {
          return false;
        }
      } else {
        // Releases the old value before its pointer is overwritten. Nulling the source afterwards
        // leaves the moved value with a single owner.
        NANODeallocMessageField(type, into, i);
        into->fields[i] = from->fields[i];
        from->fields[i] = nullptr;
      }
    }
  }
  return true;
}

// Callers loop only while bytes remain, so an end-of-message signal from nanopb is not a normal
// end here and becomes an error, as does field number 0, which the wire format does not allow.
bool decodeTag(pb_istream_t* stream, pb_wire_type_t* wireType, uint32_t* tag) {
  bool eof = false;
  if (!pb_decode_tag(stream, wireType, tag, &eof)) {
    if (eof) PB_RETURN_ERROR(stream, "zero tag");
    return false;
  }
  if (*tag == 0) PB_RETURN_ERROR(stream, "zero tag");
  return true;
}

// First pass: counts the elements of every repeated field; skips everything else.
bool countRepeated(const NANOMessageType& type, pb_istream_t* stream, NANOMessageInfo* info) {
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t tag;
    if (!decodeTag(stream, &wireType, &tag)) return false;
    int32_t index = findField(type, tag);
    if (index >= 0 && NANOIsRepeated(type.fields[index].flags)) {
      auto* array = static_cast<NANOArray*>(info->fields[index]);
      pb_wire_type_t expected = wireTypeOf(type.fields[index].wire);
      // Length-delimited data on a scalar field is a packed run. Strings, bytes and messages
      // expect that wire type themselves and take the ordinary path below.
      if (wireType == PB_WT_STRING && expected != PB_WT_STRING) {
        pb_istream_t packed;
        if (!pb_make_string_substream(stream, &packed)) return false;
        // Elements must be parsed to be counted, because varints differ in length: the bytes 01 96
        // 01 hold two values, 1 and 150.
        while (packed.bytes_left > 0) {
          if (!skipScalar(&packed, expected)) {
            // The substream has its own errmsg, while decodeRecord prints the one of the outer
            // stream.
            stream->errmsg = packed.errmsg;
            return false;
          }
          if (array->count == std::numeric_limits<uint32_t>::max())
            PB_RETURN_ERROR(stream, "too many elements");
          ++array->count;
        }
        // Closing moves the outer stream past the run, so the loop continues without
        // pb_skip_field, which would swallow the next field.
        if (!pb_close_string_substream(stream, &packed)) return false;
        continue;
      }
      if (wireType == expected) {
        // A wrong wire type is reported by the filling pass.
        if (array->count == std::numeric_limits<uint32_t>::max())
          PB_RETURN_ERROR(stream, "too many elements");
        ++array->count;
      }
    }
    if (!pb_skip_field(stream, wireType)) return false;
  }
  return true;
}

// Turns the counts into arrays of null pointers and resets the cursors. The zeroed slots matter
// when filling stops halfway: elements not reached yet read as null instead of garbage.
bool allocateArrays(const NANOMessageType& type, NANOMessageInfo* info) {
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    if (!NANOIsRepeated(type.fields[i].flags)) continue;
    auto* array = static_cast<NANOArray*>(info->fields[i]);
    array->cursor = 0;
    if (array->count == 0) continue;
    array->data = std::calloc(array->count, sizeof(void*));
    if (array->data == nullptr) {
      // Keeps the record consistent for its later release: no elements are claimed without storage
      // behind them.
      array->count = 0;
      return false;
    }
  }
  return true;
}

// The next element slot of a repeated field being filled.
void** nextSlot(pb_istream_t* stream, NANOArray* array) {
  // Both passes read the same bytes, so the counts should match; this bound keeps any disagreement
  // from writing past the array. The cursor advances when a slot is handed out, before its value
  // is stored.
  if (array->data == nullptr || array->cursor >= array->count) {
    PB_SET_ERROR(stream, "array overflow");
    return nullptr;
  }
  return &static_cast<void**>(array->data)[array->cursor++];
}

// Handles one occurrence of the field on the wire, which fills one slot, or as many as a packed
// run contains. Packed and single occurrences may be mixed, since the cursor carries on between
// calls.
bool decodeRepeated(pb_istream_t* stream, const Source& source, const NANOFieldInfo& field,
                    pb_wire_type_t wireType, NANOArray* array) {
  pb_wire_type_t expected = wireTypeOf(field.wire);
  if (wireType == PB_WT_STRING && expected != PB_WT_STRING) {
    pb_istream_t packed;
    if (!pb_make_string_substream(stream, &packed)) return false;
    while (packed.bytes_left > 0) {
      void** slot = nextSlot(&packed, array);
      if (slot == nullptr || !decodeScalar(&packed, field, true, slot)) {
        stream->errmsg = packed.errmsg;
        return false;
      }
    }
    return pb_close_string_substream(stream, &packed);
  }
  if (wireType != expected) PB_RETURN_ERROR(stream, "wrong wire type");
  void** slot = nextSlot(stream, array);
  if (slot == nullptr) return false;
  if (field.flags & kNANOFlagMessage) {
    *slot = NANONewMessageInfo(*field.messageType);
    // The new child is already stored in its slot, so a decode failure leaves it owned by the
    // partial record and it needs no separate cleanup.
    if (*slot == nullptr) PB_RETURN_ERROR(stream, "out of memory");
    return decodeNested(stream, source, *field.messageType, static_cast<NANOMessageInfo*>(*slot), true);
  }
  // Each element has a fresh slot, so the type's rule for duplicate strings does not apply and
  // keepFirst stays false.
  if (field.flags & (kNANOFlagString | kNANOFlagBytes)) return decodeString(stream, slot);
  return decodeScalar(stream, field, true, slot);
}

bool decodeSingular(pb_istream_t* stream, const Source& source, const NANOMessageType& owner,
                    const NANOFieldInfo& field, pb_wire_type_t wireType, void** slot) {
  // Unlike a repeated field, a singular scalar is not accepted in packed form.
  if (wireType != wireTypeOf(field.wire)) PB_RETURN_ERROR(stream, "wrong wire type");
  if (field.flags & kNANOFlagMessage) {
    const NANOMessageType& type = *field.messageType;
    if (*slot == nullptr) {
      *slot = NANONewMessageInfo(type);
      if (*slot == nullptr) PB_RETURN_ERROR(stream, "out of memory");
      return decodeNested(stream, source, type, static_cast<NANOMessageInfo*>(*slot));
    }
    // The field was seen before: merge the new occurrence into it.
    NANOMessageInfo* occurrence = NANONewMessageInfo(type);
    if (occurrence == nullptr) PB_RETURN_ERROR(stream, "out of memory");
    // A separate record is needed because decodeRecord clears its target, which would lose the
    // earlier occurrence. If the first sets A=1 and B=2 and the second only B=3, the merge gives
    // A=1 and B=3.
    bool ok = decodeNested(stream, source, type, occurrence);
    if (ok && !mergeRecord(type, static_cast<NANOMessageInfo*>(*slot), occurrence)) {
      PB_SET_ERROR(stream, "out of memory");
      ok = false;
    }
    // Runs on success and failure alike; after a merge it releases only what was not moved into
    // the field.
    NANOFreeMessageInfo(type, occurrence);
    return ok;
  }
  if (field.flags & (kNANOFlagString | kNANOFlagBytes)) {
    return decodeString(stream, slot, owner.duplicateStrings == NANODuplicateStrings::kKeepFirst);
  }
  return decodeScalar(stream, field, false, slot);
}

// Second pass, driven by the order of fields on the wire. It needs the arrays sized by
// countRepeated and allocateArrays, because decodeRepeated never grows them.
bool fillRecord(const NANOMessageType& type, pb_istream_t* stream, const Source& source,
                NANOMessageInfo* info) {
  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t tag;
    if (!decodeTag(stream, &wireType, &tag)) return false;
    int32_t index = findField(type, tag);
    if (index < 0) {
      // An unknown value still has to be consumed, or its bytes would be read as the next tag.
      if (!pb_skip_field(stream, wireType)) return false;
      continue;
    }
    const NANOFieldInfo& field = type.fields[index];
    bool ok =
        NANOIsRepeated(field.flags)
            ? decodeRepeated(stream, source, field, wireType, static_cast<NANOArray*>(info->fields[index]))
            : decodeSingular(stream, source, type, field, wireType, &info->fields[index]);
    if (!ok) return false;
  }
  return true;
}

// Lets decodeRecord parse types without repeated fields only once.
bool hasRepeatedFields(const NANOMessageType& type) {
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    if (NANOIsRepeated(type.fields[i].flags)) return true;
  }
  return false;
}

bool decodeRecord(const NANOMessageType& type, const uint8_t* buffer, size_t length, NANOMessageInfo* info,
                  int depth) {
  auto fail = [&](const char* reason) {
    NANOReportFailure(NANOFailureChannel::kPrint, format("<ERROR> %s decoder failed: %s", type.name, reason));
    return false;
  };
  if (info == nullptr) return fail("message_info is NULL");
  if (!NANOIsRecordOfType(type, info)) return fail("message_info is of another message type");
  // A null buffer with length 0 is accepted as an empty message, which is what an empty span may
  // supply.
  if (buffer == nullptr && length > 0) return fail("buffer is NULL");
  // The outermost message has depth 0, so depth 64 is still decoded and 65 is refused.
  if (depth > kMaxNestingDepth) return fail("messages nested too deeply");

  // The record is filled from scratch; every repeated field needs its array.
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    // The passes below dereference these arrays without a check, so a missing one has to stop
    // decoding here.
    if (NANOIsRepeated(type.fields[i].flags) && info->fields[i] == nullptr) {
      NANOReportFailure(NANOFailureChannel::kPrint,
                        format("<ERROR> Cannot allocate %s arrays. Missing params field (%s)", type.name,
                               type.fields[i].name));
      return fail("Unable to allocate arrays");
    }
    // countRepeated increments the existing count, so it depends on this call leaving the array
    // object in place with a count of zero.
    NANODeallocMessageField(type, info, i);
  }

  Source source{buffer, length, depth};
  if (hasRepeatedFields(type)) {
    // Counting uses up its own stream, so the filling pass can start again from the first byte.
    pb_istream_t counting = pb_istream_from_buffer(buffer, length);
    if (!countRepeated(type, &counting, info)) return fail(errorOf(counting));
    if (!allocateArrays(type, info)) return fail("Unable to allocate arrays");
  }
  pb_istream_t stream = pb_istream_from_buffer(buffer, length);
  if (!fillRecord(type, &stream, source, info)) return fail(errorOf(stream));
  return true;
}

// ---- encoding -----------------------------------------------------------------------------------

bool encodeRecord(const NANOMessageType& type, const NANOMessageInfo* info, pb_ostream_t* stream, int depth);

bool encodeScalar(pb_ostream_t* stream, const NANOFieldInfo& field, bool repeated, const void* slot) {
  if (!pb_encode_tag(stream, wireTypeOf(field.wire), field.tag)) return false;
  int32_t flags = field.flags;
  if (flags & kNANOFlagBool) {
    uint8_t first;
    std::memcpy(&first, slot, 1);
    return pb_encode_varint(stream, first != 0 ? 1 : 0);
  }
  // nanopb takes a pointer to the fixed-size value, so the stored bits go out without numeric
  // conversion.
  if (flags & kNANOFlagFloat) return pb_encode_fixed32(stream, slot);
  if (flags & kNANOFlagDouble) return pb_encode_fixed64(stream, slot);
  uint32_t low;
  uint64_t full;
  // Both widths are copied before the kind is known, so every integer slot must be at least eight
  // bytes long, including one that holds a 32-bit value.
  std::memcpy(&low, slot, sizeof low);
  std::memcpy(&full, slot, sizeof full);
  bool narrow = is32BitKind(flags);
  switch (field.wire) {
  case NANOWire::kFixed32:
    return pb_encode_fixed32(stream, &low);
  case NANOWire::kFixed64:
    return pb_encode_fixed64(stream, &full);
  case NANOWire::kZigZag:
    // The low half is sign-extended before zigzag mapping, for repeated elements too: 0xFFFFFFFF
    // means -1 and is written as 1, where treating it as 4294967295 would write 8589934590.
    return pb_encode_svarint(stream,
                             narrow ? int64_t{static_cast<int32_t>(low)} : static_cast<int64_t>(full));
  case NANOWire::kSignedVarint:
    // The wire format sends a negative int32 sign-extended to 64 bits, so -1 takes ten bytes.
    // Repeated elements are not widened here because their slot is read at full width.
    if (narrow && !repeated)
      return pb_encode_varint(stream, static_cast<uint64_t>(int64_t{static_cast<int32_t>(low)}));
    return pb_encode_varint(stream, full);
  default:
    // Repeated elements are written from their whole 64-bit slot.
    if (narrow && !repeated) return pb_encode_varint(stream, low);
    return pb_encode_varint(stream, full);
  }
}

bool encodeValue(pb_ostream_t* stream, const NANOFieldInfo& field, bool repeated, const void* value,
                 int depth) {
  if (field.flags & (kNANOFlagString | kNANOFlagBytes)) {
    const auto* array = static_cast<const NANOArray*>(value);
    // Null data means no value was set and is an error; an empty value has non-null data and is
    // written as a tag with length 0.
    if (array->data == nullptr) PB_RETURN_ERROR(stream, "string data is NULL");
    return pb_encode_tag(stream, PB_WT_STRING, field.tag) &&
           pb_encode_string(stream, static_cast<const pb_byte_t*>(array->data), array->count);
  }
  if (field.flags & kNANOFlagMessage) {
    const auto* record = static_cast<const NANOMessageInfo*>(value);
    // The length goes out before the content, so the child has to be measured first. While
    // writing, a record at depth d is therefore measured d times, once for each enclosing level.
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!encodeRecord(*field.messageType, record, &sizing, depth + 1)) {
      stream->errmsg = sizing.errmsg;
      return false;
    }
    size_t size = sizing.bytes_written;
    if (!pb_encode_tag(stream, PB_WT_STRING, field.tag) || !pb_encode_varint(stream, size)) return false;
    // The child's size is already known, so it is only added to the total. Walking the child again
    // would double the work at every nesting level.
    if (stream->callback == nullptr) return pb_write(stream, nullptr, size); // a sizing pass
    size_t before = stream->bytes_written;
    if (!encodeRecord(*field.messageType, record, stream, depth + 1)) return false;
    // The length prefix is already written and cannot be corrected, so different content would
    // corrupt the output.
    if (stream->bytes_written - before != size) PB_RETURN_ERROR(stream, "submessage size changed");
    return true;
  }
  return encodeScalar(stream, field, repeated, value);
}

bool encodeRecord(const NANOMessageType& type, const NANOMessageInfo* info, pb_ostream_t* stream, int depth) {
  if (!NANOIsRecordOfType(type, info)) PB_RETURN_ERROR(stream, "invalid message record");
  if (depth > kMaxNestingDepth) PB_RETURN_ERROR(stream, "messages nested too deeply");
  for (int32_t position = 0; position < type.fieldCount; ++position) {
    // Maps output position to table index: fields with tags 3, 1, 2 need the order 1, 2, 0.
    int32_t index = type.tagOrder[position];
    const NANOFieldInfo& field = type.fields[index];
    const void* value = info->fields[index];
    if (!NANOIsRepeated(field.flags)) {
      // A null pointer means an absent singular field, which writes nothing; for a repeated field
      // it is an error, as an empty one still has its array.
      if (value != nullptr && !encodeValue(stream, field, false, value, depth)) return false;
      continue;
    }
    const auto* array = static_cast<const NANOArray*>(value);
    if (array == nullptr) {
      NANOReportFailure(NANOFailureChannel::kPrint,
                        format("<ERROR> %s Encoder: '%s' should have been allocated", type.name, field.name));
      PB_RETURN_ERROR(stream, "repeated field not allocated");
    }
    // Tested before data, because an empty field may have null data.
    if (array->count == 0) continue;
    if (array->data == nullptr) PB_RETURN_ERROR(stream, "repeated data is NULL");
    const void* const* elements = static_cast<const void* const*>(array->data);
    for (uint32_t i = 0; i < array->count; ++i) {
      // The wire format has no absent element, and leaving one out would shift the positions of
      // those after it.
      if (elements[i] == nullptr) PB_RETURN_ERROR(stream, "repeated element is NULL");
      if (!encodeValue(stream, field, true, elements[i], depth)) return false;
    }
  }
  return true;
}

// Sizing pass; returns false (after reporting) when the record cannot be encoded.
bool encodedSize(const NANOMessageType& type, const NANOMessageInfo* info, size_t* size) {
  // This stream stores nothing, so the pass also serves to check the whole record before an output
  // buffer is allocated.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!encodeRecord(type, info, &sizing, 0)) {
    NANOReportFailure(NANOFailureChannel::kPrint,
                      format("<ERROR> %s encoder failed: %s", type.name, errorOf(sizing)));
    return false;
  }
  // NANOEncodeMessage returns the length and this failure value through the same result, so a size
  // that reaches it could not be told apart from a failure.
  if (sizing.bytes_written >= kNANOEncodeFailed) {
    NANOReportFailure(NANOFailureChannel::kPrint,
                      format("<ERROR> %s encoder failed: message too large", type.name));
    return false;
  }
  *size = sizing.bytes_written;
  return true;
}

bool encodeInto(const NANOMessageType& type, const NANOMessageInfo* info, uint8_t* buffer, size_t size) {
  pb_ostream_t stream = pb_ostream_from_buffer(buffer, size);
  // The size comes from an earlier pass; writing fewer bytes means the record changed in between
  // and the buffer would end in stale zeros.
  if (!encodeRecord(type, info, &stream, 0) || stream.bytes_written != size) {
    NANOReportFailure(NANOFailureChannel::kPrint,
                      format("<ERROR> %s encoder failed: %s", type.name, errorOf(stream)));
    return false;
  }
  return true;
}

} // namespace

bool NANODecodeMessage(const NANOMessageType& type, const uint8_t* buffer, size_t length,
                       NANOMessageInfo* info) {
  return decodeRecord(type, buffer, length, info, 0);
}

uint32_t NANOEncodeMessage(const NANOMessageType& type, const NANOMessageInfo* info, uint8_t** output) {
  if (output == nullptr) return kNANOEncodeFailed;
  *output = nullptr;
  size_t size;
  if (!encodedSize(type, info, &size)) return kNANOEncodeFailed;
  // A zero-length message still gets a block, so a null output always means failure. Ownership
  // passes to the caller only once encoding has succeeded.
  auto* buffer = static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
  if (buffer == nullptr) return kNANOEncodeFailed;
  if (!encodeInto(type, info, buffer, size)) {
    std::free(buffer);
    return kNANOEncodeFailed;
  }
  *output = buffer;
  // The cast loses nothing, since encodedSize refuses sizes from kNANOEncodeFailed upwards.
  return static_cast<uint32_t>(size);
}

std::optional<std::vector<uint8_t>> NANOEncodeMessageToBytes(const NANOMessageType& type,
                                                             const NANOMessageInfo* info) {
  size_t size;
  if (!encodedSize(type, info, &size)) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (!encodeInto(type, info, bytes.data(), size)) return std::nullopt;
  return bytes;
}

} // namespace vod
