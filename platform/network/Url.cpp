/*
 * Splits URL text into its parts, writes the parts back in several forms, and converts text to and
 * from percent-encoding. Parsing works on views that shrink as each part is cut off, front to back
 * as far as the authority, then from the end for what follows it. Parts are stored still encoded,
 * so the functions that write a URL out join them without encoding again. The form-argument
 * functions rest on the percent encoder and decoder, and the small character tests at the top
 * serve both parsing and encoding.
 */
#include "platform/network/Url.h"

#include "platform/text/Strings.h"

#include <charconv>

namespace vod {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return hexDigitValue(c) >= 0;
}

// Maps only ASCII letters and ignores the locale, so the same host gives the same text everywhere.
char toLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string urlLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}

// Bytes that may appear anywhere in the URL text: printable ASCII except space and backslash.
bool isAllowedUrlByte(char c) {
  // Where char is signed, bytes from 0x80 up are negative; as unsigned they fail the upper bound
  // and are refused.
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f && c != '\\';
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
  case '!':
  case '$':
  case '&':
  case '\'':
  case '(':
  case ')':
  case '*':
  case '+':
  case ',':
  case ';':
  case '=':
    return true;
  default:
    return false;
  }
}

// An empty host passes here; parse decides by scheme whether it may be empty.
bool isRegName(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !isHexDigit(host[i + 1]) || !isHexDigit(host[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c)) {
      return false;
    }
  }
  return true;
}

bool isIpv6Literal(std::string_view inner) {
  if (inner.empty()) return false;
  for (char c : inner) {
    if (!isHexDigit(c) && c != ':' && c != '.') return false;
  }
  return inner.find(':') != std::string_view::npos;
}

// The sets are tested from narrowest to widest, each test returning before the wider characters
// are reached, so the order matters. "%" is in no set: text that is already encoded is encoded
// again, "%20" becoming "%2520".
bool isAllowed(char c, UrlCharacterSet set) {
  if (isUnreserved(c)) return true;
  if (set == UrlCharacterSet::kUnreserved) return false;
  if (set == UrlCharacterSet::kOpaqueSegment)
    return c != '&' && c != '+' && (isSubDelim(c) || c == ':' || c == '@');
  if (isSubDelim(c) || c == ':' || c == '@') return true;
  if (set == UrlCharacterSet::kPathSegment) return false;
  if (c == '/') return true;
  if (set == UrlCharacterSet::kPath) return false;
  return c == '?';
}

} // namespace

std::optional<Url> Url::parse(std::string_view text) {
  // Path, query, fragment and user info get no other check than this one.
  for (char c : text) {
    if (!isAllowedUrlByte(c)) return std::nullopt;
  }
  Url url;
  size_t colon = text.find(':');
  // For empty text the find gives npos, so text[0] is never read.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme_ = urlLowercase(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  // The npos case needs its own branch because substr throws when its start lies past the end.
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // The last "@" ends the user info and the first ":" inside it ends the user: "a@b:c:d@h" gives
  // user "a@b", password "c:d" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = authority.substr(0, at);
    size_t split = userInfo.find(':');
    url.user_ = std::string(userInfo.substr(0, split));
    if (split != std::string_view::npos) url.password_ = std::string(userInfo.substr(split + 1));
    authority.remove_prefix(at + 1);
  }

  std::string_view hostPort = authority;
  std::string_view portText;
  bool hasPort = false;
  // Brackets are handled first, since the colons of an IPv6 literal would otherwise be taken for
  // the start of a port.
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos || !isIpv6Literal(hostPort.substr(1, close - 1))) return std::nullopt;
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      hasPort = true;
      portText = after.substr(1);
    }
    url.host_ = urlLowercase(hostPort.substr(0, close + 1));
  } else {
    size_t portColon = hostPort.find(':');
    if (portColon != std::string_view::npos) {
      hasPort = true;
      portText = hostPort.substr(portColon + 1);
      hostPort = hostPort.substr(0, portColon);
    }
    if (!isRegName(hostPort)) return std::nullopt;
    url.host_ = urlLowercase(hostPort);
  }
  if (url.host_.empty() && (url.scheme_ == "http" || url.scheme_ == "https")) return std::nullopt;
  if (hasPort && !portText.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // The number must use up the whole text: for "h:80:90" the port text is "80:90", reading stops
    // at the second colon, and the URL is refused.
    if (ec != std::errc() || end != portText.data() + portText.size() || value > 65535 ||
        !isDigit(portText[0])) {
      return std::nullopt;
    }
    url.port_ = static_cast<uint16_t>(value);
  }

  // The fragment is cut before the query because it may hold a "?" itself: "/p?q#f?g" gives path
  // "/p", query "q" and fragment "f?g". A bare "?" or "#" stores an empty string, not nullopt, so
  // toString writes it back.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query_ = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path_ = std::string(rest);
  return url;
}

std::optional<uint16_t> Url::effectivePort() const {
  if (port_) return port_;
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  return std::nullopt;
}

std::string Url::hostWithoutBrackets() const {
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']')
    return host_.substr(1, host_.size() - 2);
  return host_;
}

std::string Url::toString() const {
  std::string out = scheme_ + "://";
  if (!user_.empty() || !password_.empty()) {
    out += user_;
    if (!password_.empty()) out += ":" + password_;
    out += "@";
  }
  out += host_;
  if (port_) out += ":" + std::to_string(*port_);
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  std::string out = scheme_ + "://" + host_;
  if (auto port = effectivePort()) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::redacted() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out + path_;
}

std::string redactedUrlForLog(std::string_view text) {
  if (auto url = Url::parse(text)) return url->redacted();
  return std::string(text.substr(0, text.find_first_of("?#")));
}

std::string percentEncode(std::string_view text, UrlCharacterSet allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isAllowed(c, allowed)) {
      out.push_back(c);
    } else {
      // The shift and mask need an unsigned value, as a negative char would index outside kHex.
      // Byte 0xC3 splits into 12 and 3 and gives "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
      // "%41" gives 4 * 16 + 1 = 65, the letter "A". The result is not scanned again, so "%2525"
      // decodes to "%25" and no further.
      out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string httpArgumentsString(const Dictionary& arguments) {
  std::string out;
  for (const auto& [key, value] : arguments) {
    if (!out.empty()) out.push_back('&');
    out += percentEncode(key, UrlCharacterSet::kUnreserved);
    out.push_back('=');
    out += percentEncode(value.isString() ? value.asString() : value.description(),
                         UrlCharacterSet::kUnreserved);
  }
  return out;
}

Dictionary dictionaryWithHttpArgumentsString(std::string_view text) {
  Dictionary out;
  size_t start = 0;
  // With "<=", a start equal to the size still makes one pass over an empty piece, which is
  // skipped. The loop ends because the last piece sets end to the size and start to one past it.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    size_t equals = pair.find('=');
    if (!pair.empty() && equals != std::string_view::npos) {
      // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its key or
      // value. "a=b=c" gives key "a" and value "b=c".
      std::optional<std::string> key = percentDecode(pair.substr(0, equals), true);
      std::optional<std::string> value = percentDecode(pair.substr(equals + 1), true);
      if (key && value) out.set(std::move(*key), Value(std::move(*value)));
    }
    start = end + 1;
  }
  return out;
}

} // namespace vod
