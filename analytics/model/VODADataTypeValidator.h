// VODADataTypeValidator: every rule on analytics names and values.
//
// Each check answers whether the object passes, writes a failure code through `failureCode` (when
// not null) and reports its reason to the monitor with the subject of the check first ("Event
// name is too long. The maximum supported length is 40: <name>"):
//   0 no failure, 1 missing (nil or empty), 2 too long, 3 forbidden character or a public name not
//   starting with a letter, 4 reserved name or the prefix "rivudiza_", 5 wrong kind (not a string,
//   or not a VODAValue), 6 forwarded origin without "+dtm", 7 too short.
// Lengths count Unicode code points. Name characters are letters (general category L; combining
// marks are not letters), decimal digits (Nd) and "_". Internal rules apply to everything stored,
// the SDK's short "_" names included; public rules (what the app passes) add "starts with a
// letter", the prefix "rivudiza_" and, for event and user-property names, the reserved names.
//
// Thread safety: stateless; every check may run on any thread.
#pragma once

#include "analytics/model/VODAValue.h"

#include <cstdint>

namespace vod {

class VODADataTypeValidator {
 public:
  // Subject types of the messages.
  enum Subject : int64_t {
    kEventName = 0,
    kEventOrigin = 1,
    kEventParameterName = 2,
    kEventParameterValue = 3,
    kUserPropertyName = 4,
    kUserPropertyValue = 5,
    kScreenParameterValue = 6,
    kConditionalUserPropertyOrigin = 7,
    kConditionalUserPropertyName = 8,
    kConditionalUserPropertyValue = 9,
  };

  // Primitives.
  static bool isValidString(const VODAObject& object, int64_t minLength, int64_t maxLength, int64_t type,
                            int64_t* failureCode);
  static bool isValidInternalName(const VODAObject& object, int64_t maxLength, int64_t type,
                                  int64_t* failureCode);
  static bool isValidPublicName(const VODAObject& object, int64_t maxLength, int64_t type,
                                int64_t* failureCode);
  static bool isValidValue(const VODAObject& object, int64_t minLength, int64_t maxLength, int64_t type,
                           int64_t* failureCode);

  // Entry points.
  static bool isValidPublicEventName(const VODAObject& name, int64_t* failureCode);
  static bool isValidPublicEventParameterName(const VODAObject& name, int64_t* failureCode);
  static bool isValidPublicEventParameterValue(const VODAObject& value, int64_t* failureCode);
  static bool isValidInternalEventOrigin(const VODAObject& origin, int64_t* failureCode);
  static bool isValidForwardedEventOrigin(const VODAObject& origin, int64_t* failureCode);
  static bool isValidInternalEventName(const VODAObject& name, int64_t* failureCode);
  static bool isValidInternalEventParameterName(const VODAObject& name, int64_t* failureCode);
  static bool isValidInternalEventParameterValue(const VODAObject& value, int64_t* failureCode);
  static bool isValidPublicUserAttributeName(const VODAObject& name, int64_t* failureCode);
  static bool isValidPublicUserAttributeValue(const VODAObject& value, int64_t* failureCode);
  static bool isValidInternalUserAttributeName(const VODAObject& name, int64_t* failureCode);
  static bool isValidInternalUserAttributeValue(const VODAObject& value, int64_t* failureCode);
  static bool isValidScreenParameterValue(const VODAObject& value, int64_t* failureCode);
  static bool isValidConditionalUserPropertyOrigin(const VODAObject& origin, int64_t* failureCode);
  static bool isValidConditionalUserPropertyName(const VODAObject& name, int64_t* failureCode);
  static bool isValidConditionalUserPropertyValue(const VODAObject& value, int64_t* failureCode);

  // The subject text of a type ("Event name"; "Object" for an unknown type).
  static const char* subjectText(int64_t type);

  VODADataTypeValidator() = delete;
};

} // namespace vod
