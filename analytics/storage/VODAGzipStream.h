// VODAGzipStream: gzip compression of one buffer after another, to the bytes gzipCompress gives,
// with zlib's compressor state kept from one call to the next (reset rather than built and freed
// each time): storing a run of bundles neither allocates nor returns that state per bundle.
//
// Thread safety: none; used from one queue at a time (the database's).
#pragma once

#include "platform/text/Gzip.h"

#include <memory>

namespace vod {

class VODAGzipStream {
 public:
  VODAGzipStream();
  ~VODAGzipStream();
  VODAGzipStream(const VODAGzipStream&) = delete;
  VODAGzipStream& operator=(const VODAGzipStream&) = delete;

  // gzipCompress(data) at the default level: the same bytes, the same errors.
  Result<Bytes> compress(ByteView data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace vod
