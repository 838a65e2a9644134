// HTTP client: asynchronous requests over http and https.
//
// Every transfer of the process runs on one HTTP thread that drives a single transfer engine, so
// connections (and TLS sessions) are reused between requests to the same origin. Http::start()
// queues a request and returns its task at once; the completion is called exactly once, on the
// queue given in the options, with the final response (if any), its body and an error (if any).
//
// What the client always does:
//  - TLS 1.2 or later; the server's certificate chain and host name are verified against the
//    system's trust store plus the extra CA file set with setExtraTrustedCAFile(). There is no way
//    to turn verification off.
//  - No cache and no cookies. Responses with a content coding (gzip, deflate, ...) are decoded.
//  - Redirects (301, 302, 303, 307, 308 with a Location) are followed by the client itself, at most
//    kMaxRedirects times, and only when (a) the new URL is http or https, (b) it does not go from
//    https to http, and (c) the task's redirect handler, when set, agrees. A redirect that is not
//    followed completes the task with the redirect response itself. On a redirect to another origin
//    none of the request's headers are carried over. 303, and 301/302 after a POST, continue with
//    a GET without body; 307 and 308 repeat the method and the body.
//  - A transfer that breaks off part-way (connection lost, body shorter than announced, undecodable
//    content) completes with an error, together with the response head when one had arrived; its
//    partial body is never handed out as a complete one. With HttpTaskOptions::keepPartialBody
//    what arrived of a 2xx body (not content-coded) is handed out apart, in HttpResult::partial,
//    so that a later request with a "Range" can continue it (HttpTaskOptions::resumeFrom).
//  - Download to a file (HttpTaskOptions::downloadDestination): a 2xx body is streamed into a new
//    private file (mode 0600) beside the destination and renamed onto the destination only when the
//    transfer succeeded, so the destination never holds part of a body: on any failure the partial
//    file is removed and a file already at the destination is left as it was.
//
// Errors are in kURLErrorDomain with the codes below; user info carries kLocalizedDescriptionKey,
// kDebugDescriptionKey (the transfer engine's detail) and kURLErrorFailingURLKey (the URL without
// its query, see Url::redacted()). A connection refused for want of a route (no network, the
// network or host unreachable, no local address to send from) is kURLErrorNotConnectedToInternet.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include "platform/text/Error.h"
#include "platform/text/Result.h"
#include "platform/text/Value.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vod {

class DispatchQueue;

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLKey = "NSErrorFailingURLStringKey";

inline constexpr int64_t kURLErrorUnknown = -1;
inline constexpr int64_t kURLErrorCancelled = -999;
inline constexpr int64_t kURLErrorBadURL = -1000;
inline constexpr int64_t kURLErrorTimedOut = -1001;
inline constexpr int64_t kURLErrorUnsupportedURL = -1002;
inline constexpr int64_t kURLErrorCannotFindHost = -1003;
inline constexpr int64_t kURLErrorCannotConnectToHost = -1004;
inline constexpr int64_t kURLErrorNetworkConnectionLost = -1005;
inline constexpr int64_t kURLErrorHTTPTooManyRedirects = -1007;
inline constexpr int64_t kURLErrorNotConnectedToInternet = -1009;
inline constexpr int64_t kURLErrorBadServerResponse = -1011;
inline constexpr int64_t kURLErrorCannotDecodeContentData = -1016;
inline constexpr int64_t kURLErrorFileDoesNotExist = -1100;
inline constexpr int64_t kURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr int64_t kURLErrorSecureConnectionFailed = -1200;
inline constexpr int64_t kURLErrorServerCertificateUntrusted = -1202;
inline constexpr int64_t kURLErrorCannotOpenFile = -3000;
inline constexpr int64_t kURLErrorCannotWriteToFile = -3003;
inline constexpr int64_t kURLErrorCannotMoveFile = -3005;

// Header fields in order; names compare ASCII case-insensitively.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // Replaces every field of that name with one field (at the first one's place, else at the end).
  void set(std::string_view name, std::string_view value);
  // Adds a field, keeping others of the same name.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // The first field's value, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  bool operator==(const HttpHeaders& other) const = default;

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality of header names.
bool httpHeaderNameEquals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  // Sent as given, except that "Content-Length" and "Transfer-Encoding" are always derived from the
  // body. A name or value holding CR, LF or NUL makes start() fail.
  HttpHeaders headers;
  // The body: nothing, bytes in memory, or the contents of a file read while sending.
  std::shared_ptr<const Bytes> bodyData;
  std::filesystem::path bodyFile; // used when bodyData is null and this is not empty
  // Longest wait for the connection or for any byte to move while the transfer runs.
  std::chrono::milliseconds timeout{60000};
  // Longest time for the whole transfer, redirects included; 0 means no limit.
  std::chrono::milliseconds resourceTimeout{0};

  bool hasBody() const { return bodyData != nullptr || !bodyFile.empty(); }
};

struct HttpResponse {
  int statusCode = 0;
  std::string url; // the URL that answered (after redirects)
  HttpHeaders headers;
};

// How the server's certificate was judged on the last new TLS connection of a transfer.
struct HttpServerTrust {
  enum class Outcome {
    kTrusted,          // the chain and host name were verified
    kUntrusted,        // verification refused the certificate
    kEvaluationFailed, // the trust store could not be used (e.g. an unreadable CA file)
  };
  Outcome outcome = Outcome::kTrusted;
  std::string host;
  std::string detail; // why, for logs
};

