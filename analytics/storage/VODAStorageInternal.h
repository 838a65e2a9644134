// Helpers shared by the files of VODADatabase (one per area of tables); not part of its interface.
//
// Thread safety: plain functions; the monitor they report to is safe from any thread.
#pragma once

#include "analytics/model/VODAErrors.h"
#include "analytics/model/VODAValue.h"
#include "analytics/monitor/VODALog.h"
#include "platform/text/Value.h"

#include <string>
#include <string_view>
#include <utility>

namespace vod::storageinternal {

inline bool fail(Error* error, int64_t code, std::string_view text) {
  VODASetError(error, code, text);
  return false;
}

// The record's value for `key` unless it is missing or SQL NULL.
inline const Value* present(const Dictionary& record, std::string_view key) {
  const Value* value = record.find(key);
  return value && !value->isNull() ? value : nullptr;
}

// The escape character of every LIKE pattern of the database: "... LIKE ? ESCAPE '!'".
inline constexpr char kLikeEscape = '!';

// `text` as a LIKE pattern that matches exactly that text: its "%", "_" and "!" are escaped.
inline std::string escapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == kLikeEscape || c == '%' || c == '_') out += kLikeEscape;
    out += c;
  }
  return out;
}

// A value as the value columns hold it: a string as text, a double as REAL, an integer as INTEGER.
inline Value storedValue(const VODAValue& value) {
  if (value.isString()) return Value(value.stringValue().value_or(""));
  if (value.isDouble()) return Value(value.doubleValue());
  return Value(value.int64Value());
}

} // namespace vod::storageinternal
