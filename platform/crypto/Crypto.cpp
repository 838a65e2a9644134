/*
 * Wraps OpenSSL's digests, HMAC, random generator and RSA keys, and does base64 and hex with its
 * own code. SHA and MD5 digests go through digestInto and its per-thread context; both base64
 * alphabets share one encoder and one decoder that differ only in their tables. RSA keys are
 * generated or decoded from DER, get their owner in RsaKey::wrap and leave again through
 * encodeRsa. Digest, HMAC and random failures throw, while malformed text, unreadable keys and
 * failed signing come back as an empty optional or a null pointer.
 */
#include "platform/crypto/Crypto.h"

#include "platform/text/Error.h"

#include <array>
#include <climits>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace vod {
namespace {

// The first initialisation decides whether the library registers its at-exit clean-up, so this
// runs before main, ahead of any library (HTTP, the backend's TLS) that would initialise it.
[[gnu::constructor]] void initializeCryptoLibraryAtLoad() {
  initializeCryptoLibrary();
}

// Digests are hot (a database node hash is one SHA-1 per node), so each algorithm is fetched once
// for the process and every thread reuses one context; the one-shot calls look the algorithm up
// on every call.
const EVP_MD* fetchedDigest(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}

// Writes the digest of `data` to `out` (EVP_MAX_MD_SIZE bytes) and answers its length.
unsigned int digestInto(const EVP_MD* md, ByteView data, unsigned char* out) {
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  // One context per thread needs no lock, and its destructor frees it when the thread ends.
  // EVP_DigestInit_ex2 restarts it on every call, so nothing carries over from an earlier digest,
  // even one that failed halfway.
  thread_local Context context;
  unsigned int length = 0;
  if (context.ctx == nullptr || EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, out, &length) != 1) {
    throw Exception(kInternalInconsistencyException, "Digest failed");
  }
  return length;
}

Bytes digest(const EVP_MD* md, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = digestInto(md, data, out);
  return Bytes(out, out + length);
}

const EVP_MD* sha1Digest() {
  static const EVP_MD* const md = fetchedDigest("SHA1", EVP_sha1());
  return md;
}

Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
  // HMAC takes the key length as an int, so a longer key would be cut by the cast below.
  if (key.size() > INT_MAX) throw Exception(kInvalidArgumentException, "HMAC key too long");
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  static const uint8_t kEmpty = 0;
  // An empty view may have a null data pointer, and OpenSSL can read a null key as "no key given".
  // Pointing at a real byte with length zero makes it an empty key.
  const uint8_t* keyData = key.size() ? key.data() : &kEmpty;
  if (!HMAC(md, keyData, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length)) {
    throw Exception(kInternalInconsistencyException, "HMAC failed");
  }
  out.resize(length);
  return out;
}

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kWebSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each 12-bit value as its two characters, so that a group of three bytes takes two lookups.
using PairTable = std::array<std::array<char, 2>, 4096>;

// The upper six bits of the index pick the first character and the lower six the second: entry 1
// is "AB", entry 64 is "BA".
constexpr PairTable makePairs(const char* alphabet) {
  PairTable t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}

constexpr PairTable kStandardPairs = makePairs(kStandardAlphabet);
constexpr PairTable kWebSafePairs = makePairs(kWebSafeAlphabet);

void appendEncoded(ByteView data, const char* alphabet, bool padded, std::string& out) {
  // This compares addresses, not text: callers must pass one of the two alphabet arrays above,
  // since any other pointer gets the standard pairs.
  const PairTable& pairs = alphabet == kWebSafeAlphabet ? kWebSafePairs : kStandardPairs;
  const uint8_t* p = data.data();
  const size_t n = data.size();
  const size_t rest = n % 3;
  // Five bytes make one full group (4 characters) and a rest of 2, which adds 4 characters padded
  // or 3 unpadded: 8 or 7 in all. The writes below must fill exactly this many.
  const size_t length = n / 3 * 4 + (rest == 0 ? 0 : (padded ? 4 : rest + 1));
  // Written in place: one resize, then each group of three bytes as two pairs of characters.
  const size_t mark = out.size();
  out.resize(mark + length);
  char* o = out.data() + mark;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, give "TW" and the lower 12, 0x16E, give "Fu".
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    char group[4] = {pairs[v >> 12][0], pairs[v >> 12][1], pairs[v & 4095][0], pairs[v & 4095][1]};
    std::memcpy(o, group, 4);
    o += 4;
  }
  // The missing bytes count as zero bits. A single 0x4D gives the values 19 and 16, so "TQ", and
  // "TQ==" when padded.
  if (rest) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (padded) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
}

