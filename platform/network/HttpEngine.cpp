/*
 * Drives HTTP transfers through libcurl's multi interface on one detached thread. run() takes what
 * submit() queued, startHop() sets up a handle, and a finished handle goes to handleDone(), which
 * either follows a redirect as another hop of the same Transfer or ends it in complete(). While a
 * hop runs, the static callbacks store status, headers, body bytes and failure flags in the
 * Transfer, and handleDone() reads them to choose the error. The handles, the running map and the
 * trust store belong to the HTTP thread alone; mutex_ guards the pending queue and the CA file
 * setting.
 */
#include "platform/network/HttpEngine.h"

#include "platform/crypto/Crypto.h"
#include "platform/network/ConnectFailure.h"
#include "platform/network/Url.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <openssl/x509_vfy.h>

namespace vod::detail {
namespace {

struct ErrorText {
  int64_t code;
  const char* description;
};

// A failed peer verification keeps a result of its own while the other TLS codes share one, so a
// caller can tell a rejected certificate from a connection that could not be secured. Codes not
// listed become kURLErrorUnknown.
ErrorText errorForCurlCode(CURLcode code) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    return {kURLErrorTimedOut, "The request timed out."};
  case CURLE_COULDNT_RESOLVE_HOST:
    return {kURLErrorCannotFindHost, "A server with the specified hostname could not be found."};
  case CURLE_COULDNT_CONNECT:
    return {kURLErrorCannotConnectToHost, "Could not connect to the server."};
  case CURLE_PEER_FAILED_VERIFICATION:
    return {kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid."};
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_USE_SSL_FAILED:
    return {kURLErrorSecureConnectionFailed,
            "A TLS error has occurred and a secure connection to the server cannot be made."};
  case CURLE_UNSUPPORTED_PROTOCOL:
    return {kURLErrorUnsupportedURL, "unsupported URL"};
  case CURLE_URL_MALFORMAT:
    return {kURLErrorBadURL, "bad URL"};
  case CURLE_GOT_NOTHING:
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
  case CURLE_PARTIAL_FILE:
    return {kURLErrorNetworkConnectionLost, "The network connection was lost."};
  case CURLE_BAD_CONTENT_ENCODING:
    return {kURLErrorCannotDecodeContentData, "cannot decode raw data"};
  case CURLE_WEIRD_SERVER_REPLY:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
    return {kURLErrorBadServerResponse, "bad server response"};
  default:
    return {kURLErrorUnknown, "unknown error"};
  }
}

// handleDone() reports these as a check that could not be carried out, unlike
// CURLE_PEER_FAILED_VERIFICATION, where it ran and said no. applyTrustStore() returns
// CURLE_SSL_CACERT_BADFILE for an unreadable extra CA file, so that case lands here.
bool isTrustEvaluationFailure(CURLcode code) {
  return code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_CRL_BADFILE ||
         code == CURLE_SSL_ISSUER_ERROR;
}

bool isFollowableRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Writes all of `data` to `fd`; false (errno set) when it cannot.
bool writeAll(int fd, const char* data, size_t length) {
  // write() may take less than it is given: with 1000 bytes to go and 600 taken, the loop carries
  // on with the last 400.
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

Engine& Engine::shared() {
  // Never destroyed: transfers may still be running while the process exits.
  static Engine* engine = new Engine();
  return *engine;
}

Engine::Engine() {
  initializeCryptoLibrary(); // before the HTTP library sets it up with its at-exit clean-up
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  // Transfers that would need a seventh connection to one host wait inside libcurl.
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
  std::thread([this] { run(); }).detach();
}

// Only sets the flag and wakes the poll; run() ends the transfer when it next looks at the flag.
// Thanks to exchange(), repeated calls do not wake it again.
void Transfer::cancel() {
  if (!cancelled.exchange(true)) Engine::shared().wake();
}

// Cancels the transfer and claims its partial body, which then does not go to the completion.
// Setting stopWanted under stopMutex settles the race with complete(): either released is already
// set and nothing is left to claim, or complete() sees the wish and leaves the partial in
// stoppedPartial. The result is also empty when no partial was kept or the transfer did not end
// within five seconds.
std::optional<HttpPartialBody> Transfer::stopKeepingPartialBody() {
  {
    std::lock_guard lock(stopMutex);
    if (released) return std::nullopt;
    stopWanted = true;
  }
  cancel();
  std::unique_lock lock(stopMutex);
  // On the HTTP thread a wait would block the very thread that has to set released, so it gives up
  // at once. The predicate also covers a release that came before the wait began.
  if (Engine::shared().onHttpThread() ||
      !stopDone.wait_for(lock, std::chrono::seconds(5), [this] { return released; })) {
    abandoned = true; // the HTTP thread drops what it holds when it gets there
    return std::nullopt;
  }
  std::optional<HttpPartialBody> partial = std::move(stoppedPartial);
  stoppedPartial.reset();
  return partial;
}

void Engine::run() {
  thread_ = std::this_thread::get_id();
  for (;;) {
    std::deque<std::shared_ptr<Transfer>> fresh;
    {
      std::lock_guard lock(mutex_);
      fresh.swap(pending_);
    }
    for (auto& t : fresh) {
      if (t->cancelled) {
        failWith(t, kURLErrorCancelled, "cancelled", "");
      } else {
        startHop(t);
      }
    }

    int stillRunning = 0;
    curl_multi_perform(multi_, &stillRunning);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = running_.find(message->easy_handle);
      if (it == running_.end()) continue;
      // A copy of the pointer, because finishHop() erases the map entry and the Transfer must
      // outlive that. The result code is passed by value for a like reason: the message does not
      // survive the removal of its handle.
      std::shared_ptr<Transfer> t = it->second;
      handleDone(t, message->data.result);
    }

    // Cancellations and idle time-outs.
    auto now = Clock::now();
    auto nextDeadline = now + std::chrono::seconds(1);
    // Gathered first and failed afterwards, since failWith() leads to finishHop(), which erases
    // from running_ and would upset the loop over it.
    std::vector<std::shared_ptr<Transfer>> expired, cancelled;
    for (auto& [easy, t] : running_) {
      if (t->cancelled) {
        cancelled.push_back(t);
        continue;
      }
      // The callbacks for headers, body and file reads move lastActivity on. With a time-out of 30
      // s and the last activity at second 12, the transfer expires at second 42.
      auto deadline = t->lastActivity + t->request.timeout;
      if (deadline <= now) {
        expired.push_back(t);
      } else if (deadline < nextDeadline) {
        nextDeadline = deadline;
      }
    }
    for (auto& t : cancelled) failWith(t, kURLErrorCancelled, "cancelled", "");
    for (auto& t : expired)
      failWith(t, kURLErrorTimedOut, "The request timed out.", "no data moved within the time-out");

    long curlTimeout = -1;
    curl_multi_timeout(multi_, &curlTimeout);
    // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left the poll sleeps
    // up to 1 ms instead of spinning on 0.
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(nextDeadline - Clock::now()).count() + 1;
    if (curlTimeout >= 0 && curlTimeout < wait) wait = curlTimeout;
    if (wait < 0) wait = 0;
    {
      // A transfer queued since the swap above must not wait out the sleep. For one queued after
      // this check, the wakeup in submit() ends the poll, even if the poll has yet to begin.
      std::lock_guard lock(mutex_);
      if (!pending_.empty()) wait = 0;
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
  }
}

// Begins one request of a transfer, the first or one after a redirect. What belongs to a single
// answer is reset here, while started, redirects and the open body file carry over between hops.
// The previous hop must have gone through finishHop(), or its handle and header list would be
// lost.
void Engine::startHop(const std::shared_ptr<Transfer>& t) {
  Transfer& tr = *t;
  HttpRequest& request = tr.request;
  tr.status = 0;
  tr.headers = HttpHeaders();
  tr.body.clear();
  tr.bodyTooLarge = false;
  tr.readFailed = false;
  tr.discardDownload();
  tr.downloadFailure.clear();
  tr.downloadLength = 0;
  tr.bodyBegun = false;
  tr.resumedFrom = 0;
  tr.badContinuation = false;
  tr.continuedHead = HttpResponse();
  tr.lastProgress = HttpProgress{};
  tr.errorBuffer[0] = '\0';
  tr.lastActivity = Clock::now();

  long remainingMs = 0;
  if (request.resourceTimeout.count() > 0) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tr.started);
    // The resource time-out spans all hops: with 60 s allowed and 45 s used before a redirect,
    // libcurl gets 15000 ms. Zero or less has to fail here, because CURLOPT_TIMEOUT_MS reads 0 as
    // no limit, the value used when no resource time-out is set.
    remainingMs = static_cast<long>((request.resourceTimeout - elapsed).count());
    if (remainingMs <= 0) {
      failWith(t, kURLErrorTimedOut, "The request timed out.", "the resource time-out passed");
      return;
    }
  }

