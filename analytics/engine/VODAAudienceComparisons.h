// The audience filter comparisons: one event filter against an event and its aggregates, one
// property filter against a user property, and beneath them a generic filter (number or string,
// optionally complemented) against one value.
//
// Every evaluation answers true, false or nothing (nullopt). Nothing means that the filter cannot
// be evaluated and leaves the stored result as it was; each reason is logged with its code
// (7000-7015, 8000-8016, 9000-9009). Numbers are compared exactly as decimals when the value is an
// integer or decimal text, and as doubles, with the two neighbouring representable doubles on each
// side counting as equal, when the value is a double. String matching ignores case (full Unicode
// case folding) unless the filter is case-sensitive; lengths and positions are UTF-16 code units.
//
// Regular expressions come from the configuration server, so they run bounded: a pattern longer
// than kVODAMaxRegexPatternLength UTF-16 units is not compiled, and a match that exceeds the
// matcher's time or backtracking-stack limit is abandoned; both answer nothing with 9009.
//
// Thread safety: stateless functions, but for the compiled regular expressions each thread keeps
// (a prepared filter holds a clone of its own): a prepared filter is used from one thread at a time.
#pragma once

#include "analytics/model/VODADecimal.h"
#include "analytics/proto/VODAPBMessages.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct URegularExpression;

namespace vod {

class VODAEvent;
class VODAEventAggregates;
class VODAUserAttribute;
class VODAValue;

// Longest regular expression (UTF-16 code units) a string filter may hold.
inline constexpr size_t kVODAMaxRegexPatternLength = 1000;
// The matcher's limits: steps of its engine (roughly milliseconds each) and backtracking bytes.
inline constexpr int32_t kVODARegexTimeLimitSteps = 50;
inline constexpr int32_t kVODARegexStackLimitBytes = 256 * 1024;

struct VODARegexDeleter {
  void operator()(URegularExpression* regex) const;
};
// A compiled regular expression of a string filter.
using VODARegex = std::unique_ptr<URegularExpression, VODARegexDeleter>;

// The parsed decimal bounds of one number filter.
struct VODAAudienceComparisonValues {
  bool valid = false;
  std::optional<VODADecimal> comparisonValue;
  std::optional<VODADecimal> maxComparisonValue;
  std::optional<VODADecimal> minComparisonValue;
  bool isValid() const { return valid; }
};

// A number filter that passes its checks without a report, with its comparison values read once:
// the decimals, and the doubles when they read as doubles (else the double path goes the long way,
// which reports). nullptr from prepare() for any other filter, which is evaluated the long way.
struct VODAPreparedNumberFilter {
  int64_t type = 0;
  std::optional<VODADecimal> comparison, minimum, maximum;
  bool doublesRead = false;
  double comparisonDouble = 0, minimumDouble = 0, maximumDouble = 0;

  static std::shared_ptr<const VODAPreparedNumberFilter> prepare(const VODAPBNumberFilter& filter);
  // VODAEvaluateNumberFilterWithDecimal / WithDouble of the filter.
  bool evaluate(const VODADecimal& value) const;
  bool evaluate(double value) const;
};

// What the filters of one event derive from its parameter values (the UTF-16 text, its case folding,
// the decimal of an integer), derived at the first filter that asks and kept for
// the others: one event meets many filters on the same few parameters. A regular expression's answer
// for the text is kept too. Only what is derived without
// a report is kept, so every log line comes as often as without it. Lives for one event's
// evaluation; the values it is asked about must outlive it.
class VODAEventValueForms {
 public:
  struct Forms {
    const VODAValue* value = nullptr;
    std::optional<std::u16string> text;
    std::optional<std::u16string> folded;
    std::optional<VODADecimal> decimal; // of an integer value
    // What each prepared regular-expression filter found in the text (a match abandoned at a
    // limit is not kept: it is tried, and reported, again).
    std::vector<std::pair<const void*, bool>> regexFound;
  };
  // The forms of `value` (found by address), empty at first.
  Forms& of(const VODAValue& value);

