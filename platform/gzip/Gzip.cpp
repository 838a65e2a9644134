/*
 * Compresses and decompresses whole buffers through zlib. gzipCompress() is one call of a fresh
 * GzipStream, whose compress() builds the deflate state on first use and resets it on later calls;
 * State::ready tells whether there is a state to free. gunzip() builds an inflate state of its own
 * for each call, and once that is set up its errors leave through the fail lambda, which frees it.
 * Both loops hand zlib the next slice of input and the free room of the output, and grow the
 * output when it is full.
 */
#include "platform/gzip/Gzip.h"

#include "platform/gzip/GzipStream.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <zlib.h>

namespace vod {
namespace {

Error gzipError(int64_t code, std::string detail) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey,
           Value(code == kGzipOutputTooLarge ? "The decompressed data is too large."
                 : code == kGzipCorruptInput ? "The compressed data is corrupt."
                                             : "The data could not be compressed."));
  info.set(kDebugDescriptionKey, Value(std::move(detail)));
  return Error(kGzipErrorDomain, code, std::move(info));
}

// zlib counts in unsigned int; feed larger buffers in slices.
constexpr size_t kSlice = UINT_MAX / 2;

} // namespace

Result<Bytes> gzipCompress(ByteView data, int level) {
  return GzipStream(level).compress(data);
}

struct GzipStream::State {
  z_stream stream{};
  bool ready = false;
  ~State() {
    if (ready) deflateEnd(&stream);
  }
};

GzipStream::GzipStream(int level) : level_(level) {}
GzipStream::~GzipStream() = default;

Result<Bytes> GzipStream::compress(ByteView data) {
  if (level_ < -1 || level_ > 9) return Result<Bytes>(gzipError(kGzipCompressFailed, "invalid level"));
  if (!state_) state_ = std::make_unique<State>();
  z_stream& z = state_->stream;
  if (state_->ready) {
    // A reset keeps the memory zlib has allocated. If it fails, the state is freed here and built
    // anew below.
    state_->ready = deflateReset(&z) == Z_OK;
    if (!state_->ready) deflateEnd(&z);
  }
  if (!state_->ready) {
    // A zeroed struct has null zalloc and zfree, which makes zlib use its default allocators.
    z = z_stream{};
    // 15 window bits + 16: gzip header and trailer.
    if (deflateInit2(&z, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Result<Bytes>(gzipError(kGzipCompressFailed, "deflateInit2 failed"));
    }
    state_->ready = true;
  }
  // Within one call of zlib, room for the bound of the whole output; beyond, grown as it fills.
  Bytes out(data.size() <= kSlice ? deflateBound(&z, static_cast<uLong>(data.size()))
                                  : data.size() / 4 + 256);
  const uint8_t* in = data.data();
  size_t left = data.size();
  size_t produced = 0;
  int rc = Z_OK;
  do {
    size_t slice = std::min(left, kSlice);
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(slice);
    in += slice;
    left -= slice;
    // Only the last slice finishes the stream. Empty input makes one slice of 0 bytes that is
    // finished at once, which gives a valid gzip stream of no data.
    int flush = left ? Z_NO_FLUSH : Z_FINISH;
    do {
      if (produced == out.size()) out.resize(out.size() * 2 + 64);
      size_t room = std::min(out.size() - produced, kSlice);
      z.next_out = out.data() + produced;
      z.avail_out = static_cast<uInt>(room);
      rc = deflate(&z, flush);
      produced += room - z.avail_out;
    } while (rc == Z_OK && (z.avail_in > 0 || flush == Z_FINISH));
  } while (left > 0 && rc == Z_OK);
  if (rc != Z_STREAM_END) {
    // A stream broken off halfway cannot take another buffer. With ready false the next call
    // initialises it anew, and ~State() does not free it a second time.
    deflateEnd(&z);
    state_->ready = false;
    return Result<Bytes>(gzipError(kGzipCompressFailed, "deflate failed"));
  }
  out.resize(produced);
  return Result<Bytes>(std::move(out));
}

Result<Bytes> gunzip(ByteView data, size_t maxOutputSize) {
  z_stream z{};
  // 15 window bits + 32: detect a gzip or zlib header.
  if (inflateInit2(&z, 15 + 32) != Z_OK)
    return Result<Bytes>(gzipError(kGzipCorruptInput, "inflateInit2 failed"));
  // One byte beyond the limit is room enough to notice that the output is too large.
  const size_t limit = maxOutputSize < SIZE_MAX ? maxOutputSize + 1 : SIZE_MAX;
  Bytes out;
  // Guesses four times the input, at least 256 bytes, capped at the limit: 1000 bytes of input
  // with a maximum of 3000 give a buffer of 3001.
  out.resize(std::min<size_t>(std::max<size_t>(std::min(data.size(), SIZE_MAX / 8) * 4, 256), limit));
  size_t produced = 0;
  const uint8_t* in = data.data();
  size_t left = data.size();
  // Only gzip members may follow one another; after a zlib stream any further byte is an error.
  bool gzip = data.size() >= 2 && data.data()[0] == 0x1f && data.data()[1] == 0x8b;
  auto fail = [&](int64_t code, std::string detail) {
    inflateEnd(&z);
    return Result<Bytes>(gzipError(code, std::move(detail)));
  };
  if (left == 0) return fail(kGzipCorruptInput, "empty input");
  for (;;) {
    if (z.avail_in == 0) {
      size_t slice = std::min(left, kSlice);
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(slice);
      in += slice;
      left -= slice;
    }
    if (produced == out.size()) {
      if (out.size() > maxOutputSize) return fail(kGzipOutputTooLarge, "output exceeds the limit");
      out.resize(std::min(out.size() <= SIZE_MAX / 2 ? out.size() * 2 : SIZE_MAX, limit));
    }
    size_t room = std::min(out.size() - produced, kSlice);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (produced > maxOutputSize) return fail(kGzipOutputTooLarge, "output exceeds the limit");
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && left == 0) break;
      // Another gzip member may follow; anything else is trailing garbage. (Slices are parts of one
      // buffer, so the next two bytes are readable even across a slice edge.)
      if (gzip && z.avail_in + left >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b &&
          inflateReset(&z) == Z_OK) {
        // inflateReset() leaves the input position alone, so the next member is read on from here
        // and its output is appended.
        continue;
      }
      return fail(kGzipCorruptInput, "data after the end of the compressed stream");
    }
    if (rc == Z_BUF_ERROR) {
      if (z.avail_in == 0 && left == 0) return fail(kGzipCorruptInput, "truncated input");
      continue; // more output room needed
    }
    if (rc != Z_OK) return fail(kGzipCorruptInput, z.msg ? z.msg : "inflate failed");
    // Input used up with output room to spare means that nothing is pending and the end of the
    // stream is missing. With no room left, another round may still bring output.
    if (z.avail_in == 0 && left == 0 && z.avail_out != 0) return fail(kGzipCorruptInput, "truncated input");
  }
  inflateEnd(&z);
  out.resize(produced);
  return Result<Bytes>(std::move(out));
}

} // namespace vod
