/*
 * Splits an event whose parameters hold arrays into one main event and a run of child events.
 * VODAEventsWithExtraParams drives the work: it has the keys validated and sorted, copies plain
 * values to the main parameters, turns each array into children and puts their count in the
 * array's place. One errorParameters object passes through validation and child creation, so the
 * main event is built only after the arrays are done, when VODAAddExtraParamCount merges the
 * collected errors into it. Keys are walked in sorted order, which fixes the order of the
 * children.
 */
#include "analytics/model/VODAExtraParams.h"

#include "analytics/model/VODANameTables.h"
#include "analytics/monitor/VODALog.h"

#include <algorithm>
#include <unicode/ucol.h>

namespace vod {
namespace {

// The object holds either a VODAValue or a plain Value, so once value() is null, plain() can be
// dereferenced. Any VODAValue passes, being a string, a double or an integer; a plain boolean
// passes as well.
bool isNumberOrString(const VODAObject& object) {
  if (object.value() != nullptr) return true;
  const Value& plain = *object.plain();
  return plain.isNumber() || plain.isBool() || plain.isString();
}

// plain() is null for an object that holds a VODAValue, so it has to be tested before the type is
// asked for.
bool isArray(const VODAObject& object) {
  return object.plain() != nullptr && object.plain()->isArray();
}

// Orders keys as the "en_US" collation does; byte order when no collator can be had.
void sortKeys(std::vector<std::string>& keys) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("en_US", &status);
  if (U_FAILURE(status) || collator == nullptr) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    // Each comparison gets a fresh status, because ICU functions return at once when handed a
    // status that already holds a failure.
    UErrorCode compareStatus = U_ZERO_ERROR;
    return ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                            static_cast<int32_t>(b.size()), &compareStatus) == UCOL_LESS;
  });
  // Closed only after the sort has returned, as the comparator uses the collator through a
  // reference.
  ucol_close(collator);
}

// Linear search that returns the first entry with this name. The pointer leads into `parameters`
// and holds only while that list is unchanged. The callers dereference it unchecked because their
// keys were taken from the same list.
const VODAObject* findObject(const VODAObjectParameters& parameters, const std::string& key) {
  for (const auto& [name, object] : parameters) {
    if (name == key) return &object;
  }
  return nullptr;
}

// Works on a copy, so the event that `parameters` came from stays as it is; the result goes into a
// new event through copyWithParameters.
VODAParameters withParameter(const VODAParameters& parameters, std::string key, VODAValue value) {
  VODAParameters copy = parameters;
  copy.set(std::move(key), std::move(value));
  return copy;
}

} // namespace

std::optional<std::vector<std::string>> VODAValidatedParameterKeys(const VODAObjectParameters& parameters,
                                                                   bool isPublicEvent,
                                                                   VODAParameters& errorParameters) {
  if (parameters.empty()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [key, object] : parameters) keys.push_back(key);
  sortKeys(keys);
  std::vector<std::string> valid;
  for (const std::string& key : keys) {
    if (!VODAEvent::isValidParameterKey(key, isPublicEvent, errorParameters)) continue;
    // Listed before its value is checked. A key with a dictionary value is therefore returned too,
    // and VODAEventsWithExtraParams later leaves it out because neither of its branches accepts
    // the value.
    valid.push_back(key);
    const VODAObject& object = *findObject(parameters, key);
    if (!isNumberOrString(object) && !isArray(object)) {
      std::string loggableKey = VODALoggableParameterName(key);
      std::string value = object.description();
      VODALog(1, 18005,
              "Invalid event parameter. Parameter must be a number, string or array. Param key, param value",
              VODAMonitorContext(loggableKey), VODAMonitorContext(value));
      VODASetErrorParameters(errorParameters, 4, key, 40, std::nullopt);
    }
  }
  return valid;
}

