#include "analytics/storage/VODAGzipStream.h"

#include <climits>
#include <zlib.h>

namespace vod {

struct VODAGzipStream::State {
  z_stream stream{};
  bool ready = false;
  ~State() {
    if (ready) deflateEnd(&stream);
  }
};

VODAGzipStream::VODAGzipStream() = default;
VODAGzipStream::~VODAGzipStream() = default;

Result<Bytes> VODAGzipStream::compress(ByteView data) {
  // Beyond what one call of zlib takes, the one-off compressor slices the input.
  if (data.size() > UINT_MAX / 2) return gzipCompress(data);
  if (!state_) state_ = std::make_unique<State>();
  z_stream& z = state_->stream;
  if (state_->ready) {
    state_->ready = deflateReset(&z) == Z_OK;
    if (!state_->ready) deflateEnd(&z);
  }
  if (!state_->ready) {
    z = z_stream{};
    // The settings of gzipCompress: default level, 15 window bits + 16 (gzip header and trailer).
    state_->ready =
        deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!state_->ready) return gzipCompress(data); // and its error
  }
  Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
    // Not expected within the bound; the one-off compressor answers as it would.
    deflateEnd(&z);
    state_->ready = false;
    return gzipCompress(data);
  }
  out.resize(z.total_out);
  return Result<Bytes>(std::move(out));
}

} // namespace vod
