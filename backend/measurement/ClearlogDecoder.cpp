#include "backend/measurement/ClearlogDecoder.h"

#include "backend/measurement/LogCollector.h"
#include "clearlog.pb.h"
#include "platform/text/Strings.h"

#include <algorithm>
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

using Descriptor = std::remove_cv_t<
    std::remove_pointer_t<decltype(std::declval<const clearlog::LogRequest&>().GetDescriptor())>>;

constexpr int kMaxNesting = 32;

// How many values the library makes when it reads the wire form of a message of type `type`: each
// field, each element of a repeated field (packed ones included), and the same for the messages it
// holds, all the way down; counted up to `limit + 1`. A message is parsed only once its count fits
// the budget, since the library allocates for everything it reads. Text that does not frame stops
// the count (the library then refuses it); groups, which no message here has, count past the limit.
size_t wireValueCount(std::string_view bytes, const Descriptor* type, size_t limit, int depth = 0) {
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
    case 2: {
      if (!varint(length) || length > bytes.size() - position) return count;
      std::string_view inner = bytes.substr(position, length);
      position += length;
      const auto* field = type ? type->FindFieldByNumber(static_cast<int>(tag >> 3)) : nullptr;
      if (!field) break;
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (depth >= kMaxNesting) return limit + 1;
        count += wireValueCount(inner, field->message_type(), limit - std::min(limit, count), depth + 1);
      } else if (field->is_repeated() && field->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        // Packed numbers: one value per varint (each ends in a byte below 0x80), or per 4 or 8 bytes.
        switch (field->type()) {
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_FLOAT:
          count += inner.size() / 4;
          break;
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64:
        case FieldDescriptor::TYPE_DOUBLE:
          count += inner.size() / 8;
          break;
        default:
          count += static_cast<size_t>(std::count_if(
              inner.begin(), inner.end(), [](char c) { return (static_cast<uint8_t>(c) & 0x80) == 0; }));
        }
      }
      break;
    }
    case 5:
      position += 4;
      break;
    case 3:
    case 4:
      return limit + 1;
    default:
      return count;
    }
  }
  return count;
}

// Parses `message` from `bytes` only when what the library would make fits what is left of the
// budget; the values are taken from the budget as they are turned into Values.
template <typename Parsed> bool parseWithin(Parsed& message, std::string_view bytes, Budget& budget) {
  if (wireValueCount(bytes, message.GetDescriptor(), budget.left) > budget.left) {
    budget.spent = true;
    return false;
  }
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
