#include "backend/measurement/ClearlogDecoder.h"

#include "backend/measurement/LogCollector.h"
#include "clearlog.pb.h"
#include "platform/text/Strings.h"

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

constexpr int32_t kDiagnosticsLogSource = 137;

Value bytesValue(const std::string& bytes) {
  return Value(Bytes(bytes.begin(), bytes.end()));
}

Value stringValue(const std::string& text) {
  return isValidUtf8(text) ? Value(text) : bytesValue(text);
}

// How many more values the decoding may make; once spent, the body counts as malformed.
struct Budget {
  size_t left;
  bool spent = false;
  bool take(size_t count = 1) {
    if (count > left) {
      spent = true;
      left = 0;
      return false;
    }
    left -= count;
    return true;
  }
};

Dictionary messageValue(const Message& message, Budget& budget);

Value singleValue(const Message& message, const Reflection& reflection, const FieldDescriptor& field,
                  Budget& budget) {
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
    return Value(int64_t{reflection.GetEnumValue(message, &field)});
  case FieldDescriptor::CPPTYPE_STRING: {
    std::string text = reflection.GetString(message, &field);
    return field.type() == FieldDescriptor::TYPE_BYTES ? bytesValue(text) : stringValue(text);
  }
  case FieldDescriptor::CPPTYPE_MESSAGE:
    return Value(messageValue(reflection.GetMessage(message, &field), budget));
  }
  return Value();
}

Value repeatedValue(const Message& message, const Reflection& reflection, const FieldDescriptor& field, int i,
                    Budget& budget) {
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
    return Value(messageValue(reflection.GetRepeatedMessage(message, &field, i), budget));
  }
  return Value();
}

// The fields present in `message`, by name.
Dictionary messageValue(const Message& message, Budget& budget) {
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  Dictionary result;
  if (!budget.take(fields.size())) return result;
  for (const FieldDescriptor* field : fields) {
    if (field->is_repeated()) {
      Array elements;
      int count = reflection.FieldSize(message, field);
      if (!budget.take(static_cast<size_t>(count))) return result;
      for (int i = 0; i < count && !budget.spent; ++i)
        elements.push_back(repeatedValue(message, reflection, *field, i, budget));
      result.set(field->name(), Value(std::move(elements)));
    } else {
      result.set(field->name(), singleValue(message, reflection, *field, budget));
    }
    if (budget.spent) return result;
  }
  return result;
}

// How many fields the wire form of one message holds at its top level (each element of an unpacked
// repeated field counts one), counted up to `limit + 1`; a message is parsed only once its count
// fits the budget, since the library allocates for every element it reads. Text that does not
// frame stops the count (the library then refuses it).
size_t wireFieldCount(std::string_view bytes, size_t limit) {
  size_t count = 0;
  size_t position = 0;
  auto varint = [&](uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (position >= bytes.size()) return false;
      auto byte = static_cast<uint8_t>(bytes[position++]);
      value |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  while (position < bytes.size() && count <= limit) {
    uint64_t tag = 0;
    uint64_t length = 0;
    if (!varint(tag)) break;
    ++count;
    switch (tag & 7) {
    case 0:
      if (!varint(length)) return count;
      break;
    case 1:
      position += 8;
      break;
    case 2:
      if (!varint(length) || length > bytes.size() - position) return count;
      position += length;
      break;
    case 5:
      position += 4;
      break;
    default:
      return count;
    }
  }
  return count;
}

template <typename Parsed> bool parseWithin(Parsed& message, std::string_view bytes, Budget& budget) {
  if (!budget.take(wireFieldCount(bytes, budget.left))) return false;
  return bytes.size() <= static_cast<size_t>(INT32_MAX) &&
         message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// The records of one stored file: a varint length, then that many bytes, to the end.
std::optional<std::vector<std::string>> splitRecords(const std::string& bytes, Budget& budget) {
  std::vector<std::string> records;
  size_t position = 0;
  while (position < bytes.size()) {
    uint64_t length = 0;
    int shift = 0;
    for (;;) {
      if (position >= bytes.size() || shift > 63) return std::nullopt;
      auto byte = static_cast<uint8_t>(bytes[position++]);
      length |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    if (length > bytes.size() - position || !budget.take()) return std::nullopt;
    records.push_back(bytes.substr(position, length));
    position += length;
  }
  return records;
}

} // namespace

std::optional<Value> decodeClearlogLogRequest(std::string_view body, size_t maxValues) {
  Budget budget{maxValues};
  clearlog::LogRequest request;
  if (!parseWithin(request, body, budget)) return std::nullopt;
  Dictionary result = messageValue(request, budget);
  if (budget.spent) return std::nullopt;
  if (request.serialized_log_events_size() > 0) {
    Array files;
    for (const std::string& file : request.serialized_log_events()) {
      std::optional<std::vector<std::string>> records = splitRecords(file, budget);
      if (!records) return std::nullopt;
      Array events;
      for (const std::string& record : *records) {
        clearlog::LogEvent event;
        if (!parseWithin(event, record, budget)) return std::nullopt;
        Dictionary eventValue = messageValue(event, budget);
        if (request.log_source() == kDiagnosticsLogSource && event.has_event_payload()) {
          clearlog::ICoreConfiguration report;
          if (!parseWithin(report, event.event_payload(), budget)) return std::nullopt;
          eventValue.set("diagnostics", Value(messageValue(report, budget)));
        }
        if (budget.spent) return std::nullopt;
        events.push_back(Value(std::move(eventValue)));
      }
      files.push_back(Value(std::move(events)));
    }
    result.set("serialized_log_events", Value(std::move(files)));
  }
  return Value(std::move(result));
}

void installClearlogDecoder(LogCollector& collector) {
  collector.setDecoder([](std::string_view body) { return decodeClearlogLogRequest(body); });
}

} // namespace vod::backend
