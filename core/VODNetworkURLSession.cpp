/*
 * Runs one HTTP transfer per session object and passes its result to a completion handler on the
 * main queue. A background POST sends its body from a temporary file and a GET downloads into one;
 * when no file can be used, the body stays in memory. startRequest() prepares the files and stores
 * the state before the transfer begins, and taskCompleted() takes that state back, reads the data,
 * queues the handler and removes the files. Three process-wide tables are shared by all sessions:
 * live sessions by id, system completion handlers by id, and the paths in use that clean-up must
 * spare.
 */
#include "core/VODNetworkURLSession.h"

#include "core/VODLogger.h"
#include "core/VODMutableDictionary.h"
#include "platform/crypto/Uuid.h"
#include "platform/network/Url.h"
#include "platform/stores/Files.h"
#include "platform/stores/Sandbox.h"
#include "platform/threads/DispatchQueue.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

namespace vod {
namespace {

constexpr size_t kMaxSessionIDSuffixLength = 200;

// Finds a live session by its id without keeping it alive. The session's destructor locks this
// mutex, so the last reference to a session must not be dropped while it is held.
struct SessionMap {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<VODNetworkURLSession>> sessions;
};

SessionMap& sessionIDToFetcherMap() {
  // Allocated once and never freed, so that a session destroyed while the process exits can still
  // reach the map from its destructor. The two tables below are made the same way.
  static SessionMap* map = new SessionMap();
  return *map;
}

VODMutableDictionary<VODNetworkURLSession::SystemCompletionHandler>&
sessionIDToSystemCompletionHandlerDictionary() {
  static auto* registry = new VODMutableDictionary<VODNetworkURLSession::SystemCompletionHandler>();
  return *registry;
}

// Upload files of transfers that have not ended yet; clean-up never touches them.
struct InFlightFiles {
  std::mutex mutex;
  // A multiset, because the same path may be registered more than once; it stays protected until
  // each add() has had its remove().
  std::multiset<std::string> paths;

  void add(const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    paths.insert(path.string());
  }
  void remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    auto it = paths.find(path.string());
    // Erases by iterator to drop a single registration; erasing by value would drop all equal
    // ones.
    if (it != paths.end()) paths.erase(it);
  }
  bool contains(const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    if (paths.count(path.string()) > 0) return true;
    // The platform writes a download as ".<name>.partial-XXXXXX" beside its file.
    std::string name = path.filename().string();
    // Recovers the final name from a partial one: in ".D-x.partial-AB12" the marker is at 4, so
    // substr(1, 3) gives "D-x", and that path is looked up. The search starts from the end, so a
    // marker inside the name itself does no harm. A marker at 0 is refused, since partial - 1
    // would wrap around.
    size_t partial = name.rfind(".partial-");
    if (name.empty() || name[0] != '.' || partial == std::string::npos || partial < 1) return false;
    return paths.count((path.parent_path() / name.substr(1, partial - 1)).string()) > 0;
  }
};

InFlightFiles& inFlightFiles() {
  static auto* files = new InFlightFiles();
  return *files;
}

// The statuses for which willRedirect answers false. Others, such as 303 and 308, are let through.
bool isRefusedRedirect(int status) {
  return status == 302 || status == 301 || status == 307 || status == 300;
}

Error networkError(int64_t code, const char* context) {
  return Error(kVODNetworkErrorDomain, code, Dictionary{{kVODNetworkErrorContext, context}});
}

// Joins what was tried with the system's text for `code`, so ENOENT gives "Cannot remove a file:
// No such file or directory".
Error posixError(int code, const std::string& what) {
  return Error("NSPOSIXErrorDomain", code,
               Dictionary{{kLocalizedDescriptionKey, what + ": " + std::strerror(code)}});
}

std::string newSessionID() {
  // The prefix is what isValidSessionID() and the background lookup test for; an id without it can
  // neither name a file nor be found again after a relaunch.
  return std::string(kVODNetworkBackgroundSessionIDPrefix) + "-" + randomUuidString();
}

} // namespace

std::shared_ptr<VODNetworkURLSession>
VODNetworkURLSession::initWithNetworkLoggerDelegate(std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate) {
  std::shared_ptr<VODNetworkURLSession> session(new VODNetworkURLSession());
  // Only the path is set here. The folders are made by ensureTemporaryDirectoryExists() when a
  // transfer first needs a file, and that method repeats these three names.
  session->networkDirectoryURL_ =
      Sandbox::applicationSupport() / "Rivudiza" / "Network" / "VODNetworkTemporaryDirectory";
  session->sessionID_ = newSessionID();
  session->loggerDelegate_ = std::move(loggerDelegate);
  return session;
}

