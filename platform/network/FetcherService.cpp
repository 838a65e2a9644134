/*
 * Runs HTTP requests with shared settings, authorization, retries and continuation of broken-off
 * downloads. A fetch goes from beginFetchWithCompletionHandler() through startAttempt(), send()
 * and handleResult() to finish(); a retry or a refused continuation goes back to startAttempt().
 * Bytes kept from a broken-off GET wait in held_ and go out with the next attempt as a range
 * request, or leave through stopFetching() as resume data. A fetcher's mutex_ guards its state and
 * is released before the caller's blocks run; stopped_ ends the path at the next step that checks
 * it.
 */
#include "platform/network/FetcherService.h"

#include "platform/network/Url.h"
#include "platform/stores/Bundle.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"
#include "platform/threads/LogSink.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <variant>

namespace vod {

namespace {

std::atomic<bool> gLoggingEnabled{false};

constexpr int kLogLevel = 7; // debug

// The header names of a request, with the values of the few that may be logged.
std::string headersForLog(const HttpHeaders& headers) {
  std::string text;
  for (const auto& [name, value] : headers.fields()) {
    if (!text.empty()) text += ", ";
    text += name;
    if (httpHeaderNameEquals(name, "User-Agent") || httpHeaderNameEquals(name, "Content-Type")) {
      text += ": " + value;
    }
  }
  return text;
}

// The validator a continuation names in "If-Range": the strong ETag, else Last-Modified; empty when
// the response has neither (its bytes cannot be continued safely).
std::string rangeValidator(const HttpResponse& response) {
  // The quote test picks out strong tags: W/"a1" starts with W and is passed over for
  // Last-Modified, because If-Range must not carry a weak tag. The size test keeps [0] in range.
  std::optional<std::string> etag = response.headers.get("ETag");
  if (etag && etag->size() >= 2 && (*etag)[0] == '"') return *etag;
  return response.headers.get("Last-Modified").value_or("");
}

// Resume data: a JSON object (the request and, when bytes are held, "partial"), then for bytes held
// in memory a NUL and the bytes themselves.
struct ResumeData {
  Value head;
  Bytes heldBytes;
};

std::optional<ResumeData> readResumeData(const Bytes& data) {
  // The first NUL ends the JSON, whose text has no raw control characters; a NUL among the held
  // bytes comes later and stays data. Without any NUL the whole buffer is the head and heldBytes
  // stays empty, as when the bytes are in a file or none are held.
  auto nul = std::find(data.begin(), data.end(), uint8_t{0});
  size_t jsonLength = static_cast<size_t>(nul - data.begin());
  Result<Value> parsed = parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), jsonLength));
  if (!parsed.ok() || !parsed.value().isDictionary()) return std::nullopt;
  ResumeData out{parsed.value(), {}};
  if (nul != data.end()) out.heldBytes.assign(nul + 1, data.end());
  return out;
}

// The held bytes that resume data describes; nullopt when it holds none, an error text when its
// description is malformed.
std::variant<std::monostate, HttpPartialBody, std::string> heldFromResumeData(ResumeData& data) {
  const Value* partial = data.head.find("partial");
  if (!partial) return std::monostate{};
  const Value* length = partial->find("length");
  const Value* validator = partial->find("validator");
  const Value* file = partial->find("file");
  // A length of zero or an empty validator is refused because later steps rely on both: text[0]
  // below needs a character, and the length becomes the offset in the Range header.
  if (!partial->isDictionary() || !length || !length->isInteger() || length->asInt64() <= 0 || !validator ||
      !validator->isString() || validator->asString().empty() || (file && !file->isString())) {
    return std::string("malformed");
  }
  HttpPartialBody held;
  // Rebuilds just enough of a response for rangeValidator() to find the same validator again: a
  // text that starts with a quote was an ETag, any other a Last-Modified date.
  held.response.statusCode = 200;
  const std::string& text = validator->asString();
  held.response.headers.set(text[0] == '"' ? "ETag" : "Last-Modified", text);
  held.length = length->asInt64();
  if (file) {
    held.file = file->asString();
  } else {
    // The length must match the bytes after the NUL, or the continuation would be asked for from
    // the wrong offset.
    if (static_cast<int64_t>(data.heldBytes.size()) != held.length) return std::string("malformed");
    held.data = std::move(data.heldBytes);
  }
  return held;
}

} // namespace