std::string encode(ByteView data, const char* alphabet, bool padded) {
  std::string out;
  appendEncoded(data, alphabet, padded, out);
  return out;
}

using DecodeTable = std::array<int8_t, 256>;

// Characters outside the alphabet map to -1. That includes '=', so padding anywhere but at the end
// makes decode fail.
constexpr DecodeTable makeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& e : t) e = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = makeTable(kStandardAlphabet);
constexpr DecodeTable kWebSafeTable = makeTable(kWebSafeAlphabet);

std::optional<Bytes> decode(std::string_view text, const DecodeTable& table) {
  // Padding, when present, must complete the last group of four.
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // "TQ==" and "TQ" are both accepted, but "TQ=" is not: its length of 3 is no multiple of four.
  if (padding && text.size() % 4 != 0) return std::nullopt;
  std::string_view body = text.substr(0, text.size() - padding);
  // One leftover character carries only 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits wait in `acc` between characters, so it cannot overflow. For "TQ", 19 and
    // then 16 make 1232 in 12 bits: the upper 8 are 0x4D and the remaining 4 are zero. "TR" leaves
    // a 1 there and is refused after the loop.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt; // unused bits of the last character must be zero
  return out;
}

} // namespace

Bytes sha1(ByteView data) {
  return digest(sha1Digest(), data);
}
void sha1(ByteView data, uint8_t (&out)[20]) {
  // digestInto asks for room for the largest digest, so the result lands in a full-size buffer
  // before its 20 bytes are copied out.
  unsigned char full[EVP_MAX_MD_SIZE];
  digestInto(sha1Digest(), data, full);
  std::memcpy(out, full, sizeof out);
}
Bytes sha256(ByteView data) {
  static const EVP_MD* const md = fetchedDigest("SHA256", EVP_sha256());
  return digest(md, data);
}
Bytes md5(ByteView data) {
  static const EVP_MD* const md = fetchedDigest("MD5", EVP_md5());
  return digest(md, data);
}
Bytes hmacSha1(ByteView key, ByteView data) {
  return hmac(EVP_sha1(), key, data);
}
Bytes hmacSha256(ByteView key, ByteView data) {
  return hmac(EVP_sha256(), key, data);
}

void initializeCryptoLibrary() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

Bytes randomBytes(size_t count) {
  Bytes out(count);
  size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int count; pieces of at most 1 MiB keep the cast in range for any
    // size_t. A count of zero never enters the loop.
    int chunk = static_cast<int>(std::min<size_t>(count - done, 1 << 20));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      throw Exception(kInternalInconsistencyException, "The secure random generator failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string base64Encode(ByteView data) {
  return encode(data, kStandardAlphabet, true);
}
void appendBase64Encode(ByteView data, std::string& out) {
  appendEncoded(data, kStandardAlphabet, true, out);
}
std::optional<Bytes> base64Decode(std::string_view text) {
  return decode(text, kStandardTable);
}
std::string webSafeBase64Encode(ByteView data, bool padded) {
  return encode(data, kWebSafeAlphabet, padded);
}
std::optional<Bytes> webSafeBase64Decode(std::string_view text) {
  return decode(text, kWebSafeTable);
}

std::string hexEncode(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data.data()[i] >> 4];
    out[2 * i + 1] = kHex[data.data()[i] & 15];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  // Answers -1 for a character that is no hex digit; both halves are checked before they are
  // combined. "4d" gives 4 and 13, so 4 << 4 | 13 is 77.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

} // namespace vod

// RsaKey

