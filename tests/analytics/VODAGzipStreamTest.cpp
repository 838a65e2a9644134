#include "analytics/storage/VODAGzipStream.h"

#include <gtest/gtest.h>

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
TEST(VODAGzipStream, EachBufferOfARunComesOutAsTheOneOffCompressorWritesIt) {
  VODAGzipStream stream;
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

} // namespace
} // namespace vod
