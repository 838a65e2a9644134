/*
 * Converts plain Values into VODAValues, which hold a string, a double or a signed 64-bit integer,
 * and gives uniform access to a VODAObject, which holds either a VODAValue or a plain Value. The
 * two factories log and return nullopt for input they cannot represent. The VODAObject methods
 * first find out which of the two is held and then work on that one.
 */
#include "analytics/model/VODAValue.h"

#include "analytics/monitor/VODALog.h"
#include "platform/text/ValueClassName.h"

#include <limits>

namespace vod {

std::optional<VODAValue> VODAValue::initWithString(const Value& object) {
  if (object.isNull()) {
    VODALog(0, 35002, "Cannot create String value with nil");
    return std::nullopt;
  }
  // A number is refused here, not formatted as text.
  if (!object.isString()) {
    std::string description = object.description();
    VODALog(0, 35003, "Cannot create String value with non-string value. Value",
            VODAMonitorContext(description));
    return std::nullopt;
  }
  return VODAValue(object.asString());
}

std::optional<VODAValue> VODAValue::valueFromObject(const Value& object) {
  switch (object.type()) {
  case Value::Type::String:
    return VODAValue(object.asString());
  case Value::Type::Double:
    return VODAValue(object.asDouble());
  case Value::Type::Int:
  // A boolean is stored as an integer, so the result no longer shows that it was one.
  case Value::Type::Bool:
    return VODAValue(object.asInt64());
  case Value::Type::UInt:
    // Above 9223372036854775807 the cast would not keep the value, so such numbers leave the
    // switch and are logged as unsupported.
    if (object.asUInt64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return VODAValue(static_cast<int64_t>(object.asUInt64()));
    }
    break;
  case Value::Type::Null:
    VODALog(0, 35000, "Cannot create Value type with nil value");
    // Returns directly, so a null logs 35000 alone and not 35001 as well.
    return std::nullopt;
  default:
    break;
  }
  std::string description = object.description();
  VODALog(0, 35001,
          "Cannot create Value type with unsupported value. The Value has to be NSNumber or NSString. Value",
          VODAMonitorContext(description));
  return std::nullopt;
}

std::optional<std::string> VODAValue::stringValue() const {
  // Numbers are not converted; description() gives text for any type.
  if (type_ != kString) return std::nullopt;
  return string_;
}

std::string VODAValue::description() const {
  switch (type_) {
  case kDouble:
    return Value(double_).description();
  case kInt64:
    return std::to_string(int64_);
  default:
    return string_;
  }
}

bool VODAValue::operator==(const VODAValue& other) const {
  // No conversion between types: the integer 1 and the double 1.0 are unequal.
  if (type_ != other.type_) return false;
  switch (type_) {
  case kDouble:
    // Plain floating-point comparison, so a NaN is not equal even to itself.
    return double_ == other.double_;
  case kInt64:
    return int64_ == other.int64_;
  default:
    return string_ == other.string_;
  }
}

bool VODAObject::isNil() const {
  const Value* plain = std::get_if<Value>(&object_);
  return plain != nullptr && plain->isNull();
}

bool VODAObject::isString() const {
  return string() != nullptr;
}

// Looks only at a plain Value: an object holding a string VODAValue gives nullptr, and isString()
// is false for it. The pointer leads into this object and must not outlive it.
const std::string* VODAObject::string() const {
  const Value* plain = std::get_if<Value>(&object_);
  return plain != nullptr && plain->isString() ? &plain->asString() : nullptr;
}

std::string VODAObject::className() const {
  if (value() != nullptr) return "VODAValue";
  return valueClassName(*plain());
}

std::string VODAObject::description() const {
  if (value() != nullptr) return value()->description();
  // A plain string is returned as it is, matching what a string VODAValue gives.
  return plain()->isString() ? plain()->asString() : plain()->description();
}

} // namespace vod
