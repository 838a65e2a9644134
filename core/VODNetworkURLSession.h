// VODNetworkURLSession: runs one HTTP request for VODNetwork and reports the response, the body and
// an error exactly once, on the main queue.
//
// A POST with background transfers on has its body written to a private temporary file (mode 0600
// in a 0700 folder) and sent from that file; the file is removed when the transfer ends, and files
// left behind by transfers that never ended are removed once they are over an hour old. In this
// process a background transfer is an ordinary in-process transfer that reads its body from the
// file; when it ends, the session's background events count as finished.
//
// A GET downloads its body to a private file in the same folder ("VODDownload_temp_" and the
// session id; the platform writes it beside that name and moves it there only once the whole body
// has arrived), which is read into the delivered data and then removed (901001, 901002 when that
// fails). When the folder cannot be used the body is received in memory instead.
//
// Redirects with status 301, 302, 307 and 300 are not followed: the redirect response itself is
// delivered. Server trust is always verified by the platform; its verdicts are logged here.
//
// Threading: requests may be started from any thread; handlers and the platform's background
// completion handlers are called on the main queue. The class-wide session map and completion
// registry are locked.
#pragma once

#include "core/VODNetworkConstants.h"
#include "platform/network/Http.h"
#include "platform/text/Error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

inline constexpr const char* kVODNetworkBackgroundSessionIDPrefix = "com.rivudiza.network.background-upload";
inline constexpr const char* kVODNetworkTempFilePrefix = "VODUpload_temp_";
inline constexpr const char* kVODNetworkDownloadFilePrefix = "VODDownload_temp_";
inline constexpr double kVODNetworkTempFileExpirySeconds = 3600.0;

class VODNetworkURLSession : public std::enable_shared_from_this<VODNetworkURLSession> {
 public:
  // (response, data, session id, error). Data is the body of a GET and absent for a POST.
  using CompletionHandler =
      std::function<void(const std::optional<HttpResponse>& response, const std::optional<Bytes>& data,
                         const std::string& sessionID, const OptionalError& error)>;
  using SystemCompletionHandler = std::function<void()>;

  // A client with a new session id; the delegate is held weakly.
  static std::shared_ptr<VODNetworkURLSession>
  initWithNetworkLoggerDelegate(std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate);
  ~VODNetworkURLSession();
  VODNetworkURLSession(const VODNetworkURLSession&) = delete;
  VODNetworkURLSession& operator=(const VODNetworkURLSession&) = delete;

  // Start the request (its method, headers, body and time-out are used). Return the session id, or
  // nullopt after calling the handler with error code 2. REQUIRES: one request per client.
  std::optional<std::string> sessionIDFromAsyncPOSTRequest(const HttpRequest& request,
                                                           CompletionHandler handler);
  std::optional<std::string> sessionIDFromAsyncGETRequest(const HttpRequest& request,
                                                          CompletionHandler handler);

  // The session's background events are done: logs 901003 and calls the stored system handler.
  void URLSessionDidFinishEventsForBackgroundURLSession(const std::string& identifier);

  // Keeps `handler` (called once the session's events are done) under `sessionID`.
  void addSystemCompletionHandler(SystemCompletionHandler handler, const std::string& sessionID);
  // Removes the handler kept under `sessionID` and calls it asynchronously on the main queue.
  void callSystemCompletionHandler(const std::string& sessionID);

  const std::string& sessionID() const { return sessionID_; }
  void setSessionID(const std::string& sessionID);

  // True for "com.rivudiza.network.background-upload" followed by at most 200 characters of
  // [A-Za-z0-9._-]: the only ids that may become part of a file name.
  static bool isValidSessionID(const std::string& sessionID);

  // The temporary folder: Application Support/Rivudiza/Network/VODNetworkTemporaryDirectory.
  const std::filesystem::path& networkDirectoryURL() const { return networkDirectoryURL_; }
  // The upload file of a session, or an empty path when the id is not valid.
  std::filesystem::path temporaryFilePathWithSessionID(const std::string& sessionID) const;
  // The download file of a session, or an empty path when the id is not valid.
  std::filesystem::path downloadFilePathWithSessionID(const std::string& sessionID) const;
  // Removes direct entries of `directory` whose modification time is more than `seconds` away
  // from now, except upload files of transfers still running in this process.
  void maybeRemoveTempFilesAtURL(const std::filesystem::path& directory, double seconds);
  void removeTempItemAtURL(const std::filesystem::path& path);
  // Makes the folder (0700) when missing; false when it cannot be used.
  bool ensureTemporaryDirectoryExists();
  // Marks the item as not to be backed up (excludeFromBackup); a failure is logged (901016).
  void excludeFromBackupForURL(const std::filesystem::path& path);

  bool isBackgroundNetworkEnabled() const;
  void setBackgroundNetworkEnabled(bool enabled);
  std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate() const;
  void setLoggerDelegate(std::weak_ptr<VODNetworkLoggerDelegate> delegate);

  // The platform hands over the events of a background session (after a relaunch). Identifiers
  // without the prefix are ignored and the handler is not called.
  static void handleEventsForBackgroundURLSessionID(const std::string& identifier,
                                                    SystemCompletionHandler handler);
  // The client of a session id; for an unknown id with the prefix, a new client without logger
  // delegate entered in the session map. Nullptr otherwise.
  static std::shared_ptr<VODNetworkURLSession> fetcherWithSessionIdentifier(const std::string& identifier);

 private:
  VODNetworkURLSession() = default;
  std::optional<std::string> startRequest(HttpRequest request, CompletionHandler handler, bool isPost);
  void taskCompleted(HttpResult result);
  // The body of a finished download read from its file (then removed), or nothing (logged).
  std::optional<Bytes> readDownloadedData(const HttpResult& result, bool downloading);
  void callCompletionHandler(CompletionHandler handler, const std::optional<HttpResponse>& response,
                             const std::optional<Bytes>& data, const OptionalError& error);
  void logTrust(const HttpServerTrust& trust, const std::string& url);
  void log(VODNetworkLogLevel level, int64_t code, const std::string& message,
           const std::vector<Value>& contexts);

  std::string sessionID_;
  std::filesystem::path networkDirectoryURL_;

  mutable std::mutex mutex_;
  std::filesystem::path uploadingFileURL_;
  std::filesystem::path downloadingFileURL_;
  std::string requestURL_; // for log contexts, without query
  bool isPost_ = false;
  CompletionHandler completionHandler_;
  bool backgroundNetworkEnabled_ = false;
  std::weak_ptr<VODNetworkLoggerDelegate> loggerDelegate_;
  std::shared_ptr<HttpTask> task_;
};

} // namespace vod