VODNetworkURLSession::~VODNetworkURLSession() {
  auto& map = sessionIDToFetcherMap();
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(sessionID_);
  // This session's own weak pointer has expired by now. An entry that is still alive belongs to a
  // newer session registered under the same id and must stay.
  if (it != map.sessions.end() && it->second.expired()) map.sessions.erase(it);
}

std::optional<std::string> VODNetworkURLSession::sessionIDFromAsyncPOSTRequest(const HttpRequest& request,
                                                                               CompletionHandler handler) {
  return startRequest(request, std::move(handler), true);
}

std::optional<std::string> VODNetworkURLSession::sessionIDFromAsyncGETRequest(const HttpRequest& request,
                                                                              CompletionHandler handler) {
  return startRequest(request, std::move(handler), false);
}

// Prepares the files, publishes the state, starts the transfer and registers the session, in that
// order. A file that cannot be written does not stop the request: the body is then sent from
// memory, or the download is received in memory. Only a transfer that cannot start gives nullopt,
// and the handler still gets an error in that case.
std::optional<std::string> VODNetworkURLSession::startRequest(HttpRequest request, CompletionHandler handler,
                                                              bool isPost) {
  std::filesystem::path uploadFile;
  if (isPost) {
    std::filesystem::path candidate = temporaryFilePathWithSessionID(sessionID_);
    // Each POST first clears files left over from earlier transfers, whether or not it will use a
    // file itself.
    maybeRemoveTempFilesAtURL(networkDirectoryURL_, kVODNetworkTempFileExpirySeconds);
    if (isBackgroundNetworkEnabled()) {
      if (candidate.empty()) {
        log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeWriteRequestDataFailed,
            "Failed to write request data to file",
            {Value(Error(kVODNetworkErrorDomain, kVODNetworkErrorCodeRequestFailed,
                         Dictionary{{kLocalizedDescriptionKey, "The session id cannot name a file."}})
                       .description())});
      } else if (ensureTemporaryDirectoryExists()) {
        // Registered before the file exists, so that clean-up by another session cannot remove it
        // between the write and the start of the transfer.
        inFlightFiles().add(candidate);
        std::string_view body;
        if (request.bodyData)
          body = std::string_view(reinterpret_cast<const char*>(request.bodyData->data()),
                                  request.bodyData->size());
        if (OptionalError error = writeFileAtomically(candidate, body, 0600)) {
          // The registration is taken back, but bodyData is untouched, so the POST goes on with
          // the body in memory.
          inFlightFiles().remove(candidate);
          log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeWriteRequestDataFailed,
              "Failed to write request data to file", {Value(error->description())});
        } else {
          excludeFromBackupForURL(candidate);
          uploadFile = candidate;
          // The request must have one source for its body. The bytes are released once the file
          // holds them, and the path takes their place.
          request.bodyData = nullptr;
          request.bodyFile = candidate;
        }
      }
    }
  }

  std::filesystem::path downloadFile;
  if (!isPost) {
    std::filesystem::path candidate = downloadFilePathWithSessionID(sessionID_);
    // A GET uses a file whether or not it is a background request. If the folder cannot be made,
    // downloadFile stays empty and the body arrives in memory.
    if (!candidate.empty() && ensureTemporaryDirectoryExists()) {
      downloadFile = candidate;
      inFlightFiles().add(downloadFile);
    }
  }

  {
    // Everything the completion reads is stored before the transfer starts, because it may finish
    // on the main queue while this method is still running on another thread.
    std::lock_guard lock(mutex_);
    uploadingFileURL_ = uploadFile;
    downloadingFileURL_ = downloadFile;
    requestURL_ = redactedUrlForLog(request.url);
    isPost_ = isPost;
    completionHandler_ = handler;
  }

  HttpTaskOptions options;
  options.queue = DispatchQueue::main();
  options.downloadDestination = downloadFile;
  options.willRedirect = [](const HttpResponse& redirect, const HttpRequest&) {
    return !isRefusedRedirect(redirect.statusCode);
  };
  // The task's closure holds the session, so the session lives as long as the transfer does, even
  // if the caller lets go of it.
  std::shared_ptr<VODNetworkURLSession> self = shared_from_this();
  auto task = Http::start(std::move(request), options,
                          [self](HttpResult result) { self->taskCompleted(std::move(result)); });
  if (!task.ok()) {
    // Undoes the preparation. The upload file was written and has to be removed, while the
    // download path is only taken off the list.
    if (!uploadFile.empty()) {
      removeTempItemAtURL(uploadFile);
      inFlightFiles().remove(uploadFile);
    }
    if (!downloadFile.empty()) inFlightFiles().remove(downloadFile);
    CompletionHandler taken;
    {
      std::lock_guard lock(mutex_);
      // The handler is moved out under the lock and used after it: callCompletionHandler() logs,
      // and log() locks mutex_ again.
      taken = std::move(completionHandler_);
      completionHandler_ = nullptr;
      uploadingFileURL_.clear();
      downloadingFileURL_.clear();
    }
    callCompletionHandler(
        std::move(taken), std::nullopt, std::nullopt,
        networkError(kVODNetworkErrorCodeCannotCreateSession, "Cannot create network session"));
    return std::nullopt;
  }
  {
    auto& map = sessionIDToFetcherMap();
    std::lock_guard lock(map.mutex);
    // Done only after a successful start, so a lookup by id does not find a session whose transfer
    // never began.
    map.sessions[sessionID_] = weak_from_this();
  }
  {
    std::lock_guard lock(mutex_);
    task_ = task.value();
  }
  return sessionID_;
}

