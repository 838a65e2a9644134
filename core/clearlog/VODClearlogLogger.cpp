/*
 * Stores log events in files per account and log source, then uploads those files one at a time.
 * Public calls hop to the serial queue, where the writers, the pending list, the path being
 * uploaded and the retry count are used. logEvent() leads to writeLogEvent(); the timer, a flush
 * and the background notification lead to sendLogsWithCompletionHandler(), which closes the
 * writers, lists the store and enters sendNextPendingRequest(). A reply then either moves on to
 * the next file or ends the cycle in postFailed(). Blocks queued with async hold the logger
 * weakly, so those still waiting when it is destroyed do nothing.
 */
#include "core/clearlog/VODClearlogLogger.h"

#include "core/VODAppEnvironmentUtil.h"
#include "core/VODLogger.h"
#include "core/VODOptions.h"
#include "core/clearlog/VODClearlogAccountData.h"
#include "core/clearlog/VODClearlogNetwork.h"
#include "core/clearlog/VODClearlogWriter.h"
#include "core/nano/ClearlogMessages.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/Clock.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vod {
namespace {

constexpr int32_t kClientTypeIos = 3;

// A function-local static is built on the first call, so code running during static initialization
// elsewhere can already use it.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<VODClearlogLogger>& sharedLogger() {
  static std::shared_ptr<VODClearlogLogger> logger;
  return logger;
}

// The entries of a folder, sorted by name; empty when it cannot be listed.
std::vector<std::filesystem::directory_entry> sortedEntries(const std::filesystem::path& directory) {
  std::vector<std::filesystem::directory_entry> entries;
  // The error_code overloads keep a folder that is missing or vanishes from throwing. If a step of
  // the listing fails, the entries gathered so far are still returned.
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return entries;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    entries.push_back(*it);
  }
  // Directory iteration has no defined order; sorting makes the listing the same from run to run.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// The whole decimal number `text` is, or nothing.
template <class T> std::optional<T> parseNumber(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects text with anything after the digits, such as "12x", as well as the empty string and
  // values too large for T. Stray files and folders in the store are skipped this way.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The length of the longest prefix of `bytes` made of whole length-prefixed records.
size_t completeRecordsLength(const std::vector<uint8_t>& bytes) {
  // Each record is a base-128 length, low seven bits first, followed by that many bytes. The
  // length bytes AC 02 give 44 + (2 << 7) = 300. For 02 61 62 05 63 the first record ends at 3,
  // the second wants five bytes but has one, so the result is 3.
  size_t position = 0;
  while (position < bytes.size()) {
    uint64_t length = 0;
    size_t cursor = position;
    int shift = 0;
    bool ended = false;
    // The shift bound stops a length after ten bytes, so a damaged file cannot cause a shift of 64
    // or more.
    while (cursor < bytes.size() && shift < 64) {
      uint8_t byte = bytes[cursor++];
      length |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      if ((byte & 0x80) == 0) {
        ended = true;
        break;
      }
    }
    // Comparing with the bytes left, rather than adding length to cursor, cannot overflow however
    // large the decoded length is. cursor never exceeds the size, so the subtraction cannot wrap
    // either.
    if (!ended || length > bytes.size() - cursor) break;
    position = cursor + length;
  }
  return position;
}

std::optional<std::vector<uint8_t>> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

} // namespace

int64_t VODClearlogUptimeMillis() {
  double boot = Clock::shared()->bootTime();
  // Written as a negated comparison so that NaN is also reported as 0, along with zero and
  // negative times. A boot time of 12.3456 seconds gives 12345, as the cast drops the fraction.
  if (!(boot > 0)) return 0;
  return static_cast<int64_t>(boot * 1000.0);
}

std::shared_ptr<VODClearlogLogger> VODClearlogLogger::sharedInstance() {
  // The lock covers both the check and the creation, so two threads making the first call get the
  // same logger.
  std::lock_guard lock(sharedMutex());
  std::shared_ptr<VODClearlogLogger>& logger = sharedLogger();
  if (!logger) logger = init(Settings{});
  return logger;
}

void VODClearlogLogger::setSharedInstanceForTesting(std::shared_ptr<VODClearlogLogger> logger) {
  std::lock_guard lock(sharedMutex());
  sharedLogger() = std::move(logger);
}