  CURL* easy = takeHandle();
  if (!easy) {
    failWith(t, kURLErrorUnknown, "unknown error", "cannot create a transfer");
    return;
  }
  tr.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // followRedirect() does this instead, with its own rules for method, body and headers.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // A new connection never resumes an earlier TLS session (handles are reused, their session
  // caches must not be): each one verifies the server against the trust store of its time.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Engine::onSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remainingMs);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, tr.errorBuffer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &tr);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &tr);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &tr);
  if (tr.options.progress) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &tr);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers.fields()) {
    // libcurl frames the body itself from the size set below, and a length given by the caller
    // could contradict it.
    if (httpHeaderNameEquals(name, "Content-Length") || httpHeaderNameEquals(name, "Transfer-Encoding"))
      continue;
    // "Name;" is how an empty value is sent.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // A name with nothing after the colon removes a header libcurl would add itself, here the
  // "Expect: 100-continue" that makes an upload wait for an interim answer.
  list = curl_slist_append(list, "Expect:");
  // libcurl does not copy the list, so the Transfer keeps it until finishHop() has detached the
  // handle.
  tr.headerList = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  const std::string& method = request.method;
  if (request.hasBody()) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (request.bodyData) {
      // The explicit size allows zero bytes inside the body. libcurl keeps just the pointer set
      // next, so tr.request must hold on to bodyData while the hop runs.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyData->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                       request.bodyData->empty() ? ""
                                                 : reinterpret_cast<const char*>(request.bodyData->data()));
    } else {
      // A redirect that keeps the body, such as a 307, sends the same open file again from its
      // start.
      std::rewind(tr.bodyFile);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(tr.bodyFileSize));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &tr);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Engine::onSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &tr);
    }
    // CURLOPT_POST has chosen how a body is sent; this changes only the word in the request line,
    // for example to PUT.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Entered before the handle is added, so that finishHop() cleans up in the same way when adding
  // fails.
  running_[easy] = t;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    failWith(t, kURLErrorUnknown, "unknown error", "cannot start the transfer");
  }
}

