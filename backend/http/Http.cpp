/*
 * Looks up and decodes the parts of a request and builds the responses that handlers return. Query
 * strings and form bodies are cut at "&" and "=" first and only then go through percentDecode, so
 * an escaped separator stays part of its name or value. A failed lookup or refused input comes
 * back as nullopt, not as an exception. The response builders only fill in values; nothing is sent
 * until the server acts on them.
 */
#include "backend/http/Http.h"

#include "platform/text/Strings.h"

#include <charconv>

namespace vod::backend {
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::queryParameter(std::string_view name) const {
  for (const std::string& pair : split(query, '&')) {
    size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair, so "a&b=2" gives "" for "a", which
    // callers can tell from the nullopt of a missing name.
    std::string_view key = std::string_view(pair).substr(0, eq);
    if (percentDecode(key, true) != name) continue;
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

HttpResponse HttpResponse::deferred(std::function<void(std::function<void(HttpResponse)>)> start) {
  HttpResponse response;
  response.later = std::move(start);
  return response;
}

// Overwrites the first match in place and keeps its spelling of the name, so a handler can change
// the Content-Type set by text() or json() without sending two.
HttpResponse& HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) {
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
    // Both digits must lie inside the text: "%41" becomes "A", while a cut-off "%4" is copied as
    // it is.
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

std::optional<std::vector<std::pair<std::string, std::string>>> parseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> items;
  if (body.empty()) return items;
  size_t begin = 0;
  // With "<=", a trailing "&" yields one last empty piece, so "a=1&" is refused, although an empty
  // body is a valid empty form.
  while (begin <= body.size()) {
    size_t end = body.find('&', begin);
    if (end == std::string_view::npos) end = body.size();
    std::string_view piece = body.substr(begin, end - begin);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    items.emplace_back(percentDecode(piece.substr(0, eq), true), percentDecode(piece.substr(eq + 1), true));
    begin = end + 1;
  }
  return items;
}

namespace {
std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that doesn't fit, so the end check is what refuses
  // "12x"; empty or overflowing text fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
} // namespace

std::optional<std::pair<int64_t, int64_t>> parseDeviceLogin(const std::optional<std::string>& authorization) {
  constexpr std::string_view kScheme = "DeviceLogin ";
  if (!authorization || authorization->rfind(kScheme, 0) != 0) return std::nullopt;
  std::string_view credentials = std::string_view(*authorization).substr(kScheme.size());
  size_t colon = credentials.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<int64_t> device = parseInt64(credentials.substr(0, colon));
  // Only the first colon splits, so in "7:8:9" the secret is "8:9", which fails to parse.
  std::optional<int64_t> secret = parseInt64(credentials.substr(colon + 1));
  if (!device || !secret) return std::nullopt;
  return std::make_pair(*device, *secret);
}

} // namespace vod::backend
