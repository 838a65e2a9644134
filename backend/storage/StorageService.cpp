/*
 * Serves an object storage HTTP API: objects are read, patched and deleted by name, and uploaded
 * in chunks through resumable sessions. A request is recorded, may meet an injected failure, and
 * is then authenticated and routed; access is judged by the bucket's own rule set or, without one,
 * by the general rules. Uploaded bytes gather in a spool until finalizing writes them as a blob
 * and then records the object. One mutex guards the store, the sessions, the rules and the test
 * switches; finalizing gives it up during slow disk work and must look everything up again
 * afterwards. open() has to succeed before objects can be served.
 */
#include "backend/storage/StorageService.h"

#include "backend/accounts/IdTokens.h"
#include "backend/datafolder/Files.h"
#include "backend/http/FileBody.h"
#include "backend/http/Router.h"
#include "platform/crypto/Uuid.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <openssl/crypto.h>

namespace vod::backend {
namespace {

// Counted in bytes after percent-decoding, not in characters.
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxSeenRequests = 1000;
constexpr const char* kPrefix = "/v0/b/";
// The order matters: patch(), uploadChunk() and seedObject() pair these names by index with arrays
// of pointers to the object's fields.
constexpr const char* kContentFields[] = {"cacheControl", "contentDisposition", "contentEncoding",
                                          "contentLanguage", "contentType"};

// Builds {"error": {"code": 404, "message": "..."}}, with the HTTP status repeated as the code.
HttpResponse jsonError(int status, const std::string& message) {
  Dictionary error{{"error", Value(Dictionary{{"code", Value(status)}, {"message", Value(message)}})}};
  return HttpResponse::json(status, writeJson(Value(std::move(error))).valueOr("{}"));
}

// Decodes one percent-encoded segment; nullopt for a malformed escape.
std::optional<std::string> decodeSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign: in "%4" (size 2, i = 0) 2 >= 2 refuses it,
    // while "%41" passes and gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigitValue(text[i + 1]);
    int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return out;
}

// Whether `name` may be a bucket or object name.
bool isValidName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes || !isValidUtf8(name)) return false;
  for (char c : name) {
    // Refuses NUL and line breaks. A slash is allowed, so "a/b" is one valid name.
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// Formats milliseconds since the epoch as UTC: 1500 gives "1970-01-01T00:00:01.500Z".
std::string rfc3339(int64_t millis) {
  time_t seconds = static_cast<time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
  return buffer;
}

// Compares in a time that does not depend on where the texts differ, since it checks download
// tokens; only a difference in length shows early.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts a number that fills the whole text: "12" gives 12, while "12a", an empty text, a
// negative value or one beyond 64 bits gives nullopt.
std::optional<int64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

struct ByteRange {
  int64_t first = 0;
  int64_t last = 0; // inclusive
};

// The range of a "Range" header over `size` bytes: nullopt to send everything (absent, several
// ranges or not understood), a range, or an unsatisfiable marker (first > last).
std::optional<ByteRange> parseRange(const std::optional<std::string>& header, int64_t size) {
  if (!header) return std::nullopt;
  std::string value = trim(*header);
  if (!startsWith(value, "bytes=") || value.find(',') != std::string::npos) return std::nullopt;
  std::string_view spec = std::string_view(value).substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view from = spec.substr(0, dash);
  std::string_view to = spec.substr(dash + 1);
  if (from.empty()) {
    std::optional<int64_t> suffix = parseNumber(to);
    if (!suffix) return std::nullopt;
    // The last zero bytes, or a suffix of an empty object, cannot be served: {1, 0} is the marker
    // with first > last.
    if (*suffix == 0 || size == 0) return ByteRange{1, 0};
    // With size 10, "bytes=-3" gives 7 to 9, and "bytes=-50" is cut to the whole object, 0 to 9.
    int64_t length = std::min(*suffix, size);
    return ByteRange{size - length, size - 1};
  }
  std::optional<int64_t> first = parseNumber(from);
  if (!first) return std::nullopt;
  int64_t last = size - 1;
  if (!to.empty()) {
    std::optional<int64_t> end = parseNumber(to);
    // A reversed range such as "bytes=5-2" counts as not understood, so the whole object is sent
    // and not a 416.
    if (!end || *end < *first) return std::nullopt;
    // An end past the object is cut: with size 10, "bytes=4-99" gives 4 to 9.
    last = std::min(*end, size - 1);
  }
  // With size 10, "bytes=10-" starts past the last byte. An empty object lands here for any first
  // byte.
  if (*first >= size) return ByteRange{1, 0};
  return ByteRange{*first, last};
}

// A bucket name as one percent-encoded path segment.
std::string encodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      // Made unsigned first: a byte above 0x7F may be negative as a char and would index outside
      // kHex. Byte 0xE9 becomes "%E9".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

struct Target {
  std::string bucket;
  std::optional<std::string> name; // nullopt: the bucket's object list
};

} // namespace

// The sessions are set up from options_, not from the moved-from parameter, so options_ must stay
// declared before uploads_. The size limit is copied because setMaxObjectBytes() changes it later.
StorageService::StorageService(StorageServiceOptions options)
    : options_(std::move(options)), uploads_(options_.uploadIdleMillis, options_.maxUploadSessionsPerUser,
                                             options_.finishedUploadKeepMillis, options_.maxUploadSpoolBytes),
      maxObjectBytes_(options_.maxObjectBytes) {}