std::shared_ptr<FetcherService> FetcherService::create() {
  return std::shared_ptr<FetcherService>(new FetcherService());
}

std::string FetcherService::standardUserAgentString() {
  std::string identifier = Bundle::main()->bundleIdentifier();
  return (identifier.empty() ? std::string("vod") : identifier) + " VODFetcher/1";
}

std::string FetcherService::userAgent() const {
  std::lock_guard lock(mutex_);
  return userAgent_;
}

void FetcherService::setUserAgent(std::string userAgent) {
  std::lock_guard lock(mutex_);
  userAgent_ = std::move(userAgent);
}

std::shared_ptr<DispatchQueue> FetcherService::callbackQueue() const {
  std::lock_guard lock(mutex_);
  return callbackQueue_;
}

void FetcherService::setCallbackQueue(std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  callbackQueue_ = std::move(queue);
}

std::shared_ptr<DispatchQueue> FetcherService::effectiveCallbackQueue() const {
  std::shared_ptr<DispatchQueue> queue = callbackQueue();
  return queue ? queue : DispatchQueue::main();
}

std::shared_ptr<FetcherAuthorizer> FetcherService::authorizer() const {
  std::lock_guard lock(mutex_);
  return authorizer_;
}

void FetcherService::setAuthorizer(std::shared_ptr<FetcherAuthorizer> authorizer) {
  std::lock_guard lock(mutex_);
  authorizer_ = std::move(authorizer);
}

bool FetcherService::isRetryEnabled() const {
  std::lock_guard lock(mutex_);
  return retryEnabled_;
}

void FetcherService::setRetryEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  retryEnabled_ = enabled;
}

FetcherService::RetryBlock FetcherService::retryBlock() const {
  std::lock_guard lock(mutex_);
  return retryBlock_;
}

void FetcherService::setRetryBlock(RetryBlock block) {
  std::lock_guard lock(mutex_);
  retryBlock_ = std::move(block);
}

std::chrono::duration<double> FetcherService::maxRetryInterval() const {
  std::lock_guard lock(mutex_);
  return maxRetryInterval_;
}

void FetcherService::setMaxRetryInterval(std::chrono::duration<double> interval) {
  std::lock_guard lock(mutex_);
  maxRetryInterval_ = interval;
}

std::chrono::duration<double> FetcherService::minRetryInterval() const {
  std::lock_guard lock(mutex_);
  return minRetryInterval_;
}

void FetcherService::setMinRetryInterval(std::chrono::duration<double> interval) {
  std::lock_guard lock(mutex_);
  minRetryInterval_ = interval;
}

std::shared_ptr<Fetcher> FetcherService::fetcherWithRequest(HttpRequest request) {
  return std::make_shared<Fetcher>(shared_from_this(), std::move(request));
}

// Everything is checked before a fetcher exists: unreadable JSON, a malformed description of held
// bytes, or a missing url, method or headers gives nullptr. Without "partial" the fetcher starts
// from the first byte; without "timeoutMs" the request keeps its default timeout.
std::shared_ptr<Fetcher> FetcherService::fetcherWithDownloadResumeData(const Bytes& resumeData) {
  std::optional<ResumeData> resume = readResumeData(resumeData);
  if (!resume) return nullptr;
  auto held = heldFromResumeData(*resume);
  if (std::holds_alternative<std::string>(held)) return nullptr;
  const Value& data = resume->head;
  const Value* url = data.find("url");
  const Value* method = data.find("method");
  const Value* headers = data.find("headers");
  if (!url || !url->isString() || !method || !method->isString() || !headers || !headers->isArray())
    return nullptr;
  HttpRequest request;
  request.url = url->asString();
  request.method = method->asString();
  for (const Value& field : headers->asArray()) {
    if (!field.isArray() || field.asArray().size() != 2 || !field.asArray()[0].isString() ||
        !field.asArray()[1].isString()) {
      return nullptr;
    }
    request.headers.add(field.asArray()[0].asString(), field.asArray()[1].asString());
  }
  if (const Value* timeout = data.find("timeoutMs"); timeout && timeout->isInteger()) {
    request.timeout = std::chrono::milliseconds(timeout->asInt64());
  }
  std::shared_ptr<Fetcher> fetcher = fetcherWithRequest(std::move(request));
  // No lock is needed, as nobody else has the fetcher yet. send() turns held_ into a range
  // request.
  if (auto* partial = std::get_if<HttpPartialBody>(&held)) fetcher->held_ = std::move(*partial);
  return fetcher;
}

