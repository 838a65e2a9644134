// Internal to the websocket client's source files (FSRWebSocket*.cpp). Include it nowhere else.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Value.h"

#include <string>

namespace vod::srwebsocket {

inline Error makeError(const char* domain, int64_t code, std::string description) {
  return Error(domain, code, Dictionary{{kLocalizedDescriptionKey, std::move(description)}});
}

} // namespace vod::srwebsocket