StorageService::~StorageService() = default;

// store_ is replaced only after both the object store and the upload sessions have opened, so an
// error leaves it as it was. Requests test store_ to learn whether the service is open.
OptionalError StorageService::open(const std::filesystem::path& dataDir) {
  std::variant<std::unique_ptr<StorageStore>, Error> store = StorageStore::open(dataDir / "storage");
  if (auto* error = std::get_if<Error>(&store)) return *error;
  std::lock_guard lock(mutex_);
  if (OptionalError error =
          uploads_.open(dataDir / "storage" / "uploads", dataDir / "storage" / "finished-uploads"))
    return error;
  store_ = std::move(std::get<std::unique_ptr<StorageStore>>(store));
  folder_ = dataDir / "storage";
  return std::nullopt;
}

// Requests that take the lock after this find store_ null and answer 503, including a finalize
// that was writing its blob meanwhile. folder_ is kept, so folder() still answers after closing.
void StorageService::close() {
  std::lock_guard lock(mutex_);
  uploads_.close();
  store_.reset();
}

// Takes every method under the prefix and leaves telling them apart to serve(). The handler holds
// a bare pointer to this service, which must outlive the route's use.
void StorageService::registerRoutes(Router& router) {
  router.addRoute(std::string(Router::kAnyMethod), kPrefix,
                  [this](const HttpRequest& request) { return handle(request); });
}

// Chooses the operation to judge: overwriting when the object exists, creating when it does not.
// The answer can change as other uploads end, so callers ask again at each stage. REQUIRES: mutex_
// held and store_ set.
bool StorageService::allowsUpload(const StorageRuleSet& rules, const std::string& bucket,
                                  const std::string& name, const std::optional<std::string>& uid) {
  using Operation = StorageRuleSet::Operation;
  bool exists = store_->find(bucket, name).has_value();
  return rules.allows(exists ? Operation::kOverwrite : Operation::kCreate, name, uid);
}

// The clock given in the options, if there is one, replaces the shared clock; both count in
// seconds, so 1.5 becomes 1500.
int64_t StorageService::nowMillis() const {
  double seconds = options_.now ? options_.now() : Clock::shared()->now();
  return static_cast<int64_t>(seconds * 1000.0);
}

int64_t StorageService::nextGeneration() {
  // Microseconds, strictly increasing within the process. REQUIRES: mutex_ held.
  int64_t now = nowMillis() * 1000;
  // If the clock stands still or steps back, the number still grows by one: after 5000000, a clock
  // at 4000000 gives 5000001.
  lastGeneration_ = std::max(now, lastGeneration_ + 1);
  return lastGeneration_;
}

// Records the request and applies the injected failures before anything is checked, so even
// requests that serve() would refuse are seen and use up a failure. The lock ends with the inner
// block because serve() and what it calls take it themselves.
HttpResponse StorageService::handle(const HttpRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // The oldest request makes room, so at most kMaxSeenRequests are kept.
    if (seen_.size() >= kMaxSeenRequests) seen_.erase(seen_.begin());
    seen_.push_back(StorageSeenRequest{request.method, request.path, request.query, request.headers,
                                       request.body.substr(0, 64 * 1024)});
    // A dropped connection goes before an injected status: with one of each pending, the first
    // request is dropped and the second gets the status.
    if (resetCount_ > 0) {
      --resetCount_;
      return HttpResponse::drop();
    }
    if (failCount_ > 0) {
      --failCount_;
      return jsonError(failStatus_, "Injected failure.");
    }
  }
  return serve(request);
}

