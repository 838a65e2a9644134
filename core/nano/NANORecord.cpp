/*
 * Allocates and fills the value slots that a record's field pointers refer to, and empties the
 * arrays behind strings, bytes and repeated fields. The scalar store functions share storeScalar,
 * which creates a slot on first use and overwrites it afterwards. Variable-length values go
 * through copyBytes, so each array owns its own block and never points into the caller's buffer.
 */
#include "core/nano/NANORecord.h"

#include "core/nano/NANOLog.h"
#include "platform/text/Strings.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vod {
namespace {

// T sets how many bytes are written, slotSize how many are allocated when the slot is absent. An
// existing slot is reused without a size check, so a field must stay with one kind of store
// function: a 4-byte float slot has no room for a double.
template <typename T> bool storeScalar(void** slot, T value, size_t slotSize, const char* nullLine) {
  if (slot == nullptr) {
    NANOReportFailure(NANOFailureChannel::kPrint, nullLine);
    return false;
  }
  if (*slot == nullptr) {
    *slot = std::calloc(1, slotSize);
    if (*slot == nullptr) return false;
  }
  std::memcpy(*slot, &value, sizeof(T));
  return true;
}

// Copies `length` bytes into fresh storage; at least one byte is allocated so that an empty value
// still holds data. With `terminate`, one zero byte follows the copy.
void* copyBytes(const void* bytes, size_t length, bool terminate) {
  size_t size = length + (terminate ? 1 : 0);
  void* data = std::malloc(size == 0 ? 1 : size);
  if (data == nullptr) return nullptr;
  if (length > 0) std::memcpy(data, bytes, length);
  if (terminate) static_cast<uint8_t*>(data)[length] = 0;
  return data;
}

} // namespace

bool NANOStoreBool(void** slot, bool value) {
  // Writes 4 bytes, 1 or 0, into an 8-byte slot; in a new slot the other four are zero from
  // calloc.
  return storeScalar<int32_t>(slot, value ? 1 : 0, 8,
                              "<ERROR> Unable to set bool. Destination pointer is NULL");
}

bool NANOStoreUInt32(void** slot, uint32_t value) {
  // Widening to 64 bits overwrites the whole slot, so 0xFFFFFFFF is stored as 0x00000000FFFFFFFF
  // even when the slot held a larger value before.
  return storeScalar<uint64_t>(slot, value, 8, "<ERROR> Unable to set uint32. Destination pointer is NULL");
}

bool NANOStoreUInt64(void** slot, uint64_t value) {
  return storeScalar<uint64_t>(slot, value, 8, "<ERROR> Unable to set uint64. Destination pointer is NULL");
}

bool NANOStoreFloat(void** slot, float value) {
  return storeScalar<float>(slot, value, 4, "<ERROR> Unable to set float. Destination pointer is NULL");
}

bool NANOStoreDouble(void** slot, double value) {
  return storeScalar<double>(slot, value, 8, "<ERROR> Unable to set double. Destination pointer is NULL");
}

bool NANOStoreString(void** slot, const uint8_t* bytes, uint32_t length) {
  if (slot == nullptr) {
    NANOReportFailure(NANOFailureChannel::kPrint, "<ERROR> Unable to set string. Destination array is NULL");
    return false;
  }
  if (*slot == nullptr) {
    *slot = NANONewArray();
    if (*slot == nullptr) return false;
  }
  auto* array = static_cast<NANOArray*>(*slot);
  // The old bytes are dropped before the new ones are checked or copied, so a failure leaves an
  // empty array, not a stale value. For the same reason bytes must not point into the array's
  // current data.
  std::free(array->data);
  array->data = nullptr;
  array->count = 0;
  // NULL bytes are accepted with length 0, which stores a block holding just the zero byte and
  // count 0. Such a value is empty but present, since data is not NULL.
  if (length > 0 && bytes == nullptr) return false;
  array->data = copyBytes(bytes, length, true);
  if (array->data == nullptr) return false;
  array->count = length;
  return true;
}

void NANOFreeArray(NANOArray* array) {
  if (array == nullptr) {
    NANOReportFailure(NANOFailureChannel::kPrint,
                      "<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  // For a repeated field, release the elements first, because their pointers are lost with this
  // block.
  std::free(array->data);
  array->data = nullptr;
  array->cursor = 0;
  array->count = 0;
}

void NANOFreeString(NANOArray* array) {
  if (array == nullptr) {
    NANOReportFailure(NANOFailureChannel::kPrint,
                      "<ERROR> Unable to dealloc string field. String struct is NULL");
    return;
  }
  std::free(array->data);
  array->data = nullptr;
  array->count = 0;
}

bool NANOStringFromString(std::optional<std::string_view> string, NANOArray* array) {
  // Tested before array, so an absent string succeeds even with a NULL array.
  if (!string) return true;
  if (array == nullptr || !isValidUtf8(*string)) return false;
  // count has 32 bits; a longer text would be cut to a wrong length.
  if (string->size() > std::numeric_limits<uint32_t>::max()) return false;
  // The previous pointer is overwritten without being freed, hence the requirement that the array
  // holds no data.
  array->data = copyBytes(string->data(), string->size(), false);
  if (array->data == nullptr) return false;
  array->count = static_cast<uint32_t>(string->size());
  return true;
}

bool NANOBytesFromData(std::optional<std::span<const uint8_t>> data, NANOArray* array) {
  if (!data) return true;
  if (array == nullptr || data->size() > std::numeric_limits<uint32_t>::max()) return false;
  array->data = copyBytes(data->data(), data->size(), false);
  if (array->data == nullptr) return false;
  array->count = static_cast<uint32_t>(data->size());
  return true;
}

NANOArray* NANONewArray() {
  // Zeroed memory makes the array valid at once: no data, count 0, cursor at the first element.
  // The caller owns it.
  return static_cast<NANOArray*>(std::calloc(1, sizeof(NANOArray)));
}

} // namespace vod
