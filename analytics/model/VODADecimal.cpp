/*
 * Parses decimal text into a sign, significant digits and a power-of-ten exponent, and compares
 * and prints numbers in that form without going through binary floating point. Parsing strips
 * leading and trailing zeros, so each number has a single representation, and the comparison
 * depends on that. The free functions put stricter steps around the parser: a regular expression
 * accepts the text, the parser converts it, and the printed result is searched for in the text to
 * notice lost digits. The compiled expression is the only shared state and is guarded by a mutex.
 */
#include "analytics/model/VODADecimal.h"

#include "analytics/monitor/VODALog.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <regex>

namespace vod {
namespace {

// The first alternative takes "5" and "5.", the second ".5" and "1.5"; a lone point or sign
// matches neither.
constexpr const char* kDecimalPattern = R"(^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$)";

std::mutex gPatternMutex;
std::shared_ptr<const std::regex> gPattern; // guarded by gPatternMutex; null until compiled

// Returns a shared pointer, so the caller matches after the lock is released and only compilation
// and the pointer copy are serialised.
std::shared_ptr<const std::regex> decimalPattern() {
  std::lock_guard<std::mutex> lock(gPatternMutex);
  if (gPattern) return gPattern;
  try {
    gPattern =
        std::make_shared<const std::regex>(kDecimalPattern, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error& error) {
    // Nothing is kept: the next call compiles again.
    VODALog(1, 26000, "Unable to initialize decimal number regexp. Regex, error",
            VODAMonitorContext(kDecimalPattern), VODAMonitorContext(error.what()));
    return nullptr;
  }
  return gPattern;
}

} // namespace

// "-012.50" traced: the leading zero is skipped, digits become "1250" with two fraction digits, so
// the exponent is -2; stripping the trailing zero leaves "125" and -1, which is -12.5.
std::optional<VODADecimal> VODADecimal::fromString(std::string_view text) {
  size_t i = 0;
  VODADecimal number;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.negative_ = text[i++] == '-';
  std::string digits;
  int64_t fractionDigits = 0;
  bool point = false;
  bool anyDigit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      anyDigit = true;
      // Counted before the leading-zero skip: in "0.05" the zero after the point is not stored but
      // still shifts the value, giving "5" with exponent -2. Skipping first would turn it into
      // 0.5.
      if (point) ++fractionDigits;
      if (digits.empty() && c == '0') continue; // leading zeros carry nothing
      digits += c;
    } else {
      return std::nullopt;
    }
  }
  // Refuses an empty text, a lone sign and a lone point. A second point has already failed in the
  // loop.
  if (!anyDigit) return std::nullopt;
  int64_t exponent = -fractionDigits;
  if (digits.size() > static_cast<size_t>(kMaxDigits)) {
    // The extra digits are cut, not rounded, and the exponent makes up for them: 40 digits keep
    // the first 38 and add 2 to the exponent.
    exponent += static_cast<int64_t>(digits.size()) - kMaxDigits;
    digits.resize(kMaxDigits);
  }
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  number.digits_ = std::move(digits);
  // Zero gets one form, with no digits, exponent 0 and no sign, so "-0.0" equals "0".
  number.exponent_ = number.digits_.empty() ? 0 : exponent;
  if (number.digits_.empty()) number.negative_ = false;
  return number;
}

VODADecimal VODADecimal::negated() const {
  VODADecimal copy = *this;
  if (!isZero()) copy.negative_ = !negative_;
  return copy;
}

std::string VODADecimal::description() const {
  if (isZero()) return "0";
  std::string out = negative_ ? "-" : "";
  if (exponent_ >= 0) {
    out += digits_;
    out.append(static_cast<size_t>(exponent_), '0');
    return out;
  }
  // The number of digits before the point: "125" with exponent -1 gives 2 and prints "12.5"; "5"
  // with exponent -2 gives -1, so one zero is put after "0." to print "0.05".
  int64_t integerDigits = static_cast<int64_t>(digits_.size()) + exponent_;
  if (integerDigits > 0) {
    out += digits_.substr(0, static_cast<size_t>(integerDigits));
    out += '.';
    out += digits_.substr(static_cast<size_t>(integerDigits));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-integerDigits), '0');
    out += digits_;
  }
  return out;
}