HttpResponse StorageService::serve(const HttpRequest& request) {
  // Checked before the token is looked at, so nothing is served over a plain connection.
  if (!request.secure) return jsonError(403, "The storage service is served over HTTPS only.");

  // The target: /v0/b/<bucket>/o[/<name>]
  std::string_view rest = std::string_view(request.path).substr(std::string_view(kPrefix).size());
  size_t slash = rest.find('/');
  // The path is split while still encoded, so "%2F" inside a bucket name does not end it. Without
  // a slash the whole rest is the bucket and `after` stays empty, which ends in a 404 below.
  std::optional<std::string> bucket = decodeSegment(rest.substr(0, slash));
  if (!bucket || !isValidName(*bucket)) return jsonError(400, "Invalid bucket name.");
  std::string_view after = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  Target target{*bucket, std::nullopt};

  // Who asks.
  std::optional<std::string> uid;
  // Without this header uid stays empty and the rules judge an anonymous caller. A header that is
  // present but does not verify is refused with 401, not treated as anonymous.
  if (std::optional<std::string> authorization = request.header("Authorization")) {
    static constexpr std::string_view kScheme = "Rivudiza ";
    if (!startsWith(*authorization, kScheme) || !options_.tokenVerifier) {
      return jsonError(401, "Invalid authorization.");
    }
    std::string token = authorization->substr(kScheme.size());
    // The verifier is given the time in seconds, hence the division.
    Result<Dictionary> claims = options_.tokenVerifier->verifyIdToken(token, nowMillis() / 1000);
    if (!claims.ok()) return jsonError(401, "Invalid or expired token.");
    const Value* sub = claims.value().find("sub");
    if (!sub || !sub->isString()) return jsonError(401, "Invalid token.");
    uid = sub->asString();
  }

  bool resumableStart = request.method == "POST" && request.queryParameter("uploadType") == "resumable";
  if (after == "/o" || after == "/o/") {
    // Chunks come to the bucket's address with an upload_id, as startUpload() hands it out; the
    // object's name is known from the session.
    if (request.method == "PUT") {
      std::optional<std::string> id = request.queryParameter("upload_id");
      if (!id) return jsonError(400, "No upload session named.");
      return uploadChunk(request, target.bucket, *id, uid);
    }
    if (resumableStart) return startUpload(request, target.bucket, std::nullopt, uid);
    return jsonError(400, "Listing objects is not supported.");
  }
  if (!startsWith(after, "/o/")) return jsonError(404, "Not Found.");
  // Everything after "/o/" is one name, slashes included: "/o/a/b" and "/o/a%2Fb" both name "a/b".
  std::optional<std::string> name = decodeSegment(after.substr(3));
  if (!name || !isValidName(*name)) return jsonError(400, "Invalid object name.");
  target.name = *name;
  if (resumableStart) return startUpload(request, target.bucket, target.name, uid);

  const std::string& method = request.method;
  bool read = method == "GET";
  bool write = method == "PATCH" || method == "DELETE";
  if (!read && !write) return jsonError(405, "Method not allowed.");

  // Held until the answer is built, through serveMedia() and patch() too: they use the store and
  // the test switches, and the rule set pointer is good only under this lock.
  std::unique_lock lock(mutex_);
  if (!store_) return jsonError(503, "The storage service is not open.");
  std::vector<std::string> keys = split(*target.name, '/');
  // Looked up before access is judged, since deleting may depend on who uploaded the object and a
  // download token belongs to the object.
  std::optional<StorageObject> object = store_->find(target.bucket, *target.name);

  bool media = request.queryParameter("alt") == std::optional<std::string>("media");
  bool allowed;
  // A bucket's rule set replaces the general rules entirely; the two are not combined.
  if (const StorageRuleSet* rules = ruleSet(target.bucket)) {
    using Operation = StorageRuleSet::Operation;
    if (method == "DELETE")
      allowed = rules->allowsDelete(*target.name, uid, object ? object->uploader : std::string());
    else
      allowed = rules->allows(read ? Operation::kRead : Operation::kUpdate, *target.name, uid);
  } else {
    allowed = read ? rules_.canRead(keys, uid) : rules_.canWrite(keys, uid);
  }
  // The token opens just the bytes of an existing object. Reading its metadata, patching and
  // deleting still need the rules' consent.
  if (!allowed && read && media && object) {
    // A download URL's token stands in for a user.
    if (std::optional<std::string> token = request.queryParameter("token"); token && !token->empty()) {
      for (const std::string& candidate : split(object->downloadTokens, ',')) {
        // Empty pieces of the comma-separated list are skipped, so a stray comma cannot match.
        if (!candidate.empty() && sameText(candidate, *token)) allowed = true;
      }
    }
  }
  // Access is judged before existence is told: a caller without access gets 403 whether or not the
  // object exists.
  if (!allowed) return jsonError(403, "Permission denied.");
  if (!object) return jsonError(404, "Not Found.  Could not get object");

  if (read) {
    if (media) return serveMedia(request, *object);
    if (nonJsonMetadata_) return HttpResponse::text(200, "metadata, but this is not JSON");
    return HttpResponse::json(200, metadataJson(*object));
  }
  if (method == "DELETE") {
    std::variant<bool, Error> removed = store_->remove(object->bucket, object->name);
    if (std::holds_alternative<Error>(removed)) return jsonError(500, "Cannot delete the object.");
    if (!std::get<bool>(removed)) return jsonError(404, "Not Found.  Could not delete object");
    HttpResponse response;
    response.status = 204;
    return response;
  }
  return patch(request, std::move(*object));
}