std::shared_ptr<VODClearlogLogger> VODClearlogLogger::init() {
  return init(Settings{});
}

// Setup is split from the constructor because the observer and the queued block need a weak
// pointer, which exists only once make_shared has returned. scheduleNextSend() must run on the
// queue, hence the async. It only arms the timer, so files left by an earlier run wait a full
// delay unless a flush comes first.
std::shared_ptr<VODClearlogLogger> VODClearlogLogger::init(Settings settings) {
  auto logger = std::make_shared<VODClearlogLogger>(Private{}, std::move(settings));
  std::weak_ptr<VODClearlogLogger> weak = logger;
  logger->backgroundObserver_ = NotificationCenter::defaultCenter().addObserver(
      kVODApplicationDidEnterBackgroundNotification, nullptr, nullptr, [weak](const Notification&) {
        if (auto strong = weak.lock()) strong->applicationDidEnterBackground();
      });
  logger->queue_->async([weak] {
    if (auto strong = weak.lock()) strong->scheduleNextSend();
  });
  return logger;
}

// The Private argument lets make_shared reach a public constructor while keeping other code on
// init(). application_ may still end up null, so its users check it first.
VODClearlogLogger::VODClearlogLogger(Private, Settings settings)
    : queue_(DispatchQueue::serial("clearlog")),
      network_(settings.network ? std::move(settings.network) : VODClearlogMakeDefaultNetwork()),
      logDirectory_(settings.logDirectory.empty() ? Sandbox::caches() / "VODClearlogLogger"
                                                  : std::move(settings.logDirectory)),
      application_(settings.application ? std::move(settings.application)
                                        : VODAppEnvironmentUtil::sharedApplication()),
      sendDelayMillis_(settings.sendDelayMillis) {}

VODClearlogLogger::~VODClearlogLogger() {
  // A token of 0 means no observer was registered, as when init() did not finish.
  if (backgroundObserver_ != 0) NotificationCenter::defaultCenter().removeObserver(backgroundObserver_);
  network_->setReachabilityDelegate(nullptr);
  setBackgroundTaskId(kBackgroundTaskInvalid);
}

// --- Background task.

void VODClearlogLogger::setBackgroundTaskId(BackgroundTaskIdentifier identifier) {
  // The exchange hands the previous identifier to one caller only, so two threads clearing it at
  // once cannot both end the same task.
  BackgroundTaskIdentifier previous = backgroundTaskId_.exchange(identifier);
  if (previous != kBackgroundTaskInvalid && application_) application_->endBackgroundTask(previous);
}

void VODClearlogLogger::beginBackgroundTask() {
  VOD_DCHECK_ON_QUEUE(queue_);
  // A flush that arrives while a cycle still holds its task shares that task instead of opening a
  // second one.
  if (!application_ || backgroundTaskId_.load() != kBackgroundTaskInvalid) return;
  // The identifier is known only once the task has begun; the handler reads it from here.
  auto identifier = std::make_shared<std::atomic<BackgroundTaskIdentifier>>(kBackgroundTaskInvalid);
  std::weak_ptr<VODClearlogLogger> weak = weak_from_this();
  std::weak_ptr<Application> weakApplication = application_;
  BackgroundTaskIdentifier begun =
      application_->beginBackgroundTask(kVODClearlogSendLogsTaskName, [weak, weakApplication, identifier] {
        BackgroundTaskIdentifier expired = identifier->load();
        auto strong = weak.lock();
        if (!strong) return;
        // Only this task: a later cycle's task is not this handler's to end.
        if (strong->backgroundTaskId_.compare_exchange_strong(expired, kBackgroundTaskInvalid)) {
          if (auto application = weakApplication.lock()) application->endBackgroundTask(expired);
        }
      });
  identifier->store(begun);
  setBackgroundTaskId(begun);
}

// --- Properties.

