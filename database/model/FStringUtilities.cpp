#include "database/model/FStringUtilities.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/Strings.h"

namespace vod {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

}  // namespace

std::string FStringUtilities::base64EncodedSha1(std::string_view text) {
  // Node hashes call this once per node, so the digest method is fetched once for the process and
  // each thread reuses one context (the one-shot SHA1() looks the method up on every call).
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int digestLength = 0;
  bool done = method != nullptr && context.ctx != nullptr && EVP_DigestInit_ex2(context.ctx, method, nullptr) == 1 &&
              EVP_DigestUpdate(context.ctx, text.data(), text.size()) == 1 &&
              EVP_DigestFinal_ex(context.ctx, digest, &digestLength) == 1 && digestLength == SHA_DIGEST_LENGTH;
  if (!done) SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

std::string FStringUtilities::urlDecoded(std::string_view text) {
  std::string plusReplaced(text);
  for (char& c : plusReplaced) {
    if (c == '+') c = ' ';
  }
  std::string decoded;
  decoded.reserve(plusReplaced.size());
  for (size_t i = 0; i < plusReplaced.size(); ++i) {
    char c = plusReplaced[i];
    if (c != '%') {
      decoded += c;
      continue;
    }
    if (i + 2 >= plusReplaced.size()) return plusReplaced;
    int high = hexValue(plusReplaced[i + 1]);
    int low = hexValue(plusReplaced[i + 2]);
    if (high < 0 || low < 0) return plusReplaced;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!isValidUtf8(decoded)) return plusReplaced;
  return decoded;
}

std::string FStringUtilities::urlEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string FStringUtilities::sanitizedForUserAgent(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/' || c == '_') c = '|';
  }
  return out;
}

}  // namespace vod
