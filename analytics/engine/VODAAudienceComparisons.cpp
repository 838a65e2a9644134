/*
 * Answers whether an event or a user property satisfies an audience filter: true, false, or
 * nullopt when the question cannot be decided. Event and property filters check names first and
 * then come down to one number or string comparison per value, whose result may be inverted. Each
 * comparison exists in two forms that must agree: the direct one reads the message, validates it
 * and logs what is wrong, while the prepared one holds fields decoded beforehand. Preparation
 * yields nullptr for a filter whose check would log, and evaluation then takes the direct form so
 * that the log line still appears. Compiled regular expressions are kept per thread, and prepared
 * filters hold clones of them.
 */
#include "analytics/engine/VODAAudienceComparisons.h"

#include "analytics/model/VODAAEU.h"
#include "analytics/model/VODAEvent.h"
#include "analytics/model/VODANameTables.h"
#include "analytics/monitor/VODALog.h"
#include "analytics/storage/VODAEventAggregates.h"
#include "platform/text/Strings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unicode/uregex.h>
#include <unicode/ustring.h>
#include <unordered_map>

namespace vod {
namespace {

VODAMonitorContext messageContext(const char* className, const void* message) {
  return VODAMonitorContext::object(className, message, std::nullopt);
}

// Presence is asked for first, so a missing field comes back as nullopt and is not mistaken for
// whatever the getter returns for it. The validators depend on this to tell a missing expression
// from a present one.
std::optional<std::string> stringField(const NANOMessageBase* message, int32_t index) {
  return NANOHasField(message, index) ? NANOGetString(message, index) : std::nullopt;
}

bool isDecimalText(const std::optional<std::string>& text) {
  return text && VODAIsDecimalNumberString(*text);
}

// Works on three states: true and false swap, nullopt stays nullopt. A complemented filter that
// could not be evaluated must not become true, because a true result is final for the audience.
std::optional<bool> invert(std::optional<bool> result) {
  if (!result) return result;
  return !*result;
}

// The comparison type, or -1 when the field is absent. Values beyond int32 stay "unknown".
int64_t comparisonType(const VODAPBNumberFilter& filter) {
  if (!NANOHasField(&filter, VODAPBNumberFilter::comparison_type)) return -1;
  // The cast through uint32_t keeps a stored negative number apart from the -1 that stands for an
  // absent field: a stored -1 becomes 4294967295, which the validator reports as an unlisted type
  // (8011) and not as a missing one (8006).
  return static_cast<uint32_t>(NANOGetInt32(&filter, VODAPBNumberFilter::comparison_type));
}

// Same convention as comparisonType: -1 means the field is absent, and a stored negative number
// turns into a large positive one, so a test for less than 0 catches absence alone.
int64_t matchType(const VODAPBStringFilter& filter) {
  if (!NANOHasField(&filter, VODAPBStringFilter::match_type)) return -1;
  return static_cast<uint32_t>(NANOGetInt32(&filter, VODAPBStringFilter::match_type));
}

bool isCaseSensitive(const VODAPBStringFilter& filter) {
  // An absent field counts as case-insensitive, so folding is the default for string comparisons.
  return NANOHasField(&filter, VODAPBStringFilter::case_sensitive) &&
         NANOGetBool(&filter, VODAPBStringFilter::case_sensitive);
}

// Decimal text as a double: an optional sign, digits and a point, read in the "C" convention.
std::optional<double> parseDouble(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view view = *text;
  // std::from_chars does not accept a leading plus, so one is taken off here. The next check
  // refuses a bare "+" and a second plus: "+5" reads as 5, "++5" gives nullopt.
  if (view.front() == '+') view.remove_prefix(1);
  if (view.empty() || view.front() == '+') return std::nullopt;
  double out = 0;
  // The fixed format takes no exponent: for "1e5" parsing stops after the "1", and since the end
  // of the text was not reached the result is nullopt. from_chars also reads words such as "inf"
  // and "nan", which the finiteness test then refuses.
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), out, std::chars_format::fixed);
  if (ec != std::errc() || end != view.data() + view.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

std::u16string foldCase(const std::u16string& text) {
  if (text.empty()) return text;
  // Folding can lengthen text, at most to three UTF-16 units for each one, and one more unit
  // leaves room for the terminator. "Straße" has 6 units, gets a buffer of 19 and folds to the 7
  // units of "strasse"; the resize further down cuts the buffer to that length.
  std::u16string out(text.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), U_FOLD_CASE_DEFAULT, &status);
  // When folding fails the text is used unfolded, so the comparison goes on and then tells upper
  // from lower case for this text.
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<size_t>(length));
  return out;
}

// An empty expression is found nowhere, as in the platform's string search.
bool beginsWith(const std::u16string& s, const std::u16string& prefix) {
  return !prefix.empty() && s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::u16string& s, const std::u16string& suffix) {
  // The length test has to come before the subtraction: the sizes are unsigned, and a suffix
  // longer than the text would wrap round to a huge position, for which compare throws.
  return !suffix.empty() && s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::u16string& s, const std::u16string& part) {
  return !part.empty() && s.find(part) != std::u16string::npos;
}

// Exact match; case-insensitively the folded texts are equal and so are the original lengths.
bool matchesExactly(const std::u16string& value, const std::u16string& expression, bool caseSensitive) {
  if (caseSensitive) return value == expression;
  // Equal folded texts are not enough: "ß" folds to "ss", yet it has 1 unit against 2 and does not
  // match "ss". Comparing lengths first also spares the folding for most unequal pairs.
  return value.size() == expression.size() && foldCase(value) == foldCase(expression);
}

// VODAEvaluateFilter with the filter's number and string filters (nullptr when absent) at hand.
std::optional<bool> evaluateFilter(const VODAPBFilter& filter, const VODAPBNumberFilter* numberFilter,
                                   const VODAPBStringFilter* stringFilter, const VODAValue& value);
// The same evaluation (and log lines) of a prepared parameter filter.
std::optional<bool> evaluatePreparedFilter(const VODAPreparedEventFilter::Parameter& part,
                                           const VODAValue& value, VODAEventValueForms* forms);

} // namespace

