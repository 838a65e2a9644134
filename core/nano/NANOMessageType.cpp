/*
 * Builds, releases and deep-copies message records by walking the field table of a
 * NANOMessageType. Releasing and copying are recursive: releaseValue and copyValue handle one
 * value, and for a nested record they go back into NANOFreeMessageInfo or NANOCopyMessageInfo with
 * the sub-message's type. Repeated fields run the same two helpers once per element. Arrays of
 * pointers start zeroed, so a half-built copy can be handed to NANOFreeMessageInfo, which passes
 * over the NULL entries.
 */
#include "core/nano/NANOMessageType.h"

#include "core/nano/NANOLog.h"
#include "platform/text/Format.h"

#include <cstdlib>
#include <cstring>

namespace vod {
namespace {

// How many bytes may be read from a scalar's slot, matching what the store functions allocate.
// Flags 0x802 (singular float) give 4; 0x82 (singular int32) give 8, although the value fills only
// half.
size_t scalarSlotSize(int32_t flags) {
  return (flags & kNANOFlagFloat) ? 4 : 8;
}

// Releases what one singular value pointer (or one repeated element) of `field` holds.
void releaseValue(const NANOFieldInfo& field, void* value) {
  if (value == nullptr) return;
  // NANOFreeMessageInfo frees the nested record itself, so no free(value) follows here. The string
  // and bytes cases must free the data first and then the NANOArray that points to it.
  if (field.flags & kNANOFlagMessage) {
    NANOFreeMessageInfo(*field.messageType, static_cast<NANOMessageInfo*>(value));
  } else if (field.flags & kNANOFlagString) {
    NANOFreeString(static_cast<NANOArray*>(value));
    std::free(value);
  } else if (field.flags & kNANOFlagBytes) {
    NANOFreeArray(static_cast<NANOArray*>(value));
    std::free(value);
  } else {
    std::free(value);
  }
}

// Deep copy of one singular value (or one repeated element) of `field` into *slot (NULL on entry).
bool copyValue(const NANOFieldInfo& field, void** slot, const void* value) {
  if (field.flags & kNANOFlagMessage) {
    return NANOCopyMessageInfo(*field.messageType, reinterpret_cast<NANOMessageInfo**>(slot),
                               static_cast<const NANOMessageInfo*>(value));
  }
  if (field.flags & (kNANOFlagString | kNANOFlagBytes)) {
    const auto* source = static_cast<const NANOArray*>(value);
    if (source->data == nullptr) {
      // A value that was set without data stays so in the copy (and keeps failing to encode).
      *slot = NANONewArray();
      return *slot != nullptr;
    }
    // Bytes values take this path as well. The extra zero byte is not counted: a 3-byte value gets
    // a 4-byte block and count 3. If storing fails, the empty NANOArray left in the slot is
    // released with the rest of the copy.
    return NANOStoreString(slot, static_cast<const uint8_t*>(source->data), source->count);
  }
  size_t size = scalarSlotSize(field.flags);
  *slot = std::calloc(1, 8);
  if (*slot == nullptr) return false;
  // Only size bytes are read, because a float's source slot may be just 4 bytes long even though
  // the new slot has 8.
  std::memcpy(*slot, value, size);
  return true;
}

bool copyRepeated(const NANOFieldInfo& field, NANOArray* destination, const NANOArray* source) {
  // Nothing to copy is a success; the destination keeps the empty NANOArray it was initialised
  // with.
  if (source == nullptr || source->count == 0 || source->data == nullptr) return true;
  void** elements = static_cast<void**>(std::calloc(source->count, sizeof(void*)));
  if (elements == nullptr) return false;
  // The zeroed element array is attached before it is filled, so that if a later element fails,
  // freeing the record also releases the elements already copied.
  destination->data = elements;
  destination->count = source->count;
  destination->cursor = 0;
  const void* const* sourceElements = static_cast<const void* const*>(source->data);
  for (uint32_t i = 0; i < source->count; ++i) {
    // A NULL element stays NULL in the copy, which keeps the later elements at their indexes.
    if (sourceElements[i] == nullptr) continue;
    if (!copyValue(field, &elements[i], sourceElements[i])) return false;
  }
  return true;
}

} // namespace

bool NANOInitMessageInfo(const NANOMessageType& type, NANOMessageInfo* info) {
  if (info == nullptr) return false;
  // A type without fields still gets one entry: calloc(0) may return NULL, which would read as out
  // of memory, and NANOIsRecordOfType requires a non-NULL fields array.
  size_t count = type.fieldCount > 0 ? static_cast<size_t>(type.fieldCount) : 1;
  void** fields = static_cast<void**>(std::calloc(count, sizeof(void*)));
  if (fields == nullptr) return false;
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    if (!NANOIsRepeated(type.fieldFlags[i])) continue;
    fields[i] = NANONewArray();
    if (fields[i] == nullptr) {
      // A plain free is enough: earlier singular entries are still NULL and earlier arrays hold no
      // data. The record itself is written only after this loop.
      for (int32_t j = 0; j < i; ++j) std::free(fields[j]);
      std::free(fields);
      return false;
    }
  }
  info->fields = fields;
  info->fieldFlags = type.fieldFlags;
  info->messageName = type.name;
  return true;
}

