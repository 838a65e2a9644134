/*
 * Holds the digests, HMACs, encoders, random source, UUIDs and RSA keys to results that can be
 * seen from outside. Where the output is fixed, it is compared as hex with known answers, so a
 * fault in hexEncode would show up in the digest tests as well. Encoders are also run through
 * their decoders, and decoders and key parsers are given malformed input, which must produce an
 * empty result. Random output is checked for size, form and difference.
 */
#include "platform/crypto/Crypto.h"

#include "platform/crypto/ShortTextSha1.h"
#include "platform/crypto/Uuid.h"

#include <atomic>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace vod {
namespace {

TEST(CryptoTest, DigestKnownAnswers) {
  struct Case {
    // A function pointer lets one loop drive all three digests over the same table.
    Bytes (*fn)(ByteView);
    std::string input;
    const char* hex;
  } cases[] = {
      {sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {sha256, std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  // The input is cut to 20 characters so that a failure does not print a million letters.
  for (const auto& c : cases) EXPECT_EQ(hexEncode(c.fn(c.input)), c.hex) << c.input.substr(0, 20);
  EXPECT_EQ(hexEncode(sha1(Bytes{'a', 'b', 'c'})), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The short-text digest answers the known digests, one text after another on one thread (each
// from a fresh copy of the initialised context) and on several threads at once.
TEST(CryptoTest, ShortTextSha1KnownAnswers) {
  const std::pair<std::string, const char*> cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
  };
  auto digestOf = [](const std::string& text) {
    uint8_t out[20];
    shortTextSha1(text, out);
    return hexEncode(ByteView(out, sizeof out));
  };
  // The second round digests every text again after the others, so state left over from an earlier
  // call would change an answer.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [text, hex] : cases) EXPECT_EQ(digestOf(text), hex) << text.substr(0, 20);
  }
  std::vector<std::thread> threads;
  // The threads count mismatches here, and the single assertion is made once they have been
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // With 200 turns over four cases, each thread digests each text 50 times, the two-block
        // text and the 1000-byte one included.
        const auto& [text, hex] = cases[i % 4];
        if (digestOf(text) != hex) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CryptoTest, HmacKnownAnswers) {
  // RFC 2202 and RFC 4231 test cases.
  Bytes key20(20, 0x0b);
  EXPECT_EQ(hexEncode(hmacSha1(key20, "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hexEncode(hmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hexEncode(hmacSha256(key20, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 131 bytes is more than the 64-byte block of SHA-256, so HMAC has to hash the key first; the
  // shorter keys above do not reach that path.
  Bytes longKey(131, 0xaa);
  EXPECT_EQ(hexEncode(hmacSha256(longKey, "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmacSha256("", "").size(), 32u);
}

TEST(CryptoTest, Base64Vectors) {
  // RFC 4648 section 10.
  const char* vectors[][2] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base64Encode(v[0]), v[1]);
    auto back = base64Decode(v[1]);
    ASSERT_TRUE(back) << v[1];
    EXPECT_EQ(std::string(back->begin(), back->end()), v[0]);
  }
  EXPECT_EQ(base64Decode("Zm8"), (Bytes{'f', 'o'})); // padding left out
  // Besides wrong padding, spaces, newlines and the web-safe letters, two entries have stray bits:
  // in "Zh==" the h is 33, binary 100001, whose low four bits belong to no byte and must be zero.
  // "Zm9=" fails likewise on its low two bits.
  const char* bad[] = {
      "Zg=", "Z", "Zm9v YmFy", "Zm9v\n", "Zm-_", "Zh==", "Zm9=", "====", "Zg===", "Z===", "Zm=v"};
  for (const char* b : bad) EXPECT_FALSE(base64Decode(b)) << b;
}

TEST(CryptoTest, WebSafeBase64) {
  // These bytes split into the six-bit values 62, 63, 62, 63, 63 and 32, so the output is full of
  // the two characters in which the alphabets differ.
  Bytes data{0xfb, 0xff, 0xbf, 0xfe};
  EXPECT_EQ(base64Encode(data), "+/+//g==");
  EXPECT_EQ(webSafeBase64Encode(data), "-_-__g==");
  EXPECT_EQ(webSafeBase64Encode(data, false), "-_-__g");
  EXPECT_EQ(webSafeBase64Decode("-_-__g=="), data);
  EXPECT_EQ(webSafeBase64Decode("-_-__g"), data);
  EXPECT_FALSE(webSafeBase64Decode("+/+//g=="));
  EXPECT_FALSE(base64Decode("-_-__g=="));
  // Lengths 0 to 69 cover all three remainders modulo 3, and even lengths are written with
  // padding, odd ones without.
  for (size_t n = 0; n < 70; ++n) {
    Bytes random = randomBytes(n);
    EXPECT_EQ(base64Decode(base64Encode(random)), random);
    EXPECT_EQ(webSafeBase64Decode(webSafeBase64Encode(random, n % 2 == 0)), random);
  }
}

TEST(CryptoTest, Hex) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x7f, 0xab, 0xff}), "007fabff");
  EXPECT_EQ(hexDecode("007FabfF"), (Bytes{0x00, 0x7f, 0xab, 0xff}));
  // Empty text is valid and gives empty bytes, which is different from the failures below.
  EXPECT_EQ(hexDecode(""), Bytes{});
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_FALSE(hexDecode("0x"));
}

TEST(CryptoTest, RandomBytesDiffer) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  Bytes a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(UuidTest, FormatAndUniqueness) {
  // The third group must start with 4, the version, and the fourth with 8, 9, A or B, the variant;
  // lower-case digits are refused.
  std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string uuid = randomUuidString();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  // The set drops duplicates, so 1000 entries mean that no two UUIDs were equal.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(CryptoTest, RsaKeysRoundTripThroughPkcs1AndSign) {
  std::shared_ptr<const RsaKey> key = RsaKey::generate(2048);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->isPrivate());
  EXPECT_EQ(key->blockSize(), 256u);
  // The size adds up as a 4-byte SEQUENCE header, 4 + 257 bytes for the modulus, whose top bit
  // calls for a leading zero, and 2 + 3 bytes for the exponent: 270.
  Bytes publicDer = key->publicKeyData();
  // PKCS#1 RSAPublicKey: a SEQUENCE of two INTEGERs, 270 bytes for a 2048-bit modulus and 65537.
  ASSERT_EQ(publicDer.size(), 270u);
  EXPECT_EQ(publicDer[0], 0x30);

  auto publicKey = RsaKey::fromPublicKeyData(publicDer);
  auto privateKey = RsaKey::fromPrivateKeyData(key->privateKeyData());
  ASSERT_TRUE(publicKey && privateKey);
  EXPECT_FALSE(publicKey->isPrivate());
  // A key read from its public half has no private data to give, and signing with it fails below.
  EXPECT_TRUE(publicKey->privateKeyData().empty());
  EXPECT_EQ(privateKey->publicKeyData(), publicDer);

  Bytes message = {'h', 'i'};
  std::optional<Bytes> signature = privateKey->signSha256(message);
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(publicKey->verifySha256(message, *signature));
  EXPECT_FALSE(publicKey->verifySha256(Bytes{'h', 'o'}, *signature));
  EXPECT_FALSE(publicKey->signSha256(message));

  Bytes trailing = publicDer;
  // The parser must use up its input exactly: one byte too many or one too few is refused, as is a
  // public key offered as a private one.
  trailing.push_back(0);
  EXPECT_FALSE(RsaKey::fromPublicKeyData(trailing));
  EXPECT_FALSE(RsaKey::fromPublicKeyData(Bytes(publicDer.begin(), publicDer.end() - 1)));
  EXPECT_FALSE(RsaKey::fromPrivateKeyData(publicDer));
  EXPECT_FALSE(RsaKey::fromPublicKeyData(Bytes()));
  EXPECT_FALSE(RsaKey::generate(512));
}

} // namespace
} // namespace vod
