/*
 * Sends a body of known size in chunks over an upload session: a start request obtains the session
 * URL, then PUT requests carry successive ranges until one is marked as finalizing. Each reply
 * decides the next step, so chunks go one at a time. When a failure leaves it unclear what the
 * server holds, the session is queried and the offset moves to the server's count; a session the
 * server no longer knows is replaced by a new one from offset 0. State shared between callers and
 * replies sits behind mutex_, which is released before requests are begun or handlers are called.
 */
#include "platform/network/UploadFetcher.h"

#include "platform/network/Url.h"
#include "platform/text/Strings.h"
#include "platform/threads/DispatchQueue.h"

#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vod {

namespace {

// Compared after incrementing, so three recoveries in a row are tried and the fourth failure ends
// the upload. An accepted chunk, a new session or a resume sets the count back to 0.
constexpr int kMaxFailuresWithoutProgress = 3;
// How many times one upload opens a new session after the server no longer knew its last one.
constexpr int kMaxStartsOver = 3;

// A session request the server answered "no such session" (it expired, or the server restarted
// without it): nothing of it is kept there any more.
bool isUnknownSession(const OptionalError& error) {
  return error && error->domain == kFetcherStatusDomain && error->code == 404;
}

// Accepts a header only if its whole trimmed text is a non-negative decimal that fits: " 12 "
// gives 12, while "12x", "-1", an empty text or an overflowing number gives nullopt, the same as a
// missing header.
std::optional<int64_t> headerNumber(const std::optional<HttpResponse>& response, std::string_view name) {
  if (!response) return std::nullopt;
  std::optional<std::string> text = response->headers.get(name);
  if (!text) return std::nullopt;
  std::string trimmed = trim(*text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || value < 0) return std::nullopt;
  return value;
}

Error badServerResponse(const std::string& detail) {
  return Error(kURLErrorDomain, kURLErrorBadServerResponse,
               Dictionary{{kLocalizedDescriptionKey, Value("bad server response")},
                          {kDebugDescriptionKey, Value(detail)}});
}

} // namespace

std::shared_ptr<UploadFetcher>
UploadFetcher::uploadFetcherWithRequest(HttpRequest request, std::string uploadMIMEType, int64_t chunkSize,
                                        std::shared_ptr<FetcherService> service) {
  // The object has to be owned by a shared_ptr, because the request handlers reach it through
  // weak_from_this().
  return std::make_shared<UploadFetcher>(Private{}, std::move(request), std::move(uploadMIMEType), chunkSize,
                                         std::move(service));
}

// A chunk size of zero or less falls back to the standard size; otherwise a chunk would cover no
// bytes and the offset would never advance.
UploadFetcher::UploadFetcher(Private, HttpRequest request, std::string uploadMIMEType, int64_t chunkSize,
                             std::shared_ptr<FetcherService> service)
    : service_(std::move(service)), uploadMIMEType_(std::move(uploadMIMEType)),
      chunkSize_(chunkSize > 0 ? chunkSize : kUploadFetcherStandardChunkSize), request_(std::move(request)) {}

void UploadFetcher::setBodyData(Bytes body) {
  std::lock_guard lock(mutex_);
  startBody_ = std::move(body);
}

// Data and file are alternatives: setting one clears the other, so the last setter called wins.
void UploadFetcher::setUploadData(Bytes data) {
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
  file_.clear();
}

void UploadFetcher::setUploadFileURL(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
  data_.reset();
}

void UploadFetcher::setSendProgressBlock(SendProgress block) {
  std::lock_guard lock(mutex_);
  progress_ = std::move(block);
}

void UploadFetcher::setComment(std::string comment) {
  std::lock_guard lock(mutex_);
  comment_ = std::move(comment);
}

void UploadFetcher::setMaxRetryInterval(std::chrono::duration<double> interval) {
  std::lock_guard lock(mutex_);
  maxRetryInterval_ = interval;
}

