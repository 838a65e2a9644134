// Digests, HMAC, secure random bytes, RSA keys and signatures, and the text encodings of bytes
// (base64, web-safe base64, hex).
//
// Thread safety: every function may be called from any number of threads at once.
#pragma once

#include "platform/text/Value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

// Sets the crypto library up for this process without its at-exit clean-up: worker-pool and
// network threads may still draw random bytes or run TLS while the process exits, and must not find
// the library torn down. Runs before main in every program that links the platform's crypto; the
// TLS and HTTP layers call it again before their first use (later calls do nothing).
void initializeCryptoLibrary();

Bytes sha1(ByteView data); // 20 bytes
// The same digest into the caller's 20 bytes, without allocating (for hot paths).
void sha1(ByteView data, uint8_t (&out)[20]);
Bytes sha256(ByteView data); // 32 bytes
Bytes md5(ByteView data);    // 16 bytes; for checksums only, never for security
Bytes hmacSha1(ByteView key, ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);

// `count` bytes from the system's secure random generator. Raises NSInternalInconsistencyException
// when the generator fails (it is never weakened to a non-secure source).
Bytes randomBytes(size_t count);

// Standard base64 (RFC 4648 section 4) with '=' padding.
std::string base64Encode(ByteView data);
// Appends the same text to `out`.
void appendBase64Encode(ByteView data, std::string& out);
// Decodes standard base64; padding may be left out. Nullopt for any other character (white space
// included), a wrong length or non-zero unused bits.
std::optional<Bytes> base64Decode(std::string_view text);

// Web-safe base64 (RFC 4648 section 5: '-' and '_'), with or without '=' padding.
std::string webSafeBase64Encode(ByteView data, bool padded = true);
// Decodes web-safe base64, padded or not; nullopt as for base64Decode.
std::optional<Bytes> webSafeBase64Decode(std::string_view text);

// Lower-case hex, two digits per byte.
std::string hexEncode(ByteView data);
// Decodes hex of either case; nullopt for an odd length or another character.
std::optional<Bytes> hexDecode(std::string_view text);

// An RSA key: a private key (which holds its public half) or a public key alone. Immutable; the
// OpenSSL object stays inside Crypto.cpp.
//
// Key data is DER: a public key is the PKCS#1 RSAPublicKey structure (modulus and exponent), a
// private key the PKCS#1 RSAPrivateKey structure. Signatures are RSASSA-PKCS1-v1_5 with SHA-256
// over the whole message.
class RsaKey {
 public:
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  // A new private key of `bits` (at least 1024) from the secure random generator; nullptr when
  // generation fails.
  static std::shared_ptr<const RsaKey> generate(int bits);
  // The key read from PKCS#1 DER; nullptr for anything else (trailing bytes included).
  static std::shared_ptr<const RsaKey> fromPublicKeyData(ByteView der);
  static std::shared_ptr<const RsaKey> fromPrivateKeyData(ByteView der);

  bool isPrivate() const { return isPrivate_; }
  // The modulus size in bytes (256 for RSA-2048).
  size_t blockSize() const;
  // PKCS#1 RSAPublicKey DER of the public half.
  Bytes publicKeyData() const;
  // PKCS#1 RSAPrivateKey DER; empty for a public key.
  Bytes privateKeyData() const;
  // The public half alone.
  std::shared_ptr<const RsaKey> publicKey() const;

  // One signature (blockSize() bytes) over all of `data`; nullopt for a public key or on failure.
  std::optional<Bytes> signSha256(ByteView data) const;
  // True when `signature` is this key's signature over `data`.
  bool verifySha256(ByteView data, ByteView signature) const;

 private:
  RsaKey(void* pkey, bool isPrivate) : pkey_(pkey), isPrivate_(isPrivate) {}
  static std::shared_ptr<const RsaKey> wrap(void* pkey, bool isPrivate);

  void* pkey_; // EVP_PKEY*
  bool isPrivate_;
};

} // namespace vod