std::optional<std::vector<std::shared_ptr<VODAEvent>>>
VODACreateExtraParamChildEvents(const Array& array, std::string_view origin, bool isPublic,
                                std::string_view mainName, std::string_view groupName, int64_t eventID,
                                VODAParameters& errorParameters, double timestamp) {
  if (mainName.empty()) {
    VODALog(1, 18006, "Cannot create child events. Main event name cannot be nil");
    return std::nullopt;
  }
  if (groupName.empty()) {
    VODALog(1, 18007, "Cannot create child events. Event's group name cannot be nil");
    return std::nullopt;
  }
  if (array.empty()) return std::nullopt;
  std::string loggableName = VODALoggableEventName(mainName);
  std::string group(groupName);
  // Counts raw elements, so empty dictionaries weigh in although they make no child. An array of
  // 1000 passes; one of 1001 is dropped whole.
  if (array.size() > kVODAMaxExtraParamEvents) {
    VODALog(1, 18008, "Event has too many extra param events. Dropping all of extra param events. Event name",
            VODAMonitorContext(loggableName));
    VODASetErrorParameters(errorParameters, 17, group, 40, std::nullopt);
    return std::nullopt;
  }
  // Shared exit for an element that cannot become a child. It returns nullopt, so children already
  // built for this array are lost, unlike the non-dictionary case below, which hands them back.
  auto failure = [&]() -> std::optional<std::vector<std::shared_ptr<VODAEvent>>> {
    std::string loggableGroup = VODALoggableParameterName(groupName);
    std::string value = Value(array).description();
    VODALog(1, 18010, "Couldn't create extra param event. Original event name, param key, param value",
            VODAMonitorContext(loggableName), VODAMonitorContext(loggableGroup), VODAMonitorContext(value));
    VODASetErrorParameters(errorParameters, 4, group, 40, std::nullopt);
    return std::nullopt;
  };
  std::vector<std::shared_ptr<VODAEvent>> children;
  int64_t index = 0;
  for (const Value& element : array) {
    if (!element.isDictionary()) {
      std::string description = element.description();
      VODALog(1, 18009, "Invalid extra param structure. Must be a dictionary. Parameters",
              VODAMonitorContext(description));
      VODASetErrorParameters(errorParameters, 4, group, 40, std::nullopt);
      // The children made so far are kept: an array of two filled dictionaries, the number 5 and a
      // third dictionary yields two children, and the caller then sets the parameter to 2.
      return children;
    }
    const Dictionary& dictionary = element.asDictionary();
    // Skips ahead of ++index, which keeps the indices without gaps: a filled, an empty and a
    // filled dictionary give two children with "_i" 0 and 1.
    if (dictionary.size() == 0) continue;
    VODAObjectParameters elementParameters;
    for (const auto& [key, value] : dictionary) elementParameters.emplace_back(key, value);
    // Runs on the element's own parameters before the underscore names are appended below, so
    // those do not pass through this step. An element left with no parameters fails the whole
    // array.
    std::optional<VODAParameters> normalized =
        VODAEvent::normalizedParametersForParameters(elementParameters, isPublic);
    if (!normalized || normalized->empty()) return failure();
    VODAObjectParameters childParameters;
    for (const auto& [key, value] : *normalized) childParameters.emplace_back(key, value);
    childParameters.emplace_back("_eid", VODAValue(eventID));
    childParameters.emplace_back("_gn", VODAValue(group));
    childParameters.emplace_back("_en", VODAValue(std::string(mainName)));
    childParameters.emplace_back("_i", VODAValue(index));
    // The child is made as a non-public event, whatever `isPublic` says; that flag only governed
    // the normalization above. "_ll" is still absent, since the number of children is unknown
    // until the loop ends.
    auto child = VODAEvent::initWithOrigin(origin, false, "_ep", timestamp, 0, childParameters);
    if (!child) {
      std::string loggableGroup = VODALoggableParameterName(groupName);
      VODALog(2, 18011, "Cannot create a child event. Original name, group name",
              VODAMonitorContext(loggableName), VODAMonitorContext(loggableGroup));
      return failure();
    }
    ++index;
    children.push_back(std::move(child));
  }
  return children;
}