// Answers the whole object with 200 or one range of it with 206. REQUIRES: mutex_ held, for the
// store and the media switches.
HttpResponse StorageService::serveMedia(const HttpRequest& request, const StorageObject& object) {
  HttpResponse response;
  response.status = 200;
  response.delay = mediaDelay_;
  response.setHeader("Content-Type", object.contentType.value_or("application/octet-stream"));
  response.setHeader("Accept-Ranges", "bytes");
  // The tag is the generation, which patch() leaves alone: a metadata change keeps it, new bytes
  // change it.
  response.setHeader("ETag", "\"" + std::to_string(object.generation) + "\"");
  std::optional<std::string> ifRange = request.header("If-Range");
  // "If-Range" names the generation, bare or as the ETag.
  std::string generation = std::to_string(object.generation);
  // If the object was overwritten since the client's first part, the range is ignored and
  // everything is sent with 200, so that old and new bytes are not joined.
  bool rangeApplies = !ifRange || trim(*ifRange) == generation || trim(*ifRange) == "\"" + generation + "\"";
  std::optional<ByteRange> range =
      rangeApplies ? parseRange(request.header("Range"), object.size) : std::nullopt;
  // The marker from parseRange(): answered with 416 and the real size, so the client can correct
  // itself.
  if (range && range->first > range->last) {
    HttpResponse refused = jsonError(416, "Requested range not satisfiable.");
    refused.setHeader("Content-Range", "bytes */" + std::to_string(object.size));
    return refused;
  }
  // The bytes are sent from the object's file as the client takes them, never held whole: opened
  // now, under the lock, so a deletion or an overwrite meanwhile leaves this answer whole.
  uint64_t first = range ? static_cast<uint64_t>(range->first) : 0;
  // Both ends are inclusive: 4 to 9 is 6 bytes.
  uint64_t length =
      range ? static_cast<uint64_t>(range->last - range->first + 1) : static_cast<uint64_t>(object.size);
  std::optional<std::filesystem::path> file = store_->blobFile(object.sha256);
  response.bodySource = file ? openFileBody(*file, first, length) : nullptr;
  if (!response.bodySource) return jsonError(500, "Cannot read the object's data.");
  if (range) {
    response.status = 206;
    response.setHeader("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                            std::to_string(range->last) + "/" + std::to_string(object.size));
  }
  response.chunked = mediaWithoutLength_;
  // Counted down only here, so a 416 or an unreadable file does not use up a cut.
  if (cutMediaCount_ > 0) {
    --cutMediaCount_;
    response.cutAfterBytes = cutMediaBytes_;
    response.holdAfterCut = cutMediaHold_;
  }
  return response;
}

// Changes its own copy of the object and stores it at the end, so a bad field halfway leaves the
// stored one untouched. A field that is absent stays, null clears it and a string replaces it.
// REQUIRES: mutex_ held.
HttpResponse StorageService::patch(const HttpRequest& request, StorageObject object) {
  Result<Value> parsed = parseJson(request.body);
  if (!parsed.ok() || !parsed.value().isDictionary())
    return jsonError(400, "The body must be a JSON object.");
  const Dictionary& body = parsed.value().asDictionary();
  // In the order of kContentFields; the loop pairs the two by index.
  std::optional<std::string>* fields[] = {&object.cacheControl, &object.contentDisposition,
                                          &object.contentEncoding, &object.contentLanguage,
                                          &object.contentType};
  for (size_t i = 0; i < std::size(kContentFields); ++i) {
    const Value* value = body.find(kContentFields[i]);
    if (!value) continue;
    if (value->isNull()) {
      fields[i]->reset();
    } else if (value->isString()) {
      *fields[i] = value->asString();
    } else {
      return jsonError(400, std::string("\"") + kContentFields[i] + "\" must be a string or null.");
    }
  }
  if (const Value* custom = body.find("metadata")) {
    if (custom->isNull()) {
      object.customMetadata.clear();
    } else if (custom->isDictionary()) {
      // Merged key by key: {"a": null, "b": "x"} removes "a", sets "b" and leaves a stored "c"
      // alone. Null for the whole of "metadata" clears every key.
      for (const auto& [key, value] : custom->asDictionary()) {
        if (value.isNull()) {
          object.customMetadata.erase(key);
        } else if (value.isString()) {
          object.customMetadata.set(key, value);
        } else {
          return jsonError(400, "Custom metadata values must be strings or null.");
        }
      }
    } else {
      return jsonError(400, "\"metadata\" must be an object or null.");
    }
  }
  // The metadata's own version moves on; the generation stays, as the bytes are the same.
  object.metageneration += 1;
  object.updatedMillis = nowMillis();
  if (store_->update(object)) return jsonError(500, "Cannot store the object's metadata.");
  if (nonJsonMetadata_) return HttpResponse::text(200, "updated, but this is not JSON");
  return HttpResponse::json(200, metadataJson(object));
}

// Checks the request's form first, without the lock, then the caller's access, and opens a session
// that keeps the metadata until the upload is finalized. No object exists yet when this answers.
HttpResponse StorageService::startUpload(const HttpRequest& request, const std::string& bucket,
                                         const std::optional<std::string>& pathName,
                                         const std::optional<std::string>& uid) {
  std::optional<std::string> name = request.queryParameter("name");
  if (!name || !isValidName(*name)) return jsonError(400, "The upload needs a valid \"name\" parameter.");
  // A name in the path does not replace the parameter: the parameter is required, and the two must
  // agree.
  if (pathName && *pathName != *name)
    return jsonError(400, "The object path and the \"name\" parameter differ.");
  // An empty body counts as empty metadata.
  Result<Value> parsed =
      parseJson(request.body.empty() ? std::string_view("{}") : std::string_view(request.body));
  if (!parsed.ok() || !parsed.value().isDictionary())
    return jsonError(400, "The metadata must be a JSON object.");
  Dictionary metadata = parsed.value().asDictionary();
  if (const Value* jsonName = metadata.find("name");
      jsonName && !(jsonName->isString() && jsonName->asString() == *name)) {
    return jsonError(400, "The metadata's \"name\" differs from the object named.");
  }
  for (const char* field : kContentFields) {
    const Value* value = metadata.find(field);
    // Null is let through here; the finalize copies only strings, so such a field ends up unset.
    if (value && !value->isString() && !value->isNull()) {
      return jsonError(400, std::string("\"") + field + "\" must be a string.");
    }
  }
  if (const Value* custom = metadata.find("metadata"); custom && !custom->isNull()) {
    if (!custom->isDictionary()) return jsonError(400, "\"metadata\" must be an object.");
    for (const auto& [key, value] : custom->asDictionary()) {
      if (!value.isString()) return jsonError(400, "Custom metadata values must be strings.");
    }
  }
  std::lock_guard lock(mutex_);
  if (!store_) return jsonError(503, "The storage service is not open.");
  if (const StorageRuleSet* rules = ruleSet(bucket)) {
    // The first of several checks: the chunks and the finalize judge again, when the bytes are
    // known.
    if (!allowsUpload(*rules, bucket, *name, uid)) return jsonError(403, "Permission denied.");
  } else if (!rules_.canWrite(split(*name, '/'), uid)) {
    return jsonError(403, "Permission denied.");
  }
  UploadSession session;
  session.bucket = bucket;
  session.name = *name;
  // Later commands must come with the same uid; a session started anonymously has none and answers
  // only anonymous callers.
  session.uid = uid;
  session.metadata = std::move(metadata);
  std::variant<std::string, Error> started = uploads_.start(std::move(session), nowMillis());
  if (std::holds_alternative<Error>(started)) return jsonError(500, "Cannot start the upload.");
  const std::string& id = std::get<std::string>(started);
  std::string host = request.header("Host").value_or("localhost");
  HttpResponse response = HttpResponse::json(200, "{}");
  // Leads back to the PUT branch of serve(). The bucket is encoded again because a slash in it
  // would otherwise end the segment.
  response.setHeader("X-Upload-Session-URL",
                     "https://" + host + std::string(kPrefix) + encodeSegment(bucket) + "/o?upload_id=" + id);
  response.setHeader("X-Upload-Status", "active");
  return response;
}

// Carries out one command on a session: query, cancel, upload, finalize, or upload and finalize
// together. Bytes are checked and spooled first; finalizing then judges the rules, writes the blob
// without the lock, looks the session up again and records the object. Refusals that leave the
// session usable report the bytes received, so the client knows where to go on.
HttpResponse StorageService::uploadChunk(const HttpRequest& request, const std::string& bucket,
                                         const std::string& id, const std::optional<std::string>& uid) {
  std::string command = toLower(trim(request.header("X-Upload-Command").value_or("")));
  std::unique_lock lock(mutex_);
  if (!store_) return jsonError(503, "The storage service is not open.");
  UploadSession* session = uploads_.find(id, nowMillis());
  if (!session) {
    // A session that ended in a stored object answers its final state for a while: the client
    // whose finalize reply was lost learns the outcome instead of a 404.
    const FinishedUpload* done = uploads_.finished(id, nowMillis());
    // A wrong bucket gets the same answer as an unknown id.
    if (!done || done->bucket != bucket) return jsonError(404, "No such upload session.");
    if (done->uid != uid) return jsonError(403, "The upload session belongs to someone else.");
    // An injected refusal stands for a finalize or upload repeated after the session ended; query
    // and cancel still get the final state.
    if (command != "query" && command != "cancel" && refuseRepeatedFinalizeCount_ > 0) {
      --refuseRepeatedFinalizeCount_;
      return jsonError(refuseRepeatedFinalizeStatus_, "No such upload session.");
    }
    HttpResponse response = HttpResponse::json(200, done->metadataJson);
    response.setHeader("X-Upload-Status", "final");
    response.setHeader("X-Upload-Received", std::to_string(done->size));
    return response;
  }
  if (session->bucket != bucket) return jsonError(404, "No such upload session.");
  // The session is its starter's: nobody else may add to it, read it or end it.
  if (session->uid != uid) return jsonError(403, "The upload session belongs to someone else.");
  // Comes before query and cancel, so no command can remove or change the session while its bytes
  // are written without the lock.
  if (session->finalizing) {
    HttpResponse busy = jsonError(503, "The upload is being finalized; ask again shortly.");
    busy.setHeader("X-Upload-Status", "active");
    return busy;
  }
  // Reads the session when called, so after an append it reports the new total. The paths that
  // remove the session build their answers without it.
  auto status = [&](HttpResponse response, const char* state) {
    response.setHeader("X-Upload-Status", state);
    response.setHeader("X-Upload-Received", std::to_string(session->received));
    return response;
  };
  if (command == "query") return status(HttpResponse::json(200, "{}"), "active");
  if (command == "cancel") {
    uploads_.remove(id);
    HttpResponse response = HttpResponse::json(200, "{}");
    response.setHeader("X-Upload-Status", "cancelled");
    return response;
  }
  bool finalize = command == "upload, finalize" || command == "finalize";
  if (!finalize && command != "upload") return jsonError(400, "Unknown upload command.");
  // A bare "finalize" with no body adds no bytes and needs no offset; with a body it is handled
  // like "upload, finalize".
  if (command != "finalize" || !request.body.empty()) {
    std::optional<int64_t> offset = parseNumber(trim(request.header("X-Upload-Offset").value_or("")));
    if (!offset) return jsonError(400, "X-Upload-Offset must be a byte count.");
    // Recorded before the checks below, so refused offsets show in uploadOffsetsSeen() too.
    offsetsSeen_.push_back(*offset);
    // Injected for plain uploads only; a chunk that also finalizes passes and leaves the count
    // alone.
    if (command == "upload" && failChunkCount_ > 0) {
      --failChunkCount_;
      return status(jsonError(failChunkStatus_, "The chunk was not kept."), "active");
    }
    // Chunks must join exactly. With 100 bytes received, offset 100 goes on, while 0 or 200 gets
    // 409 with 100 in X-Upload-Received.
    if (*offset != session->received) {
      return status(jsonError(409, "The offset does not follow what was received."), "active");
    }
    // Reaching the limit exactly is allowed. Going past it ends the session, since no retry could
    // make it fit, whereas a full spool below keeps the session for a later try.
    if (static_cast<size_t>(session->received) + request.body.size() > maxObjectBytes_) {
      uploads_.remove(id);
      return jsonError(413, "The object is larger than this service keeps.");
    }
    if (!uploads_.hasRoomFor(request.body.size()))
      return status(jsonError(503, "The upload spool is full; send the chunk again later."), "active");
    if (uploads_.append(id, request.body)) return status(jsonError(500, "Cannot keep the bytes."), "active");
    if (const StorageRuleSet* rules = ruleSet(bucket)) {
      std::optional<SpooledBytes> received = uploads_.bytes(id);
      if (!received) return status(jsonError(500, "Cannot read the bytes received."), "active");
      // Judged on everything received so far, with false for an upload still going on; the
      // finalize asks again with true. A refusal ends the session at once.
      if (!rules->acceptsBytes(session->name, received->view(), false)) {
        uploads_.remove(id);
        return jsonError(403, "Permission denied.");
      }
    }
  }
  if (!finalize) {
    // The bytes are already kept, so the client loses just the reply: a query shows the new total,
    // and sending the same chunk again gets a 409.
    if (dropChunkReplyCount_ > 0) {
      --dropChunkReplyCount_;
      return HttpResponse::drop();
    }
    HttpResponse response = status(HttpResponse::json(200, "{}"), "active");
    response.delay = uploadDelay_;
    return response;
  }
  // Held in a local variable until the end: the blob is written from this view while the lock is
  // free.
  std::optional<SpooledBytes> received = uploads_.bytes(id);
  if (!received) return status(jsonError(500, "Cannot read the bytes received."), "active");
  if (const StorageRuleSet* rules = ruleSet(bucket)) {
    // Judged again as it ends: another upload may have made the object meanwhile.
    if (!allowsUpload(*rules, bucket, session->name, uid) ||
        !rules->acceptsBytes(session->name, received->view(), true)) {
      uploads_.remove(id);
      return jsonError(403, "Permission denied.");
    }
  }
  StorageObject object;
  object.bucket = session->bucket;
  object.name = session->name;
  std::optional<std::string>* fields[] = {&object.cacheControl, &object.contentDisposition,
                                          &object.contentEncoding, &object.contentLanguage,
                                          &object.contentType};
  for (size_t i = 0; i < std::size(kContentFields); ++i) {
    // A null given at the start is skipped and leaves the field unset.
    if (const Value* value = session->metadata.find(kContentFields[i]); value && value->isString()) {
      *fields[i] = value->asString();
    }
  }
  if (const Value* custom = session->metadata.find("metadata"); custom && custom->isDictionary()) {
    object.customMetadata = custom->asDictionary();
  }
  // Hashing and writing the bytes (a second for a large object) run without the lock; the session
  // turns other commands away meanwhile, and the mapping of its bytes stays valid whatever happens
  // to it.
  session->finalizing = true;
  // Copied under the lock, because close() may reset store_ while it is free; writeBlob() is
  // static and needs no store.
  std::filesystem::path folder = store_->folder();
  // Taken out as it is read, so it runs for one finalize. It is called without the lock and may
  // therefore call this service.
  std::function<void()> duringWrite = std::exchange(finalizeWriteHook_, nullptr);
  lock.unlock();
  // Also fills in the object's hash, which the clean-up below relies on. An error is kept until
  // the lock is held again.
  OptionalError written = StorageStore::writeBlob(folder, object, received->view());
  if (duringWrite) duringWrite();
  lock.lock();
  // The old pointer may be stale after the unlocked stretch, so the session is looked up again
  // before it is touched.
  session = uploads_.find(id, nowMillis());
  if (session) session->finalizing = false;
  if (!store_) return jsonError(503, "The storage service is not open."); // its next open sweeps the blob
  if (!session) {
    // The service was closed and opened again meanwhile, which ended every session: answered as
    // any unknown session is, so that the client starts again. The blob just written has no row to
    // come: it goes (unless another object has the same bytes).
    store_->removeBlobIfUnreferenced(object.sha256);
    return jsonError(404, "No such upload session.");
  }
  // The rule set is fetched anew as well: setRuleSet() may have replaced it while the lock was
  // free.
  if (const StorageRuleSet* rules = ruleSet(bucket)) {
    // Once more: another upload may have made the object while the bytes were written.
    if (!allowsUpload(*rules, bucket, object.name, uid)) {
      uploads_.remove(id);
      store_->removeBlobIfUnreferenced(object.sha256);
      return jsonError(403, "Permission denied.");
    }
  }
  // Taken after the lock is back, so of two uploads to one name the one recorded later has the
  // higher generation.
  object.generation = nextGeneration();
  object.metageneration = 1;
  object.timeCreatedMillis = object.updatedMillis = nowMillis();
  object.downloadTokens = toLower(randomUuidString());
  object.uploader = uid.value_or("");
  // A failed write stops here before the store is asked, so no row is made for bytes that are not
  // there.
  if (written || store_->putWritten(object, received->view())) {
    uploads_.remove(id);
    return jsonError(500, "Cannot store the object.");
  }
  // The same text goes to the client and into the finished upload, so asking again gives the same
  // body.
  std::string answer =
      nonJsonFinalize_ ? std::string("stored, but this is not JSON") : metadataJson(object, true);
  // Ends the session but leaves its final state answerable by id. What goes to disk is handed
  // back, to be written after the unlock.
  FinishedUploadFile kept =
      uploads_.finish(id, FinishedUpload{object.bucket, uid, answer, object.size, nowMillis()});
  HttpResponse response;
  // The object is stored and the session finished by now; only the reply is lost, and a repeated
  // command finds the final state.
  if (dropFinalizeReplyCount_ > 0) {
    --dropFinalizeReplyCount_;
    response = HttpResponse::drop();
    response.delay = dropFinalizeReplyHold_;
  } else {
    response = nonJsonFinalize_ ? HttpResponse::text(200, answer) : HttpResponse::json(200, answer);
    response.setHeader("X-Upload-Status", "final");
  }
  // Its final state goes to disk as its bytes did, without holding up the service's other requests;
  // still before the answer, so that a restart after it answers the same.
  lock.unlock();
  kept.write();
  return response;
}

std::string StorageService::metadataJson(const StorageObject& object) const {
  return metadataJson(object, false);
}

// Describes the object as JSON. Generation numbers are written as strings, and so is the size
// unless sizeAsNumber is set, as it is for the finalize answer: "size": 5 there, "size": "5"
// elsewhere.
std::string StorageService::metadataJson(const StorageObject& object, bool sizeAsNumber) const {
  Dictionary d;
  d.set("name", Value(object.name));
  d.set("bucket", Value(object.bucket));
  d.set("generation", Value(std::to_string(object.generation)));
  d.set("metageneration", Value(std::to_string(object.metageneration)));
  // The default type is only reported; the object itself keeps none.
  d.set("contentType", object.contentType ? Value(*object.contentType) : Value("application/octet-stream"));
  d.set("timeCreated", Value(rfc3339(object.timeCreatedMillis)));
  d.set("updated", Value(rfc3339(object.updatedMillis)));
  d.set("storageClass", Value("STANDARD"));
  d.set("size", sizeAsNumber ? Value(object.size) : Value(std::to_string(object.size)));
  d.set("md5Hash", Value(object.md5Base64));
  // Fields without a value are left out, not sent as null.
  if (object.cacheControl) d.set("cacheControl", Value(*object.cacheControl));
  if (object.contentDisposition) d.set("contentDisposition", Value(*object.contentDisposition));
  if (object.contentEncoding) d.set("contentEncoding", Value(*object.contentEncoding));
  if (object.contentLanguage) d.set("contentLanguage", Value(*object.contentLanguage));
  if (!object.customMetadata.empty()) d.set("metadata", Value(object.customMetadata));
  d.set("downloadTokens", Value(object.downloadTokens));
  return writeJson(Value(std::move(d))).valueOr("{}");
}

// Stores an object directly, without rules, sessions or the size limit. Metadata that is not a
// string is skipped, where a request would be refused, and no uploader is recorded. The result is
// the object as stored, with its generation and download token.
std::variant<StorageObject, Error> StorageService::seedObject(const std::string& bucket,
                                                              const std::string& name, std::string_view bytes,
                                                              const Dictionary& metadata) {
  if (!isValidName(bucket) || !isValidName(name)) return backendError("Invalid bucket or object name.");
  StorageObject object;
  object.bucket = bucket;
  object.name = name;
  std::optional<std::string>* fields[] = {&object.cacheControl, &object.contentDisposition,
                                          &object.contentEncoding, &object.contentLanguage,
                                          &object.contentType};
  for (size_t i = 0; i < std::size(kContentFields); ++i) {
    if (const Value* value = metadata.find(kContentFields[i]); value && value->isString())
      *fields[i] = value->asString();
  }
  if (const Value* custom = metadata.find("metadata"); custom && custom->isDictionary()) {
    for (const auto& [key, value] : custom->asDictionary()) {
      if (value.isString()) object.customMetadata.set(key, value);
    }
  }
  std::lock_guard lock(mutex_);
  if (!store_) return backendError("The storage service is not open.");
  object.generation = nextGeneration();
  object.metageneration = 1;
  object.timeCreatedMillis = object.updatedMillis = nowMillis();
  object.downloadTokens = toLower(randomUuidString());
  if (OptionalError error = store_->put(object, bytes)) return *error;
  return object;
}

// Nullopt stands both for an unknown object and for a service that is not open.
std::optional<StorageObject> StorageService::object(const std::string& bucket, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!store_) return std::nullopt;
  return store_->find(bucket, name);
}