// What arrived of a 2xx body before its transfer broke off or was stopped: the bytes in memory, or
// for a download to a file the private partial file beside the destination (which the holder
// removes when it gives up on it, see Http::discardPartialBody).
struct HttpPartialBody {
  HttpResponse response; // the head of the response the bytes came from (its ETag, Last-Modified)
  int64_t length = 0;    // the bytes held
  Bytes data;            // the bytes, when `file` is empty
  std::filesystem::path file;
};

struct HttpResult {
  std::optional<HttpResponse> response;
  Bytes body; // empty when `error` is set, or when the body went to downloadedFile
  // The destination, when the body was downloaded to it (a 2xx response without error).
  std::filesystem::path downloadedFile;
  OptionalError error;
  // Set when the transfer opened a new https connection (or failed while verifying one).
  std::optional<HttpServerTrust> serverTrust;
  // With keepPartialBody, when the transfer did not succeed: what it holds of a 2xx body (the
  // options' resumeFrom as given when no 2xx body began).
  std::optional<HttpPartialBody> partial;
};

using HttpCompletion = std::function<void(HttpResult result)>;

// How far a transfer has got, in bytes as they cross the wire (before content decoding). Totals are
// -1 while unknown (no Content-Length). The counts start again at 0 for each redirect hop.
struct HttpProgress {
  int64_t bytesSent = 0;
  int64_t totalBytesToSend = -1;
  int64_t bytesReceived = 0;
  int64_t totalBytesExpected = -1;
  // The bytes of HttpTaskOptions::resumeFrom that this response continues (0 when it starts the
  // body afresh); bytesReceived and totalBytesExpected count this response's bytes only.
  int64_t bytesResumedFrom = 0;
  bool operator==(const HttpProgress& other) const = default;
};

using HttpProgressHandler = std::function<void(const HttpProgress& progress)>;

// Called on the HTTP thread before a redirect the client would follow: `redirect` is the 3xx
// response, `next` the request that would follow. Return false to complete the task with the
// redirect response. Must be quick and must not block.
using HttpRedirectHandler = std::function<bool(const HttpResponse& redirect, const HttpRequest& next)>;

struct HttpTaskOptions {
  std::shared_ptr<DispatchQueue> queue; // where the completion runs; the main queue when null
  HttpRedirectHandler willRedirect;     // follow every safe redirect when empty
  // Responses whose body grows beyond this in memory fail with kURLErrorDataLengthExceedsMaximum,
  // as soon as their head announces such a length (Content-Length), else when the bytes do.
  size_t maxResponseBodyBytes = size_t{256} << 20;
  // Called on `queue` whenever the counts change, before the completion (so in order on a serial
  // queue); a transfer that succeeds ends with a call that counts every byte of its final response.
  HttpProgressHandler progress;
  // When not empty, a 2xx body goes to this file (see above) instead of memory; other statuses keep
  // their body in memory. A failure to write or rename completes with kURLErrorCannotWriteToFile or
  // kURLErrorCannotMoveFile. REQUIRES: the destination's folder exists.
  std::filesystem::path downloadDestination;
  // Hand out what arrived of a 2xx body when the transfer fails or is stopped (HttpResult::partial,
  // HttpTask::stopKeepingPartialBody) instead of dropping it.
  bool keepPartialBody = false;
  // A body to continue, for a request that asks "Range: bytes=<resumeFrom->length>-": a 206 answer
  // whose Content-Range starts there appends to it (its bytes count toward maxResponseBodyBytes; a
  // partial file is continued only when it is one of this destination's, a regular file of exactly
  // that length); any other 2xx answer drops it and starts the body afresh; a 206 that starts
  // elsewhere fails with kURLErrorBadServerResponse. Implies keepPartialBody.
  std::optional<HttpPartialBody> resumeFrom;
};

// One transfer. Holding the task is not needed for it to run.
class HttpTask {
 public:
  virtual ~HttpTask() = default;
  // A process-unique number, never 0.
  virtual uint64_t identifier() const = 0;
  // Stops the transfer; the completion then gets kURLErrorCancelled (unless it already finished).
  virtual void cancel() = 0;
  // Like cancel(), but first waits (briefly) until the HTTP thread has let go of the transfer, and
  // returns what it held of a 2xx body (keepPartialBody only); nullopt when it held nothing or had
  // already finished. The completion then gets no partial body. Not to be called from a redirect
  // handler.
  virtual std::optional<HttpPartialBody> stopKeepingPartialBody() = 0;
};

class Http {
 public:
  static constexpr int kMaxRedirects = 16;

  // Queues `request`. On success the completion will be called exactly once. A request that cannot
  // be started (URL not absolute http or https, bad header text, body file missing or unreadable)
  // returns the error and the completion is never called.
  static Result<std::shared_ptr<HttpTask>> start(HttpRequest request, HttpTaskOptions options,
                                                 HttpCompletion completion);

  // The PEM file of extra trusted CA certificates, used on top of the system store by connections
  // opened from now on; an empty path uses the system store alone. The file is read when first
  // needed; a file that cannot be read fails the trust evaluation of https requests. Meant to be
  // set once at start-up from configuration: an idle connection verified under the earlier setting
  // may still be reused for its origin.
  static void setExtraTrustedCAFile(const std::filesystem::path& path);
  static std::filesystem::path extraTrustedCAFile();

  // Number of transfers queued or running (for tests and diagnostics).
  static size_t activeTransferCount();

  // Removes a partial body's file, when it is one of the private partial files of downloads to
  // `destination`; other paths are left alone.
  static void discardPartialBody(const HttpPartialBody& partial, const std::filesystem::path& destination);

  Http() = delete;
};

} // namespace vod
