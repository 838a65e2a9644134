// VODAMonitorContext: one context object of a monitor report (VODAMonitor.h).
//
// A context is null, a string, a number, an error, an exception (with its call-stack symbols when
// known), a redacted identifier, or another object known by its class name and description. The
// monitor shows a context in two forms:
//   plain (console lines of development builds): the string, the number, the error's description,
//     "(nil)" for null, "<redacted>" for an identifier;
//   encoded (store builds and the health sample): no user text at all: "-" for a string or an
//     identifier, a number's decade range, the error's domain, "" for null.
//
// A context only views the objects it was made from (strings, errors, exceptions): it is meant to
// be built in the argument list of a report and must not outlive the objects it views. The monitor
// turns contexts into text before the report call returns.
//
// Identifiers (device, instance and advertising IDs, tokens) reach a report only through
// `redactedIdentifier`, which keeps nothing of the value.
//
// Thread safety: a plain value; views must stay valid while it is used.
#pragma once

#include "platform/text/Error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vod {

class VODAMonitorContext {
 public:
  enum class Kind { kNull, kString, kInteger, kDouble, kError, kException, kRedacted, kObject };

  VODAMonitorContext() = default;
  VODAMonitorContext(std::nullptr_t) {}
  VODAMonitorContext(const char* text) : kind_(text ? Kind::kString : Kind::kNull), text_(text ? text : "") {}
  VODAMonitorContext(std::string_view text) : kind_(Kind::kString), text_(text) {}
  VODAMonitorContext(const std::string& text) : kind_(Kind::kString), text_(text) {}
  VODAMonitorContext(bool value) : kind_(Kind::kInteger), integer_(value ? 1 : 0) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  VODAMonitorContext(T value) : kind_(Kind::kInteger), integer_(static_cast<int64_t>(value)) {}
  VODAMonitorContext(double value) : kind_(Kind::kDouble), double_(value) {}
  VODAMonitorContext(const Error& error) : kind_(Kind::kError), error_(&error) {}
  // `callStackSymbols`: one line per frame, innermost first, when the exception carries them.
  VODAMonitorContext(const Exception& exception, std::span<const std::string> callStackSymbols = {})
      : kind_(Kind::kException), exception_(&exception), symbols_(callStackSymbols) {}

  // An identifier that must not be shown: prints "<redacted>", encodes as "-".
  static VODAMonitorContext redactedIdentifier(std::string_view identifier);
  // Any other object: plain form its description, or "<className address>" when it has none;
  // encoded form "?".
  static VODAMonitorContext object(std::string_view className, const void* address,
                                   std::optional<std::string_view> description);

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return integer_; }
  double doubleValue() const { return double_; }
  const Error* error() const { return error_; }
  const Exception* exception() const { return exception_; }
  std::span<const std::string> callStackSymbols() const { return symbols_; }
  const void* address() const { return address_; }
  bool hasDescription() const { return hasDescription_; }
  std::string_view description() const { return description_; }

 private:
  Kind kind_ = Kind::kNull;
  std::string_view text_; // string; class name of an object
  int64_t integer_ = 0;   // integer numbers and bools
  double double_ = 0;     // floating-point numbers
  const Error* error_ = nullptr;
  const Exception* exception_ = nullptr;
  std::span<const std::string> symbols_;
  const void* address_ = nullptr;
  bool hasDescription_ = false;
  std::string_view description_;
};

} // namespace vod
