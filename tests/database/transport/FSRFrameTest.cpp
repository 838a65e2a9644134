/*
 * Exercises the building blocks of a WebSocket connection: writing and masking frames, splitting
 * URLs into request parts, reading the HTTP response head, checking UTF-8 that arrives in pieces,
 * and resolving loopback names. The tests share no fixture or state, so they can run in any order.
 * Table-driven tests stream the failing input into the message, since the line number alone would
 * not identify the case.
 */
#include "database/transport/websocket/FSRFrame.h"

#include "database/transport/websocket/FSRURL.h"
#include "platform/network/HttpResponseHead.h"
#include "platform/network/Resolver.h"
#include "platform/text/Utf8Stream.h"

#include <gtest/gtest.h>

namespace vod {
namespace fsr_frame_test {

struct HeaderCase {
  uint64_t length;
  std::vector<uint8_t> header;
};

TEST(FSRFrameTest, HeadersAreByteExact) {
  // Lengths sit on both sides of each encoding change. Up to 125 the length shares the second byte
  // with mask bit 0x80; 0xFE (0x80 | 126) announces two big-endian bytes and 0xFF (0x80 | 127)
  // announces eight.
  const HeaderCase cases[] = {
      {0, {0x81, 0x80}},
      {125, {0x81, 0x80 | 125}},
      {126, {0x81, 0xFE, 0x00, 0x7E}},
      {65535, {0x81, 0xFE, 0xFF, 0xFF}},
      {65536, {0x81, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
  };
  for (const HeaderCase& c : cases) {
    uint8_t out[kFSRMaxFrameHeaderSize];
    size_t size = FSRWriteFrameHeader(out, kFSROpCodeText, c.length);
    // Only the returned number of bytes is compared, because the rest of the buffer is
    // uninitialised. The masking key is not part of this header.
    EXPECT_EQ(std::vector<uint8_t>(out, out + size), c.header) << c.length;
  }
}

TEST(FSRFrameTest, BuiltFrameCarriesKeyAndMaskedPayload) {
  const uint8_t key[4] = {1, 2, 3, 4};
  const uint8_t payload[5] = {'h', 'e', 'l', 'l', 'o'};
  Bytes frame = FSRBuildFrame(kFSROpCodeBinary, payload, 5, key);
  // Two header bytes, four key bytes, five payload bytes. ASSERT stops the test here, before a
  // short frame would be indexed out of range.
  ASSERT_EQ(frame.size(), 2u + 4u + 5u);
  EXPECT_EQ(frame[0], 0x82);
  EXPECT_EQ(frame[1], 0x85);
  EXPECT_EQ(Bytes(frame.begin() + 2, frame.begin() + 6), Bytes({1, 2, 3, 4}));
  // The key repeats every four bytes: 'o' at index 4 is masked with key[0] again, giving 0x6F ^ 1
  // = 0x6E.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(frame[6 + i], payload[i] ^ key[i % 4]);
}

TEST(FSRFrameTest, MaskingInPiecesEqualsMaskingAtOnce) {
  const uint8_t key[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  Bytes whole = data;
  uint64_t offset = 0;
  FSRMaskBytes(whole.data(), whole.size(), key, offset);
  Bytes pieces = data;
  uint64_t pieceOffset = 0;
  // The sizes add up to 1000 and start pieces at offsets 0, 1, 4, 12 and 25, so some begin in the
  // middle of the key.
  size_t sizes[] = {1, 3, 8, 13, 975};
  size_t at = 0;
  for (size_t size : sizes) {
    // The call advances pieceOffset, which carries the key position onward; restarting at 0 would
    // mask the second piece from key[0] instead of key[1].
    FSRMaskBytes(pieces.data() + at, size, key, pieceOffset);
    at += size;
  }
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(pieceOffset, 1000u);
  // Comparing with the plain XOR catches an error that both ways of masking would share.
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(whole[i], data[i] ^ key[i % 4]);
}

struct UrlCase {
  const char* url;
  const char* hostHeader;
  const char* origin;
  const char* target;
};

TEST(FSRURLTest, HostOriginAndTarget) {
  // Scheme matching ignores case, while the host keeps its spelling. Port 0 counts as no port, an
  // explicit 80 is kept, and a query without a path gets a leading slash.
  const UrlCase cases[] = {
      {"wss://H/", "H", "https://H/", "/"},
      {"ws://H:9000", "H:9000", "http://H:9000/", "/"},
      {"WSS://h.example/.ws?v=5&ns=x", "h.example", "https://h.example/", "/.ws?v=5&ns=x"},
      {"ws://h:0/a", "h", "http://h/", "/a"},
      {"ws://[::1]:80/x?y", "[::1]:80", "http://[::1]:80/", "/x?y"},
      {"ws://h?q=1", "h", "http://h/", "/?q=1"},
  };
  for (const UrlCase& c : cases) {
    auto url = FSRURL::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->hostHeader(), c.hostHeader) << c.url;
    EXPECT_EQ(url->origin(), c.origin) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
}

TEST(FSRURLTest, RefusesWhatCouldBreakTheRequest) {
  // Spaces and line breaks would otherwise reach the request text. The others cover user info, a
  // port above 65535, a percent sign in the host, an empty host, a missing scheme and a non-digit
  // port.
  for (const char* url : {"ws://h/a b", "ws://h/a\r\nX: y", "ws://user@h/", "ws://h:70000/", "ws://h%0d/",
                          "ws:///x", "h/x", "ws://h:12a/"}) {
    EXPECT_FALSE(FSRURL::parse(url)) << url;
  }
}

TEST(HttpResponseHeadTest, ParsesStatusAndFields) {
  HttpResponseHead head;
  EXPECT_EQ(head.append("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"),
            HttpResponseHead::State::kIncomplete);
  // The blank line completes the head, and bytes after it do not invalidate it. Spaces around the
  // value are trimmed, and lookup ignores case.
  EXPECT_EQ(head.append("sec-websocket-accept:  abc= \r\n\r\nleftover"), HttpResponseHead::State::kComplete);
  EXPECT_EQ(head.statusCode(), 101);
  EXPECT_EQ(head.header("Sec-WebSocket-Accept"), "abc=");
  EXPECT_EQ(head.header("upgrade"), "websocket");
  EXPECT_FALSE(head.header("Missing"));
}

TEST(HttpResponseHeadTest, RefusesMalformedAndOversizedHeads) {
  for (const char* text :
       {"HTTP/1.1 10 X\r\n\r\n", "HTTP/2 101 X\r\n\r\n", "HTTP/1.1 101 X\r\nNo colon\r\n\r\n",
        "HTTP/1.1 101 X\r\n folded: x\r\n\r\n", "HTTP/1.1 101 X\r\nA: b\x01\r\n\r\n"}) {
    HttpResponseHead head;
    EXPECT_EQ(head.append(text), HttpResponseHead::State::kInvalid) << text;
  }
  // The 116 bytes exceed the limit of 64 although no blank line has arrived, so an endless head
  // cannot grow while still incomplete.
  HttpResponseHead small(64);
  EXPECT_EQ(small.append("HTTP/1.1 101 X\r\n" + std::string(100, 'a')), HttpResponseHead::State::kTooLarge);
}

TEST(Utf8StreamTest, CutCharacterWaitsInvalidBytesFail) {
  const std::string euro = "\xE2\x82\xAC";
  auto prefix = [](const std::string& s) {
    return validUtf8PrefixLength(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // A character cut off at the end is left out of the length rather than refused, so the caller
  // can retry once more bytes arrive.
  EXPECT_EQ(prefix("ab" + euro.substr(0, 1)), 2u);
  EXPECT_EQ(prefix("ab" + euro.substr(0, 2)), 2u);
  EXPECT_EQ(prefix("ab" + euro), 5u);
  EXPECT_EQ(prefix(std::string("a\0", 2) + euro.substr(0, 2)), 2u); // NUL is a character like any other
  EXPECT_FALSE(prefix("a\xFF"));
  EXPECT_FALSE(prefix("\xC0\xAF"));         // overlong
  EXPECT_FALSE(prefix("\xED\xA0\x80"));     // surrogate
  EXPECT_FALSE(prefix("\xF4\x90\x80\x80")); // above U+10FFFF
  // The literal is split because "\x82a" would be read as one hex escape.
  EXPECT_FALSE(prefix("\xE2\x82"
                      "a")); // broken sequence inside the data
  // The same after plain ASCII runs of every length around a machine word.
  for (size_t run = 1; run <= 17; ++run) {
    std::string ascii(run, 'x');
    EXPECT_EQ(prefix(ascii + euro.substr(0, 2)), run) << run;
    // Both runs and the three-byte character count: a run of 8 gives 2 * 8 + 3 = 19.
    EXPECT_EQ(prefix(ascii + euro + ascii), 2 * run + 3) << run;
    EXPECT_FALSE(prefix(ascii + "\xC0\xAF" + ascii)) << run;
    EXPECT_FALSE(prefix(ascii + "\xE2\x82" + ascii)) << run;
  }
}

TEST(ResolverTest, LocalhostNamesAreLoopback) {
  for (const char* name : {"localhost", "LOCALHOST", "ns.db.localhost", "a.localhost."}) {
    auto result = resolveHost(name);
    ASSERT_TRUE(result.ok()) << name;
    EXPECT_EQ(result.value().front(), "127.0.0.1") << name;
  }
  // The name must end in a whole "localhost" label, so neither a prefix nor a bare suffix match is
  // enough.
  EXPECT_FALSE(isLoopbackHostName("localhost.example"));
  EXPECT_FALSE(isLoopbackHostName("notlocalhost"));
  EXPECT_EQ(resolveHost("10.1.2.3").value(), std::vector<std::string>{"10.1.2.3"});
  EXPECT_FALSE(resolveHost("").ok());
}

} // namespace fsr_frame_test
} // namespace vod
