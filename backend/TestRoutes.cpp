/*
 * Builds HTTP replies whose content follows from the request alone, for checking clients against
 * known answers. The handlers keep no state: each reads its number or text from the path or query,
 * answers 400 when that is out of range, and otherwise fills one response. registerTestRoutes
 * binds them to a router, and the constant at the end passes that function to the hook while the
 * program loads, so linking the object is enough to switch the routes on.
 */
#include "backend/TestRoutes.h"

#include "backend/Backend.h"
#include "backend/http/Router.h"
#include "platform/text/Strings.h"

#include <charconv>
#include <cstdio>
#include <openssl/evp.h>

namespace vod::backend {
namespace {

constexpr int kMaxSlowMillis = 60000;
// 64 * 2^20 is 67108864, the figure the error text of bytes() spells out; change the two together.
constexpr int kMaxBytes = 64 << 20;

// Appends `text` as a JSON string. Text that is not UTF-8 is read as Latin-1 so the result is
// always valid JSON.
void appendJsonString(std::string& out, std::string_view text) {
  bool utf8 = isValidUtf8(text);
  out.push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (byte < 0x20 || (!utf8 && byte >= 0x80)) {
        char escape[8];
        // Six characters and the terminating zero fit the buffer, since the unsigned byte needs at
        // most two of the four digits.
        std::snprintf(escape, sizeof escape, "\\u%04x", byte);
        out += escape;
      } else {
        out.push_back(c);
      }
    }
  }
  out.push_back('"');
}

std::string base64(std::string_view data) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For 5 bytes of data this
  // reserves 4 * 2 + 1 = 9 and the resize below cuts it back to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The number that makes up all of `text`, or nullopt.
std::optional<int> parseInt(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "404x" yields 404 with end short
  // of the text; comparing end refuses it. A number too large for int is refused through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The last path segment after `prefix`, e.g. "404" of "/test/status/404".
std::string_view suffixAfter(std::string_view path, std::string_view prefix) {
  // A path that ends at or before the prefix gives an empty view, which parseInt refuses, so
  // "/test/status" alone is answered 400.
  return path.size() > prefix.size() ? path.substr(prefix.size()) : std::string_view();
}

HttpResponse echo(const HttpRequest& request) {
  std::string out = "{\"method\":";
  appendJsonString(out, request.method);
  out += ",\"target\":";
  appendJsonString(out, request.target);
  out += ",\"path\":";
  appendJsonString(out, request.path);
  out += ",\"query\":";
  appendJsonString(out, request.query);
  out += request.secure ? ",\"secure\":true" : ",\"secure\":false";
  out += ",\"headers\":[";
  bool first = true;
  // Pairs in an array rather than an object keep repeated header names apart.
  for (const auto& [name, value] : request.headers) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('[');
    appendJsonString(out, name);
    out.push_back(',');
    appendJsonString(out, value);
    out.push_back(']');
  }
  out += "]";
  if (isValidUtf8(request.body)) {
    out += ",\"body\":";
    appendJsonString(out, request.body);
  } else {
    out += ",\"bodyBase64\":";
    appendJsonString(out, base64(request.body));
  }
  out += "}";
  return HttpResponse::json(200, std::move(out));
}

HttpResponse status(const HttpRequest& request) {
  std::optional<int> code = parseInt(suffixAfter(request.path, "/test/status/"));
  if (!code || *code < 200 || *code > 599)
    return HttpResponse::text(400, "Expected a status code 200..599.\n");
  if (*code == 204 || *code == 304) return HttpResponse::text(*code, "");
  return HttpResponse::text(*code, "status " + std::to_string(*code) + "\n");
}

HttpResponse redirect(const HttpRequest& request) {
  std::optional<int> code = parseInt(suffixAfter(request.path, "/test/redirect/"));
  if (!code || !(*code == 301 || *code == 302 || *code == 303 || *code == 307 || *code == 308)) {
    return HttpResponse::text(400, "Expected a redirect status code.\n");
  }
  std::optional<std::string> to = request.queryParameter("to");
  if (!to || to->empty()) return HttpResponse::text(400, "Expected the parameter \"to\".\n");
  for (char c : *to) {
    // Never let a parameter split or corrupt the header block.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return HttpResponse::text(400, "The parameter \"to\" holds control characters.\n");
    }
  }
  HttpResponse response = HttpResponse::text(*code, "redirect\n");
  response.setHeader("Location", *to);
  return response;
}

HttpResponse slow(const HttpRequest& request) {
  std::optional<int> ms = parseInt(request.queryParameter("ms").value_or(""));
  if (!ms || *ms < 0 || *ms > kMaxSlowMillis) return HttpResponse::text(400, "Expected ms=0..60000.\n");
  HttpResponse response = HttpResponse::text(200, "slow\n");
  // The wait travels with the response as a delay; this handler itself returns at once.
  response.delay = std::chrono::milliseconds(*ms);
  return response;
}

HttpResponse bytes(const HttpRequest& request) {
  std::optional<int> count = parseInt(request.queryParameter("n").value_or(""));
  if (!count || *count < 0 || *count > kMaxBytes) return HttpResponse::text(400, "Expected n=0..67108864.\n");
  std::string body(static_cast<size_t>(*count), '\0');
  // 251 does not divide any power of two, so the pattern drifts against block sizes: byte 256 is
  // 5, not 0, and a lost or repeated 256-byte block shows up as wrong values.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  HttpResponse response = HttpResponse::text(200, std::move(body));
  response.setHeader("Content-Type", "application/octet-stream");
  return response;
}

} // namespace

void registerTestRoutes(Router& router) {
  router.addRoute(std::string(Router::kAnyMethod), "/test/echo", echo);
  router.addRoute(std::string(Router::kAnyMethod), "/test/status", status);
  router.addRoute(std::string(Router::kAnyMethod), "/test/redirect", redirect);
  router.addRoute(std::string(Router::kAnyMethod), "/test/slow", slow);
  router.addRoute(std::string(Router::kAnyMethod), "/test/bytes", bytes);
  router.addRoute(std::string(Router::kAnyMethod), "/test/drop",
                  [](const HttpRequest&) { return HttpResponse::drop(); });
}

namespace {
// Every backend of a program that holds this file (the tests and benchmarks) serves the routes.
const bool kTestRoutesHooked = (setTestRouteHook(&registerTestRoutes), true);
} // namespace

} // namespace vod::backend