CURL* Engine::takeHandle() {
  if (idleHandles_.empty()) return curl_easy_init();
  CURL* easy = idleHandles_.back();
  idleHandles_.pop_back();
  return easy;
}

void Engine::giveBackHandle(CURL* easy) {
  if (idleHandles_.size() >= kMaxIdleHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  // Every option back to its default (the next transfer sets its own); the buffers stay.
  curl_easy_reset(easy);
  idleHandles_.push_back(easy);
}

// Detaches the hop's handle and leaves the Transfer ready for another startHop(). The handle
// leaves the multi interface before it is reset or reused, and the header list is freed only once
// the handle has let go of it. A second call does nothing, as both pointers are cleared. Callers
// need their own shared_ptr, because the one in running_ goes away here.
void Engine::finishHop(Transfer& t) {
  if (t.easy) {
    curl_multi_remove_handle(multi_, t.easy);
    running_.erase(t.easy);
    giveBackHandle(t.easy);
    t.easy = nullptr;
  }
  if (t.headerList) {
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
  }
}

HttpResponse Engine::currentResponse(const Transfer& t) const {
  HttpResponse response;
  response.statusCode = static_cast<int>(t.status);
  response.url = t.request.url;
  response.headers = t.headers;
  return response;
}

void Engine::handleDone(const std::shared_ptr<Transfer>& t, CURLcode code) {
  Transfer& tr = *t;
  bool https = tr.request.url.compare(0, 8, "https://") == 0;
  long connects = 0;
  curl_easy_getinfo(tr.easy, CURLINFO_NUM_CONNECTS, &connects);
  std::string host;
  if (auto url = Url::parse(tr.request.url)) host = url->hostWithoutBrackets();
  if (https && code == CURLE_PEER_FAILED_VERIFICATION) {
    tr.serverTrust = HttpServerTrust{HttpServerTrust::Outcome::kUntrusted, host, tr.errorBuffer};
  } else if (https && isTrustEvaluationFailure(code)) {
    tr.serverTrust = HttpServerTrust{HttpServerTrust::Outcome::kEvaluationFailed, host, tr.errorBuffer};
  } else if (https && connects > 0 && tr.status > 0) {
    // Recorded only when this hop opened a connection and a response head arrived. A reused
    // connection went through no new check, so whatever an earlier hop recorded stays.
    tr.serverTrust = HttpServerTrust{HttpServerTrust::Outcome::kTrusted, host, ""};
  }

  if (code == CURLE_OK) {
    if (isFollowableRedirect(tr.status) && followRedirect(t)) return;
    complete(t, currentResponse(tr), std::nullopt);
    return;
  }
  std::optional<HttpResponse> response;
  if (tr.status > 0) response = currentResponse(tr);
  std::string detail = tr.errorBuffer[0] ? tr.errorBuffer : curl_easy_strerror(code);
  // A callback that refuses data makes libcurl report just a general write or abort error, so the
  // flags it left behind are asked first and the curl code comes last.
  if (tr.badContinuation) {
    complete(t, std::move(response),
             makeError(kURLErrorBadServerResponse, "bad server response",
                       "the partial answer does not continue the bytes held", tr.request.url));
  } else if (tr.bodyTooLarge) {
    complete(t, std::move(response),
             makeError(kURLErrorDataLengthExceedsMaximum, "resource exceeds maximum size",
                       "the response body is larger than allowed", tr.request.url));
  } else if (!tr.downloadFailure.empty()) {
    complete(t, std::move(response),
             makeError(kURLErrorCannotWriteToFile, "The file could not be written.", tr.downloadFailure,
                       tr.request.url));
  } else if (tr.readFailed) {
    complete(t, std::move(response),
             makeError(kURLErrorCannotOpenFile, "The file could not be read.", "reading the body file failed",
                       tr.request.url));
  } else {
    ErrorText text = errorForCurlCode(code);
    long osError = 0;
    if (code == CURLE_COULDNT_CONNECT) {
      // No way to the server (no network, the network or host unreachable) is "not connected".
      if (curl_easy_getinfo(tr.easy, CURLINFO_OS_ERRNO, &osError) != CURLE_OK) osError = 0;
      UrlErrorText failed = errorForFailedConnect(osError);
      text = {failed.code, failed.description};
    }
    complete(t, std::move(response), makeError(text.code, text.description, detail, tr.request.url));
  }
}

// Returns true when it has taken the transfer over, by starting the next hop or by failing it, and
// the caller must then not complete it again. False leaves the 3xx to be delivered as the final
// response.
bool Engine::followRedirect(const std::shared_ptr<Transfer>& t) {
  Transfer& tr = *t;
  char* location = nullptr;
  // libcurl has already resolved a relative Location against the request URL. The string belongs
  // to the handle, so it is parsed before finishHop() resets that.
  curl_easy_getinfo(tr.easy, CURLINFO_REDIRECT_URL, &location);
  if (!location || !*location) return false;
  std::optional<Url> from = Url::parse(tr.request.url);
  std::optional<Url> to = Url::parse(location);
  if (!from || !to || !to->isHttpOrHttps()) return false;
  if (from->scheme() == "https" && to->scheme() == "http") return false;

  // redirects counts the hops already followed: with a limit of 5, five would pass and the sixth
  // would fail.
  if (tr.redirects >= Http::kMaxRedirects) {
    finishHop(tr);
    complete(t, std::nullopt,
             makeError(kURLErrorHTTPTooManyRedirects, "too many HTTP redirects", "", tr.request.url));
    return true;
  }

  HttpRequest next = tr.request;
  next.url = to->toString();
  // A POST answered by 301, 302 or 303 goes on as a GET without a body. A PUT answered by 301
  // keeps both method and body, and 307 and 308 change neither.
  bool dropBody = (tr.status == 303 && next.method != "HEAD") ||
                  ((tr.status == 301 || tr.status == 302) && next.method == "POST");
  if (dropBody) {
    if (next.method != "HEAD") next.method = "GET";
    next.bodyData = nullptr;
    next.bodyFile.clear();
    next.headers.remove("Content-Type");
    next.headers.remove("Content-Encoding");
  }
  // Headers meant for one origin, which may include credentials, are not sent to another.
  if (from->origin() != to->origin()) next.headers = HttpHeaders();

  // Asked before anything is torn down, so that after a refusal the current response can still be
  // delivered. The hook runs on the HTTP thread and holds up other transfers meanwhile.
  if (tr.options.willRedirect && !tr.options.willRedirect(currentResponse(tr), next)) return false;

  finishHop(tr);
  ++tr.redirects;
  tr.request = std::move(next);
  if (!tr.request.hasBody() && tr.bodyFile) {
    std::fclose(tr.bodyFile);
    tr.bodyFile = nullptr;
  }
  startHop(t);
  return true;
}

void Engine::failWith(const std::shared_ptr<Transfer>& t, int64_t code, std::string_view description,
                      std::string_view detail) {
  std::optional<HttpResponse> response;
  if (t->status > 0) response = currentResponse(*t);
  complete(t, std::move(response), makeError(code, description, detail, t->request.url));
}

// The one way out of a transfer: it settles who gets a partial body, finishes a download and
// queues the completion. It must run once per transfer, since it lowers active_ and gives the
// completion away. The partial is taken before discardDownload(), and the handle is kept until the
// end because the last progress is read from it.
void Engine::complete(const std::shared_ptr<Transfer>& t, std::optional<HttpResponse> response,
                      OptionalError error) {
  HttpResult result;
  bool succeeded = !error && response && isSuccessStatus(response->statusCode);
  std::optional<HttpPartialBody> partial;
  if (!succeeded && t->keepsPartialBody()) partial = t->takePartial(response);
  t->dropResumeFrom(); // not continued by a body that succeeded
  {
    std::lock_guard lock(t->stopMutex);
    t->released = true;
    // The partial goes to the caller waiting in stopKeepingPartialBody() and not into the result.
    // If that caller has given up, nobody will fetch the file, so it is removed.
    if (t->stopWanted) {
      if (!t->abandoned) {
        t->stoppedPartial = std::move(partial);
      } else if (partial) {
        removePartialFile(*partial);
      }
      partial.reset();
    }
  }
  t->stopDone.notify_all();
  result.partial = std::move(partial);
  bool downloads =
      !t->options.downloadDestination.empty() && response && isSuccessStatus(response->statusCode);
  if (!error && downloads) {
    std::string failure = t->finishDownload();
    if (failure.empty()) {
      result.downloadedFile = t->options.downloadDestination;
    } else {
      error = makeError(kURLErrorCannotMoveFile, "The file could not be moved.", failure, t->request.url);
    }
  }
  t->discardDownload(); // whatever is left is partial
  if (!error && t->options.progress && t->easy) {
    // The last word counts every byte of the final response.
    HttpProgress last = t->lastProgress;
    curl_off_t value = 0;
    if (curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &value) == CURLE_OK) last.bytesReceived = value;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &value) == CURLE_OK && value >= 0)
      last.totalBytesExpected = value;
    if (curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &value) == CURLE_OK) last.bytesSent = value;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &value) == CURLE_OK && value >= 0)
      last.totalBytesToSend = value;
    last.bytesResumedFrom = t->resumedFrom;
    reportProgress(*t, last);
  }
  result.response = std::move(response);
  if (!error && result.downloadedFile.empty()) result.body = std::move(t->body);
  t->body = Bytes();
  result.error = std::move(error);
  result.serverTrust = std::move(t->serverTrust);
  if (t->bodyFile) {
    std::fclose(t->bodyFile);
    t->bodyFile = nullptr;
  }
  HttpCompletion completion = std::move(t->completion);
  t->completion = nullptr;
  std::shared_ptr<DispatchQueue> queue = t->options.queue ? t->options.queue : DispatchQueue::main();
  // Lowered before the completion is queued, so activeCount() no longer includes this transfer
  // when the completion runs.
  --active_;
  if (completion) {
    queue->async([completion = std::move(completion), result = std::move(result)]() mutable {
      completion(std::move(result));
    });
  }
  // The handle goes back once the completion is on its way: nothing the caller waits for.
  finishHop(*t);
}

