/*
 * Checks analytics names and values against length, character and reserved-name rules, and tells
 * the caller why an object failed through a code and, for most failures, a monitor log. The entry
 * points only choose limits and a subject type, then hand over to four primitives that build on
 * each other: the public name check runs the internal name check, which runs the string check, and
 * the value check unwraps string values into the string check. Reserved names and prefixes are
 * looked up last, once the name is known to be a well-formed string. No state is kept between
 * calls.
 */
#include "analytics/model/VODADataTypeValidator.h"

#include "analytics/model/VODANameTables.h"
#include "analytics/model/VODAUtilities.h"
#include "analytics/monitor/VODALog.h"
#include "platform/text/Format.h"
#include "platform/text/Strings.h"

#include <unicode/uchar.h>

namespace vod {
namespace {

constexpr std::string_view kReservedPrefix = "rivudiza_";
constexpr std::string_view kForwardedSuffix = "+dtm";

// Lets callers that need only the yes or no pass null for the code.
void setCode(int64_t* failureCode, int64_t code) {
  if (failureCode != nullptr) *failureCode = code;
}

bool isLetter(char32_t c) {
  // The mask covers the whole letter category, so a precomposed U+00E9 passes, while "e" followed
  // by the combining accent U+0301 fails on its second code point.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool isNameCharacter(char32_t c) {
  return c == U'_' || isLetter(c) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

// For failures with no object worth showing, such as nil or empty input; the overload below adds
// the object's description as context.
void report(int64_t level, int64_t code, int64_t type, std::string_view suffix) {
  std::string message = std::string(VODADataTypeValidator::subjectText(type)) + std::string(suffix);
  VODALog(level, code, message);
}

void report(int64_t level, int64_t code, int64_t type, std::string_view suffix, const VODAObject& object) {
  std::string message = std::string(VODADataTypeValidator::subjectText(type)) + std::string(suffix);
  std::string context = object.description();
  VODALog(level, code, message, VODAMonitorContext(context));
}

// A reserved-name failure: its own whole message, the object as context.
bool reserved(int64_t code, std::string_view message, const VODAObject& object, int64_t* failureCode) {
  // Replaces the 0 left by the format checks that passed before. The false result lets a caller
  // return this call directly.
  setCode(failureCode, 4);
  std::string context = object.description();
  VODALog(1, code, message, VODAMonitorContext(context));
  return false;
}

} // namespace

const char* VODADataTypeValidator::subjectText(int64_t type) {
  // Indexed by the Subject values, so the order must follow that enum, and the bound 9 below must
  // grow with the list.
  static const char* const kSubjects[] = {"Event name",
                                          "Event origin",
                                          "Event parameter name",
                                          "Event parameter value",
                                          "User property name",
                                          "User property value",
                                          "Screen parameter value",
                                          "Conditional user property origin",
                                          "Conditional user property name",
                                          "Conditional user property value"};
  if (type < 0 || type > 9) return "Object";
  return kSubjects[type];
}

// Runs the tests from nil to kind, emptiness and length, and stops at the first failure, so one
// call yields one code. Once it returns true, object.string() is not null, which the name checks
// rely on when they dereference it.
bool VODADataTypeValidator::isValidString(const VODAObject& object, int64_t minLength, int64_t maxLength,
                                          int64_t type, int64_t* failureCode) {
  setCode(failureCode, 0);
  // Only these two value subjects log at level 4; names, origins, screen values and conditional
  // property values log at level 1.
  bool valueSubject = type == kEventParameterValue || type == kUserPropertyValue;
  int64_t level = valueSubject ? 4 : 1;
  if (object.isNil()) {
    setCode(failureCode, 1);
    report(level, 13001, type, " is required and can't be nil");
    return false;
  }
  const std::string* text = object.string();
  if (text == nullptr) {
    setCode(failureCode, 5);
    report(level, 13000, type, " must be of type NSString", object);
    return false;
  }
  // Emptiness is tested before length, so an empty string counts as missing (1) rather than too
  // short (7). Code 7 therefore needs a minimum of at least 2. With a minimum of 0 an empty string
  // passes.
  if (minLength >= 1 && text->empty()) {
    setCode(failureCode, 1);
    // An empty event parameter or user property value fails without a log; the caller sees only
    // code 1.
    if (!valueSubject) report(level, 13001, type, " is required and can't be empty");
    return false;
  }
  // Measured in code points, not bytes: a name of 40 two-byte letters takes 80 bytes and still
  // fits a limit of 40, while 41 letters give code 2.
  auto length = static_cast<int64_t>(voda_UTF32Length(*text));
  if (length > maxLength) {
    setCode(failureCode, 2);
    report(level, 13000, type, format(" is too long. The maximum supported length is %d", maxLength), object);
    return false;
  }
  if (length < minLength) {
    setCode(failureCode, 7);
    report(level, 13000, type, format(" is too short. The minimum supported length is %d", minLength),
           object);
    return false;
  }
  return true;
}

bool VODADataTypeValidator::isValidInternalName(const VODAObject& object, int64_t maxLength, int64_t type,
                                                int64_t* failureCode) {
  if (!isValidString(object, 1, maxLength, type, failureCode)) return false;
  // Decoded first so that a letter of several bytes is judged as one character. The minimum of 1
  // above means an empty name never gets here.
  for (char32_t c : toUtf32(*object.string())) {
    if (!isNameCharacter(c)) {
      setCode(failureCode, 3);
      report(1, 13002, type, " must contain only letters, numbers, or underscores", object);
      return false;
    }
  }
  return true;
}

bool VODADataTypeValidator::isValidPublicName(const VODAObject& object, int64_t maxLength, int64_t type,
                                              int64_t* failureCode) {
  // The internal rules run first and set their own code. "_x" and "1st" pass them and fail only on
  // the first character below; both failures give code 3, and the monitor codes 13002 and 13003
  // tell them apart.
  if (!isValidInternalName(object, maxLength, type, failureCode)) return false;
  std::u32string points = toUtf32(*object.string());
  if (points.empty() || !isLetter(points.front())) {
    setCode(failureCode, 3);
    report(1, 13003, type, " must start with a letter", object);
    return false;
  }
  return true;
}

// Numeric values pass whatever the limits are; only strings are measured. Unlike isValidString,
// this wants a VODAValue, and any other kind of object gives code 5.
bool VODADataTypeValidator::isValidValue(const VODAObject& object, int64_t minLength, int64_t maxLength,
                                         int64_t type, int64_t* failureCode) {
  setCode(failureCode, 0);
  if (object.isNil()) {
    setCode(failureCode, 1);
    report(3, 13004, type, " cannot be nil");
    return false;
  }
  const VODAValue* value = object.value();
  if (value == nullptr) {
    setCode(failureCode, 5);
    std::string className = object.className();
    VODALog(3, 13005, std::string(subjectText(type)) + " must be a VODAValue instance. value",
            VODAMonitorContext(className));
    return false;
  }
  if (value->isString())
    return isValidString(VODAObject(*value->stringValue()), minLength, maxLength, type, failureCode);
  return true;
}

bool VODADataTypeValidator::isValidPublicEventName(const VODAObject& name, int64_t* failureCode) {
  // The format check must come first: it proves that name.string() is not null for the lookups
  // below.
  if (!isValidPublicName(name, 40, kEventName, failureCode)) return false;
  if (VODAEventNamesTable().find(*name.string()) != nullptr) {
    return reserved(13006, "Event name is reserved. Ignoring event", name, failureCode);
  }
  if (startsWith(*name.string(), kReservedPrefix)) {
    return reserved(13007, "Event name uses reserved prefix. Ignoring event", name, failureCode);
  }
  return true;
}

bool VODADataTypeValidator::isValidPublicEventParameterName(const VODAObject& name, int64_t* failureCode) {
  if (!isValidPublicName(name, 40, kEventParameterName, failureCode)) return false;
  if (startsWith(*name.string(), kReservedPrefix)) {
    return reserved(13008, "Parameter name uses reserved prefix. Ignoring parameter", name, failureCode);
  }
  return true;
}

bool VODADataTypeValidator::isValidPublicEventParameterValue(const VODAObject& value, int64_t* failureCode) {
  return isValidValue(value, 0, 100, kEventParameterValue, failureCode);
}

bool VODADataTypeValidator::isValidInternalEventOrigin(const VODAObject& origin, int64_t* failureCode) {
  return isValidInternalName(origin, 32, kEventOrigin, failureCode);
}

// Answers code 1 or 6 without logging, so a caller can try the origin as an ordinary one after a
// 6, as VODAEvent::initWithOrigin does. An origin that is not a string also gives 1.
bool VODADataTypeValidator::isValidForwardedEventOrigin(const VODAObject& origin, int64_t* failureCode) {
  const std::string* text = origin.string();
  if (text == nullptr || text->empty()) {
    setCode(failureCode, 1);
    return false;
  }
  if (!endsWith(*text, kForwardedSuffix)) {
    setCode(failureCode, 6);
    return false;
  }
  // The limit of 32 applies without the suffix: "app+dtm" is checked as "app". A bare "+dtm"
  // leaves an empty base, which fails with code 1, not 6.
  std::string base = text->substr(0, text->size() - kForwardedSuffix.size());
  return isValidInternalName(VODAObject(base), 32, kEventOrigin, failureCode);
}

bool VODADataTypeValidator::isValidInternalEventName(const VODAObject& name, int64_t* failureCode) {
  return isValidInternalName(name, 40, kEventName, failureCode);
}

bool VODADataTypeValidator::isValidInternalEventParameterName(const VODAObject& name, int64_t* failureCode) {
  return isValidInternalName(name, 40, kEventParameterName, failureCode);
}

bool VODADataTypeValidator::isValidInternalEventParameterValue(const VODAObject& value,
                                                               int64_t* failureCode) {
  // Internal values may have 256 code points where public ones stop at 100; in both cases an empty
  // string is allowed.
  return isValidValue(value, 0, 256, kEventParameterValue, failureCode);
}

bool VODADataTypeValidator::isValidPublicUserAttributeName(const VODAObject& name, int64_t* failureCode) {
  if (!isValidPublicName(name, 24, kUserPropertyName, failureCode)) return false;
  if (VODAUserPropertyNamesTable().find(*name.string()) != nullptr) {
    return reserved(13009, "User property name is reserved. Ignoring user property", name, failureCode);
  }
  if (startsWith(*name.string(), kReservedPrefix)) {
    return reserved(13010, "User property name uses reserved prefix. Ignoring user property", name,
                    failureCode);
  }
  return true;
}

bool VODADataTypeValidator::isValidPublicUserAttributeValue(const VODAObject& value, int64_t* failureCode) {
  // The minimum of 1 refuses an empty user property value, unlike an event parameter value.
  return isValidValue(value, 1, 36, kUserPropertyValue, failureCode);
}

bool VODADataTypeValidator::isValidInternalUserAttributeName(const VODAObject& name, int64_t* failureCode) {
  return isValidInternalName(name, 24, kUserPropertyName, failureCode);
}

bool VODADataTypeValidator::isValidInternalUserAttributeValue(const VODAObject& value, int64_t* failureCode) {
  return isValidValue(value, 1, 36, kUserPropertyValue, failureCode);
}

bool VODADataTypeValidator::isValidScreenParameterValue(const VODAObject& value, int64_t* failureCode) {
  // Uses the string check directly, so the caller must unwrap a VODAValue to its text first.
  return isValidString(value, 1, 100, kScreenParameterValue, failureCode);
}

bool VODADataTypeValidator::isValidConditionalUserPropertyOrigin(const VODAObject& origin,
                                                                 int64_t* failureCode) {
  return isValidInternalName(origin, 32, kConditionalUserPropertyOrigin, failureCode);
}

bool VODADataTypeValidator::isValidConditionalUserPropertyName(const VODAObject& name, int64_t* failureCode) {
  return isValidInternalName(name, 24, kConditionalUserPropertyName, failureCode);
}

bool VODADataTypeValidator::isValidConditionalUserPropertyValue(const VODAObject& value,
                                                                int64_t* failureCode) {
  return isValidValue(value, 1, 36, kConditionalUserPropertyValue, failureCode);
}

} // namespace vod