size_t StorageService::objectCount() {
  std::lock_guard lock(mutex_);
  return store_ ? store_->objectCount() : 0;
}

std::vector<StorageSeenRequest> StorageService::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void StorageService::clearRequests() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

// Replaces the pending count, as the other switches here do, and does not add to it: 3 and then 1
// fails one chunk.
void StorageService::failNextChunks(int count, int status) {
  std::lock_guard lock(mutex_);
  failChunkCount_ = count;
  failChunkStatus_ = status;
}

// Affects chunks that do not finalize; their bytes are kept before the reply is dropped.
void StorageService::dropNextChunkReply(int count) {
  std::lock_guard lock(mutex_);
  dropChunkReplyCount_ = count;
}

// Answers the next requests of any kind under the prefix with this status, before they are
// authenticated or change anything.
void StorageService::failNext(int count, int status) {
  std::lock_guard lock(mutex_);
  failCount_ = count;
  failStatus_ = status;
}

void StorageService::resetNext(int count) {
  std::lock_guard lock(mutex_);
  resetCount_ = count;
}

// The upload still succeeds; `hold` is how long the connection waits before it is dropped.
void StorageService::dropNextFinalizeReply(int count, std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  dropFinalizeReplyCount_ = count;
  dropFinalizeReplyHold_ = hold;
}

