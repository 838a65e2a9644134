#include "app/CommentSize.h"

#include "platform/text/Json.h"

#include <limits>

namespace vod::app {

size_t writeMessageBytes(std::string_view path, const Value& record) {
  Result<std::string> text = writeJson(record);
  // A record that cannot be written as JSON cannot be sent either.
  if (!text.ok()) return std::numeric_limits<size_t>::max();
  return kWriteEnvelopeBytes + path.size() + text.value().size();
}

bool fitsOneMessage(std::string_view path, const Value& record) {
  return writeMessageBytes(path, record) <= kDatabaseMessageBytes;
}

} // namespace vod::app
