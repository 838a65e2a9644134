#include "platform/gzip/GzipStream.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace vod {
namespace {

Bytes sample(size_t size, uint32_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Half repetitive, half noisy, so that the compressor does real work.
    bytes[i] = i % 2 == 0 ? static_cast<uint8_t>('a' + i % 7) : static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

// One stream compressing a run of buffers of every size, in turn, gives for each the bytes the
// one-off compressor gives, and they inflate back to the input.
TEST(GzipStream, EachBufferOfARunComesOutAsTheOneOffCompressorWritesIt) {
  GzipStream stream;
  const size_t sizes[] = {0, 1, 100, 65536, 3, 300000, 65535, 0, 12};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Bytes input = sample(size, seed++);
    Result<Bytes> expected = gzipCompress(ByteView(input));
    Result<Bytes> actual = stream.compress(ByteView(input));
    ASSERT_TRUE(expected);
    ASSERT_TRUE(actual);
    EXPECT_EQ(actual.value(), expected.value());
    Result<Bytes> back = gunzip(ByteView(actual.value()), 1 << 20);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value(), input);
  }
}

// The bytes zlib itself writes in one call for the gzip format at `level`: a reference apart from
// the stream's own code.
Bytes zlibGzip(const Bytes& input, int level) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())));
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A stream at each level, reused across buffers, and the one-off compressor at that level both
// write what zlib writes; a level out of range is refused by both, with the same error.
TEST(GzipStream, EachLevelWritesWhatZlibWrites) {
  uint32_t seed = 7;
  for (int level : {-1, 0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    GzipStream stream(level);
    for (size_t size : {size_t{0}, size_t{5000}, size_t{200000}}) {
      Bytes input = sample(size, seed++);
      Result<Bytes> streamed = stream.compress(ByteView(input));
      Result<Bytes> oneOff = gzipCompress(ByteView(input), level);
      ASSERT_TRUE(streamed);
      ASSERT_TRUE(oneOff);
      EXPECT_EQ(streamed.value(), zlibGzip(input, level));
      EXPECT_EQ(oneOff.value(), streamed.value());
    }
  }
  for (int level : {-2, 10}) {
    SCOPED_TRACE(level);
    GzipStream stream(level);
    Result<Bytes> streamed = stream.compress(ByteView(sample(10, 1)));
    Result<Bytes> oneOff = gzipCompress(ByteView(sample(10, 1)), level);
    ASSERT_FALSE(streamed);
    ASSERT_FALSE(oneOff);
    EXPECT_EQ(streamed.error().domain, kGzipErrorDomain);
    EXPECT_EQ(streamed.error().code, kGzipCompressFailed);
    EXPECT_EQ(oneOff.error().code, kGzipCompressFailed);
  }
}

} // namespace
} // namespace vod