// Drops what a stopped download kept, for resume data that will not be fetched from. Data that
// cannot be read or that describes no held bytes leaves nothing to do.
void FetcherService::discardDownloadResumeData(const Bytes& resumeData,
                                               const std::filesystem::path& destination) {
  std::optional<ResumeData> resume = readResumeData(resumeData);
  if (!resume) return;
  auto held = heldFromResumeData(*resume);
  if (auto* partial = std::get_if<HttpPartialBody>(&held)) Http::discardPartialBody(*partial, destination);
}

// Reads service_, since the parameter has been moved from; service_ must therefore be initialised
// first. The maximum wait is copied now, so later changes on the service do not reach this
// fetcher. The minimum wait is read when the fetch begins, the user agent and authorizer at each
// attempt, and the retry settings at a failure.
Fetcher::Fetcher(std::shared_ptr<FetcherService> service, HttpRequest request)
    : service_(std::move(service)), request_(std::move(request)),
      maxRetryInterval_(service_->maxRetryInterval()) {}

Fetcher::~Fetcher() {
  discardHeld(std::move(held_), destination_); // a partial file nobody will continue
}

void Fetcher::setLoggingEnabled(bool enabled) {
  gLoggingEnabled = enabled;
}

bool Fetcher::isLoggingEnabled() {
  return gLoggingEnabled;
}

void Fetcher::setBodyData(std::optional<Bytes> body) {
  std::lock_guard lock(mutex_);
  body_ = std::move(body);
}

void Fetcher::setComment(std::string comment) {
  std::lock_guard lock(mutex_);
  comment_ = std::move(comment);
}

std::string Fetcher::comment() const {
  std::lock_guard lock(mutex_);
  return comment_;
}

void Fetcher::setMaxRetryInterval(std::chrono::duration<double> interval) {
  std::lock_guard lock(mutex_);
  maxRetryInterval_ = interval;
}

std::chrono::duration<double> Fetcher::maxRetryInterval() const {
  std::lock_guard lock(mutex_);
  return maxRetryInterval_;
}