bool NANODeallocMessageField(const NANOMessageType& type, NANOMessageInfo* info, int32_t index) {
  if (index < 0 || index >= type.fieldCount) {
    NANOReportFailure(NANOFailureChannel::kPrint,
                      format("<ERROR> %s: Cannot deallocate field %d: Unknown field", type.name, index));
    return false;
  }
  if (info == nullptr || info->fields == nullptr) return false;
  const NANOFieldInfo& field = type.fields[index];
  if (NANOIsRepeated(field.flags)) {
    auto* array = static_cast<NANOArray*>(info->fields[index]);
    if (array == nullptr) return true;
    if (array->data != nullptr) {
      void** elements = static_cast<void**>(array->data);
      for (uint32_t i = 0; i < array->count; ++i) releaseValue(field, elements[i]);
    }
    // Clears data and count as well, so releasing the same field again finds no elements.
    NANOFreeArray(array);
    return true;
  }
  releaseValue(field, info->fields[index]);
  // Without this, a later NANOFreeMessageInfo would free the value a second time.
  info->fields[index] = nullptr;
  return true;
}

bool NANOFreeMessageInfo(const NANOMessageType& type, NANOMessageInfo* info) {
  if (info == nullptr) return false;
  if (info->fields != nullptr) {
    for (int32_t i = 0; i < type.fieldCount; ++i) {
      NANODeallocMessageField(type, info, i);
      // Releasing a repeated field empties its NANOArray but keeps it, so the array itself is
      // freed here. Singular entries are already gone.
      if (NANOIsRepeated(type.fieldFlags[i])) std::free(info->fields[i]);
    }
    std::free(info->fields);
  }
  std::free(info);
  return true;
}

bool NANOCopyMessageInfo(const NANOMessageType& type, NANOMessageInfo** destination,
                         const NANOMessageInfo* source) {
  if (destination == nullptr) return false;
  if (*destination != nullptr) {
    // Names are compared by pointer, not by text. Freeing a record with another type's table would
    // walk the wrong number and kinds of fields.
    if ((*destination)->messageName != type.name) return false;
    // The old record goes before source is read, so source must not be that record or part of it.
    NANOFreeMessageInfo(type, *destination);
    *destination = nullptr;
  }
  if (!NANOIsRecordOfType(type, source)) return false;
  NANOMessageInfo* copy = NANONewMessageInfo(type);
  if (copy == nullptr) return false;
  for (int32_t i = 0; i < type.fieldCount; ++i) {
    const NANOFieldInfo& field = type.fields[i];
    bool ok = NANOIsRepeated(field.flags)
                  ? copyRepeated(field, static_cast<NANOArray*>(copy->fields[i]),
                                 static_cast<const NANOArray*>(source->fields[i]))
                  : (source->fields[i] == nullptr || copyValue(field, &copy->fields[i], source->fields[i]));
    if (!ok) {
      NANOFreeMessageInfo(type, copy);
      return false;
    }
  }
  *destination = copy;
  return true;
}

NANOMessageInfo* NANONewMessageInfo(const NANOMessageType& type) {
  auto* info = static_cast<NANOMessageInfo*>(std::calloc(1, sizeof(NANOMessageInfo)));
  if (info == nullptr) return nullptr;
  if (!NANOInitMessageInfo(type, info)) {
    // A failed initialisation leaves nothing attached to the record, so only the record needs
    // freeing.
    std::free(info);
    return nullptr;
  }
  return info;
}

} // namespace vod