std::string VODClearlogLogger::applicationBuild() const {
  std::lock_guard lock(propertiesMutex_);
  return applicationBuild_;
}
void VODClearlogLogger::setApplicationBuild(std::string applicationBuild) {
  std::lock_guard lock(propertiesMutex_);
  applicationBuild_ = std::move(applicationBuild);
}
std::optional<std::string> VODClearlogLogger::installIdentifier() const {
  std::lock_guard lock(propertiesMutex_);
  return installIdentifier_;
}
void VODClearlogLogger::setInstallIdentifier(std::optional<std::string> installIdentifier) {
  std::lock_guard lock(propertiesMutex_);
  installIdentifier_ = std::move(installIdentifier);
}
std::string VODClearlogLogger::serverURL() const {
  std::lock_guard lock(propertiesMutex_);
  return serverURL_;
}
void VODClearlogLogger::setServerURL(std::string serverURL) {
  std::lock_guard lock(propertiesMutex_);
  serverURL_ = std::move(serverURL);
}
std::optional<std::string> VODClearlogLogger::clientCookie() const {
  std::lock_guard lock(propertiesMutex_);
  return clientCookie_;
}
void VODClearlogLogger::setClientCookie(std::optional<std::string> clientCookie) {
  std::lock_guard lock(propertiesMutex_);
  clientCookie_ = std::move(clientCookie);
}
std::shared_ptr<VODClearlogLoggerDelegate> VODClearlogLogger::delegate() const {
  std::lock_guard lock(propertiesMutex_);
  // The delegate is held weakly, so this returns null once its owner has let go of it.
  return delegate_.lock();
}
void VODClearlogLogger::setDelegate(const std::shared_ptr<VODClearlogLoggerDelegate>& delegate) {
  std::lock_guard lock(propertiesMutex_);
  delegate_ = delegate;
}

int32_t VODClearlogLogger::uploadRetriesRemaining() const {
  int32_t result = 0;
  queue_->sync([&] { result = uploadRetriesRemaining_; });
  return result;
}

std::vector<VODClearlogRequest> VODClearlogLogger::pendingRequests() const {
  std::vector<VODClearlogRequest> result;
  queue_->sync([&] { result = pendingRequests_; });
  return result;
}

// --- Entry points.

void VODClearlogLogger::applicationDidEnterBackground() {
  flushWithCompletionHandler(nullptr);
}

void VODClearlogLogger::flushWithCompletionHandler(std::function<void()> completion) {
  std::weak_ptr<VODClearlogLogger> weak = weak_from_this();
  queue_->async([weak, completion = std::move(completion)]() mutable {
    // If the logger is gone by the time this block runs, the completion is dropped without being
    // called.
    if (auto strong = weak.lock()) strong->sendLogsWithCompletionHandler(std::move(completion));
  });
}

void VODClearlogLogger::reachabilityDidChange() {
  std::weak_ptr<VODClearlogLogger> weak = weak_from_this();
  queue_->async([weak] {
    // scheduleNextSend() checks the connection again, so a change to "unreachable" just leaves the
    // logger waiting for the next change.
    if (auto strong = weak.lock()) strong->scheduleNextSend();
  });
}

// Copying and stamping happen on the calling thread, so the times are those of the call however
// long the write waits in the queue. Times the caller already set are kept.
void VODClearlogLogger::logEvent(const CLRPBLogEvent& event, int32_t logSource, const std::string& account) {
  std::shared_ptr<CLRPBLogEvent> copy = CLRPBLogEvent::initWithMessageInfo(event.messageInfo());
  if (!copy) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000017",
                      "Failure to write data for account %@, logSource %d. Discarding.", account, logSource);
    return;
  }
  if (!NANOHasField(copy.get(), CLRPBLogEvent::event_time_ms)) {
    NANOSetInt64(copy.get(), CLRPBLogEvent::event_time_ms, Clock::shared()->nowMilliseconds());
  }
  if (!NANOHasField(copy.get(), CLRPBLogEvent::event_uptime_ms)) {
    NANOSetInt64(copy.get(), CLRPBLogEvent::event_uptime_ms, VODClearlogUptimeMillis());
  }
  std::weak_ptr<VODClearlogLogger> weak = weak_from_this();
  queue_->async([weak, copy = std::move(copy), logSource, account] {
    if (auto strong = weak.lock()) strong->writeLogEvent(copy, logSource, account);
  });
}

// --- Store (queue).

VODClearlogAccountData& VODClearlogLogger::accountDataForAccount(const std::string& account,
                                                                 const std::string& escapedAccount) {
  VOD_DCHECK_ON_QUEUE(queue_);
  // The map is keyed by the raw account name, while the folder uses the escaped one. Entries are
  // held by pointer and made on first use, so later insertions do not move the object returned
  // here.
  std::unique_ptr<VODClearlogAccountData>& data = accounts_[account];
  if (!data) data = std::make_unique<VODClearlogAccountData>(logDirectory_ / escapedAccount);
  return *data;
}

