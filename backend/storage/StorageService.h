// The local file storage service: objects of buckets over the storage REST interface, served on the
// backend's HTTPS listener (plain HTTP is refused: tokens travel here).
//
//   GET    /v0/b/<bucket>/o/<name>              the object's metadata (JSON)
//   GET    /v0/b/<bucket>/o/<name>?alt=media    its bytes (Content-Length; "Range: bytes=a-b",
//                                               "bytes=a-" or "bytes=-n" gives 206 with
//                                               Content-Range unless an "If-Range" differs from
//                                               the generation (bare or as the quoted ETag); a
//                                               range past the end gives 416)
//   PATCH  /v0/b/<bucket>/o/<name>              JSON object: "cacheControl", "contentDisposition",
//                                               "contentEncoding", "contentLanguage", "contentType"
//                                               (a string sets, null clears) and "metadata" (merged
//                                               per key; a null value removes the key; null
//                                               clears all); other keys are read-only and ignored;
//                                               metageneration + 1
//   DELETE /v0/b/<bucket>/o/<name>              204, then 404
//
// Resumable upload (this service's own protocol):
//   POST /v0/b/<bucket>/o[/<name>]?uploadType=resumable&name=<name> with the JSON metadata (the
//     content fields and "metadata"): the names of the path (when given), the query and the JSON
//     ("name", when given) must agree, else 400; the rules must let the user write the name. The
//     answer (200) carries "X-Upload-Session-URL": https://<Host>/v0/b/<bucket>/o?upload_id=<id>,
//     a 128-bit random id bound to the user who started it.
//   PUT <session URL> with "X-Upload-Command":
//     "upload" (and "X-Upload-Offset": the byte count received so far): the body is appended; a
//       chunk counts only when it arrived whole; another offset is answered 409;
//     "upload, finalize": the same, then the object is committed in one transaction (new
//       generation, metageneration 1, a fresh download token) and the metadata JSON answered, its
//       "size" a number;
//     "query": how much was received; "cancel": the session is dropped.
//   Every answer carries "X-Upload-Status" ("active", "final", "cancelled") and, while active,
//   "X-Upload-Received". A session used by another user is 403, an unknown or expired one 404; an
//   object beyond the size limit is 413 (and the session dropped). Idle sessions expire.
//   A finalized session keeps its final state for an hour: any command on it (a repeated finalize
//   whose first reply was lost, a query) is answered 200, "X-Upload-Status: final",
//   "X-Upload-Received" = the object's size, with the finalize's metadata JSON; nothing is stored
//   again. That final state is also kept in `<data dir>/storage/finished-uploads/`, so a restart of
//   the service within the hour does not forget it (StorageUploads.h). The bytes received are
//   spooled to `<data dir>/storage/uploads/` (0700; one 0600 file per session, removed when it
//   ends), never held in memory; each user holds at most `maxUploadSessionsPerUser` sessions, a new one
//   beyond that ending that user's least recently used one (never another user's), and all sessions together
//   at most `maxUploadSpoolBytes`: a chunk past that is answered 503, "X-Upload-Status: active", and may be
//   sent again later. A finalize stores the object without holding up the service's other requests; the
//   session answers 503 to other commands meanwhile. An object's bytes are sent from its file as the client
//   reads them, never held whole.
//
// <bucket> and <name> are single percent-encoded path segments (a name's "/" travels as %2F; a
// literal "/" after "/o/" is read as part of the name too). Names are opaque keys: "..", "." and
// "a//b" are plain text. A name or bucket that is empty, longer than 1024 bytes, not UTF-8, holds
// NUL, CR or LF, or has a malformed escape is answered 400.
//
// Metadata JSON: "name", "bucket", "generation", "metageneration", "size" (decimal strings),
// "md5Hash" (base64), "timeCreated", "updated" (RFC 3339, milliseconds, "Z"), "downloadTokens"
// (comma-separated), "metadata", and the content fields that are set.
//
// Access: "Authorization: Rivudiza <ID token>" is verified by the backend's ID-token verifier (the
// account service); a malformed, forged, expired or revoked token is answered 401. The rule table
// (DatabaseRules over the object name split at "/"; default: signed-in users read and write) then
// decides: refused is 403. A bucket given a rule set (setRuleSet, RuleSets.h) is judged by it alone
// instead: reads, creations and overwrites (when an upload starts and again when it ends, with its
// bytes), metadata changes and deletions; an upload whose bytes the set refuses is dropped with 403. A GET
// with "alt=media" and a "token" equal to one of the object's download tokens needs no user. Missing objects
// are 404. Errors are JSON
// {"error": {"code": <status>, "message": "..."}}.
//
// Storage: StorageStore.h (<data dir>/storage). Test controls (methods of this class, no route):
// seed an object, the requests seen, a status or a dropped connection for the next N requests, a
// finalize whose reply is dropped after the object is stored, the rules.
//
// Threading: safe for concurrent use; handlers run on the backend's network threads. Store access
// is serialised by one lock.
#pragma once