// Ends the transfer on the main queue. It copies the state under the lock and works on the copies
// afterwards, since each log() call needs mutex_. Taking the handler out of its field means it can
// be called no more than once.
void VODNetworkURLSession::taskCompleted(HttpResult result) {
  CompletionHandler handler;
  std::filesystem::path uploadFile;
  std::filesystem::path downloadFile;
  std::string url;
  bool isPost = false;
  bool background = false;
  {
    std::lock_guard lock(mutex_);
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    uploadFile = uploadingFileURL_;
    downloadFile = downloadingFileURL_;
    url = requestURL_;
    isPost = isPost_;
    background = backgroundNetworkEnabled_;
    // A null task_ is how handleEventsForBackgroundURLSessionID() recognises that nothing is
    // running.
    task_.reset();
  }
  if (result.serverTrust) logTrust(*result.serverTrust, url);

  // A transfer that failed part-way keeps its error even though a response head had arrived.
  OptionalError error = std::move(result.error);
  // With neither a response nor an error the handler could not tell what happened, so this case
  // becomes code 5. The HTTP status is not judged here: a 404 without a transfer error reaches the
  // handler as a response with no error.
  if (!result.response && !error) {
    error = networkError(kVODNetworkErrorCodeEmptyResponse, "Network Error: Empty network response");
  }
  std::optional<Bytes> data;
  // Only a GET delivers data; for a POST the handler gets the response alone.
  if (!isPost && !error) data = readDownloadedData(result, !downloadFile.empty());
  // The data has been read into memory by now, so the download file can be removed below even
  // though the handler runs later.
  callCompletionHandler(std::move(handler), result.response, data, error);

  if (!uploadFile.empty()) {
    removeTempItemAtURL(uploadFile);
    // Taken off the list after the removal, so that no other session's clean-up tries to remove
    // the same file at the same time.
    inFlightFiles().remove(uploadFile);
  }
  if (!downloadFile.empty()) {
    removeTempItemAtURL(downloadFile);
    inFlightFiles().remove(downloadFile);
  }
  maybeRemoveTempFilesAtURL(networkDirectoryURL_, kVODNetworkTempFileExpirySeconds);
  // Comes last, so that the system's handler is queued on the main queue behind the completion
  // handler.
  if (background) URLSessionDidFinishEventsForBackgroundURLSession(sessionID_);
}

std::optional<Bytes> VODNetworkURLSession::readDownloadedData(const HttpResult& result, bool downloading) {
  // Bodies of other statuses, and every body when no file could be used, arrive in memory.
  bool toFile = downloading && result.response && result.response->statusCode >= 200 &&
                result.response->statusCode < 300;
  // With a download file, a 200 is read from disk, while a 404 has its body in result.body.
  if (!toFile) return result.body;
  if (result.downloadedFile.empty()) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeEmptyDownloadPath,
        "Unable to read downloaded data from empty temp path", {});
    return std::nullopt;
  }
  std::error_code readError;
  std::optional<Bytes> data = readFileNoFollow(result.downloadedFile, readError);
  // A failed read is only logged: the handler then gets the response without data.
  if (!data) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeReadDownloadFailed,
        "Cannot read the content of downloaded data",
        {Value(posixError(readError.value(), "Cannot read a file").description())});
  }
  return data;
}