namespace vod {
namespace {

EVP_PKEY* asKey(void* p) {
  return static_cast<EVP_PKEY*>(p);
}

// Reads PKCS#1 DER of the given selection; nullptr unless all of `der` is one key.
EVP_PKEY* decodeRsa(ByteView der, int selection, const char* structure) {
  if (der.size() == 0) return nullptr;
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, "RSA", selection, nullptr, nullptr);
  if (!ctx) return nullptr;
  const unsigned char* p = der.data();
  size_t left = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  // The decoder moves `left` down as it reads, so a remainder means bytes after the key. A key may
  // already have been built by then and must be freed; EVP_PKEY_free accepts null.
  if (ok != 1 || left != 0) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

// The caller keeps `pkey`. OpenSSL allocates `out`, which is copied and freed here; a failure
// gives empty Bytes.
Bytes encodeRsa(const EVP_PKEY* pkey, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", structure, nullptr);
  if (!ctx) return {};
  unsigned char* out = nullptr;
  size_t length = 0;
  Bytes result;
  if (OSSL_ENCODER_to_data(ctx, &out, &length) == 1) result.assign(out, out + length);
  OPENSSL_free(out);
  OSSL_ENCODER_CTX_free(ctx);
  return result;
}

} // namespace

// Takes ownership of `pkey`, which the RsaKey destructor frees. A null key passes through as
// nullptr, so the factories need no failure check of their own.
std::shared_ptr<const RsaKey> RsaKey::wrap(void* pkey, bool isPrivate) {
  if (!pkey) return nullptr;
  return std::shared_ptr<const RsaKey>(new RsaKey(pkey, isPrivate));
}

RsaKey::~RsaKey() {
  EVP_PKEY_free(asKey(pkey_));
}

std::shared_ptr<const RsaKey> RsaKey::generate(int bits) {
  if (bits < 1024) return nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (!ctx) return nullptr;
  EVP_PKEY* pkey = nullptr;
  // The three steps must run in this order, and the first failure skips the rest. The context is
  // freed on either path.
  if (EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
      EVP_PKEY_generate(ctx, &pkey) != 1) {
    pkey = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return wrap(pkey, true);
}

std::shared_ptr<const RsaKey> RsaKey::fromPublicKeyData(ByteView der) {
  return wrap(decodeRsa(der, EVP_PKEY_PUBLIC_KEY, "type-specific"), false);
}

std::shared_ptr<const RsaKey> RsaKey::fromPrivateKeyData(ByteView der) {
  return wrap(decodeRsa(der, EVP_PKEY_KEYPAIR, "type-specific"), true);
}

size_t RsaKey::blockSize() const {
  return static_cast<size_t>(EVP_PKEY_get_size(asKey(pkey_)));
}

Bytes RsaKey::publicKeyData() const {
  return encodeRsa(asKey(pkey_), EVP_PKEY_PUBLIC_KEY, "type-specific");
}

Bytes RsaKey::privateKeyData() const {
  if (!isPrivate_) return {};
  return encodeRsa(asKey(pkey_), EVP_PKEY_KEYPAIR, "type-specific");
}

// Going through DER builds a separate key object without the private numbers, so the result does
// not depend on this key's lifetime. If encoding fails, the empty data decodes to nullptr.
std::shared_ptr<const RsaKey> RsaKey::publicKey() const {
  Bytes der = publicKeyData();
  return fromPublicKeyData(der);
}

std::optional<Bytes> RsaKey::signSha256(ByteView data) const {
  if (!isPrivate_) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return std::nullopt;
  Bytes signature(blockSize());
  // Goes in as the room available and comes back as the bytes written, to which the signature is
  // then trimmed.
  size_t length = signature.size();
  bool ok = EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, asKey(pkey_), nullptr) == 1 &&
            EVP_DigestSign(ctx, signature.data(), &length, data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  signature.resize(length);
  return signature;
}

// Works with a private key too, since that holds the public half. A mismatch, a malformed
// signature and a library error all answer false, because only a return of exactly 1 counts.
bool RsaKey::verifySha256(ByteView data, ByteView signature) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, asKey(pkey_), nullptr) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

} // namespace vod
