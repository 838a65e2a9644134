/*
 * Serves stored objects over HTTP: GET returns an object's metadata or its bytes, PATCH edits the
 * metadata and DELETE removes the object. handle() records each request and may answer with an
 * injected failure; otherwise serve() checks the path, token and method, looks the object up,
 * applies the rules and passes on to serveMedia() or patch() where needed. Objects are created
 * through seedObject(), since no route uploads. One mutex guards the store, the rules, the request
 * log and the failure counters. open() has to come first: without a store, an otherwise acceptable
 * request gets a 503.
 */
#include "backend/StorageService.h"

#include "backend/Files.h"
#include "backend/IdTokens.h"
#include "backend/Router.h"
#include "platform/Clock.h"
#include "platform/Json.h"
#include "platform/Strings.h"
#include "platform/Uuid.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <openssl/crypto.h>

namespace vod::backend {
namespace {

// Counts UTF-8 bytes of the decoded name, not characters.
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxSeenRequests = 1000;
constexpr const char* kPrefix = "/v0/b/";
// The order matters: patch() and seedObject() pair these names by index with their arrays of
// pointers to the object's fields, so all three lists have to change together.
constexpr const char* kContentFields[] = {"cacheControl", "contentDisposition", "contentEncoding",
                                          "contentLanguage", "contentType"};

// The status appears twice, as the HTTP status and inside the body, for example
// {"error":{"code":403,"message":"Permission denied."}}.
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
    // Two characters have to follow the '%'. In "a%4" the sign is at 1 and 1 + 2 reaches the size
    // 3, so it is malformed; "%41" passes and gives 4 * 16 + 1 = 65, an 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigitValue(text[i + 1]);
    int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Whether `name` may be a bucket or object name.
bool isValidName(const std::string& name) {
  // Runs on decoded text, because an escape such as %00 or %0A turns into a control byte only
  // after decoding.
  if (name.empty() || name.size() > kMaxNameBytes || !isValidUtf8(name)) return false;
  for (char c : name) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// Formats in UTC, so 1500 becomes "1970-01-01T00:00:01.500Z". Expects zero or more: a negative
// value would give a negative remainder for the milliseconds.
std::string rfc3339(int64_t millis) {
  time_t seconds = static_cast<time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
  return buffer;
}

// Compares all bytes instead of stopping at the first difference, so the time taken doesn't show
// how much of a token matched. The size test comes first because CRYPTO_memcmp reads the same
// length from both sides.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<int64_t> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it can't use, so the end check is what refuses
  // "12x". A number too large for int64_t is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// With an inclusive end, 0 to 0 is one byte and no pair with first <= last can mean "nothing".
// That leaves {1, 0} free as the unsatisfiable marker.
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
  // The suffix form asks for the last bytes. "bytes=-500" over 1000 bytes gives 500 to 999; over
  // 200 bytes the length is cut to 200 and the result is 0 to 199.
  if (from.empty()) {
    std::optional<int64_t> suffix = parseNumber(to);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return ByteRange{1, 0};
    int64_t length = std::min(*suffix, size);
    return ByteRange{size - length, size - 1};
  }
  std::optional<int64_t> first = parseNumber(from);
  if (!first) return std::nullopt;
  // An open end runs to the last byte: "bytes=100-" over 1000 bytes is 100 to 999. An end past the
  // object is cut back, so "bytes=900-5000" is 900 to 999.
  int64_t last = size - 1;
  if (!to.empty()) {
    std::optional<int64_t> end = parseNumber(to);
    // An end before the start makes the header meaningless, so it is ignored and everything is
    // sent, unlike a start past the end, which is refused below.
    if (!end || *end < *first) return std::nullopt;
    last = std::min(*end, size - 1);
  }
  // Also covers an empty object, where even first = 0 is not below the size.
  if (*first >= size) return ByteRange{1, 0};
  return ByteRange{*first, last};
}

struct Target {
  std::string bucket;
  std::optional<std::string> name; // nullopt: the bucket's object list
};

} // namespace

StorageService::StorageService(StorageServiceOptions options) : options_(std::move(options)) {}

StorageService::~StorageService() = default;

// The store is opened before the lock is taken, so requests don't wait for the disk. If opening
// fails, the store and folder already in place stay as they were.
OptionalError StorageService::open(const std::filesystem::path& dataDir) {
  std::variant<std::unique_ptr<StorageStore>, Error> store = StorageStore::open(dataDir / "storage");
  if (auto* error = std::get_if<Error>(&store)) return *error;
  std::lock_guard lock(mutex_);
  store_ = std::move(std::get<std::unique_ptr<StorageStore>>(store));
  folder_ = dataDir / "storage";
  return std::nullopt;
}

// Requests that arrive later find no store and get a 503. folder_ is kept, so folder() still
// answers after closing.
void StorageService::close() {
  std::lock_guard lock(mutex_);
  store_.reset();
}

// Registers for any method so that an unsupported one reaches serve() and gets its JSON 405. The
// handler captures this, so the service has to outlive the router's use of it.
void StorageService::registerRoutes(Router& router) {
  router.addRoute(std::string(Router::kAnyMethod), kPrefix,
                  [this](const HttpRequest& request) { return handle(request); });
}

// An injected clock takes precedence over the shared one. Both count in seconds, and fractions of
// a millisecond are cut off.
int64_t StorageService::nowMillis() const {
  double seconds = options_.now ? options_.now() : Clock::shared()->now();
  return static_cast<int64_t>(seconds * 1000.0);
}

int64_t StorageService::nextGeneration() {
  // Microseconds, strictly increasing within the process. REQUIRES: mutex_ held.
  int64_t now = nowMillis() * 1000;
  // Two calls in the same millisecond see the same clock value: with now = 5000 both times, the
  // first returns 5000 and the second 5001. A clock set back continues from the last value in the
  // same way.
  lastGeneration_ = std::max(now, lastGeneration_ + 1);
  return lastGeneration_;
}

// The inner block releases the mutex before serve() is called, because serve() locks it again
// itself.
HttpResponse StorageService::handle(const HttpRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (seen_.size() >= kMaxSeenRequests) seen_.erase(seen_.begin());
    // Recorded before the injected outcomes are applied, so dropped and failed requests show up in
    // requests() too. The log drops its oldest entry once it is full.
    seen_.push_back(StorageSeenRequest{request.method, request.path, request.headers});
    // Resets are used up before failures. After resetNext(1) and failNext(1, 500), the first
    // request is dropped, the second gets the 500 and the third is served.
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
  if (!request.secure) return jsonError(403, "The storage service is served over HTTPS only.");

  // The target: /v0/b/<bucket>/o[/<name>]
  std::string_view rest = std::string_view(request.path).substr(std::string_view(kPrefix).size());
  // The path has to begin with kPrefix, or the cut above would be wrong or throw. For
  // "/v0/b/photos/o/a.txt" the rest is "photos/o/a.txt", which splits into the bucket "photos" and
  // "/o/a.txt".
  size_t slash = rest.find('/');
  std::optional<std::string> bucket = decodeSegment(rest.substr(0, slash));
  if (!bucket || !isValidName(*bucket)) return jsonError(400, "Invalid bucket name.");
  std::string_view after = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  Target target{*bucket, std::nullopt};
  if (after == "/o" || after == "/o/") {
    return jsonError(400, "Listing objects is not supported.");
  }
  if (!startsWith(after, "/o/")) return jsonError(404, "Not Found.");
  // The name is everything after "/o/", further slashes included, so "a%2Fb" and "a/b" reach the
  // same object.
  std::optional<std::string> name = decodeSegment(after.substr(3));
  if (!name || !isValidName(*name)) return jsonError(400, "Invalid object name.");
  target.name = *name;

  // Who asks.
  std::optional<std::string> uid;
  // Without the header the caller is anonymous and the rules decide with an empty uid. A header
  // that is present but unusable ends in a 401 and doesn't fall back to anonymous access.
  if (std::optional<std::string> authorization = request.header("Authorization")) {
    static constexpr std::string_view kScheme = "Rivudiza ";
    if (!startsWith(*authorization, kScheme) || !options_.tokenVerifier) {
      return jsonError(401, "Invalid authorization.");
    }
    std::string token = authorization->substr(kScheme.size());
    // The verifier is given seconds, hence the division.
    Result<Dictionary> claims = options_.tokenVerifier->verifyIdToken(token, nowMillis() / 1000);
    if (!claims.ok()) return jsonError(401, "Invalid or expired token.");
    const Value* sub = claims.value().find("sub");
    if (!sub || !sub->isString()) return jsonError(401, "Invalid token.");
    uid = sub->asString();
  }

  const std::string& method = request.method;
  bool read = method == "GET";
  bool write = method == "PATCH" || method == "DELETE";
  if (!read && !write) return jsonError(405, "Method not allowed.");

  // Held until the response is built, so the lookup, the permission check and the change see the
  // same store and rules. serveMedia() and patch() rely on it.
  std::unique_lock lock(mutex_);
  if (!store_) return jsonError(503, "The storage service is not open.");
  std::vector<std::string> keys = split(*target.name, '/');
  // Looked up before permission is decided, because a download token is stored with its object.
  std::optional<StorageObject> object = store_->find(target.bucket, *target.name);

  bool media = request.queryParameter("alt") == std::optional<std::string>("media");
  bool allowed = read ? rules_.canRead(keys, uid) : rules_.canWrite(keys, uid);
  if (!allowed && read && media && object) {
    // A download URL's token stands in for a user.
    if (std::optional<std::string> token = request.queryParameter("token"); token && !token->empty()) {
      // The stored value is a comma-separated list, and one match is enough. The token opens only
      // a media GET; metadata reads and writes still need the rules.
      for (const std::string& candidate : split(object->downloadTokens, ',')) {
        if (!candidate.empty() && sameText(candidate, *token)) allowed = true;
      }
    }
  }
  // Comes before the 404 so that a caller without access gets the same answer whether or not the
  // object exists.
  if (!allowed) return jsonError(403, "Permission denied.");
  if (!object) return jsonError(404, "Not Found.  Could not get object");

  if (read) {
    if (media) return serveMedia(request, *object);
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

// REQUIRES: mutex_ held and store_ set. The whole blob is read even when only a range is sent.
HttpResponse StorageService::serveMedia(const HttpRequest& request, const StorageObject& object) {
  std::optional<std::string> bytes = store_->readBlob(object.sha256);
  if (!bytes) return jsonError(500, "Cannot read the object's data.");
  HttpResponse response;
  response.status = 200;
  response.setHeader("Content-Type", object.contentType.value_or("application/octet-stream"));
  response.setHeader("Accept-Ranges", "bytes");
  response.setHeader("ETag", "\"" + std::to_string(object.generation) + "\"");
  std::optional<std::string> ifRange = request.header("If-Range");
  bool rangeApplies = !ifRange || trim(*ifRange) == std::to_string(object.generation);
  std::optional<ByteRange> range =
      rangeApplies ? parseRange(request.header("Range"), object.size) : std::nullopt;
  // This is parseRange()'s unsatisfiable marker. The 416 carries the full size so that the client
  // can ask again with a range that fits.
  if (range && range->first > range->last) {
    HttpResponse refused = jsonError(416, "Requested range not satisfiable.");
    refused.setHeader("Content-Range", "bytes */" + std::to_string(object.size));
    return refused;
  }
  if (range) {
    response.status = 206;
    response.setHeader("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                            std::to_string(range->last) + "/" + std::to_string(object.size));
    // Both ends are included, hence the + 1: 100 to 199 is 100 bytes.
    response.body =
        bytes->substr(static_cast<size_t>(range->first), static_cast<size_t>(range->last - range->first + 1));
  } else {
    response.body = std::move(*bytes);
  }
  return response;
}

// REQUIRES: mutex_ held and store_ set. Works on its own copy of the object, so a 400 halfway
// through leaves the stored row untouched.
HttpResponse StorageService::patch(const HttpRequest& request, StorageObject object) {
  Result<Value> parsed = parseJson(request.body);
  if (!parsed.ok() || !parsed.value().isDictionary())
    return jsonError(400, "The body must be a JSON object.");
  const Dictionary& body = parsed.value().asDictionary();
  std::optional<std::string>* fields[] = {&object.cacheControl, &object.contentDisposition,
                                          &object.contentEncoding, &object.contentLanguage,
                                          &object.contentType};
  for (size_t i = 0; i < std::size(kContentFields); ++i) {
    const Value* value = body.find(kContentFields[i]);
    if (!value) continue;
    // A null clears the field, a string replaces it, and a field missing from the body keeps its
    // value.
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
      // Merges key by key: with a and c stored, {"a": null, "b": "x"} removes a, adds b and leaves
      // c alone. Only a null for the whole "metadata" clears everything.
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
  // Counts metadata edits, even an empty {} body. The generation stays, so the ETag built from it
  // doesn't change while the bytes are the same.
  object.metageneration += 1;
  object.updatedMillis = nowMillis();
  // update() returns an error or nothing, so a true condition means failure.
  if (store_->update(object)) return jsonError(500, "Cannot store the object's metadata.");
  return HttpResponse::json(200, metadataJson(object));
}

std::string StorageService::metadataJson(const StorageObject& object) const {
  Dictionary d;
  d.set("name", Value(object.name));
  d.set("bucket", Value(object.bucket));
  // 64-bit numbers are written as strings, because JSON readers that hold numbers as doubles lose
  // precision above 2^53.
  d.set("generation", Value(std::to_string(object.generation)));
  d.set("metageneration", Value(std::to_string(object.metageneration)));
  d.set("contentType", object.contentType ? Value(*object.contentType) : Value("application/octet-stream"));
  d.set("timeCreated", Value(rfc3339(object.timeCreatedMillis)));
  d.set("updated", Value(rfc3339(object.updatedMillis)));
  d.set("storageClass", Value("STANDARD"));
  d.set("size", Value(std::to_string(object.size)));
  d.set("md5Hash", Value(object.md5Base64));
  if (object.cacheControl) d.set("cacheControl", Value(*object.cacheControl));
  if (object.contentDisposition) d.set("contentDisposition", Value(*object.contentDisposition));
  if (object.contentEncoding) d.set("contentEncoding", Value(*object.contentEncoding));
  if (object.contentLanguage) d.set("contentLanguage", Value(*object.contentLanguage));
  if (!object.customMetadata.empty()) d.set("metadata", Value(object.customMetadata));
  d.set("downloadTokens", Value(object.downloadTokens));
  return writeJson(Value(std::move(d))).valueOr("{}");
}

// More lenient than patch(): metadata of the wrong type is skipped instead of refused. An existing
// object of the same name is replaced.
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
  // Has to stay under the lock, which nextGeneration() requires.
  object.generation = nextGeneration();
  object.metageneration = 1;
  object.timeCreatedMillis = object.updatedMillis = nowMillis();
  // Each seeding makes a new token, so replacing an object ends the download URLs that carried its
  // old one.
  object.downloadTokens = toLower(randomUuidString());
  // put() also fills in the size and hashes, so the object returned below is complete.
  if (OptionalError error = store_->put(object, bytes)) return *error;
  return object;
}

std::optional<StorageObject> StorageService::object(const std::string& bucket, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!store_) return std::nullopt;
  return store_->find(bucket, name);
}

size_t StorageService::objectCount() {
  std::lock_guard lock(mutex_);
  return store_ ? store_->objectCount() : 0;
}

// Returns a copy, which stays valid while further requests are logged.
std::vector<StorageSeenRequest> StorageService::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void StorageService::clearRequests() {
  std::lock_guard lock(mutex_);
  seen_.clear();
}

// Sets the count instead of adding to it, so failNext(0, status) cancels failures still pending.
void StorageService::failNext(int count, int status) {
  std::lock_guard lock(mutex_);
  failCount_ = count;
  failStatus_ = status;
}

void StorageService::resetNext(int count) {
  std::lock_guard lock(mutex_);
  resetCount_ = count;
}

// The rules are built before the lock is taken, and an invalid set leaves the current rules in
// force.
OptionalError StorageService::setRules(const std::vector<DatabaseRule>& rules) {
  std::variant<DatabaseRules, Error> made = DatabaseRules::make(rules);
  if (auto* error = std::get_if<Error>(&made)) return *error;
  std::lock_guard lock(mutex_);
  rules_ = std::get<DatabaseRules>(made);
  return std::nullopt;
}

std::filesystem::path StorageService::folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

} // namespace vod::backend
