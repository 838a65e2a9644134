/*
 * Turns errors into text, and into plain values and back so that one error can sit inside another.
 * description() builds on localizedDescription(), and underlyingError() relies on fromValue() to
 * rebuild the nested error.
 */
#include "platform/text/Error.h"

namespace vod {

std::string Error::localizedDescription() const {
  // A description that is not a string counts as missing, and the text is then built from domain
  // and code.
  if (const Value* d = userInfo.find(kLocalizedDescriptionKey); d && d->isString()) return d->asString();
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() + "\"";
}

Value Error::asValue() const {
  return Value(Dictionary{{"domain", Value(domain)}, {"code", Value(code)}, {"userInfo", Value(userInfo)}});
}

OptionalError Error::fromValue(const Value& value) {
  const Value* domain = value.find("domain");
  const Value* code = value.find("code");
  const Value* info = value.find("userInfo");
  // All three entries are checked before any is read, so no half-filled error comes out.
  if (!domain || !domain->isString() || !code || !code->isInteger() || !info || !info->isDictionary())
    return std::nullopt;
  return Error(domain->asString(), code->asInt64(), info->asDictionary());
}

OptionalError Error::underlyingError() const {
  const Value* underlying = userInfo.find(kUnderlyingErrorKey);
  return underlying ? fromValue(*underlying) : std::nullopt;
}

} // namespace vod
