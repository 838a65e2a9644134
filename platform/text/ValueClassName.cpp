/*
 * Maps a value's type tag to a string literal, so callers never free the result and may keep the
 * pointer.
 */
#include "platform/text/ValueClassName.h"

namespace vod {

const char* valueClassName(const Value& value) {
  switch (value.type()) {
  case Value::Type::Null:
    return "NSNull";
  case Value::Type::Bool:
  case Value::Type::Int:
  case Value::Type::UInt:
  case Value::Type::Double:
    return "NSNumber";
  case Value::Type::String:
    return "NSString";
  case Value::Type::Data:
    return "NSData";
  case Value::Type::Array:
    return "NSArray";
  case Value::Type::Dictionary:
    return "NSDictionary";
  }
  // Reached only if the tag matches no enumerator.
  return "NSObject";
}

} // namespace vod
