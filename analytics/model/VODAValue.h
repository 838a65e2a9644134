// VODAValue: the analytics datum, a double, a 64-bit integer or a string, with no conversion between
// the three (an int64 5 and a double 5.0 are different values). VODAObject: whatever a caller hands
// to a check or a conversion: nothing (nil), a plain Value, or a VODAValue.
//
// Thread safety: immutable values.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vod {

class VODAValue {
 public:
  enum Type : int64_t { kDouble = 0, kInt64 = 1, kString = 2 };

  explicit VODAValue(double value) : type_(kDouble), double_(value) {}
  explicit VODAValue(int64_t value) : type_(kInt64), int64_(value) {}
  explicit VODAValue(std::string value) : type_(kString), string_(std::move(value)) {}

  // A string value; nullopt (logged, level 0, 35002 or 35003) for nil or a non-string.
  static std::optional<VODAValue> initWithString(const Value& object);
  // String -> string value; double -> double value; int64, bool and uint64 within the int64 range
  // -> int64 value; nullopt for nil (logged 35000) or anything else, a larger uint64 included
  // (logged 35001 with the object).
  static std::optional<VODAValue> valueFromObject(const Value& object);

  Type valueType() const { return type_; }
  bool isDouble() const { return type_ == kDouble; }
  bool isInt64() const { return type_ == kInt64; }
  bool isString() const { return type_ == kString; }
  double doubleValue() const { return type_ == kDouble ? double_ : 0.0; }
  int64_t int64Value() const { return type_ == kInt64 ? int64_ : 0; }
  // nullopt unless a string value.
  std::optional<std::string> stringValue() const;
  // The string of a string value, without a copy; nullptr unless a string value.
  const std::string* stringPointer() const { return type_ == kString ? &string_ : nullptr; }
  // The datum's text.
  std::string description() const;

  bool operator==(const VODAValue& other) const;

 private:
  Type type_;
  double double_ = 0;
  int64_t int64_ = 0;
  std::string string_;
};

// An argument of unknown kind: nil, a plain Value (a string, a number, data...) or a VODAValue.
class VODAObject {
 public:
  VODAObject() = default;
  VODAObject(std::nullptr_t) {}
  VODAObject(Value value) : object_(std::move(value)) {}
  VODAObject(const char* text) : object_(text ? Value(text) : Value()) {}
  VODAObject(std::string text) : object_(Value(std::move(text))) {}
  VODAObject(std::string_view text) : object_(Value(text)) {}
  VODAObject(VODAValue value) : object_(std::move(value)) {}

  bool isNil() const;
  // A plain string (not a VODAValue).
  bool isString() const;
  const std::string* string() const;
  const VODAValue* value() const { return std::get_if<VODAValue>(&object_); }
  const Value* plain() const { return std::get_if<Value>(&object_); }
  // The name of the object's kind for log lines ("NSString", "VODAValue", "NSData", ...).
  std::string className() const;
  std::string description() const;

 private:
  std::variant<Value, VODAValue> object_;
};

} // namespace vod
