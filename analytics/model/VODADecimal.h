// VODADecimal: an exact decimal number (sign, at most 38 significant digits, a power-of-ten
// exponent), and the strict recognition and conversion of decimal text that audience comparisons
// and the public interface use.
//
// Decimal text is an optional sign, then digits with an optional trailing point, or optional
// digits, a point and at least one digit ("+.5", "5.", "0005"); no exponent, no separators, no
// blanks, whatever the locale.
//
// Thread safety: values are immutable; the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class VODADecimal {
 public:
  static constexpr int kMaxDigits = 38;

  // The number that decimal text stands for. Like the platform's decimal type, digits beyond the
  // 38th significant one are dropped (the exponent grows instead); a caller that must not lose
  // precision compares description() with its text. nullopt for text that is not decimal text.
  static std::optional<VODADecimal> fromString(std::string_view text);

  bool isNegative() const { return negative_; } // zero is never negative
  bool isZero() const { return digits_.empty(); }
  VODADecimal negated() const;
  // Plain positional text without exponent or trailing zeros: "0.5", "-0.5", "100", "1.5", "0".
  std::string description() const;
  double doubleValue() const;
  // -1, 0 or 1 as this number is below, equal to or above `other`.
  int compare(const VODADecimal& other) const;
  bool operator==(const VODADecimal& other) const { return compare(other) == 0; }

 private:
  VODADecimal() = default;
  int compareMagnitude(const VODADecimal& other) const;

  bool negative_ = false;
  std::string digits_;   // significant digits without leading or trailing zeros; empty for zero
  int64_t exponent_ = 0; // value = digits_ x 10^exponent_
};

// Whether `text` is decimal text. The pattern is compiled on first use under a lock; a failed
// compilation logs 26000 and is tried again by the next call.
bool VODAIsDecimalNumberString(std::string_view text);

// The number of decimal text, or nullopt after logging (level 1): 26001 not decimal text, 26002 not
// convertible, 26003 more significant digits than the decimal type holds.
std::optional<VODADecimal> VODADecimalNumberFromString(std::string_view text);
// The same without a report: nullopt wherever that logs.
std::optional<VODADecimal> VODADecimalNumberFromStringQuietly(std::string_view text);

} // namespace vod
