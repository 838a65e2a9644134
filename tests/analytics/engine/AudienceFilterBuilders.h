// Small builders of audience filter messages for the audience suites.
#pragma once

#include "analytics/proto/VODAPBMessages.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vod::audiencetest {

// An argument left out leaves its field unset instead of setting it to an empty text, which is how
// the suites build filters that lack a comparison value or a maximum. The type is a plain int32_t,
// so a number that is no known comparison type, such as 9, can be stored too.
inline std::shared_ptr<VODAPBNumberFilter> numberFilter(int32_t type, std::optional<std::string> value,
                                                        std::optional<std::string> minimum = std::nullopt,
                                                        std::optional<std::string> maximum = std::nullopt) {
  auto filter = VODAPBNumberFilter::initWithMessageInfo();
  NANOSetInt32(filter.get(), VODAPBNumberFilter::comparison_type, type);
  if (value) NANOSetString(filter.get(), VODAPBNumberFilter::comparison_value, *value);
  if (minimum) NANOSetString(filter.get(), VODAPBNumberFilter::min_comparison_value, *minimum);
  if (maximum) NANOSetString(filter.get(), VODAPBNumberFilter::max_comparison_value, *maximum);
  return filter;
}

// Sets both bounds and leaves comparison_value unset. The bounds are decimal texts, not numbers,
// so between("2", "2.5") reaches the filter exactly as written.
inline std::shared_ptr<VODAPBNumberFilter> between(const std::string& minimum, const std::string& maximum) {
  return numberFilter(kVODAPBNumberComparisonTypeBetween, std::nullopt, minimum, maximum);
}

// A missing expression and an empty one are different filters: std::nullopt leaves the field
// unset, while "" sets it to an empty text. An in-list filter takes its choices from `list` and
// normally passes std::nullopt for the expression.
inline std::shared_ptr<VODAPBStringFilter> stringFilter(int32_t type, std::optional<std::string> expression,
                                                        bool caseSensitive = false,
                                                        std::vector<std::string> list = {}) {
  auto filter = VODAPBStringFilter::initWithMessageInfo();
  NANOSetInt32(filter.get(), VODAPBStringFilter::match_type, type);
  if (expression) NANOSetString(filter.get(), VODAPBStringFilter::expression, *expression);
  // False is not written, so the field stays unset on a filter that ignores case.
  if (caseSensitive) NANOSetBool(filter.get(), VODAPBStringFilter::case_sensitive, true);
  // An empty list leaves the field unset; a test for an in-list filter without choices relies on
  // this.
  if (!list.empty()) {
    Array values;
    for (const std::string& element : list) values.push_back(Value(element));
    NANOSetArray(filter.get(), VODAPBStringFilter::expression_list, values);
  }
  return filter;
}

// Either part may be null and is then left unset; passing both, or neither, is allowed. An event
// filter finds the parameter to look at through `parameter`, whereas a filter evaluated directly
// or inside a property filter needs no name.
inline std::shared_ptr<VODAPBFilter> filterOf(const std::shared_ptr<VODAPBNumberFilter>& number,
                                              const std::shared_ptr<VODAPBStringFilter>& string,
                                              std::optional<std::string> parameter = std::nullopt,
                                              bool complement = false) {
  auto filter = VODAPBFilter::initWithMessageInfo();
  if (number) NANOSetMessage(filter.get(), VODAPBFilter::number_filter, number.get());
  if (string) NANOSetMessage(filter.get(), VODAPBFilter::string_filter, string.get());
  if (parameter) NANOSetString(filter.get(), VODAPBFilter::param_name, *parameter);
  if (complement) NANOSetBool(filter.get(), VODAPBFilter::complement, true);
  return filter;
}

// The ID is stored even when it is 0. Without `parameters` or `count` the matching field stays
// unset, so eventFilter(0, "level_up") asks for nothing but the event name.
inline std::shared_ptr<VODAPBEventFilter>
eventFilter(int32_t filterID, const std::string& eventName,
            std::vector<std::shared_ptr<VODAPBFilter>> parameters = {},
            std::shared_ptr<VODAPBNumberFilter> count = nullptr) {
  auto filter = VODAPBEventFilter::initWithMessageInfo();
  NANOSetInt32(filter.get(), VODAPBEventFilter::filter_id, filterID);
  NANOSetString(filter.get(), VODAPBEventFilter::event_name, eventName);
  if (!parameters.empty()) NANOSetArray(filter.get(), VODAPBEventFilter::filters, parameters);
  if (count) NANOSetMessage(filter.get(), VODAPBEventFilter::event_count_filter, count.get());
  return filter;
}

// A null `filter` is accepted and yields a property filter with a name but no condition, for
// testing how evaluation treats that.
inline std::shared_ptr<VODAPBPropertyFilter> propertyFilter(int32_t filterID, const std::string& propertyName,
                                                            std::shared_ptr<VODAPBFilter> filter) {
  auto out = VODAPBPropertyFilter::initWithMessageInfo();
  NANOSetInt32(out.get(), VODAPBPropertyFilter::filter_id, filterID);
  NANOSetString(out.get(), VODAPBPropertyFilter::property_name, propertyName);
  if (filter) NANOSetMessage(out.get(), VODAPBPropertyFilter::filter, filter.get());
  return out;
}

// Empty vectors leave their fields unset, so an audience can hold event filters only, property
// filters only, or neither.
inline std::shared_ptr<VODAPBAudience>
audience(int32_t audienceID, std::vector<std::shared_ptr<VODAPBEventFilter>> events,
         std::vector<std::shared_ptr<VODAPBPropertyFilter>> properties = {}) {
  auto out = VODAPBAudience::initWithMessageInfo();
  NANOSetInt32(out.get(), VODAPBAudience::audience_id, audienceID);
  if (!events.empty()) NANOSetArray(out.get(), VODAPBAudience::event_filters, events);
  if (!properties.empty()) NANOSetArray(out.get(), VODAPBAudience::property_filters, properties);
  return out;
}

} // namespace vod::audiencetest
