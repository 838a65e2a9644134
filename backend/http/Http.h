// Plain HTTP request and response values exchanged between the local backend's server and its
// service handlers. No network library types appear here, so service code and tests stay light.
//
// The backend's HTTP (these values, their parsing helpers and the Boost.Beast server) is independent
// of the client's HTTP code in platform/ on purpose: the two meet only on the wire, so a misreading
// of the protocol in one is caught by the other. Only character helpers (case, hex digits) are
// shared.
//
// Threading: these are values; a handler gets its own request and returns its own response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod::backend {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method; // as received, e.g. "POST"
  std::string target; // the raw request target, e.g. "/test/echo?x=1"
  std::string path;   // the target before "?", still percent-encoded
  std::string query;  // the target after "?" (without it), still percent-encoded; "" when none
  HeaderList headers; // in arrival order, names as received
  // The body. A gzip-encoded body ("Content-Encoding: gzip") has already been inflated; the
  // headers still show the encoding it arrived with.
  std::string body;
  bool secure = false; // arrived over TLS
  uint16_t localPort = 0;
  std::string remoteAddress; // the peer's IP address as text ("127.0.0.1"); "" when unknown

  // The first header with this name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The first query parameter with this name, percent-decoded ("+" as a space), or nullopt.
  std::optional<std::string> queryParameter(std::string_view name) const;
};

// A response body read piece by piece as the connection takes it, instead of held whole in
// memory (an object's bytes from its file, say). Read on the connection's network thread, one
// piece at a time.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // The body's length in bytes.
  virtual uint64_t size() const = 0;
  // Copies up to `capacity` bytes from `offset` into `into`: the count copied; 0 when it cannot
  // read (the connection is then closed part-way).
  virtual size_t read(uint64_t offset, char* into, size_t capacity) = 0;
};

struct HttpResponse {
  // What the server does with the response.
  enum class Action {
    kRespond,        // write the response
    kDropConnection, // close the TCP connection without writing anything
  };

  int status = 200;
  HeaderList headers; // Content-Length is set by the server
  std::string body;
  // When set, the body is read from here as the connection takes it (`body` is unused); the
  // options below apply to it as to `body`.
  std::shared_ptr<HttpBodySource> bodySource;
  Action action = Action::kRespond;
  // When positive, the server waits this long (without holding a thread) before acting.
  std::chrono::milliseconds delay{0};
  // Close the connection after writing, whatever the request asked for.
  bool closeConnection = false;
  // Send the body with chunked transfer coding, announcing no length.
  bool chunked = false;
  // Announce the whole body's length but write only this many bytes of it, then close the
  // connection (a transfer cut part-way).
  std::optional<size_t> cutAfterBytes;
  // With cutAfterBytes: keep the connection open this long after those bytes before closing it
  // (a transfer that stalls part-way).
  std::chrono::milliseconds holdAfterCut{0};
  // An answer given later: when set, the server calls it once, on the network thread, with a
  // `respond` function that takes the real response (callable once, from any thread), and holds no
  // thread while it waits. The other fields of this response are unused. A `respond` destroyed
  // without being called closes the connection.
  std::function<void(std::function<void(HttpResponse)>)> later;

  static HttpResponse text(int status, std::string body);
  static HttpResponse json(int status, std::string body);
  static HttpResponse drop();
  static HttpResponse deferred(std::function<void(std::function<void(HttpResponse)>)> start);
  HttpResponse& setHeader(std::string name, std::string value);
};

// A service's handler. Called on one of the backend's network threads, possibly concurrently with
// other requests (so handlers must be thread-safe). It should not block for long; to answer late,
// set `delay`; to answer after heavy work, hand the work elsewhere and return a `later` response. An
// exception escaping it is answered 500.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Percent-decodes `text`; with `plusAsSpace` a "+" becomes a space. Invalid escapes stay as they
// are.
std::string percentDecode(std::string_view text, bool plusAsSpace);

// The items of a form body (application/x-www-form-urlencoded) in order, names and values
// percent-decoded with "+" as a space; nullopt for a piece without "=" or with an empty name.
std::optional<std::vector<std::pair<std::string, std::string>>> parseForm(std::string_view body);

// The device id and secret of an "Authorization: DeviceLogin <id>:<secret>" header (both decimal
// 64-bit integers); nullopt for anything else.
std::optional<std::pair<int64_t, int64_t>> parseDeviceLogin(const std::optional<std::string>& authorization);

} // namespace vod::backend