void Fetcher::setCallbackQueue(std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

void Fetcher::setDestinationFileURL(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  destination_ = std::move(file);
}

void Fetcher::setMaxResponseBytes(size_t bytes) {
  std::lock_guard lock(mutex_);
  maxResponseBytes_ = bytes;
}

void Fetcher::setReceivedProgressBlock(ReceivedProgress block) {
  std::lock_guard lock(mutex_);
  receivedProgress_ = std::move(block);
}

void Fetcher::setDownloadProgressBlock(DownloadProgress block) {
  std::lock_guard lock(mutex_);
  downloadProgress_ = std::move(block);
}

void Fetcher::setResumeDataBlock(ResumeDataBlock block) {
  std::lock_guard lock(mutex_);
  resumeDataBlock_ = std::move(block);
}

int64_t Fetcher::expectedContentLength() const {
  std::lock_guard lock(mutex_);
  return expectedContentLength_;
}

int Fetcher::retryCount() const {
  std::lock_guard lock(mutex_);
  return retryCount_;
}

std::optional<HttpResponse> Fetcher::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

// Before the first send this is the request as given; afterwards it is the one last sent, with the
// headers added for that attempt.
HttpRequest Fetcher::mutableRequest() const {
  std::lock_guard lock(mutex_);
  return lastRequest_ ? *lastRequest_ : request_;
}

bool Fetcher::isFetching() const {
  std::lock_guard lock(mutex_);
  return completion_ != nullptr;
}

void Fetcher::beginFetchWithCompletionHandler(Completion completion) {
  {
    std::lock_guard lock(mutex_);
    completion_ = std::move(completion);
    // The service's mutex is taken while this one is held, here and on the next line. Code that
    // locked them in the opposite order could deadlock.
    if (!queue_) queue_ = service_->effectiveCallbackQueue();
    nextRetryWait_ = service_->minRetryInterval();
  }
  startAttempt();
}

void Fetcher::startAttempt() {
  // Each attempt works on a fresh copy of request_, so that the Range and authorization headers of
  // one do not carry over into the next. The body is copied too, because a retry needs it again.
  auto request = std::make_shared<HttpRequest>();
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !completion_) return;
    *request = request_;
    request->bodyFile.clear();
    if (body_) {
      if (request->method == "GET") request->method = "POST";
      request->bodyData = std::make_shared<const Bytes>(*body_);
    } else {
      request->bodyData = nullptr;
    }
  }
  request->headers.set("User-Agent", service_->userAgent());
  std::shared_ptr<FetcherAuthorizer> authorizer = service_->authorizer();
  if (!authorizer) {
    send(std::move(request));
    return;
  }
  // The authorizer may answer later. The weak pointer lets the fetcher go in the meantime, and the
  // shared request carries the headers set on it to send().
  std::weak_ptr<Fetcher> weak = weak_from_this();
  authorizer->authorizeRequest(request, [weak, request](OptionalError error) {
    std::shared_ptr<Fetcher> self = weak.lock();
    if (!self) return;
    if (error) {
      // A refused authorization ends the fetch: asking again would give the same answer.
      std::shared_ptr<DispatchQueue> queue;
      {
        std::lock_guard lock(self->mutex_);
        queue = self->queue_;
      }
      queue->async([self, error = std::move(*error)] { self->finish(std::nullopt, error); });
      return;
    }
    self->send(request);
  });
}

void Fetcher::send(std::shared_ptr<HttpRequest> request) {
  std::shared_ptr<DispatchQueue> queue;
  std::string comment;
  HttpTaskOptions options;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Only a GET without a body is continued by range, so only then are partial bytes kept or held
    // ones used; for other requests held bytes are dropped below.
    bool download = request->method == "GET" && !request->hasBody();
    options.keepPartialBody = download;
    attemptResumed_ = false;
    lastReceived_ = 0;
    if (held_) {
      std::string validator = rangeValidator(held_->response);
      if (!download || validator.empty()) {
        discardHeld(std::move(held_), destination_);
        held_.reset();
      } else {
        // Only the rest, and only if it is still the same object.
        request->headers.set("Range", "bytes=" + std::to_string(held_->length) + "-");
        request->headers.set("If-Range", validator);
        lastReceived_ = held_->length;
        attemptResumed_ = true;
        options.resumeFrom = std::move(held_);
        // A moved-from optional still tests true, so without the reset held_ would look like bytes
        // to continue.
        held_.reset();
      }
    }
    lastRequest_ = request;
    queue = queue_;
    comment = comment_;
  }
  if (gLoggingEnabled) {
    LogSink::write(kLogLevel, "Fetcher " + comment + ": " + request->method + " " +
                                  redactedUrlForLog(request->url) + " [" + headersForLog(request->headers) +
                                  "]");
  }
  options.queue = queue;
  options.willRedirect = [](const HttpResponse&, const HttpRequest&) { return false; };
  std::shared_ptr<Fetcher> self = shared_from_this();
  bool reportsProgress = false;
  {
    std::lock_guard lock(mutex_);
    options.downloadDestination = destination_;
    options.maxResponseBodyBytes = maxResponseBytes_;
    reportsProgress = receivedProgress_ || downloadProgress_;
  }
  if (reportsProgress) {
    std::weak_ptr<Fetcher> weak = self;
    options.progress = [weak](const HttpProgress& progress) {
      if (std::shared_ptr<Fetcher> fetcher = weak.lock()) fetcher->reportProgress(progress);
    };
  }
  auto started =
      Http::start(*request, options, [self](HttpResult result) { self->handleResult(std::move(result)); });
  if (!started.ok()) {
    // A request that cannot start still answers once, asynchronously, on the callback queue.
    if (options.resumeFrom) discardHeld(std::move(options.resumeFrom), options.downloadDestination);
    queue->async([self, error = started.error()] { self->finish(std::nullopt, error); });
    return;
  }
  std::lock_guard lock(mutex_);
  task_ = started.value();
  // stopFetching() may have run while Http::start() was under way and found task_ empty, so the
  // cancel it could not make is made here.
  if (stopped_) task_->cancel();
}