// A shared_ptr built from a null pointer with this deleter still calls it, which happens when
// cloning an expression fails. ICU's uregex_close simply returns for null, so no test is needed
// here.
void VODARegexDeleter::operator()(URegularExpression* regex) const {
  uregex_close(regex);
}

// Decodes everything the evaluation of an event filter reads, so that one prepared filter can
// serve many events. Problems are recorded and not reported here: a null filter gives an object
// without parts, and missing or undecodable pieces stay empty until evaluation meets them and logs
// or gives up.
VODAPreparedEventFilter VODAPreparedEventFilter::prepare(std::shared_ptr<VODAPBEventFilter> filter) {
  VODAPreparedEventFilter prepared;
  prepared.filter = std::move(filter);
  const VODAPBEventFilter* message = prepared.filter.get();
  if (!message) return prepared;
  prepared.eventName = stringField(message, VODAPBEventFilter::event_name);
  // Presence is kept apart from the decoded message. A count filter that is present but does not
  // decode must leave the event filter undecided; judged by the null pointer alone, it would look
  // like a filter without a count condition and could come out true.
  prepared.hasCountFilter = NANOHasField(message, VODAPBEventFilter::event_count_filter);
  if (prepared.hasCountFilter)
    prepared.countFilter = NANOGetMessage<VODAPBNumberFilter>(message, VODAPBEventFilter::event_count_filter);
  for (std::shared_ptr<VODAPBFilter>& parameter :
       NANOGetArray<VODAPBFilter>(message, VODAPBEventFilter::filters)
           .value_or(std::vector<std::shared_ptr<VODAPBFilter>>{})) {
    // A null entry still gets its place, with no name. Evaluation then stops at it with 7008;
    // dropping it would quietly remove one condition from the filter.
    Parameter part;
    if (parameter) {
      if (NANOHasField(parameter.get(), VODAPBFilter::number_filter))
        part.numberFilter = NANOGetMessage<VODAPBNumberFilter>(parameter.get(), VODAPBFilter::number_filter);
      if (NANOHasField(parameter.get(), VODAPBFilter::string_filter))
        part.stringFilter = NANOGetMessage<VODAPBStringFilter>(parameter.get(), VODAPBFilter::string_filter);
      part.name = stringField(parameter.get(), VODAPBFilter::param_name);
      part.complement = NANOHasField(parameter.get(), VODAPBFilter::complement) &&
                        NANOGetBool(parameter.get(), VODAPBFilter::complement);
      // Either of these may be nullptr although the message is there. That marks a filter whose
      // check would log, and evaluatePreparedFilter falls back to the message for it.
      if (part.numberFilter) part.number = VODAPreparedNumberFilter::prepare(*part.numberFilter);
      if (part.stringFilter) part.string = VODAPreparedStringFilter::prepare(*part.stringFilter);
    }
    // Moved last, since the lines above still read from the parameter.
    part.filter = std::move(parameter);
    prepared.parameters.push_back(std::move(part));
  }
  return prepared;
}

// Prepares the filter anew for this single call and passes no value forms, so nothing is reused
// between calls. The shared_ptr is built by aliasing an empty one: it carries the pointer but owns
// nothing, and the caller's filter is not deleted when it goes. A null filter passes through as
// null and is reported by the overload called below.
std::optional<bool> VODAEvaluateEventFilter(const VODAPBEventFilter* filter, const VODAEvent* event,
                                            const VODAEventAggregates* aggregates) {
  // Borrowed for the call: the prepared filter does not outlive it.
  std::shared_ptr<VODAPBEventFilter> borrowed(std::shared_ptr<VODAPBEventFilter>(),
                                              const_cast<VODAPBEventFilter*>(filter));
  return VODAEvaluateEventFilter(VODAPreparedEventFilter::prepare(std::move(borrowed)), event, aggregates);
}

// Checks names, then the count condition, then the parameters in stored order, and returns the
// first answer that is not true. The order therefore matters for the outcome: if the first
// parameter compares false and the second is missing from the event, the answer is false; with the
// two swapped it is nullopt. `forms` may be null; when given, it carries converted values from one
// filter to the next.
std::optional<bool> VODAEvaluateEventFilter(const VODAPreparedEventFilter& prepared, const VODAEvent* event,
                                            const VODAEventAggregates* aggregates,
                                            VODAEventValueForms* forms) {
  const VODAPBEventFilter* filter = prepared.filter.get();
  if (!filter) {
    VODALog(1, 7004, "Event filter is nil. Audience filter will not be evaluated",
            event ? VODALoggableEventName(event->name()) : std::string("(nil)"));
    return std::nullopt;
  }
  if (!event) {
    VODALog(1, 7005, "Event is nil. Audience filter will not be evaluated",
            messageContext("VODAPBEventFilter", filter));
    return std::nullopt;
  }
  const std::optional<std::string>& eventName = prepared.eventName;
  if (!eventName || *eventName != event->name()) {
    VODALog(1, 7006, "Event filter name does not match event name. Audience filter will not be evaluated");
    return std::nullopt;
  }
  bool hasCountFilter = prepared.hasCountFilter;
  // A filter with neither a count nor parameters asks for the event's name alone, which has just
  // been matched.
  if (!hasCountFilter && prepared.parameters.empty()) return true;
  if (hasCountFilter) {
    // The aggregates must belong to this very event name, otherwise the count of another event
    // would decide the filter. They are required just when there is a count filter; without one,
    // null aggregates are fine.
    if (!aggregates || aggregates->name() != event->name()) {
      std::string aggregatesName = aggregates ? VODALoggableEventName(aggregates->name()) : "(nil)";
      VODALog(
          1, 7007, "Event aggregates name does not match event name. Audience filter will not be evaluated",
          aggregatesName, VODALoggableEventName(event->name()), messageContext("VODAPBEventFilter", filter));
      return std::nullopt;
    }
    const std::shared_ptr<VODAPBNumberFilter>& countFilter = prepared.countFilter;
    if (!countFilter) return std::nullopt;
    std::optional<bool> counted =
        VODAEvaluateNumberFilterWithInt64(*countFilter, static_cast<int64_t>(aggregates->lifetimeCount()));
    // Comparing the optional with true catches both false and nullopt, and returning it unchanged
    // keeps the two apart for the caller.
    if (counted != true) return counted;
  }
  for (const VODAPreparedEventFilter::Parameter& part : prepared.parameters) {
    const std::shared_ptr<VODAPBFilter>& parameterFilter = part.filter;
    const std::optional<std::string>& name = part.name;
    // Also stops a null parameter entry, whose name was left empty by prepare(). Past this point
    // `part.filter` is therefore not null, which evaluatePreparedFilter needs when it dereferences
    // it.
    if (!name || name->empty()) {
      VODALog(1, 7008, "Event filter does not have parameter name. Audience filter will not be evaluated");
      return std::nullopt;
    }
    const VODAValue* value = event->parameters().find(*name);
    if (!value) {
      VODALog(7, 7009,
              "Event does not have parameter required by filter. Audience filter will not be evaluated",
              VODALoggableEventName(event->name()), VODALoggableParameters(event->parameters()),
              messageContext("VODAPBFilter", parameterFilter.get()));
      return std::nullopt;
    }
    // Event parameters are stricter than user properties here. The text "42" against a filter that
    // has just a number filter gives nullopt for an event parameter, whereas
    // VODAEvaluatePropertyFilter lets the same text be read as a number.
    if (value->isString() && !part.stringFilter) {
      VODALog(
          1, 7010,
          "Event param is a string and the filter does not have a string filter. Audience filter will not be "
          "evaluated. Event name, event params, filter",
          VODALoggableEventName(event->name()), VODALoggableParameters(event->parameters()),
          messageContext("VODAPBFilter", parameterFilter.get()));
      return std::nullopt;
    }
    std::optional<bool> matched = evaluatePreparedFilter(part, *value, forms);
    if (matched != true) return matched;
  }
  return true;
}

