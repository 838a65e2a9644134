// VODServerValue: placeholders for values that the server fills in when it applies a write.
//
// Safe on any thread.
#pragma once

#include "platform/text/Value.h"

namespace vod {

class VODServerValue {
 public:
  VODServerValue() = delete;
  // The shared placeholder {".sv": "timestamp"}: the server's time in milliseconds. The same object
  // on every call, made once.
  static const Dictionary& timestamp();
};

} // namespace vod
