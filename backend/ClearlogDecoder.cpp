/*
 * Turns the body of a log upload into a tree of dictionaries, arrays and plain values that the log
 * collector can keep. The body is parsed as a LogRequest and copied field by field through
 * protobuf reflection, so a new field in the schema needs no change here. Its
 * serialized_log_events are then split into records, each parsed as a LogEvent, and for one log
 * source the event's payload is parsed as well. Decoding is all or nothing: one malformed part
 * gives no value for the whole body.
 */
#include "backend/ClearlogDecoder.h"

#include "backend/LogCollector.h"
#include "clearlog.pb.h"
#include "platform/Strings.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace vod::backend {
namespace {

// The library's reflection types, reached through a generated message so that only the generated
// header is named here.
using Reflection = std::remove_cv_t<
    std::remove_pointer_t<decltype(std::declval<const clearlog::LogRequest&>().GetReflection())>>;
using FieldDescriptor = std::remove_cv_t<
    std::remove_pointer_t<decltype(std::declval<const clearlog::LogRequest&>().GetDescriptor()->field(0))>>;
using Message = std::remove_cvref_t<decltype(std::declval<const Reflection&>().GetMessage(
    std::declval<const clearlog::LogRequest&>(), nullptr))>;

// Only requests with this log source have their event payloads parsed as ICoreConfiguration; for
// others the payload stays as it came.
constexpr int32_t kDiagnosticsLogSource = 137;

Value bytesValue(const std::string& bytes) {
  return Value(Bytes(bytes.begin(), bytes.end()));
}

// Text that is not valid UTF-8 is kept as bytes, so nothing is lost or replaced.
Value stringValue(const std::string& text) {
  return isValidUtf8(text) ? Value(text) : bytesValue(text);
}

// Declared ahead because it and the two functions below call each other for nested messages.
Dictionary messageValue(const Message& message);

// Reads one non-repeated field. Integers are widened to 64 bits with their signedness kept, and
// float becomes double, so readers of the result meet fewer number types.
Value singleValue(const Message& message, const Reflection& reflection, const FieldDescriptor& field) {
  switch (field.cpp_type()) {
  case FieldDescriptor::CPPTYPE_INT32:
    return Value(int64_t{reflection.GetInt32(message, &field)});
  case FieldDescriptor::CPPTYPE_INT64:
    return Value(int64_t{reflection.GetInt64(message, &field)});
  case FieldDescriptor::CPPTYPE_UINT32:
    return Value(uint64_t{reflection.GetUInt32(message, &field)});
  case FieldDescriptor::CPPTYPE_UINT64:
    return Value(uint64_t{reflection.GetUInt64(message, &field)});
  case FieldDescriptor::CPPTYPE_DOUBLE:
    return Value(reflection.GetDouble(message, &field));
  case FieldDescriptor::CPPTYPE_FLOAT:
    return Value(double{reflection.GetFloat(message, &field)});
  case FieldDescriptor::CPPTYPE_BOOL:
    return Value(reflection.GetBool(message, &field));
  case FieldDescriptor::CPPTYPE_ENUM:
    // The number rather than the name, so a value this schema does not know still comes through.
    return Value(int64_t{reflection.GetEnumValue(message, &field)});
  case FieldDescriptor::CPPTYPE_STRING: {
    std::string text = reflection.GetString(message, &field);
    // Reflection reports string and bytes fields under the same C++ type; only the declared type
    // tells them apart.
    return field.type() == FieldDescriptor::TYPE_BYTES ? bytesValue(text) : stringValue(text);
  }
  case FieldDescriptor::CPPTYPE_MESSAGE:
    return Value(messageValue(reflection.GetMessage(message, &field)));
  }
  return Value();
}

// The counterpart of singleValue() for element i of a repeated field. Reflection has separate
// getters for the two kinds, so a type handled in one switch must be handled in the other.
Value repeatedValue(const Message& message, const Reflection& reflection, const FieldDescriptor& field,
                    int i) {
  switch (field.cpp_type()) {
  case FieldDescriptor::CPPTYPE_INT32:
    return Value(int64_t{reflection.GetRepeatedInt32(message, &field, i)});
  case FieldDescriptor::CPPTYPE_INT64:
    return Value(int64_t{reflection.GetRepeatedInt64(message, &field, i)});
  case FieldDescriptor::CPPTYPE_UINT32:
    return Value(uint64_t{reflection.GetRepeatedUInt32(message, &field, i)});
  case FieldDescriptor::CPPTYPE_UINT64:
    return Value(uint64_t{reflection.GetRepeatedUInt64(message, &field, i)});
  case FieldDescriptor::CPPTYPE_DOUBLE:
    return Value(reflection.GetRepeatedDouble(message, &field, i));
  case FieldDescriptor::CPPTYPE_FLOAT:
    return Value(double{reflection.GetRepeatedFloat(message, &field, i)});
  case FieldDescriptor::CPPTYPE_BOOL:
    return Value(reflection.GetRepeatedBool(message, &field, i));
  case FieldDescriptor::CPPTYPE_ENUM:
    return Value(int64_t{reflection.GetRepeatedEnumValue(message, &field, i)});
  case FieldDescriptor::CPPTYPE_STRING: {
    std::string text = reflection.GetRepeatedString(message, &field, i);
    return field.type() == FieldDescriptor::TYPE_BYTES ? bytesValue(text) : stringValue(text);
  }
  case FieldDescriptor::CPPTYPE_MESSAGE:
    return Value(messageValue(reflection.GetRepeatedMessage(message, &field, i)));
  }
  return Value();
}

// The fields present in `message`, by name.
Dictionary messageValue(const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are set and repeated fields that are not empty, so an absent field has
  // no key in the result rather than a default value.
  reflection.ListFields(message, &fields);
  Dictionary result;
  for (const FieldDescriptor* field : fields) {
    if (field->is_repeated()) {
      Array elements;
      int count = reflection.FieldSize(message, field);
      for (int i = 0; i < count; ++i) elements.push_back(repeatedValue(message, reflection, *field, i));
      result.set(field->name(), Value(std::move(elements)));
    } else {
      result.set(field->name(), singleValue(message, reflection, *field));
    }
  }
  return result;
}

// The records of one stored file: a varint length, then that many bytes, to the end.
std::optional<std::vector<std::string>> splitRecords(const std::string& bytes) {
  std::vector<std::string> records;
  size_t position = 0;
  while (position < bytes.size()) {
    // Seven bits per byte, lowest group first, with the top bit saying that more follow: AC 02
    // gives 44 + (2 << 7) = 300.
    uint64_t length = 0;
    int shift = 0;
    for (;;) {
      // Refuses a length cut off by the end of the data or running past ten bytes, where the shift
      // would exceed the 64 bits available.
      if (position >= bytes.size() || shift > 63) return std::nullopt;
      auto byte = static_cast<uint8_t>(bytes[position++]);
      length |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    // Compared with what is left instead of adding to position, since a huge length could make the
    // sum wrap round.
    if (length > bytes.size() - position) return std::nullopt;
    // A length of 0 gives an empty record, and an empty file gives no records at all; neither is
    // an error.
    records.push_back(bytes.substr(position, length));
    position += length;
  }
  return records;
}

} // namespace

std::optional<Value> decodeClearlogLogRequest(std::string_view body) {
  clearlog::LogRequest request;
  // The parser takes the size as an int, so a larger body is refused before the cast could change
  // it.
  if (body.size() > static_cast<size_t>(INT32_MAX) ||
      !request.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return std::nullopt;
  }
  Dictionary result = messageValue(request);
  // messageValue() has already stored this field as raw strings; the decoded events are set under
  // the same key below.
  if (request.serialized_log_events_size() > 0) {
    Array files;
    for (const std::string& file : request.serialized_log_events()) {
      std::optional<std::vector<std::string>> records = splitRecords(file);
      if (!records) return std::nullopt;
      Array events;
      for (const std::string& record : *records) {
        clearlog::LogEvent event;
        if (!event.ParseFromString(record)) return std::nullopt;
        Dictionary eventValue = messageValue(event);
        if (request.log_source() == kDiagnosticsLogSource && event.has_event_payload()) {
          clearlog::ICoreConfiguration report;
          if (!report.ParseFromString(event.event_payload())) return std::nullopt;
          // Added beside the event's own fields, so the raw payload remains available.
          eventValue.set("diagnostics", Value(messageValue(report)));
        }
        events.push_back(Value(std::move(eventValue)));
      }
      // Events stay grouped by the file they came in: two files with 2 and 1 records give an array
      // holding arrays of 2 and 1.
      files.push_back(Value(std::move(events)));
    }
    result.set("serialized_log_events", Value(std::move(files)));
  }
  return Value(std::move(result));
}

// The decoder is a plain function without state, so it can be installed on several collectors.
void installClearlogDecoder(LogCollector& collector) {
  collector.setDecoder(decodeClearlogLogRequest);
}

} // namespace vod::backend