// libcurl calls this once per complete header line, including the status line and the blank line
// that ends a head. Returning another length than the given one aborts the transfer.
size_t Engine::onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  t.lastActivity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head: a 2xx one decides whether its body continues the held bytes.
    if (isSuccessStatus(t.status) && !t.bodyBegun && !t.beginBody()) return 0;
    // A body for memory that announces more than it may hold is refused before any of it arrives.
    bool toMemory = t.options.downloadDestination.empty() || !isSuccessStatus(t.status);
    std::optional<std::string> announced = t.headers.get("Content-Length");
    // A coded body announces its packed size, which does not tell the unpacked one, so onBody()
    // counts those bytes instead. A HEAD answer may announce a length although no body follows.
    if (t.status >= 200 && toMemory && announced && t.request.method != "HEAD" &&
        !isContentCoded(t.headers)) {
      uint64_t bytes = 0;
      // The value counts only if all of it is a number. With 600 bytes resumed, 500 announced and
      // a limit of 1000, the sum of 1100 is refused.
      auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), bytes);
      if (ec == std::errc() && end == announced->data() + announced->size() &&
          bytes + static_cast<uint64_t>(t.resumedFrom) > t.options.maxResponseBodyBytes) {
        t.bodyTooLarge = true;
        return 0;
      }
    }
    return length;
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (an interim 1xx one is replaced by the final one).
    t.headers = HttpHeaders();
    size_t space = line.find(' ');
    t.status = 0;
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      long status = 0;
      // Takes at most three digits, so "HTTP/1.1 206 Partial Content" and "HTTP/2 206" both give
      // 206. Without digits the status stays 0, which handleDone() and failWith() treat as no
      // response.
      for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        status = status * 10 + (rest[i] - '0');
      t.status = status;
    }
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.headers.add(name, value);
  return length;
}