 private:
  std::deque<Forms> forms_; // a deque: references stay valid as it grows
};

// A string filter that passes its checks without a report, with its expressions in UTF-16 (and
// folded) and its regular expression compiled, read once. nullptr from prepare() for any other.
struct VODAPreparedStringFilter {
  struct Expression {
    std::u16string text;
    std::u16string folded;
  };
  int64_t type = 0;
  bool caseSensitive = false;
  Expression expression;
  std::vector<Expression> list; // the string elements of an in-list filter
  std::shared_ptr<URegularExpression> regex;

  static std::shared_ptr<const VODAPreparedStringFilter> prepare(const VODAPBStringFilter& filter);
  // VODAEvaluateStringFilter of the filter with a value; `forms` (may be null) are the value's,
  // its text and folding are taken from there or kept there.
  std::optional<bool> evaluate(const std::string& value, VODAEventValueForms::Forms* forms = nullptr) const;
};

// An event filter with its parts read out of the message once, for a caller that evaluates it
// against many events: the event-count filter (nullptr when absent) and each parameter filter with
// its name, complement, and number and string filters (nullptr when absent), each also prepared.
struct VODAPreparedEventFilter {
  struct Parameter {
    std::shared_ptr<VODAPBFilter> filter;
    std::shared_ptr<VODAPBNumberFilter> numberFilter;
    std::shared_ptr<VODAPBStringFilter> stringFilter;
    std::optional<std::string> name;
    bool complement = false;
    std::shared_ptr<const VODAPreparedNumberFilter> number;
    std::shared_ptr<const VODAPreparedStringFilter> string;
  };
  std::shared_ptr<VODAPBEventFilter> filter;
  std::optional<std::string> eventName;
  std::shared_ptr<VODAPBNumberFilter> countFilter;
  bool hasCountFilter = false;
  std::vector<Parameter> parameters;

  static VODAPreparedEventFilter prepare(std::shared_ptr<VODAPBEventFilter> filter);
};

// The event filter is the conjunction of its event-count filter (on the aggregates' lifetime count)
// and its parameter filters; the first one that is false or unevaluable decides.
std::optional<bool> VODAEvaluateEventFilter(const VODAPBEventFilter* filter, const VODAEvent* event,
                                            const VODAEventAggregates* aggregates);
// The same evaluation (and the same log lines) of a prepared filter. `forms` (may be null) keeps what
// is derived from the event's values for the next filter of the same event.
std::optional<bool> VODAEvaluateEventFilter(const VODAPreparedEventFilter& filter, const VODAEvent* event,
                                            const VODAEventAggregates* aggregates,
                                            VODAEventValueForms* forms = nullptr);
std::optional<bool> VODAEvaluatePropertyFilter(const VODAPBPropertyFilter* filter,
                                               const VODAUserAttribute* attribute);
// The number filter takes precedence over the string filter; the value's own type chooses the path.
std::optional<bool> VODAEvaluateFilter(const VODAPBFilter& filter, const VODAValue& value);

bool VODAIsValidNumberFilter(const VODAPBNumberFilter& filter);
std::optional<bool> VODAEvaluateNumberFilterWithDouble(const VODAPBNumberFilter& filter, double value);
std::optional<bool> VODAEvaluateNumberFilterWithInt64(const VODAPBNumberFilter& filter, int64_t value);
std::optional<bool> VODAEvaluateNumberFilterWithDecimal(const VODAPBNumberFilter& filter,
                                                        const VODADecimal& value);

// Validates the string filter; for a regular expression compiles it and, when `regex` is given,
// hands it out.
bool VODAIsValidStringFilterWithRegex(const VODAPBStringFilter& filter, VODARegex* regex);
bool VODAIsValidStringFilter(const VODAPBStringFilter& filter);
// `value` nullptr: nothing (9005).
std::optional<bool> VODAEvaluateStringFilter(const VODAPBStringFilter& filter, const std::string* value);

} // namespace vod