void UploadFetcher::setCallbackQueue(std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

bool UploadFetcher::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

std::optional<std::string> UploadFetcher::sessionURL() const {
  std::lock_guard lock(mutex_);
  return sessionURL_;
}

// Prepares a request with the upload's settings and records it as the one in flight. It takes
// mutex_ itself, so callers must have released it. The reply handler must clear busy_ again, or
// sendNextChunk() would refuse to go on.
std::shared_ptr<Fetcher> UploadFetcher::makeFetcher(HttpRequest request, std::optional<Bytes> body) {
  std::shared_ptr<Fetcher> fetcher = service_->fetcherWithRequest(std::move(request));
  std::lock_guard lock(mutex_);
  fetcher->setComment(comment_);
  // Each request delivers on the upload's queue, not on whatever the service's queue is by now.
  fetcher->setCallbackQueue(queue_);
  if (maxRetryInterval_) fetcher->setMaxRetryInterval(*maxRetryInterval_);
  if (body) fetcher->setBodyData(std::move(body));
  inFlight_ = fetcher;
  busy_ = true;
  return fetcher;
}

// Fixes the callback queue and the total size for the whole upload, then opens the session. The
// source must be set before this call, since later offsets and the choice of the last chunk are
// measured against total_.
void UploadFetcher::beginFetchWithCompletionHandler(Completion completion) {
  OptionalError failure;
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(mutex_);
    completion_ = std::move(completion);
    if (!queue_) queue_ = service_->effectiveCallbackQueue();
    queue = queue_;
    if (data_) {
      total_ = static_cast<int64_t>(data_->size());
    } else {
      struct stat st {};
      // A missing path, a directory or another non-regular file fails here, before a request is
      // made. An empty regular file is accepted with a total of 0.
      if (file_.empty() || ::stat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        failure = Error(kURLErrorDomain, kURLErrorCannotOpenFile,
                        Dictionary{{kLocalizedDescriptionKey, Value("The file could not be opened.")}});
      } else {
        total_ = static_cast<int64_t>(st.st_size);
      }
    }
  }
  if (failure) {
    std::shared_ptr<UploadFetcher> self = shared_from_this();
    // Reported through the queue, so the completion arrives the same way as a later failure would.
    // The strong reference keeps the upload alive until then.
    queue->async([self, failure] { self->finish(std::nullopt, failure); });
    return;
  }
  startSession();
}

// Sends the start request and takes the session URL from the reply's headers. It runs for the
// first session and again from startOver(), so it copies request_ and startBody_ instead of moving
// them.
void UploadFetcher::startSession() {
  HttpRequest request;
  Bytes body;
  {
    std::lock_guard lock(mutex_);
    request = request_;
    body = startBody_;
  }
  // A GET cannot serve as the start request here, so it becomes POST; another method set by the
  // caller is kept.
  if (request.method == "GET") request.method = "POST";
  std::shared_ptr<Fetcher> fetcher = makeFetcher(request, std::move(body));
  // The handler holds the fetcher strongly, to read its response, but the upload weakly: a pending
  // request does not keep an abandoned upload alive, and its reply is then ignored.
  std::weak_ptr<UploadFetcher> weak = weak_from_this();
  std::string startURL = request.url;
  fetcher->beginFetchWithCompletionHandler([weak, fetcher, startURL](std::optional<Bytes>,
                                                                     OptionalError error) {
    std::shared_ptr<UploadFetcher> self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      self->busy_ = false;
      self->inFlight_.reset();
      if (self->stopped_) return;
    }
    if (error) {
      self->finish(std::nullopt, std::move(error));
      return;
    }
    std::optional<HttpResponse> response = fetcher->response();
    std::optional<std::string> session =
        response ? response->headers.get("X-Upload-Session-URL") : std::nullopt;
    std::optional<Url> sessionUrl = session ? Url::parse(*session) : std::nullopt;
    std::optional<Url> start = Url::parse(startURL);
    // The session must be on the origin the upload started at: its requests carry the user's token.
    if (!sessionUrl || !start || sessionUrl->origin() != start->origin()) {
      self->finish(std::nullopt, badServerResponse("the upload session URL is missing or on another origin"));
      return;
    }
    {
      std::lock_guard lock(self->mutex_);
      self->sessionURL_ = *session;
    }
    self->sendNextChunk();
  });
}