void VODNetworkURLSession::callCompletionHandler(CompletionHandler handler,
                                                 const std::optional<HttpResponse>& response,
                                                 const std::optional<Bytes>& data,
                                                 const OptionalError& error) {
  // Logged even when there is no handler to tell, so a failed transfer leaves a trace in either
  // case.
  if (error) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeNetworkError, "Encounter network error. Code, error",
        {Value(error->code), Value(error->description())});
  }
  if (!handler) return;
  // The id is copied into the block, so the block does not need the session, which may be
  // destroyed before it runs.
  DispatchQueue::main()->async([handler = std::move(handler), response, data, id = sessionID_, error] {
    handler(response, data, id, error);
  });
}

// Only reports a decision already made during the transfer. A trusted server gives one line, a
// failed evaluation gives the error and the cancelling line, and any other outcome gives the
// cancelling line without the error.
void VODNetworkURLSession::logTrust(const HttpServerTrust& trust, const std::string& url) {
  log(VODNetworkLogLevel::Debug, kVODNetworkMessageCodeServerTrustChallenge,
      "Received SSL challenge for host. Host", {Value(url)});
  if (trust.outcome == HttpServerTrust::Outcome::kTrusted) return;
  if (trust.outcome == HttpServerTrust::Outcome::kEvaluationFailed) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeTrustEvaluationFailed,
        "Cannot evaluate server trust. Error, host", {Value(trust.detail), Value(url)});
  }
  log(VODNetworkLogLevel::Debug, kVODNetworkMessageCodeCancellingChallenge,
      "Cancelling authentication challenge for host. Host", {Value(url)});
}

void VODNetworkURLSession::URLSessionDidFinishEventsForBackgroundURLSession(const std::string& identifier) {
  log(VODNetworkLogLevel::Debug, kVODNetworkMessageCodeBackgroundSessionFinished,
      "Background session finished", {Value(identifier)});
  callSystemCompletionHandler(identifier);
}

void VODNetworkURLSession::addSystemCompletionHandler(SystemCompletionHandler handler,
                                                      const std::string& sessionID) {
  if (!handler) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeNilSystemCompletionHandler,
        "Cannot store nil system completion handler in network", {});
    return;
  }
  if (sessionID.empty()) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeEmptySessionIDForHandler,
        "Cannot store system completion handler with empty network session identifier", {});
    return;
  }
  auto& registry = sessionIDToSystemCompletionHandlerDictionary();
  // A second handler for the same id replaces the first after a warning, and the first is then
  // never called.
  if (registry.objectForKey(sessionID)) {
    log(VODNetworkLogLevel::Warning, kVODNetworkMessageCodeMultipleSystemHandlers,
        "Got multiple system handlers for a single session ID", {Value(sessionID)});
  }
  registry.setObject(std::move(handler), sessionID);
}

void VODNetworkURLSession::callSystemCompletionHandler(const std::string& sessionID) {
  auto& registry = sessionIDToSystemCompletionHandlerDictionary();
  std::optional<SystemCompletionHandler> handler = registry.objectForKey(sessionID);
  // Removed before it is queued, so a later finish of the same session finds nothing and does not
  // call it again. An id without a handler is simply ignored.
  registry.removeObjectForKey(sessionID);
  if (handler && *handler) DispatchQueue::main()->async(std::move(*handler));
}

// Changes the id only: an entry in the session map or a file named after the old id is not moved.
// It therefore belongs before the start, as in fetcherWithSessionIdentifier().
void VODNetworkURLSession::setSessionID(const std::string& sessionID) {
  sessionID_ = sessionID;
}

