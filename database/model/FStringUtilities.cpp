/*
 * Converts text for node hashes, URLs and user-agent strings, each function returning a new
 * string. Decoding reverses encoding for valid UTF-8, because a space is written as %20 and a plus
 * as %2B.
 */
#include "database/model/FStringUtilities.h"

#include "platform/crypto/Crypto.h"
#include "platform/network/Url.h"
#include "platform/text/Strings.h"

namespace vod {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

} // namespace

std::string FStringUtilities::base64EncodedSha1(std::string_view text) {
  return base64Encode(sha1(text));
}

std::string FStringUtilities::urlDecoded(std::string_view text) {
  std::string plusReplaced(text);
  for (char& c : plusReplaced) {
    if (c == '+') c = ' ';
  }
  // Decoding comes after the plus replacement so that an escaped plus survives: "a+b%2Bc" becomes
  // "a b+c".
  std::optional<std::string> decoded = percentDecode(plusReplaced);
  if (!decoded || !isValidUtf8(*decoded)) return plusReplaced;
  return *decoded;
}

std::string FStringUtilities::urlEncoded(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would index outside kHex; as
    // unsigned, 0xE9 gives indexes 14 and 9, hence "%E9".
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

} // namespace vod
