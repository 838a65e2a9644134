// Inside the HTTP client (Http.h): one transfer's state, from its request to its completion,
// and the partial-body files of downloads. Only platform's own HTTP sources include this.
#pragma once

#include "platform/network/Http.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vod::detail {

using Clock = std::chrono::steady_clock;

// An error of the URL loading domain; `url` is named in it with its secrets redacted.
Error makeError(int64_t code, std::string_view description, std::string_view detail, std::string_view url);

bool isSuccessStatus(long status);

// Whether `file` is named as the private partial files of downloads are: ".<name>.partial-XXXXXX".
bool isPartialFileName(const std::filesystem::path& file);

// Whether `file` is one of the partial files of downloads to `destination`.
bool isPartialFileOf(const std::filesystem::path& file, const std::filesystem::path& destination);

void removePartialFile(const HttpPartialBody& partial);

// The first byte of a "Content-Range: bytes a-b/total" value, or -1.
int64_t contentRangeStart(const std::optional<std::string>& value);

bool isContentCoded(const HttpHeaders& headers);

// One request and its redirects, the task its caller holds. Its state belongs to the HTTP thread
// unless marked otherwise.
class Transfer final : public HttpTask, public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(uint64_t id, HttpRequest request, HttpTaskOptions options, HttpCompletion completion,
           FILE* bodyFile, int64_t bodyFileSize)
      : id_(id), request(std::move(request)), options(std::move(options)), completion(std::move(completion)),
        bodyFile(bodyFile), bodyFileSize(bodyFileSize) {}
  ~Transfer() override {
    if (bodyFile) std::fclose(bodyFile);
    discardDownload();
  }

  uint64_t identifier() const override { return id_; }
  void cancel() override;
  std::optional<HttpPartialBody> stopKeepingPartialBody() override;

  // Stopping with the partial body (any thread): set by stopKeepingPartialBody(), answered by the
  // HTTP thread when it lets go of the transfer.
  std::mutex stopMutex;
  std::condition_variable stopDone;
  bool stopWanted = false;                       // guarded by stopMutex
  bool released = false;                         // guarded by stopMutex: the transfer has completed
  bool abandoned = false;                        // guarded by stopMutex: the waiter gave up
  std::optional<HttpPartialBody> stoppedPartial; // guarded by stopMutex

  // Everything below is used on the HTTP thread only (the atomic flag aside).
  const uint64_t id_;
  std::atomic<bool> cancelled{false};
  HttpRequest request; // the current hop
  HttpTaskOptions options;
  HttpCompletion completion;
  FILE* bodyFile = nullptr;
  int64_t bodyFileSize = 0;
  bool readFailed = false;

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Clock::time_point started = Clock::now();
  Clock::time_point lastActivity = Clock::now();
  int redirects = 0;

  // The response being received.
  long status = 0;
  HttpHeaders headers;
  Bytes body;
  bool bodyTooLarge = false;
  std::optional<HttpServerTrust> serverTrust;

  // Download to a file: the private partial file beside the destination while a 2xx body arrives.
  int downloadFd = -1;
  std::filesystem::path downloadPartial;
  std::string downloadFailure; // why writing the partial file failed, when it did
  int64_t downloadLength = 0;  // bytes in the partial file
  HttpProgress lastProgress;   // what the progress handler was last told

  // The 2xx head of this hop has been seen (and options.resumeFrom continued or dropped).
  bool bodyBegun = false;
  int64_t resumedFrom = 0;      // bytes of options.resumeFrom that this body continues
  bool badContinuation = false; // a 206 that does not continue options.resumeFrom
  HttpResponse continuedHead;   // the head of the response whose bytes this body continues

  bool keepsPartialBody() const { return options.keepPartialBody || options.resumeFrom.has_value(); }

  void dropResumeFrom() {
    if (!options.resumeFrom) return;
    if (options.resumeFrom->file.empty() ||
        (!options.downloadDestination.empty() &&
         isPartialFileOf(options.resumeFrom->file, options.downloadDestination))) {
      removePartialFile(*options.resumeFrom);
    }
    options.resumeFrom.reset();
  }

  // At the end of a 2xx head: continues options.resumeFrom with a 206 that starts where it ends,
  // or drops it for a fresh body. False (badContinuation) for a 206 that cannot continue it.
  bool beginBody() {
    bodyBegun = true;
    if (!options.resumeFrom) return true;
    HttpPartialBody& from = *options.resumeFrom;
    if (status != 206) {
      dropResumeFrom();
      return true;
    }
    if (contentRangeStart(headers.get("Content-Range")) != from.length || isContentCoded(headers)) {
      badContinuation = true;
      return false;
    }
    if (options.downloadDestination.empty()) {
      if (!from.file.empty()) {
        badContinuation = true;
        return false;
      }
      body = std::move(from.data);
      body.resize(static_cast<size_t>(from.length));
    } else {
      if (from.file.empty() || !isPartialFileOf(from.file, options.downloadDestination)) {
        badContinuation = true;
        return false;
      }
      int fd = ::open(from.file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != from.length) {
        if (fd >= 0) ::close(fd);
        badContinuation = true;
        return false;
      }
      discardDownload();
      downloadFd = fd;
      downloadPartial = from.file;
      downloadLength = from.length;
    }
    resumedFrom = from.length;
    continuedHead = std::move(from.response);
    options.resumeFrom.reset();
    return true;
  }

  // What is held of a 2xx body when the transfer does not succeed (see HttpResult::partial).
  std::optional<HttpPartialBody> takePartial(const std::optional<HttpResponse>& response) {
    if (!bodyBegun) {
      std::optional<HttpPartialBody> given = std::move(options.resumeFrom);
      options.resumeFrom.reset();
      return given;
    }
    if (!response || !isSuccessStatus(response->statusCode) || isContentCoded(response->headers))
      return std::nullopt;
    HttpPartialBody partial;
    partial.response = *response;
    if (resumedFrom > 0 && !response->headers.contains("ETag") &&
        !response->headers.contains("Last-Modified")) {
      // A continuation that names no validator keeps the one of the bytes it continued.
      for (const char* name : {"ETag", "Last-Modified"}) {
        if (auto value = continuedHead.headers.get(name)) partial.response.headers.set(name, *value);
      }
    }
    if (downloadFd >= 0) {
      if (downloadLength == 0 || !downloadFailure.empty()) return std::nullopt;
      ::close(downloadFd);
      downloadFd = -1;
      partial.length = downloadLength;
      partial.file = std::move(downloadPartial);
      downloadPartial.clear();
      return partial;
    }
    if (body.empty() || !options.downloadDestination.empty()) return std::nullopt;
    partial.length = static_cast<int64_t>(body.size());
    partial.data = std::move(body);
    body = Bytes();
    return partial;
  }

  // Opens the partial file when it is not open yet; false (downloadFailure set) when it cannot.
  bool openDownload() {
    if (downloadFd >= 0) return true;
    const std::filesystem::path& destination = options.downloadDestination;
    std::string pattern =
        (destination.parent_path() / ("." + destination.filename().string() + ".partial-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) {
      downloadFailure = std::string("cannot create the download file: ") + std::strerror(errno);
      return false;
    }
    downloadFd = fd;
    downloadPartial = pattern;
    downloadLength = 0;
    return true;
  }
  // Closes and removes the partial file, if any.
  void discardDownload() {
    if (downloadFd >= 0) ::close(downloadFd);
    downloadFd = -1;
    if (!downloadPartial.empty()) ::unlink(downloadPartial.c_str());
    downloadPartial.clear();
  }
  // Moves the finished partial file onto the destination; an empty text on success.
  std::string finishDownload() {
    if (!openDownload()) return downloadFailure; // an empty body still makes an (empty) file
    std::string failure;
    if (::fsync(downloadFd) != 0)
      failure = std::string("cannot write the download file: ") + std::strerror(errno);
    if (::close(downloadFd) != 0 && failure.empty())
      failure = std::string("cannot write the download file: ") + std::strerror(errno);
    downloadFd = -1;
    if (failure.empty() && ::rename(downloadPartial.c_str(), options.downloadDestination.c_str()) != 0)
      failure = std::string("cannot move the download into place: ") + std::strerror(errno);
    if (!failure.empty()) {
      discardDownload();
      return failure;
    }
    downloadPartial.clear();
    return {};
  }
};

} // namespace vod::detail