// Returns exactly `length` bytes from `offset`, or sets `error`. The caller holds mutex_ and keeps
// the range within total_. The file is opened anew for each chunk, so no descriptor stays open
// between requests or during a pause.
std::optional<Bytes> UploadFetcher::readChunk(int64_t offset, int64_t length, OptionalError& error) const {
  if (data_) {
    return Bytes(data_->begin() + offset, data_->begin() + offset + length);
  }
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  Bytes bytes(static_cast<size_t>(length));
  size_t done = 0;
  bool ok = fd >= 0;
  while (ok && done < bytes.size()) {
    // pread may return fewer bytes than asked, hence the loop. A result of 0 means the file now
    // ends before the range does, so it has shrunk since its size was taken, and the chunk fails
    // rather than being sent short.
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (!ok) {
    error = Error(kURLErrorDomain, kURLErrorCannotOpenFile,
                  Dictionary{{kLocalizedDescriptionKey, Value("The file could not be read.")}});
    return std::nullopt;
  }
  return bytes;
}

// Sends the range starting at offset_, and is the point where a pause takes effect: it returns
// without sending, and resumeFetching() sets things going again. The busy_ check keeps two chunks
// from overlapping.
void UploadFetcher::sendNextChunk() {
  HttpRequest request;
  int64_t offset = 0;
  int64_t length = 0;
  bool last = false;
  OptionalError readError;
  std::optional<Bytes> chunk;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || paused_ || busy_ || !completion_) return;
    offset = offset_;
    // With a total of 25 and chunks of 10, the offsets 0, 10 and 20 give lengths 10, 10 and 5, and
    // only the third is last because 20 + 5 reaches 25. An empty upload, or a server that already
    // holds all 25 bytes, gives length 0 and last, so a bodiless finalize still goes out.
    length = std::min(chunkSize_, total_ - offset_);
    last = offset + length >= total_;
    chunk = readChunk(offset, length, readError);
    request.url = *sessionURL_;
    request.method = "PUT";
    request.headers = request_.headers;
    request.timeout = request_.timeout;
    // A Content-Length from the caller's start request would not describe this chunk.
    request.headers.remove("Content-Length");
    request.headers.set("Content-Type",
                        uploadMIMEType_.empty() ? "application/octet-stream" : uploadMIMEType_);
    request.headers.set("X-Upload-Command", last ? "upload, finalize" : "upload");
    request.headers.set("X-Upload-Offset", std::to_string(offset));
  }
  if (readError) {
    finish(std::nullopt, readError);
    return;
  }
  std::shared_ptr<Fetcher> fetcher = makeFetcher(std::move(request), std::move(chunk));
  std::weak_ptr<UploadFetcher> weak = weak_from_this();
  fetcher->beginFetchWithCompletionHandler(
      [weak, fetcher, offset, length, last](std::optional<Bytes> body, OptionalError error) {
        if (std::shared_ptr<UploadFetcher> self = weak.lock()) {
          self->handleChunk(offset, length, last, std::move(body), std::move(error), fetcher->response());
        }
      });
}

// Turns the reply to one chunk into the next step. Success advances the offset; a failure leads to
// resuming at the server's count, a new session, a query, or the end of the upload, tried in that
// order of checks.
void UploadFetcher::handleChunk(int64_t offset, int64_t length, bool last, std::optional<Bytes> body,
                                OptionalError error, std::optional<HttpResponse> response) {
  SendProgress progress;
  int64_t taken = 0;
  int64_t total = 0;
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    inFlight_.reset();
    if (stopped_) return;
    if (!error) {
      offset_ = offset + length;
      failuresWithoutProgress_ = 0;
      progress = progress_;
      taken = offset_;
      total = total_;
    }
  }
  if (error) {
    if (error->domain == kFetcherStatusDomain && error->code == 409) {
      // The server has another count: go on from it.
      if (std::optional<int64_t> received = headerNumber(response, "X-Upload-Received")) {
        bool resumed = false;
        {
          std::lock_guard lock(mutex_);
          // The count may lie ahead of or behind offset_: if the chunk at 10 is refused with 20
          // received, sending goes on from 20. A count beyond the total, a missing header or an
          // exhausted allowance falls through to queryAndContinue().
          if (*received <= total_ && ++failuresWithoutProgress_ <= kMaxFailuresWithoutProgress) {
            offset_ = *received;
            resumed = true;
          }
        }
        if (resumed) {
          sendNextChunk();
          return;
        }
      }
    }
    // Only for chunks before the last. After a finalize, an unknown session may also mean that the
    // object was stored and the session dropped, so that case goes through queryBeforeFailing().
    if (isUnknownSession(error) && !last) {
      startOver(std::move(body), std::move(*error));
      return;
    }
    // Other 4xx answers are final, since repeating the same request would not help. 408 and 409
    // are left out because they can be settled by asking the server for its count.
    bool clientFault = error->domain == kFetcherStatusDomain && error->code >= 400 && error->code < 500 &&
                       error->code != 408 && error->code != 409;
    if (clientFault && last) {
      // A repeated finalize may be refused although the first one stored the object: ask first.
      queryBeforeFailing(std::move(body), std::move(*error));
      return;
    }
    if (clientFault) {
      finish(std::move(body), std::move(error));
      return;
    }
    // After a connection failure or a 5xx, the server may hold none, some or all of the chunk, so
    // its count is fetched before anything is sent again.
    queryAndContinue(std::move(*error));
    return;
  }
  // Called without the lock, so the block may call back into the upload, and before finish(), so
  // the last progress report precedes the completion.
  if (progress) progress(length, taken, total);
  if (last) {
    finish(std::move(body), std::nullopt);
    return;
  }
  sendNextChunk();
}