// Only a 2xx body goes to the download file. The body of another status is collected in memory
// even when a destination is set, so the caller can still read an error page.
size_t Engine::onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  t.lastActivity = Clock::now();
  if (!t.options.downloadDestination.empty() && isSuccessStatus(t.status)) {
    if (!t.openDownload()) return 0;
    if (!writeAll(t.downloadFd, data, length)) {
      t.downloadFailure = std::string("cannot write the download file: ") + std::strerror(errno);
      return 0;
    }
    t.downloadLength += static_cast<int64_t>(length);
    return length;
  }
  // Checked for each chunk, as the announced length may be missing or count packed bytes. With a
  // limit of 1000, 900 held plus 200 is refused, while exactly 1000 passes.
  if (t.body.size() + length > t.options.maxResponseBodyBytes) {
    t.bodyTooLarge = true;
    return 0;
  }
  t.body.insert(t.body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + length);
  return length;
}

size_t Engine::onRead(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.lastActivity = Clock::now();
  size_t n = std::fread(data, 1, size * count, t.bodyFile);
  // fread() also gives 0 at the end of the file, which libcurl takes as the end of the body;
  // ferror() tells a failure from that.
  if (n == 0 && std::ferror(t.bodyFile)) {
    t.readFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return n;
}

int Engine::onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                       curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  HttpProgress progress;
  progress.bytesReceived = dlnow;
  progress.totalBytesExpected = dltotal > 0 ? dltotal : -1;
  progress.bytesSent = ulnow;
  progress.totalBytesToSend = ultotal > 0 ? ultotal : -1;
  progress.bytesResumedFrom = t.resumedFrom;
  Engine::shared().reportProgress(t, progress);
  return 0;
}