// Applies to sessions that have already finished; a first finalize is not affected.
void StorageService::refuseNextRepeatedFinalize(int count, int status) {
  std::lock_guard lock(mutex_);
  refuseRepeatedFinalizeCount_ = count;
  refuseRepeatedFinalizeStatus_ = status;
}

// Null removes the bucket's rule set, and the general rules from setRules() apply to it again.
void StorageService::setRuleSet(const std::string& bucket, std::shared_ptr<const StorageRuleSet> rules) {
  std::lock_guard lock(mutex_);
  if (rules) {
    ruleSets_[bucket] = std::move(rules);
  } else {
    ruleSets_.erase(bucket);
  }
}

// Null means the general rules decide. The pointer is borrowed from ruleSets_ and must not be kept
// past an unlock, as setRuleSet() may drop its owner. REQUIRES: mutex_ held.
const StorageRuleSet* StorageService::ruleSet(const std::string& bucket) const {
  auto found = ruleSets_.find(bucket);
  return found == ruleSets_.end() ? nullptr : found->second.get();
}

// The rules are built before the lock is taken, so a bad list returns its error and leaves the
// current rules in force.
OptionalError StorageService::setRules(const std::vector<DatabaseRule>& rules) {
  std::variant<DatabaseRules, Error> made = DatabaseRules::make(rules);
  if (auto* error = std::get_if<Error>(&made)) return *error;
  std::lock_guard lock(mutex_);
  rules_ = std::get<DatabaseRules>(made);
  return std::nullopt;
}