#include "backend/database/DatabaseRules.h"
#include "backend/database/RuleSets.h"
#include "backend/http/Http.h"
#include "backend/storage/StorageStore.h"
#include "backend/storage/StorageUploads.h"
#include "platform/text/Error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vod::backend {

class IdTokenVerifier;
class Router;

struct StorageServiceOptions {
  // Verifies the ID tokens of "Authorization"; without one every token is refused.
  std::shared_ptr<IdTokenVerifier> tokenVerifier;
  // The time in seconds since 1970 that tokens are checked against and objects are stamped with.
  std::function<double()> now;
  // Upload sessions: dropped after this long without a request; at most this many at once per
  // user (nobody signed in counts as one user); a finalized one answers its final state this long.
  int64_t uploadIdleMillis = 60 * 60 * 1000;
  size_t maxUploadSessionsPerUser = 10;
  int64_t finishedUploadKeepMillis = 60 * 60 * 1000;
  // The largest object an upload may make.
  size_t maxObjectBytes = size_t{256} << 20;
  // What the spool may hold for all sessions of all users together; a chunk past it is answered
  // 503 (the session stays, to go on once others end).
  uint64_t maxUploadSpoolBytes = uint64_t{1} << 30;
};

// One request as the service saw it (for tests).
struct StorageSeenRequest {
  std::string method;
  std::string path;  // still percent-encoded, without the query
  std::string query; // still percent-encoded
  HeaderList headers;
  std::string body; // its first 64 KiB
};

class StorageService {
 public:
  explicit StorageService(StorageServiceOptions options);
  ~StorageService();
  StorageService(const StorageService&) = delete;
  StorageService& operator=(const StorageService&) = delete;

  // Opens (creating when missing) the store in `<dataDir>/storage`.
  OptionalError open(const std::filesystem::path& dataDir);
  void close();
  // Registers the routes under "/v0/b/". Until open() they answer 503.
  void registerRoutes(Router& router);
  HttpResponse handle(const HttpRequest& request);

  // ---- Controls ---------------------------------------------------------------------------------