// libcurl calls onProgress() even when nothing has moved, so equal values are dropped. The queued
// block holds its own copy of the handler and does not need the Transfer.
void Engine::reportProgress(Transfer& t, const HttpProgress& progress) {
  if (!t.options.progress || progress == t.lastProgress) return;
  t.lastProgress = progress;
  std::shared_ptr<DispatchQueue> queue = t.options.queue ? t.options.queue : DispatchQueue::main();
  queue->async([handler = t.options.progress, progress] { handler(progress); });
}

// libcurl asks for this when it has to send the body again, for instance after a reused connection
// turned out to be closed.
int Engine::onSeek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return std::fseek(t.bodyFile, static_cast<long>(offset), SEEK_SET) == 0 ? CURL_SEEKFUNC_OK
                                                                          : CURL_SEEKFUNC_FAIL;
}

CURLcode Engine::onSslContext(CURL*, void* sslContext, void* user) {
  return static_cast<Engine*>(user)->applyTrustStore(static_cast<SSL_CTX*>(sslContext));
}

// Runs on the HTTP thread for every new TLS connection. Without an extra CA file the transfer
// engine's own system store stays; with one, a store of the system's CAs plus the file's replaces it.
CURLcode Engine::applyTrustStore(SSL_CTX* context) {
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  std::filesystem::path extra;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    extra = extraCAFile_;
    generation = caGeneration_;
  }
  if (extra.empty()) return CURLE_OK;
  // The store is shared by later connections until setExtraCAFile() raises the generation: built
  // for 1 and now at 2, it is rebuilt. Because generations and not paths are compared, setting the
  // same path again reloads a changed file.
  if (!storeLoaded_ || storeGeneration_ != generation) {
    if (store_) X509_STORE_free(store_);
    store_ = X509_STORE_new();
    storeError_.clear();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    bool system = false;
    if (info->cainfo && X509_STORE_load_file(store_, info->cainfo) == 1) system = true;
    if (info->capath && X509_STORE_load_path(store_, info->capath) == 1) system = true;
    // OpenSSL's default locations are used only when neither place built into libcurl could be
    // loaded.
    if (!system) X509_STORE_set_default_paths(store_);
    if (X509_STORE_load_file(store_, extra.c_str()) != 1) {
      storeError_ = "cannot read the trusted CA file " + extra.string();
    }
    storeGeneration_ = generation;
    storeLoaded_ = true;
  }
  // A failed load is remembered with the store, so connections keep failing until the CA file is
  // set again, and the system store does not silently take its place.
  if (!storeError_.empty()) return CURLE_SSL_CACERT_BADFILE;
  // The context takes a reference of its own, so freeing store_ in a later rebuild does not pull
  // it from under connections still using it.
  SSL_CTX_set1_cert_store(context, store_);
  return CURLE_OK;
}

} // namespace vod::detail