// Decides whether an id may become part of a file name. After the prefix it allows up to 200
// letters, digits, dots, underscores and hyphens. A slash is refused, so the name stays a single
// component inside the network folder, and ".." is harmless because other characters stand before
// it. The prefix with nothing after it passes.
bool VODNetworkURLSession::isValidSessionID(const std::string& sessionID) {
  std::string_view prefix = kVODNetworkBackgroundSessionIDPrefix;
  if (sessionID.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest = std::string_view(sessionID).substr(prefix.size());
  if (rest.size() > kMaxSessionIDSuffixLength) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path
VODNetworkURLSession::temporaryFilePathWithSessionID(const std::string& sessionID) const {
  // An empty path is the sign for an unusable id, and callers must test for it before they touch
  // the disk.
  if (!isValidSessionID(sessionID)) return {};
  return networkDirectoryURL_ / (std::string(kVODNetworkTempFilePrefix) + sessionID);
}

std::filesystem::path
VODNetworkURLSession::downloadFilePathWithSessionID(const std::string& sessionID) const {
  if (!isValidSessionID(sessionID)) return {};
  return networkDirectoryURL_ / (std::string(kVODNetworkDownloadFilePrefix) + sessionID);
}

// Removes old files directly inside `directory`; folders, paths in use and entries whose status
// cannot be read are left alone. A missing directory is normal before the first transfer and is
// not logged.
void VODNetworkURLSession::maybeRemoveTempFilesAtURL(const std::filesystem::path& directory, double seconds) {
  if (directory.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log(VODNetworkLogLevel::Debug, kVODNetworkMessageCodeCannotListTempFiles,
          "Cannot get files from the temporary network folder. Error", {Value(ec.message())});
    }
    return;
  }
  auto now = std::chrono::system_clock::now();
  // The loop is written out to use increment(ec), because a range-based for would throw when
  // reading the folder fails.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    std::error_code statusError;
    std::optional<FileStatus> status = linkStatus(path, statusError);
    if (!status || status->isDirectory) continue;
    // Checked before the age, since a slow transfer can have a file older than the limit.
    if (inFlightFiles().contains(path)) continue;
    double age = std::chrono::duration<double>(now - status->modified).count();
    // The absolute value also catches times in the future, which appear when the clock is set
    // back. With a limit of 60, files from 61 seconds ago and 61 seconds ahead both go, and one of
    // exactly 60 stays.
    if (std::fabs(age) > seconds) removeTempItemAtURL(path);
  }
}

void VODNetworkURLSession::removeTempItemAtURL(const std::filesystem::path& path) {
  if (path.empty()) return;
  if (std::error_code removeError = removeFile(path)) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeRemoveTempFileFailed,
        "Failed to remove temporary uploading data file. Error",
        {Value(posixError(removeError.value(), "Cannot remove a file").description())});
  }
}

// Returns true only when the folder is there and is really a folder. An existing one with other
// permissions, say 0755, is set to 0700. Anything else in its place, or an error while looking, is
// logged as a warning, and creation is still tried.
bool VODNetworkURLSession::ensureTemporaryDirectoryExists() {
  const std::filesystem::path& directory = networkDirectoryURL_;
  std::error_code statusError;
  if (std::optional<FileStatus> status = linkStatus(directory, statusError)) {
    if (status->isDirectory) {
      if (status->permissions != 0700) setPermissions(directory, 0700);
      return true;
    }
    log(VODNetworkLogLevel::Warning, kVODNetworkMessageCodeTempFolderAccessFailed,
        "Error while trying to access Network temp folder. Error",
        {Value(posixError(ENOTDIR, "Not a folder").description())});
  } else if (statusError != std::errc::no_such_file_or_directory) {
    log(VODNetworkLogLevel::Warning, kVODNetworkMessageCodeTempFolderAccessFailed,
        "Error while trying to access Network temp folder. Error",
        {Value(posixError(statusError.value(), "Cannot reach").description())});
  }
  // Application Support exists (0700); make the folders below it one by one, each 0700.
  std::filesystem::path path = Sandbox::applicationSupport();
  // These names must match the path set in initWithNetworkLoggerDelegate(): the check after the
  // loop looks at networkDirectoryURL_, not at the path built here.
  for (const char* component : {"Rivudiza", "Network", "VODNetworkTemporaryDirectory"}) {
    path /= component;
    if (std::error_code folderError = makeFolder(path, 0700)) {
      log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeCreateTempFolderFailed,
          "Cannot create temporary directory. Error",
          {Value(posixError(folderError.value(), "Cannot create a folder").description())});
      return false;
    }
  }
  // Looks again instead of relying on makeFolder() alone, so that true is returned only for
  // something seen to be a folder.
  std::optional<FileStatus> made = linkStatus(directory, statusError);
  if (!made || !made->isDirectory) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeCreateTempFolderFailed,
        "Cannot create temporary directory. Error",
        {Value(posixError(ENOTDIR, "Not a folder").description())});
    return false;
  }
  excludeFromBackupForURL(directory);
  return true;
}