void VODClearlogLogger::writeLogEvent(const std::shared_ptr<CLRPBLogEvent>& event, int32_t logSource,
                                      const std::string& account) {
  VOD_DCHECK_ON_QUEUE(queue_);
  std::optional<std::string> escaped = VODClearlogEscapeAccountName(account);
  if (!escaped) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000017",
                      "Failure to write data for account %@, logSource %d. Discarding.", account, logSource);
    return;
  }
  VODClearlogAccountData& data = accountDataForAccount(account, *escaped);
  std::shared_ptr<VODClearlogWriter> writer = data.writerForLogSource(logSource);
  if (!writer->writeLogEvent(*event)) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-COR000017",
                      "Failure to write data for account %@, logSource %d. Discarding.", account, logSource);
    // A failed write may leave a partial record, and completeRecordsLength() would stop at it or
    // misread what follows. Giving up this writer keeps later events from being appended behind
    // it.
    data.removeWriterForLogSource(logSource);
    return;
  }
  // The size is checked after the write, so a file can pass the limit by part of its last event.
  // With the default limit, 1048570 bytes plus a 50-byte record makes 1048620 and closes the file;
  // exactly 1048576 leaves it open.
  if (writer->numBytes() > maxRequestNumBytes()) data.removeWriterForLogSource(logSource);
}

void VODClearlogLogger::flushWriters() {
  VOD_DCHECK_ON_QUEUE(queue_);
  for (auto& [account, data] : accounts_) data->flushWriters();
}

