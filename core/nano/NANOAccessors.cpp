/*
 * Reads and writes message fields by index on top of a per-message record of untyped slots. A
 * public accessor first obtains the record through a check that reports failures, then treats the
 * slot according to the field's flags: an 8-byte block for scalars, a NANOArray for strings, bytes
 * and repeated fields, a nested record for messages. A null slot means that a singular field is
 * absent, whereas a repeated field is expected to have its NANOArray at all times. Array setters
 * wrap their input in Element objects and share one routine that stores everything or leaves the
 * field empty. Values handed in are copied, and releasing old content goes through the message's
 * own dealloc function or the array free functions.
 */
#include "core/nano/NANOAccessors.h"

#include "core/nano/NANOLog.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"

#include <cstdlib>
#include <cstring>

namespace vod {
namespace {

bool isRepeated(int32_t flags) {
  return (flags & kNANOFlagRepeated) != 0;
}

void logLine(const std::string& line) {
  NANOReportFailure(NANOFailureChannel::kLog, line);
}

// The message's record when it is initialised and `index` is one of its type's field indexes.
NANOMessageInfo* recordFor(const NANOMessageBase* message, int32_t index, const char* operation) {
  // A null message is treated like one without a record, so the accessors built on this check
  // accept null and merely report it.
  NANOMessageInfo* info = message ? message->messageInfo() : nullptr;
  if (info == nullptr || info->fields == nullptr) {
    logLine(format("ProtocolBuffer message hasn't been initialized. %s can't be performed", operation));
    return nullptr;
  }
  // The index is a row position in the type's field table. For a type with 3 fields, 0 to 2 pass,
  // while -1 and 3 are reported.
  if (index < 0 || index >= message->messageType().fieldCount) {
    logLine(format("<Nano/Failure> Field index is out of range. Message: %s, field ID: %d",
                   message->messageID(), index));
    return nullptr;
  }
  return info;
}

// Reports when `accepted` is false and hands the same value back, so callers can test and log in
// one expression.
bool checkKind(const NANOMessageBase* message, int32_t index, bool accepted, const char* kind) {
  if (!accepted) {
    logLine(format("<Nano/Failure> Field type isn't a scalar %s. Message: %s, field ID: %d", kind,
                   message->messageID(), index));
  }
  return accepted;
}

bool checkRepeated(const NANOMessageBase* message, int32_t index, int32_t flags) {
  if (!isRepeated(flags)) {
    logLine(format("<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d",
                   message->messageID(), index));
    return false;
  }
  return true;
}

// The record and flags for a singular field whose flags pass `test`.
template <typename Test>
NANOMessageInfo* singularField(const NANOMessageBase* message, int32_t index, const char* operation,
                               const char* kind, Test test) {
  // This must come first: the flags lookup below is valid only once the record exists and the
  // index is in range.
  NANOMessageInfo* info = recordFor(message, index, operation);
  if (info == nullptr) return nullptr;
  int32_t flags = info->fieldFlags[index];
  // Repeated fields carry the same type bits as singular ones, so the type test alone would let
  // them through. Their slot holds a NANOArray, which must not be read as a number. A repeated
  // enum field read with NANOGetInt32 is therefore reported as not being a scalar INT32.
  if (!checkKind(message, index, !isRepeated(flags) && test(flags), kind)) return nullptr;
  return info;
}

// Masks both bits and compares, so a repeated bool field fails here even without the check in
// singularField.
bool isBoolField(int32_t flags) {
  return (flags & (kNANOFlagBool | kNANOFlagRepeated)) == kNANOFlagBool;
}
// Enums count as 32-bit integers, so the Int32 accessors serve them too.
bool isInt32Field(int32_t flags) {
  return (flags & (kNANOFlagInt32 | kNANOFlagUInt32 | kNANOFlagEnum)) != 0;
}
bool isInt64Field(int32_t flags) {
  return (flags & (kNANOFlagInt64 | kNANOFlagUInt64)) != 0;
}
// Float fields are not accepted: they are stored as 4 bytes, and reading them as a double would
// give a wrong number.
bool isDoubleField(int32_t flags) {
  return (flags & kNANOFlagDouble) != 0;
}
bool isStringField(int32_t flags) {
  return (flags & kNANOFlagString) != 0;
}
bool isBytesField(int32_t flags) {
  return (flags & kNANOFlagBytes) != 0;
}
bool isMessageField(int32_t flags) {
  return (flags & kNANOFlagMessage) != 0;
}

// Copying with memcpy reads the untyped slot without breaking aliasing or alignment rules. The
// slot must be non-null and T no larger than the bytes stored there.
template <typename T> T readSlot(const void* slot) {
  T value;
  std::memcpy(&value, slot, sizeof value);
  return value;
}

// Stores raw bits in a field's 8-byte slot, allocating it on the first set.
template <typename T> void writeSlot(void** slot, T value) {
  // A later set reuses the block, so the slot pointer stays the same. Every scalar type used here
  // fits in the 8 bytes, the largest being int64 and double.
  if (*slot == nullptr) {
    *slot = std::calloc(1, 8);
    // Without memory the slot stays null, so the field still reads as absent and the caller gets
    // no error.
    if (*slot == nullptr) return;
  }
  std::memcpy(*slot, &value, sizeof value);
}

// Names the type for the error lines of storeElement. The switch has no default, so compiler
// warnings can point out a Value type that was added but not handled.
const char* valueTypeName(const Value& value) {
  switch (value.type()) {
  case Value::Type::Null:
    return "Null";
  case Value::Type::Bool:
    return "Bool";
  case Value::Type::Int:
    return "Int";
  case Value::Type::UInt:
    return "UInt";
  case Value::Type::Double:
    return "Double";
  case Value::Type::String:
    return "String";
  case Value::Type::Data:
    return "Data";
  case Value::Type::Array:
    return "Array";
  case Value::Type::Dictionary:
    return "Dictionary";
  }
  return "Unknown";
}

// Unsigned values are read as unsigned so that numbers above the int64 maximum keep their bits.
// Others go through int64: -1 becomes 64 one bits, and cutting that to 32 bits still reads back as
// -1.
uint64_t integerBits(const Value& value) {
  return value.type() == Value::Type::UInt ? value.asUInt64() : static_cast<uint64_t>(value.asInt64());
}

// One element handed to NANOSetArray: a Value, or a message.
struct Element {
  // Borrowed from the caller's Array or message list, so an Element must not outlive the setter
  // call.
  const Value* value = nullptr;
  const NANOMessageBase* message = nullptr;
  // Needed besides the pointers because a message element may itself be null, and it must then be
  // rejected as a message rather than read as a Value.
  bool isMessage = false;

