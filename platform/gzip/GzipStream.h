// GzipStream: gzip compression of one buffer after another, each to the bytes gzipCompress gives at
// the same level, with zlib's compressor state kept from one call to the next (reset rather than
// built and freed each time): compressing a run of buffers neither allocates nor frees that state
// per buffer. gzipCompress itself is one call of a fresh stream.
//
// Thread safety: none; used from one thread (or queue) at a time.
#pragma once

#include "platform/gzip/Gzip.h"

#include <memory>

namespace vod {

class GzipStream {
 public:
  // `level` as for gzipCompress: 0..9, or -1 for the default; any other is refused by compress().
  explicit GzipStream(int level = -1);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // gzipCompress(data, level): the same bytes, the same errors. After an error the next call
  // starts from a fresh compressor.
  Result<Bytes> compress(ByteView data);

 private:
  struct State;
  int level_;
  std::unique_ptr<State> state_;
};

} // namespace vod