void VODClearlogLogger::updatePendingRequests() {
  VOD_DCHECK_ON_QUEUE(queue_);
  // A flush can list the store while a post is running or files are still pending. Without this
  // check the same file would be queued, and posted, twice.
  auto known = [this](const std::filesystem::path& path) {
    if (uploadingPath_ && *uploadingPath_ == path) return true;
    return std::any_of(pendingRequests_.begin(), pendingRequests_.end(),
                       [&](const VODClearlogRequest& request) { return request.path == path; });
  };
  for (const auto& accountEntry : sortedEntries(logDirectory_)) {
    std::string folderName = accountEntry.path().filename().string();
    // A folder name that cannot be unescaped stands in as the account name, so its files are still
    // sent.
    std::string account = VODClearlogUnescapeAccountName(folderName).value_or(folderName);

    std::vector<std::pair<int32_t, std::filesystem::path>> sources;
    for (const auto& sourceEntry : sortedEntries(accountEntry.path())) {
      std::optional<int32_t> source = parseNumber<int32_t>(sourceEntry.path().filename().string());
      if (source) sources.emplace_back(*source, sourceEntry.path());
    }
    // Sorts by number, since by name "10" would come before "9".
    std::sort(sources.begin(), sources.end());

    for (const auto& [source, sourcePath] : sources) {
      // Files are named by their creation millisecond: oldest first, so the newest is sent first.
      std::vector<std::pair<int64_t, std::filesystem::path>> files;
      for (const auto& fileEntry : sortedEntries(sourcePath)) {
        std::error_code error;
        // The error_code overload answers false instead of throwing when the file's status cannot
        // be read, so such an entry is skipped.
        if (!fileEntry.is_regular_file(error)) continue;
        std::optional<int64_t> created = parseNumber<int64_t>(fileEntry.path().filename().string());
        if (created) files.emplace_back(*created, fileEntry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& [created, path] : files) {
        if (!known(path)) pendingRequests_.emplace_back(source, account, path);
      }
    }
  }
}

std::optional<VODClearlogRequest> VODClearlogLogger::nextPendingRequest() {
  VOD_DCHECK_ON_QUEUE(queue_);
  if (pendingRequests_.empty()) return std::nullopt;
  // Takes from the back, so of files 100 and 200 in one source, 200 goes first. A request whose
  // post fails is not put back here; its file is still on disk, and the next
  // updatePendingRequests() lists it again.
  VODClearlogRequest request = std::move(pendingRequests_.back());
  pendingRequests_.pop_back();
  return request;
}

std::shared_ptr<CLRPBLogRequest> VODClearlogLogger::logRequestFromPath(const std::filesystem::path& path,
                                                                       int32_t logSource) {
  std::optional<std::vector<uint8_t>> contents = readFile(path);
  if (!contents) return nullptr;
  // Cuts off a last record that was only partly written. A file with nothing else in it becomes
  // empty and yields no request.
  contents->resize(completeRecordsLength(*contents));
  if (contents->empty()) return nullptr;

  auto request = CLRPBLogRequest::initWithMessageInfo();
  auto clientInfo = CLRPBClientInfo::initWithMessageInfo();
  auto iosClientInfo = CLRPBIosClientInfo::initWithMessageInfo();
  if (!request || !clientInfo || !iosClientInfo) return nullptr;

  NANOSetInt32(request.get(), CLRPBLogRequest::log_source, logSource);
  NANOSetArray(request.get(), CLRPBLogRequest::serialized_log_events, Array{Value(std::move(*contents))});

  NANOSetInt32(clientInfo.get(), CLRPBClientInfo::client_type, kClientTypeIos);
  NANOSetString(iosClientInfo.get(), CLRPBIosClientInfo::application_build, applicationBuild());
  NANOSetString(iosClientInfo.get(), CLRPBIosClientInfo::os_version, VODAppEnvironmentUtil::systemVersion());
  std::optional<std::string> install = installIdentifier();
  // An empty install identifier counts as unset, whereas an empty client cookie below is still put
  // in the request.
  if (install && !install->empty()) {
    NANOSetString(iosClientInfo.get(), CLRPBIosClientInfo::install_identifier, *install);
  }
  NANOSetMessage(clientInfo.get(), CLRPBClientInfo::ios_client_info, iosClientInfo.get());
  NANOSetMessage(request.get(), CLRPBLogRequest::client_info, clientInfo.get());
  if (std::optional<std::string> cookie = clientCookie()) {
    NANOSetString(request.get(), CLRPBLogRequest::client_cookie, *cookie);
  }
  return request;
}

// --- Sending (queue).

void VODClearlogLogger::sendLogsWithCompletionHandler(std::function<void()> completion) {
  VOD_DCHECK_ON_QUEUE(queue_);
  // The order matters. The task begins before any work, and the delegate runs before the first
  // post, so properties it changes already apply. Events it logs are queued behind this block and
  // miss the listing below. flushWriters() must precede updatePendingRequests(), or a file could
  // be posted and deleted while events are still being appended to it.
  beginBackgroundTask();
  if (std::shared_ptr<VODClearlogLoggerDelegate> listener = delegate()) {
    listener->clearlogLoggerWillSendLogs(*this);
  }
  // A flush that finds an upload under way waits for that cycle: the files listed now join it.
  if (completion) completions_.push_back(std::move(completion));
  flushWriters();
  updatePendingRequests();
  sendNextPendingRequest();
}

void VODClearlogLogger::continueOnQueue() {
  std::weak_ptr<VODClearlogLogger> weak = weak_from_this();
  // Queuing the next step instead of calling it keeps a long run of unsendable files from nesting
  // calls, and lets waiting log writes in between.
  queue_->async([weak] {
    if (auto strong = weak.lock()) strong->sendNextPendingRequest();
  });
}

void VODClearlogLogger::sendNextPendingRequest() {
  VOD_DCHECK_ON_QUEUE(queue_);
  // The running post carries the cycle on (and ends its task).
  if (uploadingPath_) return;
  // The upload in progress here is one this logger did not start, since uploadingPath_ is empty.
  // Waiting completions stay in completions_ for a later cycle.
  if (network_->hasUploadInProgress() || uploadRetriesRemaining_ < 1) {
    // Nothing of ours will run until a later cycle: the task is not held for nothing.
    setBackgroundTaskId(kBackgroundTaskInvalid);
    return;
  }

  std::optional<VODClearlogRequest> request = nextPendingRequest();
  if (!request) {
    scheduleNextSend();
    setBackgroundTaskId(kBackgroundTaskInvalid);
    // The list is moved out before the blocks run, and cleared because a moved-from vector has no
    // guaranteed contents. completions_ is thus already empty for the next cycle when they are
    // called.
    std::vector<std::function<void()>> completions = std::move(completions_);
    completions_.clear();
    for (auto& completion : completions) completion();
    return;
  }

  std::shared_ptr<CLRPBLogRequest> logRequest = logRequestFromPath(request->path, request->logSource);
  if (!logRequest) {
    // Unreadable, or nothing whole in it: nothing to send.
    std::error_code ignored;
    std::filesystem::remove(request->path, ignored);
    continueOnQueue();
    return;
  }
  NANOSetInt64(logRequest.get(), CLRPBLogRequest::request_time_ms, Clock::shared()->nowMilliseconds());
  NANOSetInt64(logRequest.get(), CLRPBLogRequest::request_uptime_ms, VODClearlogUptimeMillis());
  std::optional<std::vector<uint8_t>> payload = logRequest->protoBuffer();
  // An encoding failure counts as a failed post with status 0: the file stays and a retry is used.
  // uploadingPath_ is not set yet, so there is nothing to reset.
  if (!payload || payload->empty()) {
    postFailed(Error(kVODErrorDomainCore, 0,
                     Dictionary{{kLocalizedDescriptionKey, "The log request cannot be encoded."}}),
               0);
    return;
  }

  // From here until postCompleted(), other cycles leave this file out of their listing and return
  // early from sendNextPendingRequest().
  uploadingPath_ = request->path;
  std::weak_ptr<VODClearlogLogger> weak = weak_from_this();
  // The flag is shared by all copies of the completion. A second report would otherwise clear
  // uploadingPath_ while the next file is being posted, or use up another retry.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  network_->postURL(
      serverURL(), std::move(*payload), queue_, false,
      [weak, reported, request = *request](std::optional<int64_t> statusCode, OptionalError error) {
        if (reported->exchange(true)) return; // only the first report of a post counts
        if (auto strong = weak.lock()) strong->postCompleted(request, statusCode, error);
      });
}

