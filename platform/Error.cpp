/*
 * Makes the readable texts of an Error: a string description in the user info wins, otherwise
 * domain and code form the sentence.
 */
#include "platform/Error.h"

namespace vod {

std::string Error::localizedDescription() const {
  if (const Value* d = userInfo.find(kLocalizedDescriptionKey); d && d->isString()) return d->asString();
  return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() + "\"";
}

} // namespace vod
