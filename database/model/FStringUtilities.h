// String operations of the database: the base64 text of a SHA-1 digest (node hashes), URL
// decoding and encoding of path pieces, and the cleaning of user-agent text. Pure functions; safe
// on any thread.
#pragma once

#include <string>
#include <string_view>

namespace vod {

class FStringUtilities {
 public:
  // The 28-character base64 text (standard alphabet, "=" padded) of the SHA-1 digest of all bytes
  // of `text`, zero bytes included.
  static std::string base64EncodedSha1(std::string_view text);
  // "+" becomes a space, then percent escapes are decoded as UTF-8. When an escape is malformed or
  // the decoded bytes are not valid UTF-8, the text with only "+" replaced.
  static std::string urlDecoded(std::string_view text);
  // Every byte outside A-Z a-z 0-9 "-" "_" "~" as %XX (uppercase hex), the full stop included.
  static std::string urlEncoded(std::string_view text);
  // Every "/" and "_" replaced by "|".
  static std::string sanitizedForUserAgent(std::string_view text);
};

} // namespace vod