void VODClearlogLogger::postCompleted(const VODClearlogRequest& request, std::optional<int64_t> statusCode,
                                      const OptionalError& error) {
  VOD_DCHECK_ON_QUEUE(queue_);
  // Must come first, because sendNextPendingRequest() returns at once while a path is set.
  uploadingPath_.reset();
  // Only a plain 200 counts as delivered: a 204 or 503 goes to postFailed() with its code, and a
  // missing status goes there as 0.
  if (!error && statusCode == 200) {
    std::error_code ignored;
    std::filesystem::remove(request.path, ignored);
    uploadRetriesRemaining_ = kUploadRetries;
    sendNextPendingRequest();
    return;
  }
  postFailed(error, statusCode.value_or(0));
}

// Ends the cycle without trying the remaining files; they wait for the next one. When the sixth
// failure in a row takes the count from 1 to 0, one more delayed cycle is armed, but it stops at
// the retry check in sendNextPendingRequest() and arms nothing further.
void VODClearlogLogger::postFailed(const OptionalError& error, int64_t statusCode) {
  VOD_DCHECK_ON_QUEUE(queue_);
  VODLoggerLogError(kVODLoggerServiceCore, "I-COR000020",
                    "Error posting to Clearlog: %@, with Status Code: %ld",
                    error ? error->description() : std::string("(null)"), statusCode);
  uploadRetriesRemaining_ -= 1;
  scheduleNextSend();
  setBackgroundTaskId(kBackgroundTaskInvalid);
}

void VODClearlogLogger::scheduleNextSend() {
  VOD_DCHECK_ON_QUEUE(queue_);
  // At most one timer is pending. A flush in the meantime neither cancels nor restarts it.
  if (sendScheduled_) return;
  std::weak_ptr<VODClearlogLogger> weak = weak_from_this();
  // sendScheduled_ stays false while offline, so the call made by reachabilityDidChange() is able
  // to arm the timer.
  if (!network_->isNetworkConnected()) {
    network_->setReachabilityDelegate([weak] {
      if (auto strong = weak.lock()) strong->reachabilityDidChange();
    });
    return;
  }
  network_->setReachabilityDelegate(nullptr);
  sendScheduled_ = true;
  queue_->after(std::chrono::milliseconds(sendDelayMillis()), [weak] {
    if (auto strong = weak.lock()) {
      // Cleared before the cycle starts, because that cycle arms its successor through this same
      // method and would be turned away by a flag still set.
      strong->sendScheduled_ = false;
      strong->sendLogsWithCompletionHandler(nullptr);
    }
  });
}

} // namespace vod