// Recovers from a failure by asking the server how much it has and sending from there. `cause` is
// what the completion receives if recovery is not possible.
void UploadFetcher::queryAndContinue(Error cause) {
  HttpRequest request;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // The request keeps its empty URL when the allowance is used up or there is no session; the
    // check after the lock reads that as "do not query".
    if (++failuresWithoutProgress_ <= kMaxFailuresWithoutProgress && sessionURL_)
      request = queryRequestLocked();
    // else the failure below, outside the lock
  }
  if (request.url.empty()) {
    finish(std::nullopt, std::move(cause));
    return;
  }
  querySession(std::move(request),
               [cause](UploadFetcher& self, std::optional<int64_t> received, OptionalError queryError) {
                 if (isUnknownSession(queryError)) {
                   self.startOver(std::nullopt, std::move(*queryError));
                   return;
                 }
                 if (!received) {
                   // The original failure is reported, not the query's own, as it is what
                   // interrupted the upload.
                   self.finish(std::nullopt, cause);
                   return;
                 }
                 {
                   std::lock_guard lock(self.mutex_);
                   // A count above the total is ignored and the chunk at the old offset is sent
                   // again. The failure count stays as it is; an accepted chunk clears it.
                   if (*received <= self.total_) self.offset_ = *received;
                 }
                 self.sendNextChunk();
               });
}

// Settles a refused finalize. If the query shows the object complete, querySession() finishes with
// success; if both the finalize and the query met an unknown session, the upload starts over;
// otherwise the refusal is reported with its body.
void UploadFetcher::queryBeforeFailing(std::optional<Bytes> body, Error refusal) {
  HttpRequest request;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (sessionURL_) request = queryRequestLocked();
  }
  if (request.url.empty()) {
    finish(std::move(body), std::move(refusal));
    return;
  }
  querySession(std::move(request),
               [body = std::move(body), refusal](UploadFetcher& self, std::optional<int64_t>,
                                                 OptionalError queryError) {
                 // Not stored, and the session is gone with what it had received: the upload starts over.
                 if (isUnknownSession(refusal) && isUnknownSession(queryError)) {
                   self.startOver(body, refusal);
                   return;
                 }
                 self.finish(body, refusal);
               });
}

// Drops the lost session and sends everything again from offset 0, so later progress reports can
// show a smaller count than earlier ones. startsOver_ is not reset, which limits one upload to the
// first session plus three more; after that, `cause` ends it.
void UploadFetcher::startOver(std::optional<Bytes> body, Error cause) {
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || finished_) return;
    if (startsOver_ < kMaxStartsOver) {
      ++startsOver_;
      sessionURL_.reset();
      offset_ = 0;
      failuresWithoutProgress_ = 0;
      again = true;
    }
  }
  if (!again) {
    finish(std::move(body), std::move(cause));
    return;
  }
  startSession();
}