// With 1000 bytes resumed from and 500 of 4000 more received, total is 1500 and expected 5000; if
// lastReceived_ was 1200, the blocks get a delta of 300. If bytesResumedFrom is 0 although 1000
// bytes were held, nothing is reported until total passes 1000. The blocks are copied under the
// lock and called after it, so they may call the fetcher.
void Fetcher::reportProgress(const HttpProgress& progress) {
  ReceivedProgress received;
  DownloadProgress download;
  int64_t delta = 0;
  int64_t expected = 0;
  int64_t totalReceived = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // A continued body counts the bytes held before it.
    int64_t total = progress.bytesResumedFrom + progress.bytesReceived;
    if (progress.totalBytesExpected >= 0)
      expectedContentLength_ = progress.bytesResumedFrom + progress.totalBytesExpected;
    if (total <= lastReceived_) return;
    delta = total - lastReceived_;
    lastReceived_ = total;
    expected = expectedContentLength_;
    received = receivedProgress_;
    download = downloadProgress_;
    totalReceived = total;
  }
  if (received) received(delta, totalReceived);
  if (download) download(delta, totalReceived, expected);
}

// Suggests a retry for failures that may pass by themselves: a timeout, a connection lost or not
// made, and statuses 408, 502, 503 and 504. Being offline and status 500 are not among them. A
// retry block gets this only as advice.
bool Fetcher::isRetrySuggested(const Error& error) {
  if (error.domain == kURLErrorDomain) {
    return error.code == kURLErrorTimedOut || error.code == kURLErrorNetworkConnectionLost ||
           error.code == kURLErrorCannotConnectToHost;
  }
  if (error.domain == kFetcherStatusDomain) {
    return error.code == 408 || error.code == 502 || error.code == 503 || error.code == 504;
  }
  return false;
}