// The object is stored as usual and just the answer is spoiled. The same text is kept as the final
// state, so later queries of that upload get it too.
void StorageService::setNonJsonFinalize(bool enabled) {
  std::lock_guard lock(mutex_);
  nonJsonFinalize_ = enabled;
}

// Covers reading and patching metadata; a patch is stored before this answer is given.
void StorageService::setNonJsonMetadata(bool enabled) {
  std::lock_guard lock(mutex_);
  nonJsonMetadata_ = enabled;
}

// Delays the reply to a chunk that was kept and did not finalize; refusals, queries and the final
// answer are not delayed.
void StorageService::setUploadDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  uploadDelay_ = delay;
}

void StorageService::setMediaDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  mediaDelay_ = delay;
}

// Holds one hook: a second call before the next finalize replaces the first. The hook runs after
// the blob is written and before the object is recorded.
void StorageService::runDuringNextFinalizeWrite(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  finalizeWriteHook_ = std::move(hook);
}

void StorageService::setMediaWithoutLength(bool enabled) {
  std::lock_guard lock(mutex_);
  mediaWithoutLength_ = enabled;
}

// Cuts the next `count` media answers after `bytes` bytes; `hold` goes with the cut. Answers that
// carry no media do not count.
void StorageService::cutMediaAfter(size_t bytes, int count, std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  cutMediaBytes_ = bytes;
  cutMediaCount_ = count;
  cutMediaHold_ = hold;
}

// Takes effect at the next chunk, also for sessions already open; stored objects stay, whatever
// their size.
void StorageService::setMaxObjectBytes(size_t bytes) {
  std::lock_guard lock(mutex_);
  maxObjectBytes_ = bytes;
}

std::vector<int64_t> StorageService::uploadOffsetsSeen() const {
  std::lock_guard lock(mutex_);
  return offsetsSeen_;
}

size_t StorageService::uploadSessionCount() {
  std::lock_guard lock(mutex_);
  return uploads_.count(nowMillis());
}

size_t StorageService::uploadSessionCount(const std::optional<std::string>& uid) {
  std::lock_guard lock(mutex_);
  return uploads_.countFor(uid, nowMillis());
}

std::filesystem::path StorageService::uploadSpoolFolder() const {
  std::lock_guard lock(mutex_);
  // Empty until the first successful open(), so that no relative "uploads" path is given out.
  return folder_.empty() ? folder_ : folder_ / "uploads";
}

std::filesystem::path StorageService::folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

} // namespace vod::backend
