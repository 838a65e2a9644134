// Typed field accessors of nano messages, by field index.
//
// Every accessor first checks that the message has its record and that the index is one of the
// message type's; a getter then checks the field's type flags. A check that fails reports one line
// (NANOLog.h, log channel) and the accessor returns false, 0, nullopt or nullptr without effect:
//   "ProtocolBuffer message hasn't been initialized. <Operation> can't be performed"
//   "<Nano/Failure> Field type isn't a scalar <KIND>. Message: <name>, field ID: <index>"
//   "<Nano/Failure> Field type isn't REPEATED. Message: <name>, field ID: <index>"
// Getters of absent fields return false, 0, nullopt or nullptr. Scalar setters allocate the
// field's slot on the first set and overwrite it afterwards. A failed NANOSetArray leaves the
// field empty, never partly filled.
//
// Thread safety: none; a message is used by one thread at a time.
#pragma once

#include "core/nano/NANOMessageBase.h"
#include "platform/text/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vod {

// True for any repeated field (even with no elements); else whether the field is present.
bool NANOHasField(const NANOMessageBase* message, int32_t index);
// Releases the field through the message's `deallocMessageFieldFn`; it reads as absent afterwards.
void NANOClearField(NANOMessageBase* message, int32_t index);

// bool fields.
bool NANOGetBool(const NANOMessageBase* message, int32_t index);
void NANOSetBool(NANOMessageBase* message, int32_t index, bool value);

// int32, uint32 and enum fields (32-bit values).
int32_t NANOGetInt32(const NANOMessageBase* message, int32_t index);
void NANOSetInt32(NANOMessageBase* message, int32_t index, int32_t value);

// int64 and uint64 fields.
int64_t NANOGetInt64(const NANOMessageBase* message, int32_t index);
void NANOSetInt64(NANOMessageBase* message, int32_t index, int64_t value);

// double fields.
double NANOGetDouble(const NANOMessageBase* message, int32_t index);
void NANOSetDouble(NANOMessageBase* message, int32_t index, double value);

// string fields. The getter returns nullopt for an absent field, a field without data, or bytes
// that are not valid UTF-8. Setting nullopt clears the field; text that is not valid UTF-8 leaves
// the field present without data, and encoding the message then fails.
std::optional<std::string> NANOGetString(const NANOMessageBase* message, int32_t index);
void NANOSetString(NANOMessageBase* message, int32_t index, std::optional<std::string_view> value);

// bytes fields. Setting nullopt clears the field.
void NANOSetBytes(NANOMessageBase* message, int32_t index, std::optional<std::span<const uint8_t>> value);

// Singular message fields. NANOSetMessage stores a deep copy of `value`, which must be a message of
// the field's type; nullptr clears the field.
void NANOSetMessage(NANOMessageBase* message, int32_t index, const NANOMessageBase* value);

// Repeated fields of scalars, strings and bytes, as Values: bool fields give bools, integer fields
// numbers, float and double fields doubles, string fields strings and bytes fields data. Setting
// accepts numbers or bools for numeric and bool fields, strings for string fields and data for
// bytes fields; nullopt empties the field.
std::optional<Array> NANOGetArray(const NANOMessageBase* message, int32_t index);
void NANOSetArray(NANOMessageBase* message, int32_t index, const std::optional<Array>& values);

namespace nano_detail {

// The nested record of a singular message field, or NULL (after reporting) when absent or invalid.
const NANOMessageInfo* messageFieldRecord(const NANOMessageBase* message, int32_t index);
// The element records of a repeated message field; nullopt (after reporting) when invalid.
std::optional<std::vector<const NANOMessageInfo*>> messageArrayRecords(const NANOMessageBase* message,
                                                                       int32_t index);
void setMessageArray(NANOMessageBase* message, int32_t index,
                     const std::vector<const NANOMessageBase*>& elements);

} // namespace nano_detail

// A singular message field as a new message of class T (a deep copy), or nullptr when the field is
// absent or holds another message type.
template <class T> std::shared_ptr<T> NANOGetMessage(const NANOMessageBase* message, int32_t index) {
  const NANOMessageInfo* record = nano_detail::messageFieldRecord(message, index);
  if (record == nullptr) return nullptr;
  return T::initWithMessageInfo(record);
}

// A repeated message field as new messages of class T; elements of another type are skipped.
template <class T>
std::optional<std::vector<std::shared_ptr<T>>> NANOGetArray(const NANOMessageBase* message, int32_t index) {
  auto records = nano_detail::messageArrayRecords(message, index);
  if (!records) return std::nullopt;
  std::vector<std::shared_ptr<T>> result;
  result.reserve(records->size());
  for (const NANOMessageInfo* record : *records) {
    if (auto element = T::initWithMessageInfo(record)) result.push_back(std::move(element));
  }
  return result;
}

// Sets a repeated message field to deep copies of `elements`, which must be messages of the
// field's element type.
template <class T>
void NANOSetArray(NANOMessageBase* message, int32_t index, const std::vector<std::shared_ptr<T>>& elements) {
  std::vector<const NANOMessageBase*> plain;
  plain.reserve(elements.size());
  for (const auto& element : elements) plain.push_back(element.get());
  nano_detail::setMessageArray(message, index, plain);
}

} // namespace vod
