/*
 * Looks up headers and query parameters of a request, builds responses, and decodes
 * percent-encoded text. Header names are compared without regard to ASCII case, while parameter
 * names must match exactly once decoded.
 */
#include "backend/Http.h"

#include "platform/Strings.h"

namespace vod::backend {
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::queryParameter(std::string_view name) const {
  // The query is split before decoding, so an encoded "%26" stays inside its value. The first
  // match wins: in "a=1&a=2", "a" gives "1".
  for (const std::string& pair : split(query, '&')) {
    size_t eq = pair.find('=');
    std::string_view key = std::string_view(pair).substr(0, eq);
    if (percentDecode(key, true) != name) continue;
    // A bare "flag" is present with an empty value, unlike a missing name, which gives nullopt.
    if (eq == std::string::npos) return std::string();
    return percentDecode(std::string_view(pair).substr(eq + 1), true);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return response;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return response;
}

HttpResponse HttpResponse::drop() {
  HttpResponse response;
  response.action = Action::kDropConnection;
  return response;
}

HttpResponse& HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) {
      // Only the value changes; the header keeps its place and the spelling of its name.
      existing = std::move(value);
      return *this;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie within the text: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%2" at
    // the end or "%zz" is copied as it stands. A decoded "%2B" stays a plus even with plusAsSpace.
    if (c == '%' && i + 2 < text.size()) {
      int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

} // namespace vod::backend