// Sends a query and handles what its callers share: clearing the in-flight state, honouring a
// stop, and finishing if the object turns out to be complete. Otherwise notFinal gets the server's
// count, if usable, and the query's error.
void UploadFetcher::querySession(HttpRequest request, NotFinal notFinal) {
  std::shared_ptr<Fetcher> fetcher = makeFetcher(std::move(request), std::nullopt);
  std::weak_ptr<UploadFetcher> weak = weak_from_this();
  fetcher->beginFetchWithCompletionHandler(
      [weak, fetcher, notFinal = std::move(notFinal)](std::optional<Bytes> answer, OptionalError error) {
        std::shared_ptr<UploadFetcher> self = weak.lock();
        if (!self) return;
        // The response of a failed query is discarded, so its headers can neither mark the upload
        // final nor supply a count.
        std::optional<HttpResponse> response = error ? std::nullopt : fetcher->response();
        bool final = false;
        {
          std::lock_guard lock(self->mutex_);
          self->busy_ = false;
          self->inFlight_.reset();
          if (self->stopped_) return;
          // Ended already (the finalize's reply was lost): the answer is the object's metadata.
          final = self->isFinalLocked(response);
        }
        if (final) {
          self->finish(std::move(answer), std::nullopt);
          return;
        }
        // Runs without the lock, because the callbacks take it themselves; the local `self` keeps
        // the reference valid during the call.
        notFinal(*self, headerNumber(response, "X-Upload-Received"), std::move(error));
      });
}

// The caller must hold mutex_ and have checked that sessionURL_ is set, since it is dereferenced
// here.
HttpRequest UploadFetcher::queryRequestLocked() const {
  HttpRequest request;
  request.url = *sessionURL_;
  request.method = "PUT";
  request.headers = request_.headers;
  request.headers.remove("Content-Length");
  request.headers.remove("Content-Type");
  request.headers.set("X-Upload-Command", "query");
  return request;
}

// Requires both signs: with a total of 25, "final" with 25 received counts, but "final" with 20 or
// without the count does not. The status is compared without regard to case or surrounding blanks.
bool UploadFetcher::isFinalLocked(const std::optional<HttpResponse>& response) const {
  std::optional<std::string> state = response ? response->headers.get("X-Upload-Status") : std::nullopt;
  return state && toLower(trim(*state)) == "final" && headerNumber(response, "X-Upload-Received") == total_;
}

// Does not interrupt a request already in flight. Its reply is still handled, so an upload whose
// last chunk was under way can complete while paused.
void UploadFetcher::pauseFetching() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void UploadFetcher::resumeFetching() {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    if (!paused_) return;
    paused_ = false;
    // With a request still in flight, its reply continues the upload by itself; querying as well
    // would put two requests on the session. Before a session exists there is nothing to query.
    idle = !busy_ && sessionURL_.has_value() && !stopped_;
    failuresWithoutProgress_ = 0;
  }
  if (!idle) return;
  // What the server has is what counts: ask, then go on from there.
  queryAndContinue(badServerResponse("the upload session could not be queried"));
}

// Ends the upload without calling the completion. Replies that arrive later see stopped_ and
// return.
void UploadFetcher::stopFetching() {
  std::shared_ptr<Fetcher> inFlight;
  std::optional<std::string> session;
  HttpHeaders headers;
  Completion dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    if (finished_) return; // nothing left on the server to drop
    inFlight = std::move(inFlight_);
    session = sessionURL_;
    headers = request_.headers;
    // Moved out so that the handler and whatever it captured are destroyed after the lock is
    // released, where their destructors may call back into the upload.
    dropped = std::move(completion_);
    completion_ = nullptr;
  }
  if (inFlight) inFlight->stopFetching();
  if (session) {
    // Tell the server to drop what it holds; nobody waits for the answer.
    HttpRequest cancel;
    cancel.url = *session;
    cancel.method = "PUT";
    cancel.headers = headers;
    cancel.headers.remove("Content-Length");
    cancel.headers.remove("Content-Type");
    cancel.headers.set("X-Upload-Command", "cancel");
    std::shared_ptr<Fetcher> fetcher = service_->fetcherWithRequest(std::move(cancel));
    fetcher->beginFetchWithCompletionHandler([fetcher](std::optional<Bytes>, OptionalError) {});
  }
}

// The single exit for results: the first caller wins, and later calls, or calls after a stop, do
// nothing. The completion is taken out under the lock but runs outside it, so it may call the
// upload's methods without deadlock.
void UploadFetcher::finish(std::optional<Bytes> body, OptionalError error) {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || finished_) return;
    finished_ = true;
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  if (completion) completion(std::move(body), std::move(error));
}

} // namespace vod