// Takes one attempt's result through its cases in order: stopped, continuation refused, transport
// error or bad status, then retry or finish. The lock is released between them because
// startAttempt(), finish() and afterRetryDecision() take it themselves.
void Fetcher::handleResult(HttpResult result) {
  std::optional<Bytes> body;
  OptionalError error;
  bool resumed = false;
  {
    std::lock_guard lock(mutex_);
    task_.reset();
    if (stopped_) {
      discardHeld(std::move(result.partial), destination_);
      return;
    }
    if (result.response) {
      response_ = result.response;
      // The length a refused or broken-off body announced, when no progress report told it.
      std::optional<std::string> length = result.response->headers.get("Content-Length");
      int64_t announced = 0;
      // Only a 200 announces the whole length here; in a 206, Content-Length counts just the part
      // sent. A value that is unparsable, zero or negative leaves the 0 in place.
      if (expectedContentLength_ == 0 && length &&
          std::from_chars(length->data(), length->data() + length->size(), announced).ec == std::errc() &&
          announced > 0 && result.response->statusCode == 200) {
        expectedContentLength_ = announced;
      }
    }
    if (result.partial) {
      discardHeld(std::move(held_), destination_);
      held_ = std::move(result.partial);
    }
    resumed = attemptResumed_;
  }
  if (resumed) {
    int status = result.response ? result.response->statusCode : 0;
    // A 416 says that the range does not fit the object. restartedFresh_ allows one such restart,
    // so a server that keeps refusing cannot cause a loop. The restart does not count as a retry,
    // has no wait and happens even with retries disabled.
    bool refused =
        (!result.error && status == 416) || (result.error && result.error->domain == kURLErrorDomain &&
                                             result.error->code == kURLErrorBadServerResponse);
    bool again = false;
    {
      std::lock_guard lock(mutex_);
      if (refused && !restartedFresh_) {
        // The held bytes cannot be continued: drop them and ask for the whole body again.
        restartedFresh_ = true;
        discardHeld(std::move(held_), destination_);
        held_.reset();
        again = true;
      }
    }
    if (again) {
      startAttempt();
      return;
    }
  }
  if (result.error) {
    error = std::move(result.error);
  } else {
    int status = result.response ? result.response->statusCode : 0;
    body = std::move(result.body);
    // A missing response counts as status 0 and so as an error. The body is copied into the
    // error's user info and still reaches the completion handler as well.
    if (status < 200 || status >= 300) {
      Dictionary info;
      info.set(kLocalizedDescriptionKey,
               Value("The server answered with HTTP status " + std::to_string(status) + "."));
      info.set(kFetcherStatusDataKey, Value(*body));
      if (result.response) info.set(kURLErrorFailingURLKey, Value(redactedUrlForLog(result.response->url)));
      error = Error(kFetcherStatusDomain, status, std::move(info));
    }
  }
  if (!error || !service_->isRetryEnabled()) {
    finish(std::move(body), std::move(error));
    return;
  }
  bool suggested = isRetrySuggested(*error);
  FetcherService::RetryBlock block = service_->retryBlock();
  if (!block) {
    afterRetryDecision(suggested, std::move(body), std::move(*error));
    return;
  }
  // The block may answer later, from another thread or more than once. The flag is shared because
  // the closure can be copied; the weak pointer keeps an unanswered closure from holding the
  // fetcher. Until an answer comes the completion handler stays uncalled.
  std::weak_ptr<Fetcher> weak = weak_from_this();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Error failure = *error;
  block(suggested, failure, [weak, answered, body, failure](bool retry) {
    if (answered->exchange(true)) return; // answered once only
    if (std::shared_ptr<Fetcher> self = weak.lock()) self->afterRetryDecision(retry, body, failure);
  });
}

void Fetcher::afterRetryDecision(bool retry, std::optional<Bytes> body, Error error) {
  std::chrono::duration<double> wait{0.0};
  std::shared_ptr<DispatchQueue> queue;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !completion_) return;
    // The maximum applies to the next wait, not to the sum: from 1 s with a maximum of 10 s the
    // waits are 1, 2, 4 and 8 s, and the fifth failure ends the fetch because 16 exceeds 10.
    if (retry && nextRetryWait_ <= maxRetryInterval_) {
      wait = nextRetryWait_;
      nextRetryWait_ = nextRetryWait_ * 2;
      ++retryCount_;
      queue = queue_;
    } else {
      retry = false;
    }
  }
  if (!retry) {
    std::shared_ptr<DispatchQueue> target;
    {
      std::lock_guard lock(mutex_);
      target = queue_;
    }
    // The retry block may have answered on another thread, so the completion moves to the callback
    // queue unless this already runs there.
    if (target->isCurrent()) {
      finish(std::move(body), std::move(error));
    } else {
      std::shared_ptr<Fetcher> self = shared_from_this();
      target->async([self, body = std::move(body), error = std::move(error)]() mutable {
        self->finish(std::move(body), std::move(error));
      });
    }
    return;
  }
  if (gLoggingEnabled) {
    LogSink::write(kLogLevel, "Fetcher " + comment() + ": retrying after " + error.description());
  }
  // The waiting closure holds the fetcher, so the caller may let go of it between attempts. After
  // a stop, startAttempt() finds stopped_ set and sends nothing.
  std::shared_ptr<Fetcher> self = shared_from_this();
  queue->after(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), [self] { self->startAttempt(); });
}

