/*
 * Issues and checks RS256 JSON Web Tokens with a single RSA key kept as a PEM file in the data
 * folder. open() loads that key, or makes and stores it on first use, and the constructor derives
 * the key id from its public half. mintIdToken() assembles the claims and sign() turns them into
 * the three-part text; verify() takes such text apart, checks header and signature, and only then
 * judges the claims. Whether an account has revoked its tokens is not looked at here, so a caller
 * has to check that on the returned claims.
 */
#include "backend/accounts/IdTokens.h"

#include "backend/datafolder/Files.h"
#include "platform/crypto/Crypto.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace vod::backend {

// Named outside the file's anonymous namespace: the signer's Key, which has linkage, holds one.
struct IdTokenKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

namespace {

// Checked before any decoding, so it also bounds the work spent on a token.
constexpr size_t kMaxTokenBytes = 16 * 1024;
// How far "iat" may lie ahead of the local clock: at now = 1000 a token issued at 1300 passes and
// one issued at 1301 does not.
constexpr int64_t kIssuedAtLeewaySeconds = 300;
constexpr size_t kMaxSubjectBytes = 128;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, IdTokenKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

// The code, not the message, is what tells an expired token from an invalid one.
Error tokenError(int64_t code, std::string message) {
  Dictionary info;
  info.set(kLocalizedDescriptionKey, Value(std::move(message)));
  return Error(kIdTokenErrorDomain, code, std::move(info));
}

// Returns the key unencrypted, as no cipher or passphrase is given, so the mode of the file it
// goes to is its protection. An empty string means failure. The text is copied because the buffer
// belongs to the BIO and goes with it.
std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// The BIO reads `pem` in place without copying it. The result is null when the text holds no
// readable private key.
KeyPtr readPrivateKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The first 16 hex digits (8 bytes) of the SHA-256 of the DER public key. Being derived from the
// key, the id stays the same across restarts without being stored. Empty on failure.
std::string publicKeyId(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer, which must be released with OPENSSL_free once
  // hashed.
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return {};
  Bytes digest = sha256(ByteView(der, static_cast<size_t>(length)));
  OPENSSL_free(der);
  return hexEncode(digest).substr(0, 16);
}

// A value that cannot be written gives empty text, and so an empty segment, which decodeSegment()
// refuses.
std::string encodeJson(const Value& value) {
  Result<std::string> text = writeJson(value);
  return text.ok() ? text.value() : std::string();
}

std::string encodeSegment(std::string_view data) {
  return webSafeBase64Encode(ByteView(data), false);
}

// Token segments carry no '=' padding, so text with it is refused, as is an empty segment. The
// result may be binary: the signature passes through here too.
std::optional<std::string> decodeSegment(std::string_view text) {
  if (text.empty() || text.find('=') != std::string_view::npos) return std::nullopt;
  std::optional<Bytes> bytes = webSafeBase64Decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<Dictionary> decodeObject(std::string_view segment) {
  std::optional<std::string> json = decodeSegment(segment);
  if (!json) return std::nullopt;
  Result<Value> value = parseJson(*json);
  if (!value.ok() || !value.value().isDictionary()) return std::nullopt;
  return value.value().asDictionary();
}

} // namespace

struct IdTokenSigner::Key {
  KeyPtr key;
};

IdTokenSigner::IdTokenSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {
  // Reads key_, since the parameter has been moved from. A constructor cannot return an error, so
  // a failure shows as an empty id, which open() checks.
  keyId_ = publicKeyId(key_->key.get());
}

IdTokenSigner::~IdTokenSigner() = default;

std::variant<std::shared_ptr<IdTokenSigner>, Error>
IdTokenSigner::open(const std::filesystem::path& dataDir) {
  std::filesystem::path folder = dataDir / "keys";
  if (OptionalError error = ensurePrivateDirectory(folder, 0700)) return *error;
  std::filesystem::path file = folder / "id-token-key.pem";
  auto key = std::make_unique<Key>();
  if (std::optional<std::string> pem = readSmallFile(file, 64 * 1024)) {
    key->key = readPrivateKey(*pem);
    // A readable key of another type, such as an elliptic curve one, is refused too, because the
    // tokens are declared RS256.
    if (!key->key || EVP_PKEY_get_base_id(key->key.get()) != EVP_PKEY_RSA) {
      // Never replaced silently: tokens signed with it may still be held by clients.
      return backendError("The ID token key " + file.string() + " cannot be read.");
    }
  } else if (std::filesystem::exists(std::filesystem::symlink_status(file))) {
    // symlink_status() does not follow links, so even a dangling link counts as something present.
    // A new key is made only when nothing has this name.
    return backendError("The ID token key " + file.string() + " is not a readable regular file.");
  } else {
    key->key.reset(EVP_RSA_gen(2048));
    std::string pem = key->key ? privateKeyPem(key->key.get()) : std::string();
    if (pem.empty()) return backendError("Cannot make the ID token key.");
    // Stored before the signer is handed out, so no token is signed with a key that the next start
    // would not have.
    if (OptionalError error = writeFileAtomically(file, pem, 0600)) return *error;
  }
  auto signer = std::make_shared<IdTokenSigner>(std::move(key));
  if (signer->keyId().empty()) return backendError("Cannot read the ID token key's public part.");
  return signer;
}

std::string IdTokenSigner::publicKeyPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_->key.get()) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// The signature covers the encoded text "header.claims", not the JSON. Returns an empty string
// when signing fails.
std::string IdTokenSigner::sign(const Dictionary& claims) const {
  Dictionary header{{"alg", "RS256"}, {"kid", keyId_}, {"typ", "JWT"}};
  std::string input =
      encodeSegment(encodeJson(Value(header))) + "." + encodeSegment(encodeJson(Value(claims)));
  MdContextPtr context(EVP_MD_CTX_new());
  size_t length = 0;
  // The first EVP_DigestSign has no output buffer and only reports the space needed, 256 bytes for
  // a 2048-bit key. The second call signs and sets the real length.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return {};
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return {};
  }
  signature.resize(length);
  return input + "." + encodeSegment(signature);
}

