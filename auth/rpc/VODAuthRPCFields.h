// Readers of reply entries shared by the responses. Each gives the field's empty value (nullopt or
// false) when the entry is missing or of another JSON type than the field's.
#pragma once

#include "platform/network/Url.h"
#include "platform/text/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace vod::rpc {

std::optional<std::string> stringEntry(const Dictionary& dictionary, std::string_view key);
// The truth value of a JSON boolean or number; false otherwise.
bool boolEntry(const Dictionary& dictionary, std::string_view key);
// The "expiresIn" convention: a string entry gives now + its leading decimal number of seconds (0
// when it does not begin with one); anything else gives nullopt.
std::optional<double> expirationDateEntry(const Dictionary& dictionary, std::string_view key);
// The "photoUrl" convention: the URL parsed from a string entry.
std::optional<Url> URLEntry(const Dictionary& dictionary, std::string_view key);
// The structure itself, or a string holding it as UTF-8 JSON; nullopt unless it is the wanted kind.
std::optional<Dictionary> dictionaryOrJSONStringEntry(const Dictionary& dictionary, std::string_view key);
std::optional<Array> arrayOrJSONStringEntry(const Dictionary& dictionary, std::string_view key);
std::optional<Array> arrayEntry(const Dictionary& dictionary, std::string_view key);

// Body builders.
inline void putString(Dictionary& body, const char* key, const std::optional<std::string>& value) {
  if (value) body.set(key, Value(*value));
}
inline void putFlag(Dictionary& body, const char* key, bool flag) {
  if (flag) body.set(key, Value(true));
}

} // namespace vod::rpc
