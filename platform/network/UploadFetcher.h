// UploadFetcher: an upload through the local storage service's resumable protocol (documented in
// backend/storage/StorageService.h), on top of the fetchers of a FetcherService (so every request is
// authorized and retried as the service says).
//
// The start request (the caller's, sent as a POST with its JSON body) opens a session whose URL
// comes back in "X-Upload-Session-URL"; the bytes then go in PUTs of at most `chunkSize` bytes,
// each naming its offset ("X-Upload-Offset") and the last one finalizing the object. A chunk the
// server answers 409 (another offset) or that fails for good after the service's retries is
// followed by a "query", and the upload goes on from what the server says it received, so no
// finished chunk is sent twice; after three failures in a row without progress the upload fails
// with the last error. When the query says the session is already final (the finalize was stored
// but its reply was lost), the upload ends with the query's answer, the object's metadata. A
// finalize answered with a client error (4xx) is also followed by a query before the upload fails:
// a repeated finalize whose first reply was lost may find the session unknown although the object
// was stored, and the session's state tells. A session the server no longer knows (404 to a chunk, or
// to a finalize and then to its query: it expired, or the server restarted without it) kept nothing:
// the upload opens a new session and sends every byte again, at most three times in all, then fails
// with that 404. The completion is called exactly once (unless stopFetching() came first), with the
// finalize reply's body or the error (as Fetcher reports them).
//
// One upload's progress and completion all run on one queue: the one given to setCallbackQueue,
// else the service's callback queue as it stands when the upload begins. Every request of the
// upload delivers there, whatever the service's queue becomes meanwhile.
//
// Data comes from memory (setUploadData) or from a file read chunk by chunk (setUploadFileURL); a
// file that cannot be read fails the upload with kURLErrorCannotOpenFile.
//
// pauseFetching() lets the chunk in flight finish and sends no more; resumeFetching() asks the
// server what it has and goes on. stopFetching() stops the request in flight, cancels the session
// on the server and silences the completion.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include "platform/network/FetcherService.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vod {

// Uploads go in chunks of this size unless told otherwise: the smallest close to one raw PUT.
// storage_transfer_bench, 16 MiB: 64 KiB 279 ms, 256 KiB 119 ms, 1 MiB 113 ms, whole 104 ms, raw PUT 105 ms.
inline constexpr int64_t kUploadFetcherStandardChunkSize = int64_t{256} * 1024;

class UploadFetcher : public std::enable_shared_from_this<UploadFetcher> {
  struct Private {};

 public:
  using Completion = Fetcher::Completion;
  // After each chunk the server took: (bytes of that chunk, bytes taken so far, total bytes).
  using SendProgress =
      std::function<void(int64_t bytesSent, int64_t totalBytesSent, int64_t totalBytesExpected)>;

  static std::shared_ptr<UploadFetcher> uploadFetcherWithRequest(HttpRequest request,
                                                                 std::string uploadMIMEType,
                                                                 int64_t chunkSize,
                                                                 std::shared_ptr<FetcherService> service);
  UploadFetcher(Private, HttpRequest request, std::string uploadMIMEType, int64_t chunkSize,
                std::shared_ptr<FetcherService> service);
  UploadFetcher(const UploadFetcher&) = delete;
  UploadFetcher& operator=(const UploadFetcher&) = delete;

  // The start request's JSON body.
  void setBodyData(Bytes body);
  void setUploadData(Bytes data);
  void setUploadFileURL(std::filesystem::path file);
  void setSendProgressBlock(SendProgress block);
  void setComment(std::string comment);
  void setMaxRetryInterval(std::chrono::duration<double> interval);
  // Where progress and the completion run (see above). REQUIRES: before the upload begins.
  void setCallbackQueue(std::shared_ptr<DispatchQueue> queue);

  // Starts the upload. REQUIRES: called once.
  void beginFetchWithCompletionHandler(Completion completion);
  void pauseFetching();
  void resumeFetching();
  void stopFetching();
  bool isPaused() const;
  // The session URL once the server gave one.
  std::optional<std::string> sessionURL() const;

 private:
  void startSession();
  void sendNextChunk();
  void handleChunk(int64_t offset, int64_t length, bool last, std::optional<Bytes> body, OptionalError error,
                   std::optional<HttpResponse> response);
  void queryAndContinue(Error cause);
  // After a finalize answered with `refusal`: ends with the query's answer when the session is
  // final with every byte, else with the refusal and its body.
  void queryBeforeFailing(std::optional<Bytes> body, Error refusal);
  // After a session the server no longer knows: a new session, from the first byte, unless the
  // upload started over too often already (then it ends with `body` and `cause`).
  void startOver(std::optional<Bytes> body, Error cause);
  // What follows a query whose answer is not "final with every byte": called with the upload, the
  // bytes the server says it received (nullopt when the query failed or did not say) and the
  // query's error, if it failed.
  using NotFinal =
      std::function<void(UploadFetcher&, std::optional<int64_t> received, OptionalError queryError)>;
  // Sends the session's query `request`; ends the upload with the query's answer when the session is
  // final with every byte, else calls `notFinal`. Nothing more once the upload is stopped.
  void querySession(HttpRequest request, NotFinal notFinal);
  // The "query" request of the session. REQUIRES: mutex_ held, sessionURL_ set.
  HttpRequest queryRequestLocked() const;
  // Whether a query's answer says the upload is final with every byte. REQUIRES: mutex_ held.
  bool isFinalLocked(const std::optional<HttpResponse>& response) const;
  void finish(std::optional<Bytes> body, OptionalError error);
  std::optional<Bytes> readChunk(int64_t offset, int64_t length, OptionalError& error) const;
  std::shared_ptr<Fetcher> makeFetcher(HttpRequest request, std::optional<Bytes> body);

  const std::shared_ptr<FetcherService> service_;
  const std::string uploadMIMEType_;
  const int64_t chunkSize_;
  mutable std::mutex mutex_;
  HttpRequest request_;
  Bytes startBody_;
  std::optional<Bytes> data_;
  std::filesystem::path file_;
  int64_t total_ = 0;
  SendProgress progress_;
  std::string comment_;
  std::optional<std::chrono::duration<double>> maxRetryInterval_;
  std::shared_ptr<DispatchQueue> queue_; // given, or fixed when the upload begins
  Completion completion_;
  std::optional<std::string> sessionURL_;
  int64_t offset_ = 0; // what the server has taken
  int failuresWithoutProgress_ = 0;
  int startsOver_ = 0; // new sessions opened after the server no longer knew the last one
  bool paused_ = false;
  bool busy_ = false; // a request is in flight
  bool stopped_ = false;
  bool finished_ = false; // the completion has been called
  std::shared_ptr<Fetcher> inFlight_;
};

} // namespace vod