std::string IdTokenSigner::mintIdToken(std::string_view uid, std::string_view projectId, int64_t issuedAt,
                                       int64_t lifetimeSeconds, const Dictionary& extraClaims) const {
  Dictionary claims{{"iss", std::string(kIssuerPrefix) + std::string(projectId)},
                    {"aud", projectId},
                    {"auth_time", issuedAt},
                    {"user_id", uid},
                    {"sub", uid},
                    {"iat", issuedAt},
                    {"exp", issuedAt + lifetimeSeconds}};
  // The claims set above win: an extra "sub", "exp" or "auth_time" is dropped, not applied.
  for (const auto& [name, value] : extraClaims) {
    if (!claims.contains(name)) claims.set(name, value);
  }
  return sign(claims);
}

// The expiry test comes last, so kIdTokenExpired is reported only for a token that passed all the
// other checks.
Result<Dictionary> IdTokenSigner::verify(std::string_view token, std::string_view projectId,
                                         int64_t now) const {
  if (token.empty() || token.size() > kMaxTokenBytes)
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Malformed token."));
  size_t first = token.find('.');
  // Without a first dot the search is skipped: npos + 1 wraps to 0 and would start again at the
  // beginning.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Malformed token."));
  }
  std::optional<Dictionary> header = decodeObject(token.substr(0, first));
  // In "aa.bbb.cc" the dots are at 2 and 6, so the claims start at 3 and are 6 - 2 - 1 = 3 long.
  std::optional<Dictionary> claims = decodeObject(token.substr(first + 1, second - first - 1));
  std::optional<std::string> signature = decodeSegment(token.substr(second + 1));
  if (!header || !claims || !signature)
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Malformed token."));

  // The header does not get to choose the algorithm: the signature is checked as RSA with SHA-256
  // whatever it says, and other names are refused.
  const Value* algorithm = header->find("alg");
  if (!algorithm || !algorithm->isString() || algorithm->asString() != "RS256") {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Unsupported signing algorithm."));
  }
  if (const Value* kid = header->find("kid"); !kid || !kid->isString() || kid->asString() != keyId_) {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Unknown signing key."));
  }
  // The text as received is checked; writing the parsed JSON again could give different bytes and
  // fail a good signature.
  std::string_view input = token.substr(0, second);
  MdContextPtr context(EVP_MD_CTX_new());
  // Only 1 means a match; 0 is a wrong signature and a negative value an error, so testing for
  // non-zero would accept errors.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->key.get()) != 1 ||
      EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Invalid signature."));
  }

  // Until the signature holds, the claims are just text that anyone could have written, so they
  // are judged from here on.
  const Value* issuer = claims->find("iss");
  if (!issuer || !issuer->isString() ||
      issuer->asString() != std::string(kIssuerPrefix) + std::string(projectId)) {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Invalid claim 'iss'."));
  }
  const Value* audience = claims->find("aud");
  if (!audience || !audience->isString() || audience->asString() != projectId) {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Invalid claim 'aud'."));
  }
  const Value* subject = claims->find("sub");
  if (!subject || !subject->isString() || subject->asString().empty() ||
      subject->asString().size() > kMaxSubjectBytes || !isValidUtf8(subject->asString())) {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Invalid claim 'sub'."));
  }
  const Value* issuedAt = claims->find("iat");
  const Value* expires = claims->find("exp");
  if (!issuedAt || !issuedAt->isNumber() || !expires || !expires->isNumber()) {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Missing claim 'iat' or 'exp'."));
  }
  if (issuedAt->asDouble() > static_cast<double>(now + kIssuedAtLeewaySeconds)) {
    return Result<Dictionary>(tokenError(kIdTokenInvalid, "Token issued in the future."));
  }
  // No leeway here, and the last second is excluded: with "exp" = 4600 the token passes at 4599
  // and is expired at 4600.
  if (expires->asDouble() <= static_cast<double>(now)) {
    return Result<Dictionary>(tokenError(kIdTokenExpired, "Auth token is expired."));
  }
  return Result<Dictionary>(std::move(*claims));
}

} // namespace vod::backend
