/*
 * Packs buffers with gzipCompress and unpacks them with gunzip, whose second argument caps the
 * output size. Good input must come back unchanged, damaged input must fail with
 * kGzipCorruptInput, and output above the cap must fail with kGzipOutputTooLarge. The inputs are
 * built in memory, so the tests share no state.
 */
#include "platform/gzip/Gzip.h"

#include <gtest/gtest.h>

namespace vod {
namespace {

Bytes sampleText(size_t n) {
  Bytes b;
  b.reserve(n);
  const std::string phrase = "tasks/global TimeStamp Status Owner User ";
  // The shift changes after 977 bytes: bytes 0 to 976 are the phrase as it stands, the next 977
  // have one added, then two, then none again.
  for (size_t i = 0; b.size() < n; ++i)
    b.push_back(static_cast<uint8_t>(phrase[i % phrase.size()] + (i / 977) % 3));
  return b;
}

TEST(GzipTest, RoundTrips) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}, size_t{3000000}}) {
    // Of these sizes only 1 is odd, so it alone gets random bytes.
    Bytes input = n % 2 ? randomBytes(n) : sampleText(n);
    auto packed = gzipCompress(input);
    ASSERT_TRUE(packed.ok());
    // A gzip member has a 10-byte header and an 8-byte trailer, even when its content is empty.
    ASSERT_GE(packed.value().size(), 18u);
    EXPECT_EQ(packed.value()[0], 0x1f);
    EXPECT_EQ(packed.value()[1], 0x8b);
    auto unpacked = gunzip(packed.value(), n);
    ASSERT_TRUE(unpacked.ok()) << n << " " << unpacked.error().description();
    EXPECT_EQ(unpacked.value(), input) << n;
  }
}

TEST(GzipTest, ReadsZlibStreamsAndConcatenatedMembers) {
  // zlib stream of "hello" (level 6).
  Bytes zlib{0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
  auto r = gunzip(zlib, 100);
  ASSERT_TRUE(r.ok()) << r.error().description();
  EXPECT_EQ(std::string(r.value().begin(), r.value().end()), "hello");

  Bytes two = gzipCompress("abc").value();
  Bytes second = gzipCompress("def").value();
  two.insert(two.end(), second.begin(), second.end());
  auto both = gunzip(two, 100);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(std::string(both.value().begin(), both.value().end()), "abcdef");
}

TEST(GzipTest, RefusesCorruptInput) {
  Bytes good = gzipCompress(sampleText(5000)).value();
  // This drops the 4-byte length and the last byte of the checksum.
  Bytes truncated(good.begin(), good.end() - 5);
  Bytes flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  Bytes badCrc = good;
  // The trailer is a 4-byte CRC and then a 4-byte length, so the sixth byte from the end lies in
  // the CRC.
  badCrc[badCrc.size() - 6] ^= 0x01;
  Bytes trailing = good;
  trailing.push_back('x');
  Bytes inputs[] = {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes{0x1f, 0x8b}, truncated, flipped, badCrc,
                    trailing};
  for (const Bytes& input : inputs) {
    auto r = gunzip(input, 1 << 20);
    ASSERT_FALSE(r.ok()) << input.size();
    EXPECT_EQ(r.error().domain, kGzipErrorDomain);
    EXPECT_EQ(r.error().code, kGzipCorruptInput);
  }
}

TEST(GzipTest, CapsOutputSize) {
  Bytes zeros(1 << 20, 0);
  Bytes packed = gzipCompress(zeros).value();
  EXPECT_LT(packed.size(), 10000u);
  auto r = gunzip(packed, (1 << 20) - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, kGzipOutputTooLarge);
  EXPECT_TRUE(gunzip(packed, 1 << 20).ok());
  EXPECT_TRUE(gunzip(gzipCompress("").value(), 0).ok());
  EXPECT_FALSE(gunzip(gzipCompress("a").value(), 0).ok());
}

} // namespace
} // namespace vod
