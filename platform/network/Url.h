// Absolute URLs and percent-encoding.
//
// Url::parse reads an absolute URL of the generic form scheme://[user[:password]@]host[:port]
// [/path][?query][#fragment]; the scheme and host are lower-cased, everything else is kept as
// written (still percent-encoded). Text with spaces, control characters or bytes outside ASCII is
// refused, as is a port outside 0..65535. IPv6 hosts keep their brackets ("[::1]").
//
// Values are plain and immutable once built; any thread may use them.
#pragma once

#include "platform/text/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vod {

class Url {
 public:
  // The URL, or nullopt when `text` is not an absolute URL with an authority.
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }                    // "https"
  const std::string& user() const { return user_; }                        // "" when absent
  const std::string& password() const { return password_; }                // "" when absent
  const std::string& host() const { return host_; }                        // "example.localhost", "[::1]"
  std::optional<uint16_t> port() const { return port_; }                   // as written
  const std::string& path() const { return path_; }                        // "" or begins with "/"
  const std::optional<std::string>& query() const { return query_; }       // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; } // without "#"

  // The port written, else 80 for http and 443 for https, else nullopt.
  std::optional<uint16_t> effectivePort() const;
  // The host without the brackets of an IPv6 literal.
  std::string hostWithoutBrackets() const;
  bool isHttpOrHttps() const { return scheme_ == "http" || scheme_ == "https"; }

  // The whole URL in its normal form (lower-case scheme and host).
  std::string toString() const;
  // scheme://host[:port] with the effective port always written; two URLs are same-origin exactly
  // when their origins are equal.
  std::string origin() const;
  // The URL without user info, query and fragment: the form that may appear in log lines.
  std::string redacted() const;

  bool operator==(const Url& other) const = default;

 private:
  std::string scheme_;
  std::string user_;
  std::string password_;
  std::string host_;
  std::optional<uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// `text` as a URL for log lines: Url::redacted() when it parses; otherwise the text up to the first
// "?" or "#" (never its query).
std::string redactedUrlForLog(std::string_view text);

// Sets of bytes left as they are by percentEncode; every other byte becomes "%XX" (upper-case hex).
enum class UrlCharacterSet {
  kUnreserved,  // A-Z a-z 0-9 - . _ ~  (a query parameter name or value, a form field)
  kPathSegment, // unreserved and ! $ & ' ( ) * + , ; = : @
  // Path segment characters without "&" and "+": a name that must read back the same when a server
  // takes "+" for a space or "&" for a separator (storage object names).
  kOpaqueSegment,
  kPath,  // path segment characters and "/"
  kQuery, // path characters and "?"  (a whole query string)
};

std::string percentEncode(std::string_view text, UrlCharacterSet allowed);

// Decodes "%XX" escapes; with `plusAsSpace` a "+" becomes a space. Returns nullopt for a malformed
// escape ("%4", "%zz").
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);

// Form encoding of HTTP arguments: "key=value" pairs in the dictionary's order joined by "&", each
// key and value percent-encoded with kUnreserved. A value that is not a string is written as its
// description().
std::string httpArgumentsString(const Dictionary& arguments);
// The reverse: pairs split at "&", each at its first "="; keys and values percent-decoded with "+"
// read as a space. Empty pieces, pieces without "=" and pieces with a malformed escape are skipped;
// a repeated key keeps its last value.
Dictionary dictionaryWithHttpArgumentsString(std::string_view text);

} // namespace vod
