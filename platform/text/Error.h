// Error values and named exceptions.
//
// `Error` is a plain value (domain, integer code, user info) handed to completions; an absent error
// is an empty std::optional<Error>. `Exception` is what public interfaces raise for invalid
// arguments: a name ("InvalidPathValidation") and a reason, both the system's own texts.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace vod {

// The user-info key of an error's readable description.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
// The user-info key of the error that caused this one.
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
// The user-info key of a developer-facing detail of what went wrong.
inline constexpr const char* kDebugDescriptionKey = "NSDebugDescription";

// The general error domain and the codes the data readers and writers use: unreadable JSON or
// property-list text, and a value that cannot be written in the asked format.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr int64_t kCorruptDataErrorCode = 3840;
inline constexpr int64_t kWriteInvalidErrorCode = 3852;

struct Error;
using OptionalError = std::optional<Error>;

struct Error {
  std::string domain;
  int64_t code = 0;
  Dictionary userInfo;

  Error() = default;
  Error(std::string domain, int64_t code, Dictionary userInfo = {})
      : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}

  // The user info's description when present, else "The operation couldn't be completed.
  // (<domain> error <code>.)".
  std::string localizedDescription() const;
  // "Error Domain=<domain> Code=<code> \"<description>\"" for logs.
  std::string description() const;

  // An error as a plain value, so that it can sit in another error's user info (under
  // kUnderlyingErrorKey): a dictionary {"domain": string, "code": integer, "userInfo": dictionary}.
  Value asValue() const;
  // The error of a value made by asValue(); nullopt for anything else.
  static OptionalError fromValue(const Value& value);
  // The error under kUnderlyingErrorKey, when there is one.
  OptionalError underlyingError() const;

  bool operator==(const Error& other) const {
    return domain == other.domain && code == other.code && userInfo == other.userInfo;
  }
};

class Exception : public std::exception {
 public:
  Exception(std::string name, std::string reason, Dictionary userInfo = {})
      : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {}

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const Dictionary& userInfo() const { return userInfo_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
  Dictionary userInfo_;
};

// Names of the general exceptions.
inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kRangeException = "NSRangeException";
inline constexpr const char* kGenericException = "NSGenericException";

} // namespace vod