double VODADecimal::doubleValue() const {
  std::string text = description();
  double value = 0;
  // from_chars ignores the locale, so the point in the description is read as a decimal point
  // everywhere.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

int VODADecimal::compareMagnitude(const VODADecimal& other) const {
  if (isZero() || other.isZero()) return isZero() == other.isZero() ? 0 : (isZero() ? -1 : 1);
  // The position of the leading digit decides first, then the digits themselves.
  int64_t order = static_cast<int64_t>(digits_.size()) + exponent_;
  int64_t otherOrder = static_cast<int64_t>(other.digits_.size()) + other.exponent_;
  if (order != otherOrder) return order < otherOrder ? -1 : 1;
  int c = digits_.compare(other.digits_); // no trailing zeros: a prefix is the smaller number
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int VODADecimal::compare(const VODADecimal& other) const {
  if (negative_ != other.negative_) return negative_ ? -1 : 1;
  int magnitude = compareMagnitude(other);
  // Among negative numbers the larger magnitude is the smaller number. Zero is never negative, so
  // the sign test above holds for it too.
  return negative_ ? -magnitude : magnitude;
}

bool VODAIsDecimalNumberString(std::string_view text) {
  std::shared_ptr<const std::regex> pattern = decimalPattern();
  if (!pattern) return false;
  if (text.empty()) return false;
  return std::regex_match(text.begin(), text.end(), *pattern);
}

namespace {

// Carries the reason out of the conversion, so the logging and the quiet function can share it.
enum class DecimalTextFailure { kNone, kNotDecimalText, kNotConvertible, kLossOfPrecision };

std::optional<VODADecimal> decimalFromText(std::string_view text, DecimalTextFailure* failure,
                                           std::string* normalizedText) {
  *failure = DecimalTextFailure::kNone;
  if (!VODAIsDecimalNumberString(text)) {
    *failure = DecimalTextFailure::kNotDecimalText;
    return std::nullopt;
  }
  std::optional<VODADecimal> number = VODADecimal::fromString(text);
  if (!number) {
    *failure = DecimalTextFailure::kNotConvertible;
    return std::nullopt;
  }
  // Gives the text the leading zero that description() prints, so ".5" becomes "0.5" and "-.5"
  // becomes "-0.5" and the search below can match.
  std::string normalized(text);
  if (normalized.rfind("+.", 0) == 0 || normalized.rfind("-.", 0) == 0) {
    normalized.replace(1, 1, "0.");
  } else if (normalized.rfind(".", 0) == 0) {
    normalized.replace(0, 1, "0.");
  }
  std::string expected = number->isNegative() ? number->negated().description() : number->description();
  // Searched for rather than compared, because the text may hold a sign and extra zeros: "+0005"
  // contains "5" and "1.50" contains "1.5". A 40-digit whole number ending in a nonzero digit
  // prints with two zeros at its end and is not found.
  if (normalized.find(expected) == std::string::npos) {
    *failure = DecimalTextFailure::kLossOfPrecision;
    *normalizedText = std::move(normalized);
    return std::nullopt;
  }
  return number;
}

} // namespace

std::optional<VODADecimal> VODADecimalNumberFromString(std::string_view text) {
  DecimalTextFailure failure;
  std::string normalized;
  std::optional<VODADecimal> number = decimalFromText(text, &failure, &normalized);
  switch (failure) {
  case DecimalTextFailure::kNone:
    break;
  case DecimalTextFailure::kNotDecimalText:
    VODALog(1, 26001, "String value does not represent a numeric value. Value", VODAMonitorContext(text));
    break;
  case DecimalTextFailure::kNotConvertible:
    VODALog(1, 26002, "Unable to create a NSDecimalNumber from string value. Value",
            VODAMonitorContext(text));
    break;
  case DecimalTextFailure::kLossOfPrecision:
    VODALog(1, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
            VODAMonitorContext(normalized));
    break;
  }
  return number;
}

std::optional<VODADecimal> VODADecimalNumberFromStringQuietly(std::string_view text) {
  DecimalTextFailure failure;
  std::string normalized;
  return decimalFromText(text, &failure, &normalized);
}

} // namespace vod