// Decodes the filter on each call and has no prepared counterpart. After the name check the
// comparison is that of VODAEvaluateFilter, including the reading of numeric text as a number.
std::optional<bool> VODAEvaluatePropertyFilter(const VODAPBPropertyFilter* filter,
                                               const VODAUserAttribute* attribute) {
  if (!filter) {
    VODALog(1, 7011, "Property filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!attribute) {
    VODALog(1, 7012, "User property is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::optional<std::string> name = stringField(filter, VODAPBPropertyFilter::property_name);
  if (!name || *name != attribute->name()) {
    VODALog(1, 7013,
            "User property name does not match property filter name. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::shared_ptr<VODAPBFilter> generic =
      NANOHasField(filter, VODAPBPropertyFilter::filter)
          ? NANOGetMessage<VODAPBFilter>(filter, VODAPBPropertyFilter::filter)
          : nullptr;
  if (!generic) {
    VODALog(1, 7014, "Property filter does not have filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  // A VODAValue is always a string, an integer or a double (7015 cannot arise).
  return VODAEvaluateFilter(*generic, attribute->value());
}

std::optional<bool> VODAEvaluateFilter(const VODAPBFilter& filter, const VODAValue& value) {
  std::shared_ptr<VODAPBNumberFilter> numberFilter =
      NANOHasField(&filter, VODAPBFilter::number_filter)
          ? NANOGetMessage<VODAPBNumberFilter>(&filter, VODAPBFilter::number_filter)
          : nullptr;
  std::shared_ptr<VODAPBStringFilter> stringFilter =
      NANOHasField(&filter, VODAPBFilter::string_filter)
          ? NANOGetMessage<VODAPBStringFilter>(&filter, VODAPBFilter::string_filter)
          : nullptr;
  return evaluateFilter(filter, numberFilter.get(), stringFilter.get(), value);
}

namespace {

// The number filter takes precedence: when both are present, the string filter is not looked at,
// even for a string value. The early returns leave before the complement is applied, which changes
// nothing, since an undecided result has no opposite.
std::optional<bool> evaluateFilter(const VODAPBFilter& filter, const VODAPBNumberFilter* numberFilter,
                                   const VODAPBStringFilter* stringFilter, const VODAValue& value) {
  // The value's text is made only for a log line.
  auto valueText = [&value] { return value.description(); };
  if (!numberFilter && !stringFilter) {
    VODALog(1, 7000, "Filter has neither a number nor string filter. Audience filter will not be evaluated",
            valueText(), messageContext("VODAPBFilter", &filter));
    return std::nullopt;
  }
  std::optional<bool> result;
  if (numberFilter) {
    if (value.isString()) {
      std::string text = value.stringValue().value_or("");
      if (!VODAIsDecimalNumberString(text)) {
        VODALog(1, 7001,
                "String value is not a numeric value. Audience filter will not be evaluated. Value, filter",
                valueText(), messageContext("VODAPBFilter", &filter));
        return std::nullopt;
      }
      // Numeric text is compared as a decimal and not as a double, so it gets exact equality,
      // without the tolerance used for double values.
      std::optional<VODADecimal> decimal = VODADecimalNumberFromString(text);
      if (!decimal) return std::nullopt;
      result = VODAEvaluateNumberFilterWithDecimal(*numberFilter, *decimal);
    } else if (value.isDouble()) {
      // Refuses NaN as well as the infinities. NaN would otherwise compare false everywhere, and a
      // complemented filter would turn that into true.
      if (!std::isfinite(value.doubleValue())) {
        VODALog(1, 7002, "Value is not within double range. Audience filter will not be evaluated");
        return std::nullopt;
      }
      result = VODAEvaluateNumberFilterWithDouble(*numberFilter, value.doubleValue());
    } else if (value.isInt64()) {
      result = VODAEvaluateNumberFilterWithInt64(*numberFilter, value.int64Value());
    } else {
      return std::nullopt;
    }
  } else {
    if (!value.isString()) {
      VODALog(1, 7003, "Value is not a string. Audience filter will not be evaluated");
      return std::nullopt;
    }
    std::string text = value.stringValue().value_or("");
    result = VODAEvaluateStringFilter(*stringFilter, &text);
  }
  // Applied once, after the comparison. Callers must not invert the returned result again.
  if (NANOHasField(&filter, VODAPBFilter::complement) && NANOGetBool(&filter, VODAPBFilter::complement))
    result = invert(result);
  return result;
}

} // namespace

bool VODAIsValidNumberFilter(const VODAPBNumberFilter& filter) {
  int64_t type = comparisonType(filter);
  // The filter's context is made only for a log line.
  auto context = [&filter] { return messageContext("VODAPBNumberFilter", &filter); };
  if (type < 0) {
    VODALog(1, 8006, "Number filter has no comparison type");
    return false;
  }
  // Relies on the types that use the single `comparison_value` lying next to each other in the
  // enum, from less-than to equal. A type inserted into that range would be checked, prepared and
  // evaluated as one of them.
  if (type >= kVODAPBNumberComparisonTypeLessThan && type <= kVODAPBNumberComparisonTypeEqual) {
    if (!isDecimalText(stringField(&filter, VODAPBNumberFilter::comparison_value))) {
      VODALog(1, 8008, "Numeric filter does not have a valid comparison value. Filter", context());
      return false;
    }
    return true;
  }
  if (type == kVODAPBNumberComparisonTypeBetween) {
    // Both bounds are checked before returning, so a filter with two bad bounds logs 8009 and
    // 8010. Their order is not checked: with a minimum of 10 and a maximum of 5 the filter is
    // valid, and no value lies between them.
    bool minimum = isDecimalText(stringField(&filter, VODAPBNumberFilter::min_comparison_value));
    if (!minimum)
      VODALog(1, 8009, "Numeric filter does not have a valid min comparison value. Filter", context());
    bool maximum = isDecimalText(stringField(&filter, VODAPBNumberFilter::max_comparison_value));
    if (!maximum)
      VODALog(1, 8010, "Numeric filter does not have a valid max comparison value. Filter", context());
    return minimum && maximum;
  }
  if (type == kVODAPBNumberComparisonTypeUnknown) {
    VODALog(1, 8007, "Number filter has unknown comparison type");
    return false;
  }
  VODALog(1, 8011, "Number filter has a real unknown comparison type");
  return false;
}

std::optional<bool> VODAEvaluateNumberFilterWithInt64(const VODAPBNumberFilter& filter, int64_t value) {
  // Goes through decimal text because a double has 53 bits of precision: 9007199254740993 would
  // become 9007199254740992 and could then equal the wrong comparison value.
  std::optional<VODADecimal> decimal = VODADecimal::fromString(std::to_string(value));
  if (!decimal) return std::nullopt;
  return VODAEvaluateNumberFilterWithDecimal(filter, *decimal);
}

std::optional<bool> VODAEvaluateNumberFilterWithDecimal(const VODAPBNumberFilter& filter,
                                                        const VODADecimal& value) {
  // Validation runs on every call and logs its own reason. What follows may assume one of the four
  // listed comparison types with the text fields it needs.
  if (!VODAIsValidNumberFilter(filter)) return std::nullopt;
  int64_t type = comparisonType(filter);
  VODAAudienceComparisonValues values;
  // Starts as valid; each failed read below clears it. The parsed numbers are optionals, and just
  // those belonging to the filter's type are filled, which is why the switch further down may
  // dereference them without a test.
  values.valid = true;
  if (type >= kVODAPBNumberComparisonTypeLessThan && type <= kVODAPBNumberComparisonTypeEqual) {
    std::optional<std::string> text = stringField(&filter, VODAPBNumberFilter::comparison_value);
    if (!text) {
      VODALog(1, 8001, "Number filter has no comparison value");
      values.valid = false;
    } else if (!(values.comparisonValue = VODADecimalNumberFromString(*text))) {
      VODALog(1, 8002, "Number filter comparison value is not a number");
      values.valid = false;
    }
  } else if (type == kVODAPBNumberComparisonTypeBetween) {
    std::optional<std::string> minimum = stringField(&filter, VODAPBNumberFilter::min_comparison_value);
    std::optional<std::string> maximum = stringField(&filter, VODAPBNumberFilter::max_comparison_value);
    if (!minimum || !maximum) {
      VODALog(1, 8003, "Number filter does not have both min and max comparison values");
      values.valid = false;
    } else if (!(values.minComparisonValue = VODADecimalNumberFromString(*minimum))) {
      VODALog(1, 8004, "Number filter min comparison value is not a number");
      values.valid = false;
    } else if (!(values.maxComparisonValue = VODADecimalNumberFromString(*maximum))) {
      VODALog(1, 8005, "Number filter max comparison value is not a number");
      values.valid = false;
    }
  } else if (type == kVODAPBNumberComparisonTypeUnknown) {
    VODALog(1, 8000, "Number filter has unknown comparison type");
    values.valid = false;
  }
  if (!values.isValid()) {
    VODALog(1, 8015,
            "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. "
            "Filter",
            messageContext("VODAPBNumberFilter", &filter));
    return std::nullopt;
  }
  switch (type) {
  case kVODAPBNumberComparisonTypeLessThan:
    return value.compare(*values.comparisonValue) < 0;
  case kVODAPBNumberComparisonTypeGreaterThan:
    return value.compare(*values.comparisonValue) > 0;
  case kVODAPBNumberComparisonTypeEqual:
    return value.compare(*values.comparisonValue) == 0;
  case kVODAPBNumberComparisonTypeBetween:
    // Both ends belong to the range: with bounds 5 and 10, the values 5 and 10 match.
    return value.compare(*values.minComparisonValue) >= 0 && value.compare(*values.maxComparisonValue) <= 0;
  case kVODAPBNumberComparisonTypeUnknown:
    VODALog(
        1, 8016,
        "Validated decimal number for number filter has unknown comparison type. Audience filter will not be "
        "evaluated");
    return std::nullopt;
  default:
    return false;
  }
}

// Used for values that arrive as doubles. The comparison texts are read as doubles too, so both
// sides carry the same kind of rounding. VODAPreparedNumberFilter::evaluate(double) repeats these
// comparisons and has to change along with them.
std::optional<bool> VODAEvaluateNumberFilterWithDouble(const VODAPBNumberFilter& filter, double value) {
  if (!VODAIsValidNumberFilter(filter)) return std::nullopt;
  int64_t type = comparisonType(filter);
  std::optional<double> comparison, minimum, maximum;
  bool parsed = true;
  if (type == kVODAPBNumberComparisonTypeBetween) {
    minimum = parseDouble(stringField(&filter, VODAPBNumberFilter::min_comparison_value));
    maximum = parseDouble(stringField(&filter, VODAPBNumberFilter::max_comparison_value));
    parsed = minimum && maximum;
  } else {
    // Reached for less-than, greater-than and equal, since validation has refused the remaining
    // types.
    comparison = parseDouble(stringField(&filter, VODAPBNumberFilter::comparison_value));
    parsed = comparison.has_value();
  }
  // Validation judges the text by VODAIsDecimalNumberString, while parseDouble has rules of its
  // own: no exponent, and a result within the range of a double. A text may pass the first and
  // still be refused here.
  if (!parsed) {
    VODALog(
        1, 8012,
        "Number filter is invalid, the comparison filter is not valid. Audience filter will not be evaluated",
        messageContext("VODAPBNumberFilter", &filter));
    return std::nullopt;
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  switch (type) {
  case kVODAPBNumberComparisonTypeLessThan:
    return value < *comparison;
  case kVODAPBNumberComparisonTypeGreaterThan:
    return value > *comparison;
  case kVODAPBNumberComparisonTypeEqual: {
    // The open interval ends two representable steps away on each side, so the comparison value
    // itself and its direct neighbours count as equal. With 0.3 as the comparison value, the sum
    // 0.1 + 0.2 matches: it is 0.30000000000000004, one step above.
    double below = std::nextafter(std::nextafter(*comparison, -kInfinity), -kInfinity);
    double above = std::nextafter(std::nextafter(*comparison, kInfinity), kInfinity);
    return below < value && value < above;
  }
  case kVODAPBNumberComparisonTypeBetween:
    return *minimum <= value && value <= *maximum;
  case kVODAPBNumberComparisonTypeUnknown:
    VODALog(
        1, 8013,
        "Validated double number filter has unknown comparison type. Audience filter will not be evaluated");
    return std::nullopt;
  default:
    return false;
  }
}

namespace {

// Compiled expressions of the filters evaluated on this thread, by pattern and case folding: an
// audience's filters are evaluated for every event, and compiling is most of a match's cost. A
// compiled expression carries its text and match state, so each thread keeps its own; a prepared
// filter holds a clone of it.
constexpr size_t kCompiledRegexCacheCapacity = 256;

// The reference belongs to the calling thread and must not be handed to another. Because no two
// threads share a map, no lock is needed.
std::unordered_map<std::u16string, std::shared_ptr<URegularExpression>>& compiledRegexCache() {
  thread_local std::unordered_map<std::u16string, std::shared_ptr<URegularExpression>> cache;
  return cache;
}

uint32_t regexFlags(bool caseSensitive) {
  return caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE;
}

// `regex` with the matcher's time and backtracking-stack limits (match settings: a clone does not
// take them over); nullptr with `status` on failure.
VODARegex limited(VODARegex regex, UErrorCode* status) {
  // ICU reports through `status`, and each step runs only while it is still good, so a null
  // `regex` from a failed compile or clone is not touched. On failure the expression is closed as
  // the parameter goes out of scope.
  if (U_SUCCESS(*status)) uregex_setTimeLimit(regex.get(), kVODARegexTimeLimitSteps, status);
  if (U_SUCCESS(*status)) uregex_setStackLimit(regex.get(), kVODARegexStackLimitBytes, status);
  if (U_FAILURE(*status)) return nullptr;
  return regex;
}

// A new compiled expression with the matcher's limits; nullptr with `status` on failure.
VODARegex compileRegex(const std::u16string& pattern, uint32_t flags, UErrorCode* status) {
  UParseError parseError{};
  // ICU refuses an empty pattern, so a regular expression filter with an empty expression counts
  // as one that does not parse. The length is passed explicitly, and the pattern text need not
  // outlive the call.
  VODARegex compiled(
      uregex_open(pattern.data(), static_cast<int32_t>(pattern.size()), flags, &parseError, status));
  return limited(std::move(compiled), status);
}

// The thread's compiled expression for the pattern, compiled and kept at the first use; nullptr
// with `status` when it does not compile (nothing is kept then).
std::shared_ptr<URegularExpression> cachedRegex(const std::u16string& pattern, uint32_t flags,
                                                UErrorCode* status) {
  std::u16string key = pattern;
  // The last character of the key holds the case setting and everything before it is the pattern,
  // so two different pairs cannot collide: "ab" is kept as "abs" when case-sensitive and as "abi"
  // when not, while the case-sensitive pattern "abs" becomes "abss".
  key.push_back(flags == 0 ? u's' : u'i');
  auto& cache = compiledRegexCache();
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  VODARegex compiled = compileRegex(pattern, flags, status);
  if (!compiled) return nullptr;
  // A full cache is emptied as a whole. Expressions still held through a shared_ptr live on, but a
  // raw pointer lent out by validStringFilter may dangle afterwards, so it has to be used before
  // the next expression is looked up on this thread.
  if (cache.size() >= kCompiledRegexCacheCapacity) cache.clear();
  std::shared_ptr<URegularExpression> shared(compiled.release(), VODARegexDeleter());
  cache.emplace(std::move(key), shared);
  return shared;
}

// Whether `regex` finds a match in `text`; nothing (with 9009 when a limit was met) when the match
// fails. The expression is left without its text, which may not outlive the call.
std::optional<bool> findIn(URegularExpression* regex, const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU keeps a pointer to the text and does not copy it. Setting it also resets the matcher, so
  // nothing remains from an earlier search.
  uregex_setText(regex, text.data(), static_cast<int32_t>(text.size()), &status);
  // Searches for a match anywhere in the text and does not require the whole text to match: the
  // pattern "b" is found in "abc". A filter that wants the whole text has to anchor its pattern.
  bool found = U_SUCCESS(status) && uregex_find(regex, 0, &status);
  // Detaching uses a status of its own. ICU functions do nothing when handed a failed status, so
  // with the first one the text would stay attached after a failed match, and the checks below
  // need that status unchanged.
  UErrorCode detach = U_ZERO_ERROR;
  uregex_setText(regex, u"", 0, &detach);
  if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
    VODALog(1, 9009, "Regular expression exceeded its limits. Audience filter will not be evaluated",
            std::string(u_errorName(status)));
    return std::nullopt;
  }
  if (U_FAILURE(status)) return std::nullopt;
  return found;
}

// Validates like VODAIsValidStringFilterWithRegex; a regular expression is compiled at most once
// per thread and lent out through `cached` (owned by the cache).
bool validStringFilter(const VODAPBStringFilter& filter, VODARegex* regex, URegularExpression** cached);

} // namespace

bool VODAIsValidStringFilterWithRegex(const VODAPBStringFilter& filter, VODARegex* regex) {
  return validStringFilter(filter, regex, nullptr);
}

namespace {

bool validStringFilter(const VODAPBStringFilter& filter, VODARegex* regex, URegularExpression** cached) {
  int64_t type = matchType(filter);
  if (type < 0) {
    VODALog(1, 9000, "String filter has no match type");
    return false;
  }
  // Handled before the expression is asked for, since a list filter needs none. Just the list's
  // presence is checked; elements that are not strings are passed over during evaluation.
  if (type == kVODAPBStringMatchTypeInList) {
    std::optional<Array> list = NANOGetArray(&filter, VODAPBStringFilter::expression_list);
    if (!list || list->empty()) {
      VODALog(1, 9003, "String filter has no expression list");
      return false;
    }
    return true;
  }
  if (type == kVODAPBStringMatchTypeUnknown) {
    VODALog(1, 9001, "String filter has unknown match type");
    return false;
  }
  std::optional<std::string> expression = stringField(&filter, VODAPBStringFilter::expression);
  if (!expression) {
    VODALog(1, 9002, "String filter has no expression");
    return false;
  }
  // The remaining types need nothing beyond a present expression, and it may be empty: an empty
  // prefix, suffix or part matches nothing, while an empty exact expression equals an empty value.
  if (type != kVODAPBStringMatchTypeRegexp) return true;

  std::u16string pattern = toUtf16(*expression);
  // The length is counted in UTF-16 units, and the pattern is refused before ICU spends any time
  // compiling it.
  if (pattern.size() > kVODAMaxRegexPatternLength) {
    VODALog(1, 9009, "Regular expression exceeded its limits. Audience filter will not be evaluated",
            static_cast<int64_t>(pattern.size()));
    return false;
  }
  uint32_t flags = regexFlags(isCaseSensitive(filter));
  UErrorCode status = U_ZERO_ERROR;
  bool compiled = false;
  // With `cached`, the thread's kept expression is lent out and the cache remains its owner.
  // Otherwise a new one is compiled, which goes to the caller through `regex` or, when that is
  // null, is closed at the end of this block after serving as a mere check.
  if (cached) {
    std::shared_ptr<URegularExpression> shared = cachedRegex(pattern, flags, &status);
    *cached = shared.get();
    compiled = shared != nullptr;
  } else {
    VODARegex own = compileRegex(pattern, flags, &status);
    compiled = own != nullptr;
    if (compiled && regex) *regex = std::move(own);
  }
  if (U_FAILURE(status) || !compiled) {
    VODALog(1, 9004, "Unable to parse regular expression", messageContext("VODAPBStringFilter", &filter),
            std::string(u_errorName(status)));
    return false;
  }
  return true;
}

} // namespace

bool VODAIsValidStringFilter(const VODAPBStringFilter& filter) {
  // With no place to put it, a regular expression is compiled just to see whether it parses, and
  // the thread's cache is left alone.
  return VODAIsValidStringFilterWithRegex(filter, nullptr);
}

// The direct form: validates, converts and folds again on every call. Its results must stay the
// same as those of VODAPreparedStringFilter::evaluate, which does the expression's share of the
// work once.
std::optional<bool> VODAEvaluateStringFilter(const VODAPBStringFilter& filter, const std::string* value) {
  if (!value) {
    VODALog(1, 9005, "Evaluation string is nil. Audience filter will not be evaluated",
            messageContext("VODAPBStringFilter", &filter));
    return std::nullopt;
  }
  URegularExpression* regex = nullptr;
  // Lends the regular expression from the thread's cache. It is used further down before anything
  // else on this thread can look up another one, so the raw pointer is still good.
  if (!validStringFilter(filter, nullptr, &regex)) {
    VODALog(1, 9006, "String filter is invalid. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const bool caseSensitive = isCaseSensitive(filter);
  const int64_t type = matchType(filter);
  const std::u16string text = toUtf16(*value);
  const std::u16string expression =
      toUtf16(stringField(&filter, VODAPBStringFilter::expression).value_or(std::string()));
  switch (type) {
  case kVODAPBStringMatchTypeRegexp: {
    if (!regex) {
      VODALog(1, 9008, "Parsed regex is nil. Audience filter will not be evaluated");
      return std::nullopt;
    }
    return findIn(regex, text);
  }
  case kVODAPBStringMatchTypeBeginsWith:
    return caseSensitive ? beginsWith(text, expression) : beginsWith(foldCase(text), foldCase(expression));
  case kVODAPBStringMatchTypeEndsWith:
    return caseSensitive ? endsWith(text, expression) : endsWith(foldCase(text), foldCase(expression));
  case kVODAPBStringMatchTypePartial:
    return caseSensitive ? contains(text, expression) : contains(foldCase(text), foldCase(expression));
  case kVODAPBStringMatchTypeExact:
    return matchesExactly(text, expression, caseSensitive);
  case kVODAPBStringMatchTypeInList: {
    for (const Value& element :
         NANOGetArray(&filter, VODAPBStringFilter::expression_list).value_or(Array())) {
      // Elements are compared by the exact rule, including the equal length when case does not
      // matter. With no match, including a list without any strings, the answer is a definite
      // false and not nullopt.
      if (element.isString() && matchesExactly(text, toUtf16(element.asString()), caseSensitive)) return true;
    }
    return false;
  }
  case kVODAPBStringMatchTypeUnknown:
    VODALog(1, 9007,
            "Validated string filter has unknown comparison type. Audience filter will not be evaluated");
    return std::nullopt;
  default:
    return false;
  }
}

std::shared_ptr<const VODAPreparedNumberFilter>
VODAPreparedNumberFilter::prepare(const VODAPBNumberFilter& filter) {
  // What VODAIsValidNumberFilter and the evaluations read, when they would pass without a report.
  auto prepared = std::make_shared<VODAPreparedNumberFilter>();
  // The result is nullptr as soon as anything would be logged by validation or evaluation. Decimal
  // texts are read with the quiet function for the same reason: the report is left to the direct
  // form, which runs at each evaluation.
  prepared->type = comparisonType(filter);
  if (prepared->type >= kVODAPBNumberComparisonTypeLessThan &&
      prepared->type <= kVODAPBNumberComparisonTypeEqual) {
    std::optional<std::string> text = stringField(&filter, VODAPBNumberFilter::comparison_value);
    if (!isDecimalText(text) || !(prepared->comparison = VODADecimalNumberFromStringQuietly(*text)))
      return nullptr;
    std::optional<double> real = parseDouble(text);
    // The decimals can be good while the doubles are not. The 0 stored in that case is a filler
    // and must not be compared against; evaluatePreparedFilter checks `doublesRead` first and
    // otherwise takes the direct form, which reports 8012.
    prepared->doublesRead = real.has_value();
    prepared->comparisonDouble = real.value_or(0);
  } else if (prepared->type == kVODAPBNumberComparisonTypeBetween) {
    std::optional<std::string> minimum = stringField(&filter, VODAPBNumberFilter::min_comparison_value);
    std::optional<std::string> maximum = stringField(&filter, VODAPBNumberFilter::max_comparison_value);
    if (!isDecimalText(minimum) || !isDecimalText(maximum)) return nullptr;
    if (!(prepared->minimum = VODADecimalNumberFromStringQuietly(*minimum)) ||
        !(prepared->maximum = VODADecimalNumberFromStringQuietly(*maximum)))
      return nullptr;
    std::optional<double> low = parseDouble(minimum);
    std::optional<double> high = parseDouble(maximum);
    prepared->doublesRead = low && high;
    prepared->minimumDouble = low.value_or(0);
    prepared->maximumDouble = high.value_or(0);
  } else {
    // Catches an absent type, the unknown type and any unlisted number, leaving four types that
    // evaluate() has to handle.
    return nullptr;
  }
  return prepared;
}

// Returns a plain bool because prepare() has already turned away everything undecidable. The same
// guarantee lets the default case stand for between, so a comparison type newly admitted by
// prepare() needs a case of its own in both evaluate() methods.
bool VODAPreparedNumberFilter::evaluate(const VODADecimal& value) const {
  switch (type) {
  case kVODAPBNumberComparisonTypeLessThan:
    return value.compare(*comparison) < 0;
  case kVODAPBNumberComparisonTypeGreaterThan:
    return value.compare(*comparison) > 0;
  case kVODAPBNumberComparisonTypeEqual:
    return value.compare(*comparison) == 0;
  default: // between
    return value.compare(*minimum) >= 0 && value.compare(*maximum) <= 0;
  }
}

// Needs `doublesRead` to be true and a finite value; the caller sees to both. For equality it
// allows the same one-step tolerance as VODAEvaluateNumberFilterWithDouble.
bool VODAPreparedNumberFilter::evaluate(double value) const {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  switch (type) {
  case kVODAPBNumberComparisonTypeLessThan:
    return value < comparisonDouble;
  case kVODAPBNumberComparisonTypeGreaterThan:
    return value > comparisonDouble;
  case kVODAPBNumberComparisonTypeEqual: {
    double below = std::nextafter(std::nextafter(comparisonDouble, -kInfinity), -kInfinity);
    double above = std::nextafter(std::nextafter(comparisonDouble, kInfinity), kInfinity);
    return below < value && value < above;
  }
  default: // between
    return minimumDouble <= value && value <= maximumDouble;
  }
}

std::shared_ptr<const VODAPreparedStringFilter>
VODAPreparedStringFilter::prepare(const VODAPBStringFilter& filter) {
  // What validStringFilter and VODAEvaluateStringFilter read, when the checks pass without a report.
  auto prepared = std::make_shared<VODAPreparedStringFilter>();
  prepared->type = matchType(filter);
  prepared->caseSensitive = isCaseSensitive(filter);
  // Reads `caseSensitive`, so it may be called only after the line above has set it. The folded
  // text is made just for case-insensitive filters and stays empty otherwise; evaluate() picks the
  // matching one.
  auto expressionOf = [&](const std::string& text) {
    Expression expression{toUtf16(text), {}};
    if (!prepared->caseSensitive) expression.folded = foldCase(expression.text);
    return expression;
  };
  if (prepared->type < 0 || prepared->type == kVODAPBStringMatchTypeUnknown) return nullptr;
  if (prepared->type == kVODAPBStringMatchTypeInList) {
    std::optional<Array> list = NANOGetArray(&filter, VODAPBStringFilter::expression_list);
    if (!list || list->empty()) return nullptr;
    for (const Value& element : *list) {
      // Non-string elements are dropped, as the direct form skips them. A list made up of such
      // elements alone ends up empty here and compares false, while a list that was empty from the
      // start is refused above.
      if (element.isString()) prepared->list.push_back(expressionOf(element.asString()));
    }
    // The evaluation reads the (absent or unused) expression as well.
    prepared->expression = expressionOf(stringField(&filter, VODAPBStringFilter::expression).value_or(""));
    return prepared;
  }
  std::optional<std::string> expression = stringField(&filter, VODAPBStringFilter::expression);
  if (!expression) return nullptr;
  prepared->expression = expressionOf(*expression);
  if (prepared->type == kVODAPBStringMatchTypeRegexp) {
    if (prepared->expression.text.size() > kVODAMaxRegexPatternLength) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::shared_ptr<URegularExpression> compiled =
        cachedRegex(prepared->expression.text, regexFlags(prepared->caseSensitive), &status);
    if (U_FAILURE(status) || !compiled) return nullptr;
    // A clone of its own (the compiled pattern shared, the match state not): the thread's cache
    // lends the original to whatever runs on this thread next, the filter may be used elsewhere.
    VODARegex clone = limited(VODARegex(uregex_clone(compiled.get(), &status)), &status);
    prepared->regex = std::shared_ptr<URegularExpression>(clone.release(), VODARegexDeleter());
    if (U_FAILURE(status) || !prepared->regex) return nullptr;
  }
  return prepared;
}

// Finds the converted forms of a value by its address, not its content, and adds an empty entry at
// the first request. The object must therefore not outlive the event whose values it has seen:
// another value at a reused address would get the old conversions. The search is linear through
// the values seen so far.
VODAEventValueForms::Forms& VODAEventValueForms::of(const VODAValue& value) {
  for (Forms& forms : forms_) {
    if (forms.value == &value) return forms;
  }
  Forms& forms = forms_.emplace_back();
  forms.value = &value;
  return forms;
}

// With `forms`, the UTF-16 text, its folded version and regular expression results are taken from
// there or left there for the next filter on the same value. Without them, the same work is done
// in local variables for this call alone. `forms` must belong to `value`, since a text already
// present is used without comparing it.
std::optional<bool> VODAPreparedStringFilter::evaluate(const std::string& value,
                                                       VODAEventValueForms::Forms* forms) const {
  std::u16string ownText;
  const std::u16string* textOf = nullptr;
  if (forms) {
    if (!forms->text) forms->text = toUtf16(value);
    textOf = &*forms->text;
  } else {
    ownText = toUtf16(value);
    textOf = &ownText;
  }
  const std::u16string& text = *textOf;
  std::u16string ownFolded;
  auto folded = [&]() -> const std::u16string& {
    if (forms) {
      if (!forms->folded) forms->folded = foldCase(text);
      return *forms->folded;
    }
    // Empty doubles as "not folded yet". For an empty text this folds again at each use, which
    // costs nothing, as foldCase returns it at once.
    if (ownFolded.empty()) ownFolded = foldCase(text);
    return ownFolded;
  };
  auto exactly = [&](const Expression& expected) {
    if (caseSensitive) return text == expected.text;
    // The length test comes first, so a list in which no element has the length of the text is
    // worked through without folding the text at all.
    return text.size() == expected.text.size() && folded() == expected.folded;
  };
  switch (type) {
  case kVODAPBStringMatchTypeRegexp: {
    if (forms) {
      // Results are remembered by the filter's address, so a prepared filter must stay alive as
      // long as the forms that mention it. Rows that share one prepared filter run their
      // expression once per value this way.
      for (const auto& [filter, found] : forms->regexFound) {
        if (filter == this) return found;
      }
    }
    // Although this method is const, the match changes the state of `regex`, so one prepared
    // filter must not be evaluated on two threads at the same time. A failed match is not
    // remembered: the next evaluation tries again and logs again.
    std::optional<bool> found = findIn(regex.get(), text);
    if (forms && found) forms->regexFound.emplace_back(this, *found);
    return found;
  }
  case kVODAPBStringMatchTypeBeginsWith:
    return caseSensitive ? beginsWith(text, expression.text) : beginsWith(folded(), expression.folded);
  case kVODAPBStringMatchTypeEndsWith:
    return caseSensitive ? endsWith(text, expression.text) : endsWith(folded(), expression.folded);
  case kVODAPBStringMatchTypePartial:
    return caseSensitive ? contains(text, expression.text) : contains(folded(), expression.folded);
  case kVODAPBStringMatchTypeExact:
    return exactly(expression);
  case kVODAPBStringMatchTypeInList:
    for (const Expression& element : list) {
      if (exactly(element)) return true;
    }
    return false;
  default:
    return false;
  }
}

namespace {

// Must give the same answer as evaluateFilter for the same filter and value. The long way applies
// the complement itself, so its result is returned directly; results worked out here pass through
// the inversion at the end. Sending a long-way result there as well would invert it twice.
std::optional<bool> evaluatePreparedFilter(const VODAPreparedEventFilter::Parameter& part,
                                           const VODAValue& value, VODAEventValueForms* forms) {
  // Whatever the prepared parts do not cover (a filter that reports when checked, a value that is
  // reported) goes the long way, which logs as it always has.
  auto longWay = [&] {
    return evaluateFilter(*part.filter, part.numberFilter.get(), part.stringFilter.get(), value);
  };
  std::optional<bool> result;
  if (part.numberFilter) {
    if (!part.number) return longWay();
    // For event parameters, a string gets here only when the filter has both kinds, since
    // VODAEvaluateEventFilter turns away strings without a string filter. The number filter then
    // decides, as in evaluateFilter.
    if (const std::string* text = value.stringPointer()) {
      // Read each time: reading decimal text may report (a loss of precision) and still answer.
      if (!VODAIsDecimalNumberString(*text)) return longWay();
      std::optional<VODADecimal> decimal = VODADecimalNumberFromString(*text);
      if (!decimal) return std::nullopt;
      result = part.number->evaluate(*decimal);
    } else if (value.isDouble()) {
      if (!std::isfinite(value.doubleValue())) return longWay();
      // Here the comparison texts are good decimals but do not read as doubles. The direct form
      // logs that and gives nullopt, which the inversion below leaves as it is.
      if (!part.number->doublesRead) {
        result = VODAEvaluateNumberFilterWithDouble(*part.numberFilter, value.doubleValue());
      } else {
        result = part.number->evaluate(value.doubleValue());
      }
    } else if (forms && forms->of(value).decimal) {
      result = part.number->evaluate(*forms->of(value).decimal);
    } else {
      // What remains is an integer. It goes through decimal text, as in
      // VODAEvaluateNumberFilterWithInt64, and the decimal is kept in `forms` so that further
      // number filters on this value skip the conversion.
      std::optional<VODADecimal> decimal = VODADecimal::fromString(std::to_string(value.int64Value()));
      if (!decimal) return std::nullopt;
      result = part.number->evaluate(*decimal);
      // Moved away only after the comparison above has used it. The entry is looked up afresh
      // here, so no reference is held in between.
      if (forms) forms->of(value).decimal = std::move(decimal);
    }
  } else if (part.stringFilter) {
    const std::string* text = value.stringPointer();
    // Both cases are ones the direct form reports: a value that is not a string (7003), or a
    // string filter that prepare() refused.
    if (!text || !part.string) return longWay();
    result = part.string->evaluate(*text, forms ? &forms->of(value) : nullptr);
  } else {
    return longWay();
  }
  // An undecided result stays undecided, complement or not.
  return part.complement ? invert(result) : result;
}

} // namespace
} // namespace vod