// Called with mutex_ held in several places, so it must not lock it. An empty optional does
// nothing.
void Fetcher::discardHeld(std::optional<HttpPartialBody> held, const std::filesystem::path& destination) {
  if (held) Http::discardPartialBody(*held, destination);
}

void Fetcher::finish(std::optional<Bytes> body, OptionalError error) {
  Completion completion;
  std::string comment;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // Taking the handler out under the lock makes it run at most once: a second finish() finds it
    // null. It is called after unlocking, so it may use the fetcher.
    completion = std::move(completion_);
    completion_ = nullptr;
    comment = comment_;
    discardHeld(std::move(held_), destination_); // the fetch is over: what it held is of no more use
    held_.reset();
  }
  if (!completion) return;
  if (gLoggingEnabled) {
    LogSink::write(kLogLevel,
                   "Fetcher " + comment + ": " + (error ? error->description() : std::string("done")));
  }
  completion(std::move(body), std::move(error));
}

// Ends the fetch without calling the completion handler. If a fetch was running and a resume block
// is set, that block is called before this returns, on the caller's thread, with data for
// fetcherWithDownloadResumeData(); otherwise partial bytes are discarded.
void Fetcher::stopFetching() {
  std::shared_ptr<HttpTask> task;
  Completion dropped;
  ResumeDataBlock resume;
  HttpRequest request;
  std::optional<HttpPartialBody> held;
  std::filesystem::path destination;
  {
    std::lock_guard lock(mutex_);
    bool wasFetching = completion_ != nullptr;
    stopped_ = true;
    dropped = std::move(completion_); // released outside the lock
    completion_ = nullptr;
    task = std::move(task_);
    if (wasFetching) resume = std::move(resumeDataBlock_);
    request = request_;
    held = std::move(held_); // bytes held between attempts (a retry was pending)
    held_.reset();
    destination = destination_;
  }
  if (task && resume) {
    // Takes over what the transfer holds, to hand it on in the resume data.
    if (std::optional<HttpPartialBody> partial = task->stopKeepingPartialBody()) {
      discardHeld(std::move(held), destination);
      held = std::move(partial);
    }
  } else if (task) {
    task->cancel();
  }
  if (!resume) {
    discardHeld(std::move(held), destination);
    return;
  }
  // What it takes to fetch the same again; the authorization is added anew when it goes out.
  Array headers;
  for (const auto& [name, value] : request.headers.fields()) {
    if (httpHeaderNameEquals(name, "Authorization")) continue;
    headers.push_back(Value(Array{Value(name), Value(value)}));
  }
  Dictionary data{{"url", Value(request.url)},
                  {"method", Value(request.method)},
                  {"headers", Value(std::move(headers))},
                  {"timeoutMs", Value(static_cast<int64_t>(request.timeout.count()))}};
  std::string validator = held ? rangeValidator(held->response) : std::string();
  if (held && validator.empty()) discardHeld(std::move(held), destination);
  // held still tests true after being moved from on the line above, so the validator decides
  // whether bytes are described.
  bool holds = held && !validator.empty();
  if (holds) {
    Dictionary partial{{"length", Value(held->length)}, {"validator", Value(validator)}};
    if (!held->file.empty()) partial.set("file", Value(held->file.string()));
    data.set("partial", Value(std::move(partial)));
  }
  std::string text = writeJson(Value(std::move(data))).valueOr("{}");
  Bytes out(text.begin(), text.end());
  // Bytes in memory follow the NUL: 3 held bytes make the JSON, a 0 and those 3 bytes, with
  // "length" 3 for heldFromResumeData() to check. Bytes in a file are named by "file" and no NUL
  // is written.
  if (holds && held->file.empty()) {
    out.push_back(0);
    out.insert(out.end(), held->data.begin(), held->data.end());
  }
  resume(out);
}

} // namespace vod