  // isMessage is tested first because `value` is null for message elements.
  bool isNumber() const { return !isMessage && (value->isNumber() || value->isBool()); }
  const char* typeName() const {
    if (isMessage) return message ? message->messageID() : "(null)";
    return valueTypeName(*value);
  }
};

// Stores one element into its slot; reports and returns false when it does not fit the field.
bool storeElement(const NANOMessageType& type, int32_t index, const Element& element, void** slot) {
  // The caller must have checked the index already. Exactly one branch below handles the element,
  // chosen by the first matching type flag.
  const NANOFieldInfo& field = type.fields[index];
  int32_t flags = field.flags;
  // Returns false so that each branch can report and fail in a single statement.
  auto invalid = [&](const char* expectation) {
    logLine(format("<ERROR> Invalid object type. %s. Type: %s", expectation, element.typeName()));
    return false;
  };
  if (flags & kNANOFlagBool) {
    if (!element.isNumber()) return invalid("Boolean fields expect NSNumber");
    return NANOStoreBool(slot, element.value->asBool());
  }
  if (flags & (kNANOFlagInt32 | kNANOFlagUInt32)) {
    if (!element.isNumber()) return invalid("Int32 fields expect NSNumber");
    // Only the low 32 bits are kept and there is no range check: 4294967297 is stored as 1.
    return NANOStoreUInt32(slot, static_cast<uint32_t>(integerBits(*element.value)));
  }
  if (flags & (kNANOFlagInt64 | kNANOFlagUInt64)) {
    if (!element.isNumber()) return invalid("Int64 fields expect NSNumber");
    return NANOStoreUInt64(slot, integerBits(*element.value));
  }
  if (flags & kNANOFlagFloat) {
    if (!element.isNumber()) return invalid("Float fields expect NSNumber");
    return NANOStoreFloat(slot, static_cast<float>(element.value->asDouble()));
  }
  if (flags & kNANOFlagDouble) {
    if (!element.isNumber()) return invalid("Double fields expect NSNumber");
    return NANOStoreDouble(slot, element.value->asDouble());
  }
  if (flags & kNANOFlagEnum) {
    if (!element.isNumber()) return invalid("Enum fields expect NSNumber");
    return NANOStoreUInt32(slot, static_cast<uint32_t>(integerBits(*element.value)));
  }
  if (flags & kNANOFlagString) {
    // Text is validated before anything is allocated. One invalid string therefore fails the whole
    // array, unlike NANOSetString, which leaves its field present without data.
    if (element.isMessage || !element.value->isString() || !isValidUtf8(element.value->asString())) {
      return invalid("String fields expect NSString");
    }
    *slot = NANONewArray();
    // The new array is already in the slot when the copy runs, so after a failure setArray can
    // still release it through the field.
    return *slot != nullptr &&
           NANOStringFromString(element.value->asString(), static_cast<NANOArray*>(*slot));
  }
  if (flags & kNANOFlagBytes) {
    if (element.isMessage || !element.value->isData()) return invalid("Bytes fields expect NSData");
    *slot = NANONewArray();
    return *slot != nullptr && NANOBytesFromData(std::span<const uint8_t>(element.value->asData()),
                                                 static_cast<NANOArray*>(*slot));
  }
  if (flags & kNANOFlagMessage) {
    // The element must be a non-null message of the type named in the field's table row, since its
    // record is copied without any further type information.
    if (!element.isMessage || element.message == nullptr ||
        element.message->messageID() != field.messageType->name) {
      return invalid("Message fields expect NANOMessageBase");
    }
    // Stores a copy of the record, so the caller's message stays independent of this field.
    return element.message->copyMessageInfoFn()(reinterpret_cast<NANOMessageInfo**>(slot),
                                                element.message->messageInfo());
  }
  logLine(format("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", flags));
  return false;
}

// Replaces the content of a repeated field. Null or empty `elements` just empties it. The old
// elements are gone even when the new ones turn out not to fit.
void setArray(NANOMessageBase* message, int32_t index, const std::vector<Element>* elements) {
  NANOMessageInfo* info = recordFor(message, index, "SetArray");
  if (info == nullptr || !checkRepeated(message, index, info->fieldFlags[index])) return;
  auto* array = static_cast<NANOArray*>(info->fields[index]);
  if (array == nullptr) {
    logLine("<ERROR> Repeated field should have been allocated");
    return;
  }
  NANODeallocMessageFieldFn dealloc = message->deallocMessageFieldFn();
  // Relies on the dealloc function releasing the elements but keeping the NANOArray itself,
  // because `array` is filled again below.
  dealloc(info, index);
  if (elements == nullptr || elements->empty()) return;
  // Zeroed slots matter: if storing stops halfway, the slots not yet reached are null instead of
  // garbage when the field is released.
  void** slots = static_cast<void**>(std::calloc(elements->size(), sizeof(void*)));
  if (slots == nullptr) return;
  // Data and count are set before the loop so that dealloc can find the elements already stored if
  // a later one fails.
  array->data = slots;
  array->count = static_cast<uint32_t>(elements->size());
  for (size_t i = 0; i < elements->size(); ++i) {
    // For an int32 field given 1, "x", 3, the first is stored, the second is rejected, and the
    // field ends up empty with 3 never tried.
    if (!storeElement(message->messageType(), index, (*elements)[i], &slots[i])) {
      dealloc(info, index);
      return;
    }
  }
}

// The repeated field's array, after the checks every array getter makes.
const NANOArray* arrayFor(const NANOMessageBase* message, int32_t index) {
  NANOMessageInfo* info = recordFor(message, index, "GetArray");
  if (info == nullptr || !checkRepeated(message, index, info->fieldFlags[index])) return nullptr;
  auto* array = static_cast<const NANOArray*>(info->fields[index]);
  // A missing array is an error, not an empty field; an empty field has an array whose data is
  // null.
  if (array == nullptr) logLine("<ERROR> Repeated field should have been allocated");
  return array;
}

// Converts one stored element back to a Value; nullopt tells NANOGetArray to leave the element
// out.
std::optional<Value> elementValue(int32_t flags, const void* slot) {
  if (slot == nullptr) {
    logLine("<ERROR> Unable to convert NULL data to an ObjC object");
    return std::nullopt;
  }
  if (flags & kNANOFlagBool) return Value(readSlot<uint8_t>(slot) != 0);
  if (flags & kNANOFlagInt32) return Value(readSlot<int32_t>(slot));
  if (flags & kNANOFlagUInt32) return Value(readSlot<uint32_t>(slot));
  if (flags & kNANOFlagInt64) return Value(readSlot<int64_t>(slot));
  // uint64_t is not the same built-in type on every platform, so the cast settles which Value
  // constructor is chosen.
  if (flags & kNANOFlagUInt64) return Value(static_cast<unsigned long long>(readSlot<uint64_t>(slot)));
  if (flags & kNANOFlagFloat) return Value(readSlot<float>(slot));
  if (flags & kNANOFlagDouble) return Value(readSlot<double>(slot));
  if (flags & kNANOFlagEnum) return Value(readSlot<int32_t>(slot));
  if (flags & (kNANOFlagString | kNANOFlagBytes)) {
    const auto* array = static_cast<const NANOArray*>(slot);
    const auto* bytes = static_cast<const uint8_t*>(array->data);
    // Null data with a count above zero is inconsistent and gives no value. With a count of zero
    // it gives an empty string or empty data.
    if (bytes == nullptr && array->count > 0) return std::nullopt;
    if (flags & kNANOFlagBytes) return Value(Bytes(bytes, bytes + array->count));
    std::string text(reinterpret_cast<const char*>(bytes), array->count);
    if (!isValidUtf8(text)) return std::nullopt;
    return Value(std::move(text));
  }
  if (flags & kNANOFlagMessage) {
    // Message elements cannot be expressed as a Value; they are read with the NANOGetArray
    // template that takes a message class.
    logLine("<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: (null)");
    return std::nullopt;
  }
  logLine(format("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d", flags));
  return std::nullopt;
}

} // namespace

bool NANOHasField(const NANOMessageBase* message, int32_t index) {
  // Checked here as well as in recordFor because this operation reports its own line, which
  // includes the message name.
  NANOMessageInfo* info = message ? message->messageInfo() : nullptr;
  if (info == nullptr || info->fields == nullptr) {
    logLine(format("ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
                   "Message name %s",
                   message ? message->messageID() : "(null)"));
    return false;
  }
  // The record is known to exist by now, so only an index out of range can fail here.
  if (recordFor(message, index, "HasField") == nullptr) return false;
  // Presence depends on the slot, not on the value: an int32 field set to 0 is present.
  return isRepeated(info->fieldFlags[index]) || info->fields[index] != nullptr;
}

void NANOClearField(NANOMessageBase* message, int32_t index) {
  NANOMessageInfo* info = recordFor(message, index, "ClearField");
  if (info == nullptr) return;
  message->deallocMessageFieldFn()(info, index);
}

bool NANOGetBool(const NANOMessageBase* message, int32_t index) {
  NANOMessageInfo* info = singularField(message, index, "GetBool", "BOOL", isBoolField);
  // A failed check, an absent field and a stored false all give false; NANOHasField tells an
  // absent field from a stored false.
  if (info == nullptr || info->fields[index] == nullptr) return false;
  return readSlot<uint8_t>(info->fields[index]) != 0;
}

void NANOSetBool(NANOMessageBase* message, int32_t index, bool value) {
  NANOMessageInfo* info = singularField(message, index, "SetBool", "BOOL", isBoolField);
  // Writes four bytes although NANOGetBool reads one. On a little-endian platform the first byte
  // holds the 1 or 0.
  if (info != nullptr) writeSlot<int32_t>(&info->fields[index], value ? 1 : 0);
}

// A uint32 field comes back as its signed bit pattern, so 4294967295 reads as -1 and the caller
// has to cast it.
int32_t NANOGetInt32(const NANOMessageBase* message, int32_t index) {
  NANOMessageInfo* info = singularField(message, index, "GetInt32", "INT32", isInt32Field);
  if (info == nullptr || info->fields[index] == nullptr) return 0;
  return readSlot<int32_t>(info->fields[index]);
}

// Setting 0 still allocates the slot and makes the field present. Enum numbers are stored without
// a check against known values.
void NANOSetInt32(NANOMessageBase* message, int32_t index, int32_t value) {
  NANOMessageInfo* info = singularField(message, index, "SetInt32", "INT32", isInt32Field);
  if (info != nullptr) writeSlot<int32_t>(&info->fields[index], value);
}

// As with 32-bit fields, a uint64 above the int64 maximum reads as a negative number.
int64_t NANOGetInt64(const NANOMessageBase* message, int32_t index) {
  NANOMessageInfo* info = singularField(message, index, "GetInt64", "INT64", isInt64Field);
  if (info == nullptr || info->fields[index] == nullptr) return 0;
  return readSlot<int64_t>(info->fields[index]);
}

void NANOSetInt64(NANOMessageBase* message, int32_t index, int64_t value) {
  NANOMessageInfo* info = singularField(message, index, "SetInt64", "INT64", isInt64Field);
  if (info != nullptr) writeSlot<int64_t>(&info->fields[index], value);
}

double NANOGetDouble(const NANOMessageBase* message, int32_t index) {
  NANOMessageInfo* info = singularField(message, index, "GetDouble", "DOUBLE", isDoubleField);
  if (info == nullptr || info->fields[index] == nullptr) return 0;
  return readSlot<double>(info->fields[index]);
}

void NANOSetDouble(NANOMessageBase* message, int32_t index, double value) {
  NANOMessageInfo* info = singularField(message, index, "SetDouble", "DOUBLE", isDoubleField);
  if (info != nullptr) writeSlot<double>(&info->fields[index], value);
}

std::optional<std::string> NANOGetString(const NANOMessageBase* message, int32_t index) {
  NANOMessageInfo* info = singularField(message, index, "GetString", "STRING", isStringField);
  if (info == nullptr || info->fields[index] == nullptr) return std::nullopt;
  const auto* array = static_cast<const NANOArray*>(info->fields[index]);
  // A field can be present without data, so this is checked separately from the null slot above.
  if (array->data == nullptr) return std::nullopt;
  // The length comes from the count, so the stored bytes need no terminator and may contain zero
  // bytes.
  std::string text(static_cast<const char*>(array->data), array->count);
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

void NANOSetString(NANOMessageBase* message, int32_t index, std::optional<std::string_view> value) {
  NANOMessageInfo* info = singularField(message, index, "SetString", "STRING", isStringField);
  if (info == nullptr) return;
  // nullopt removes the field, while an empty string still goes on to the storing path and leaves
  // the field present.
  if (!value) {
    NANOClearField(message, index);
    return;
  }
  if (info->fields[index] == nullptr) {
    info->fields[index] = NANONewArray();
    if (info->fields[index] == nullptr) return;
  }
  auto* array = static_cast<NANOArray*>(info->fields[index]);
  // The array holds the pointer to the old bytes, so they are freed before it is overwritten.
  // `value` must therefore not point into this field's own stored text.
  if (array->data != nullptr) NANOFreeString(array);
  NANOStringFromString(value, array);
}

void NANOSetBytes(NANOMessageBase* message, int32_t index, std::optional<std::span<const uint8_t>> value) {
  NANOMessageInfo* info = singularField(message, index, "SetBytes", "BYTES", isBytesField);
  if (info == nullptr) return;
  // An empty span is not the same as nullopt: it keeps the field present with no bytes.
  if (!value) {
    NANOClearField(message, index);
    return;
  }
  if (info->fields[index] == nullptr) {
    info->fields[index] = NANONewArray();
    if (info->fields[index] == nullptr) return;
  }
  auto* array = static_cast<NANOArray*>(info->fields[index]);
  // Same order as in NANOSetString: `value` must not refer to the bytes being released here.
  if (array->data != nullptr) NANOFreeArray(array);
  NANOBytesFromData(value, array);
}

void NANOSetMessage(NANOMessageBase* message, int32_t index, const NANOMessageBase* value) {
  NANOMessageInfo* info = singularField(message, index, "SetMessage", "MESSAGE", isMessageField);
  if (info == nullptr) return;
  const NANOMessageType* fieldType = message->messageType().fields[index].messageType;
  // Checked before the old content is released, so a message of the wrong type leaves the field as
  // it was.
  if (value != nullptr && value->messageID() != fieldType->name) {
    logLine(format("<Nano/Failure> A message of type %s can't be set here. Message: %s, field ID: %d",
                   value->messageID(), message->messageID(), index));
    return;
  }
  message->deallocMessageFieldFn()(info, index);
  if (value == nullptr) return;
  NANOMessageInfo* copy = nullptr;
  // The copy goes through a local, so the field receives a pointer only on success; after a failed
  // copy it stays absent.
  if (value->copyMessageInfoFn()(&copy, value->messageInfo())) info->fields[index] = copy;
}

// nullopt means that a check failed, whereas a valid field without elements gives an empty Array.
std::optional<Array> NANOGetArray(const NANOMessageBase* message, int32_t index) {
  const NANOArray* array = arrayFor(message, index);
  if (array == nullptr) return std::nullopt;
  Array result;
  if (array->data == nullptr) return result;
  int32_t flags = message->messageInfo()->fieldFlags[index];
  const void* const* elements = static_cast<const void* const*>(array->data);
  result.reserve(array->count);
  for (uint32_t i = 0; i < array->count; ++i) {
    // Unreadable elements are dropped, so the result can be shorter than the stored count and
    // later positions shift. Three strings with invalid UTF-8 in the second yield two values.
    if (auto value = elementValue(flags, elements[i])) result.push_back(std::move(*value));
  }
  return result;
}

void NANOSetArray(NANOMessageBase* message, int32_t index, const std::optional<Array>& values) {
  if (!values) {
    setArray(message, index, nullptr);
    return;
  }
  std::vector<Element> elements(values->size());
  // Stores pointers into `values`, which stays alive and unchanged for the whole setArray call.
  for (size_t i = 0; i < values->size(); ++i) elements[i].value = &(*values)[i];
  setArray(message, index, &elements);
}

namespace nano_detail {

// Returns the record still owned by the message, not a copy. It must be used before the field is
// changed; NANOGetMessage builds its own message from it at once.
const NANOMessageInfo* messageFieldRecord(const NANOMessageBase* message, int32_t index) {
  NANOMessageInfo* info = singularField(message, index, "GetMessage", "MESSAGE", isMessageField);
  if (info == nullptr) return nullptr;
  return static_cast<const NANOMessageInfo*>(info->fields[index]);
}

std::optional<std::vector<const NANOMessageInfo*>> messageArrayRecords(const NANOMessageBase* message,
                                                                       int32_t index) {
  const NANOArray* array = arrayFor(message, index);
  if (array == nullptr) return std::nullopt;
  // arrayFor only proves that the field is repeated. Without this test the elements of a string or
  // number field would be cast to message records.
  if (!isMessageField(message->messageInfo()->fieldFlags[index])) {
    logLine(format("<Nano/Failure> Field type isn't a scalar MESSAGE. Message: %s, field ID: %d",
                   message->messageID(), index));
    return std::nullopt;
  }
  std::vector<const NANOMessageInfo*> records;
  if (array->data == nullptr) return records;
  const void* const* elements = static_cast<const void* const*>(array->data);
  for (uint32_t i = 0; i < array->count; ++i) {
    // A null element is reported and skipped, so the remaining records are still returned.
    if (elements[i] == nullptr) {
      logLine("<ERROR> Unable to convert NULL data to an ObjC object");
      continue;
    }
    records.push_back(static_cast<const NANOMessageInfo*>(elements[i]));
  }
  return records;
}

// Null pointers are passed on rather than filtered out. storeElement then rejects them, so a
// single null element leaves the whole field empty.
void setMessageArray(NANOMessageBase* message, int32_t index,
                     const std::vector<const NANOMessageBase*>& elements) {
  std::vector<Element> list(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    list[i].message = elements[i];
    list[i].isMessage = true;
  }
  setArray(message, index, &list);
}

} // namespace nano_detail
} // namespace vod