void VODNetworkURLSession::excludeFromBackupForURL(const std::filesystem::path& path) {
  // A failure is logged and the transfer goes on, since the file can be used all the same.
  if (OptionalError error = excludeFromBackup(path)) {
    log(VODNetworkLogLevel::Error, kVODNetworkMessageCodeExcludeFromBackupFailed,
        "Cannot exclude temporary folder from backup", {Value(error->description())});
  }
}

bool VODNetworkURLSession::isBackgroundNetworkEnabled() const {
  std::lock_guard lock(mutex_);
  return backgroundNetworkEnabled_;
}

// Read twice: when a POST starts, to choose the file, and when the transfer ends, to decide
// whether the system's handler is called. Set it before the start and leave it alone until the
// end.
void VODNetworkURLSession::setBackgroundNetworkEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  backgroundNetworkEnabled_ = enabled;
}

std::weak_ptr<VODNetworkLoggerDelegate> VODNetworkURLSession::loggerDelegate() const {
  std::lock_guard lock(mutex_);
  return loggerDelegate_;
}

void VODNetworkURLSession::setLoggerDelegate(std::weak_ptr<VODNetworkLoggerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  loggerDelegate_ = std::move(delegate);
}

// Stores the system's handler for `identifier` and makes sure it gets called. While a task is
// running, the end of a background transfer calls it; otherwise the finish is queued right away.
// Identifiers without the prefix belong to someone else and are ignored, and their handler is
// neither stored nor called.
void VODNetworkURLSession::handleEventsForBackgroundURLSessionID(const std::string& identifier,
                                                                 SystemCompletionHandler handler) {
  if (identifier.compare(0, std::strlen(kVODNetworkBackgroundSessionIDPrefix),
                         kVODNetworkBackgroundSessionIDPrefix) != 0) {
    return;
  }
  std::shared_ptr<VODNetworkURLSession> fetcher = fetcherWithSessionIdentifier(identifier);
  if (!fetcher) {
    VODLoggerLogError(kVODLoggerServiceCore, "I-NET900003",
                      "Failed to retrieve background session with ID %@ after app is relaunched.",
                      identifier);
    return;
  }
  fetcher->addSystemCompletionHandler(std::move(handler), identifier);
  bool running;
  {
    std::lock_guard lock(fetcher->mutex_);
    running = fetcher->task_ != nullptr;
  }
  // Transfers do not outlive the process: a session with nothing running has no events left.
  if (!running) {
    // The block holds `fetcher` because the map has only a weak pointer; a session recreated for
    // this call would otherwise be gone before the block runs.
    DispatchQueue::main()->async(
        [fetcher] { fetcher->URLSessionDidFinishEventsForBackgroundURLSession(fetcher->sessionID()); });
  }
}

std::shared_ptr<VODNetworkURLSession>
VODNetworkURLSession::fetcherWithSessionIdentifier(const std::string& identifier) {
  auto& map = sessionIDToFetcherMap();
  // Held across both lookup and creation, so that two threads asking for the same id get the same
  // session.
  std::lock_guard lock(map.mutex);
  auto it = map.sessions.find(identifier);
  if (it != map.sessions.end()) {
    if (auto session = it->second.lock()) return session;
  }
  if (identifier.compare(0, std::strlen(kVODNetworkBackgroundSessionIDPrefix),
                         kVODNetworkBackgroundSessionIDPrefix) != 0) {
    return nullptr;
  }
  // A recreated session has no logger delegate, so its log lines are dropped until one is set. The
  // fresh id it was given is replaced before it goes into the map.
  std::shared_ptr<VODNetworkURLSession> session = initWithNetworkLoggerDelegate({});
  session->setSessionID(identifier);
  map.sessions[identifier] = session;
  return session;
}

// Without a live delegate the line is dropped. Callers must not hold mutex_, which
// loggerDelegate() locks; it is free again when the delegate is called.
void VODNetworkURLSession::log(VODNetworkLogLevel level, int64_t code, const std::string& message,
                               const std::vector<Value>& contexts) {
  std::shared_ptr<VODNetworkLoggerDelegate> delegate = loggerDelegate().lock();
  if (delegate) delegate->vodNetwork_logWithLevel(level, code, message, contexts);
}

} // namespace vod