  // Stores an object as an upload would: new generation, metageneration 1, one download token.
  // `metadata` may hold the content fields and "metadata" (string values).
  std::variant<StorageObject, Error> seedObject(const std::string& bucket, const std::string& name,
                                                std::string_view bytes, const Dictionary& metadata = {});
  std::optional<StorageObject> object(const std::string& bucket, const std::string& name);
  size_t objectCount();
  // The requests seen so far (at most the last 1000).
  std::vector<StorageSeenRequest> requests() const;
  void clearRequests();
  // The next `count` requests are answered `status` (a JSON error) without being looked at further.
  void failNext(int count, int status);
  // The next `count` requests have their connection closed without an answer.
  void resetNext(int count);
  // The next `count` finalizes store their object, then have their connection closed without an
  // answer (the reply lost on the way back), after `hold` (earlier when the service stops).
  void dropNextFinalizeReply(int count, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
  // The next `count` finalizes of sessions that already ended in a stored object are answered
  // `status` (a JSON error) instead of the final state; queries still answer it.
  void refuseNextRepeatedFinalize(int count, int status);
  // The next `count` upload chunks (not queries, finalizes or cancels) are answered `status` (a JSON
  // error) as if they had not arrived: their offset is seen, their bytes are not kept.
  void failNextChunks(int count, int status);
  // The next `count` chunks that are not the last are kept, then have their connection closed
  // without an answer (the reply lost on the way back).
  void dropNextChunkReply(int count);
  // Replaces the rules (default: signed-in users read and write).
  OptionalError setRules(const std::vector<DatabaseRule>& rules);
  // Judges `bucket` by `rules` instead of the table (nullptr: back to the table).
  void setRuleSet(const std::string& bucket, std::shared_ptr<const StorageRuleSet> rules);
  // A finalized upload is answered with a body that is not JSON (the object is still stored).
  void setNonJsonFinalize(bool enabled);
  // A metadata read or update is answered with a body that is not JSON (an update is still stored).
  void setNonJsonMetadata(bool enabled);
  // Answers to upload chunks wait this long (a slow link).
  void setUploadDelay(std::chrono::milliseconds delay);
  // Runs `hook` once, in the next finalize, right after its bytes were written without the
  // service's lock (where the service may be closed and opened again meanwhile).
  void runDuringNextFinalizeWrite(std::function<void()> hook);
  void setMaxObjectBytes(size_t bytes);
  // Answers with an object's bytes ("alt=media") wait this long.
  void setMediaDelay(std::chrono::milliseconds delay);
  // Bytes are sent with chunked transfer coding, without a Content-Length.
  void setMediaWithoutLength(bool enabled);
  // The next `count` answers with bytes announce the whole length but send only `bytes` of it,
  // then close the connection (after `hold`, during which it stays open and silent).
  void cutMediaAfter(size_t bytes, int count, std::chrono::milliseconds hold = std::chrono::milliseconds(0));
  // The "X-Upload-Offset" of every chunk received, in order.
  std::vector<int64_t> uploadOffsetsSeen() const;
  size_t uploadSessionCount();
  // The live upload sessions of `uid` (nullopt: nobody signed in).
  size_t uploadSessionCount(const std::optional<std::string>& uid);
  // Where upload sessions are spooled, `<dataDir>/storage/uploads`.
  std::filesystem::path uploadSpoolFolder() const;
  // The store's folder, `<dataDir>/storage`.
  std::filesystem::path folder() const;

 private:
  HttpResponse serve(const HttpRequest& request);
  HttpResponse serveMedia(const HttpRequest& request, const StorageObject& object);
  HttpResponse patch(const HttpRequest& request, StorageObject object);
  HttpResponse startUpload(const HttpRequest& request, const std::string& bucket,
                           const std::optional<std::string>& pathName, const std::optional<std::string>& uid);
  HttpResponse uploadChunk(const HttpRequest& request, const std::string& bucket, const std::string& id,
                           const std::optional<std::string>& uid);
  std::string metadataJson(const StorageObject& object) const;
  std::string metadataJson(const StorageObject& object, bool sizeAsNumber) const;
  int64_t nowMillis() const;
  // The rule set of `bucket`, nullptr when the table decides. REQUIRES: mutex_ held.
  const StorageRuleSet* ruleSet(const std::string& bucket) const;
  // Whether `rules` let `uid` upload to `name`: an overwrite when it holds an object, else a
  // creation. REQUIRES: mutex_ held, the store open.
  bool allowsUpload(const StorageRuleSet& rules, const std::string& bucket, const std::string& name,
                    const std::optional<std::string>& uid);
  int64_t nextGeneration();

  const StorageServiceOptions options_;
  mutable std::mutex mutex_;
  std::unique_ptr<StorageStore> store_; // guarded by mutex_
  std::filesystem::path folder_;
  DatabaseRules rules_;                                                   // guarded by mutex_
  std::map<std::string, std::shared_ptr<const StorageRuleSet>> ruleSets_; // by bucket; guarded by mutex_
  std::vector<StorageSeenRequest> seen_;                                  // guarded by mutex_
  int failCount_ = 0;
  int failStatus_ = 500;
  int resetCount_ = 0;
  int dropFinalizeReplyCount_ = 0;                     // guarded by mutex_
  std::chrono::milliseconds dropFinalizeReplyHold_{0}; // guarded by mutex_
  int refuseRepeatedFinalizeCount_ = 0;                // guarded by mutex_
  int refuseRepeatedFinalizeStatus_ = 404;             // guarded by mutex_
  int failChunkCount_ = 0;                             // guarded by mutex_
  int failChunkStatus_ = 500;                          // guarded by mutex_
  int dropChunkReplyCount_ = 0;                        // guarded by mutex_
  int64_t lastGeneration_ = 0;
  StorageUploads uploads_;       // guarded by mutex_
  size_t maxObjectBytes_;        // guarded by mutex_
  bool nonJsonFinalize_ = false; // guarded by mutex_
  bool nonJsonMetadata_ = false; // guarded by mutex_
  std::chrono::milliseconds uploadDelay_{0};
  std::function<void()> finalizeWriteHook_; // guarded by mutex_
  std::chrono::milliseconds mediaDelay_{0};
  bool mediaWithoutLength_ = false;
  size_t cutMediaBytes_ = 0;
  std::chrono::milliseconds cutMediaHold_{0};
  int cutMediaCount_ = 0;
  std::vector<int64_t> offsetsSeen_; // guarded by mutex_
};

} // namespace vod::backend
