/*
 * Inflates gzip data held in memory through a fixed buffer, adding each piece to the result only
 * after checking the cap. The loop ends well only when a member ends and no input is left; the
 * failure returns carry no data.
 */
#include "backend/http/Gzip.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

namespace vod::backend {

InflateResult gunzip(std::string_view compressed, size_t maxOutput) {
  InflateResult result;
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {InflateStatus::kCorrupt, {}};

  const auto* next = reinterpret_cast<const Bytef*>(compressed.data());
  size_t remaining = compressed.size();
  char buffer[64 * 1024];
  while (true) {
    if (stream.avail_in == 0 && remaining > 0) {
      // avail_in is a uInt, so input longer than UINT_MAX is fed in several chunks.
      size_t chunk = std::min<size_t>(remaining, UINT_MAX);
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = static_cast<uInt>(chunk);
      next += chunk;
      remaining -= chunk;
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    int rc = inflate(&stream, Z_NO_FLUSH);
    size_t produced = sizeof buffer - stream.avail_out;
    if (result.data.size() + produced > maxOutput) {
      inflateEnd(&stream);
      return {InflateStatus::kTooLarge, {}};
    }
    result.data.append(buffer, produced);
    // A full buffer with no input left is not yet an error, since zlib may still hold output for
    // the next round.
    bool inputLeft = stream.avail_in > 0 || remaining > 0;
    if (rc == Z_STREAM_END) {
      if (!inputLeft) break;
      // Another member follows.
      if (inflateReset(&stream) != Z_OK)
        rc = Z_DATA_ERROR;
      else
        continue;
    }
    // Z_OK with all input consumed and room left in the output means the data ended early.
    if (rc != Z_OK || (!inputLeft && stream.avail_out > 0)) {
      inflateEnd(&stream);
      return {InflateStatus::kCorrupt, {}};
    }
  }
  inflateEnd(&stream);
  return result;
}

} // namespace vod::backend