std::shared_ptr<VODAEvent>
VODAAddExtraParamCount(const std::shared_ptr<VODAEvent>& event, int64_t eventID,
                       const std::vector<std::pair<std::string, int64_t>>& listLengths,
                       const VODAParameters& errorParameters) {
  if (!event) return nullptr;
  VODAParameters parameters = event->parameters();
  // An event without parameters gets neither "_epc" nor "_eid", even if there are list lengths.
  // Otherwise lengths of 3 and 2 give "_epc" 5.
  if (!parameters.empty()) {
    int64_t total = 0;
    for (const auto& [key, length] : listLengths) total += length;
    if (total >= 1) {
      parameters.set("_epc", VODAValue(static_cast<int64_t>(static_cast<int32_t>(total))));
      parameters.set("_eid", VODAValue(eventID));
    }
  }
  // Outside the condition above, so errors are attached even to an event that has no parameters.
  for (const auto& [key, value] : errorParameters) parameters.set(key, value);
  return event->copyWithParameters(parameters);
}

std::optional<std::vector<std::shared_ptr<VODAEvent>>>
VODAEventsWithExtraParams(int64_t eventID, std::string_view name, std::string_view origin,
                          const VODAObjectParameters& parameters, bool isPublic, double timestamp) {
  VODAParameters errorParameters;
  // With no parameters the key list is empty, the loop below does nothing and the main event is
  // still made.
  std::vector<std::string> keys =
      VODAValidatedParameterKeys(parameters, isPublic, errorParameters).value_or(std::vector<std::string>{});
  // Holds slot 0 while children are appended. The real main event needs the counts and errors
  // gathered in the loop, so it can only take that place at the end.
  auto placeholder = VODAEvent::initWithOrigin("auto", false, "dummy_event", timestamp, 0, {});
  if (!placeholder) {
    VODALog(2, 18012, "Cannot create dummy main event!");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<VODAEvent>> events = {placeholder};
  VODAObjectParameters mainParameters;
  std::vector<std::pair<std::string, int64_t>> listLengths;
  for (const std::string& key : keys) {
    const VODAObject& object = *findObject(parameters, key);
    if (isNumberOrString(object)) {
      mainParameters.emplace_back(key, object);
    } else if (isArray(object)) {
      auto children = VODACreateExtraParamChildEvents(object.plain()->asArray(), origin, isPublic, name, key,
                                                      eventID, errorParameters, timestamp);
      // An array that gave no children is left out of the main parameters; only an error recorded
      // for it reaches the main event.
      if (!children || children->empty()) continue;
      auto count = static_cast<int64_t>(children->size());
      for (const auto& child : *children) {
        // The first point at which the array's child count is known, hence a second copy of each
        // child just to add "_ll".
        auto copy = child->copyWithParameters(withParameter(child->parameters(), "_ll", VODAValue(count)));
        if (copy) events.push_back(std::move(copy));
      }
      // The count stands in for the array: a key whose array gave three children now has the value
      // 3.
      mainParameters.emplace_back(key, Value(count));
      listLengths.emplace_back(key, count);
    }
  }
  // If initWithOrigin gives no event, VODAAddExtraParamCount passes the null on, so the single
  // check below covers both steps.
  auto main =
      VODAAddExtraParamCount(VODAEvent::initWithOrigin(origin, isPublic, name, timestamp, 0, mainParameters),
                             eventID, listLengths, errorParameters);
  if (!main) {
    std::string loggableName = VODALoggableEventName(name);
    std::string description;
    for (const auto& [key, object] : mainParameters) description += key + "=" + object.description() + ";";
    VODALog(1, 18013, "Main event is nil. Origin, name, params", VODAMonitorContext(origin),
            VODAMonitorContext(loggableName), VODAMonitorContext(description));
    return std::nullopt;
  }
  events[0] = main;
  return events;
}

} // namespace vod
