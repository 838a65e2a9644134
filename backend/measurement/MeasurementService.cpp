/*
 * Serves a batch upload route and a per-app configuration route, and remembers what came in so
 * that tests can check it. Each handler first takes the next scripted reply, if one waits, then
 * runs its checks, and leaves through a local `answer` that passes the response to finish() for
 * recording. Uploaded bundles go to SQLite through Store; configurations are read afresh from a
 * JSON file and turned into protobuf messages by reflection. One mutex guards the store, the
 * folder, the scripts and the records, and open() must succeed before bundles can be stored.
 */
#include "backend/measurement/MeasurementService.h"

#include "backend/http/Router.h"
#include "backend/sqlite/Sqlite.h"
#include "measurement_backend.pb.h"
#include "platform/text/Json.h"
#include "platform/text/Strings.h"
#include "platform/threads/Clock.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <type_traits>
#include <vector>

namespace vod::backend {

namespace pb = vodbackend_measurement;

// Owns the database connection and has no lock of its own: callers hold the service's mutex_
// around insertAll() and all().
struct MeasurementService::Store {
  std::unique_ptr<SqliteDatabase> db;

  // Stores every bundle in one transaction; false (and nothing stored) when any write fails.
  bool insertAll(const pb::MeasurementBatch& batch, int64_t receivedMillis) {
    // Each early return below leaves without reaching commit(), which is what keeps a half-written
    // batch out of the table.
    SqliteTransaction transaction(*db);
    if (!transaction.begun()) return false;
    SqliteStatement statement =
        db->prepare("INSERT INTO bundles (received_msec, app_id, bundle) VALUES (?1, ?2, ?3)");
    if (!statement) return false;
    for (int i = 0; i < batch.bundles_size(); ++i) {
      const pb::MeasurementBundle& bundle = batch.bundles(i);
      std::string bytes;
      // The bundle is encoded again from the parsed message, so the stored bytes are this
      // service's encoding and not a slice of the request body.
      if (!bundle.SerializeToString(&bytes)) return false;
      // All rows of one batch carry the same receive time, taken once by the caller.
      statement.bindInt64(1, receivedMillis);
      statement.bindText(2, bundle.app_id());
      statement.bindBlob(3, bytes);
      if (!statement.run()) return false;
      // The prepared statement is reused for the next bundle: SQLite takes new bindings only after
      // a reset, and all three parameters are bound again each time round.
      statement.reset();
    }
    return transaction.commit();
  }

  std::vector<StoredBundle> all() {
    std::vector<StoredBundle> result;
    // With an AUTOINCREMENT key, ordering by id gives the order of insertion, also across batches.
    // Result columns count from 0, whereas the bound parameters above count from 1.
    SqliteStatement statement = db->prepare("SELECT id, app_id, bundle FROM bundles ORDER BY id");
    while (statement.step() == SqliteStep::row) {
      StoredBundle bundle;
      bundle.rowId = statement.columnInt64(0);
      bundle.appId = statement.columnText(1);
      bundle.bytes = statement.columnText(2);
      result.push_back(std::move(bundle));
    }
    return result;
  }
};

MeasurementService::MeasurementService() = default;
// Defined here because Store is incomplete in the header, and destroying a unique_ptr to it needs
// the full type.
MeasurementService::~MeasurementService() = default;

OptionalError MeasurementService::open(const std::filesystem::path& dataDir) {
  std::filesystem::path folder = dataDir / "measurement";
  auto opened = SqliteDatabase::openInPrivateFolder(
      folder, "bundles.sqlite", "the measurement store",
      "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS bundles (id INTEGER PRIMARY KEY "
      "AUTOINCREMENT, received_msec INTEGER NOT NULL, app_id TEXT NOT NULL, bundle BLOB NOT NULL)");
  // On failure nothing has been assigned yet, so a store opened earlier stays in use.
  if (auto* error = std::get_if<Error>(&opened)) return *error;
  auto store = std::make_unique<Store>();
  store->db = std::move(std::get<std::unique_ptr<SqliteDatabase>>(opened));
  // The slow work, opening the file and creating the table, is done before the lock is taken. The
  // store and its folder are then published together, and an earlier store is destroyed while no
  // other thread can be using it.
  std::lock_guard lock(mutex_);
  store_ = std::move(store);
  folder_ = std::move(folder);
  return std::nullopt;
}

void MeasurementService::close() {
  std::lock_guard lock(mutex_);
  // folder_ is kept, so the configuration route goes on reading its fixture after the bundle store
  // is closed.
  store_.reset();
}

void MeasurementService::registerRoutes(Router& router) {
  // The batch inflates no further than the service accepts, whatever the backend's body limit is.
  router.addRoute(
      "POST", "/a", [this](const HttpRequest& request) { return handleUpload(request); }, kMaxInflatedBytes);
  router.addRoute("GET", "/config/app/",
                  [this](const HttpRequest& request) { return handleConfig(request); });
}

std::filesystem::path MeasurementService::configFixtureFile() const {
  // open() may replace folder_ at the same time, hence the lock. Since it is taken here,
  // handleConfig() calls this without holding mutex_.
  std::lock_guard lock(mutex_);
  return folder_ / kConfigFixtureName;
}

namespace {

bool isDecimal(const std::string& text) {
  // Nineteen digits fit in an unsigned 64-bit number whatever they are. Signs and spaces are
  // refused ("+5", " 5"), leading zeros pass ("007"). The unsigned char parameter matters: isdigit
  // is undefined for negative char values.
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The media type of a Content-Type value, without parameters or surrounding spaces.
std::string_view mediaType(std::string_view value) {
  // Without a ';', find() gives npos and substr() keeps the whole value. For example " gzip ; x=1"
  // becomes " gzip " here and "gzip" after the trimming.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // The result is a view into the caller's string, which must outlive it.
  return value;
}

// What a bundle does against the wire contract, one line each (empty when nothing).
// Fills `message` from one JSON object of the configuration fixture, field by field through the
// message's own descriptor: a key is a field's name or its lowerCamelCase JSON name; integers may
// also come as decimal strings (the JSON form of 64-bit numbers). False for anything else (an
// unknown key, a wrong type, a number out of range).
template <class Message> bool fillFromJson(const Value& json, Message& message) {
  // Also refuses a nested message given as anything but an object, as the function calls itself
  // for those. When it returns false, `message` may already hold some fields, so the caller must
  // discard it.
  if (!json.isDictionary()) return false;
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  using FieldDescriptor = std::remove_cv_t<std::remove_pointer_t<decltype(descriptor->field(0))>>;
  for (const auto& [key, value] : json.asDictionary()) {
    const FieldDescriptor* field = descriptor->FindFieldByName(key);
    // The second lookup accepts the JSON spelling: a field declared as some_field is also found as
    // "someField".
    if (!field) field = descriptor->FindFieldByCamelcaseName(key);
    if (!field) return false;
    // Single and repeated fields are brought to one list of values, so that the conversion below
    // is written once. An empty array gives no items and is valid. The pointers refer into `json`,
    // which stays unchanged meanwhile.
    std::vector<const Value*> items;
    if (field->is_repeated()) {
      if (!value.isArray()) return false;
      for (const Value& item : value.asArray()) items.push_back(&item);
    } else {
      items.push_back(&value);
    }
    for (const Value* item : items) {
      // Reads one integer within [low, high], or nullopt. Negative numbers come back as their
      // two's complement bits, so the caller casts to int64_t first: -5 is returned as
      // 18446744073709551611 and becomes -5 again.
      auto integer = [&](int64_t low, uint64_t high) -> std::optional<uint64_t> {
        if (item->isInteger()) {
          // Unsigned values are handled apart because those above INT64_MAX do not fit asInt64().
          if (item->type() == Value::Type::UInt) {
            uint64_t number = item->asUInt64();
            return number <= high ? std::optional<uint64_t>(number) : std::nullopt;
          }
          int64_t number = item->asInt64();
          // The comparison with `high` is limited to positive numbers: cast to unsigned, a
          // negative one would look huge and be refused even for a signed field.
          if (number < low || (number > 0 && static_cast<uint64_t>(number) > high)) return std::nullopt;
          return static_cast<uint64_t>(number);
        }
        if (!item->isString()) return std::nullopt;
        const std::string& text = item->asString();
        // A leading minus is parsed only for signed fields. For unsigned ones "-5" falls through
        // to the unsigned parse, where from_chars does not accept the sign. No check against
        // `high` is needed, as the number cannot be positive.
        if (low < 0 && !text.empty() && text[0] == '-') {
          int64_t number = 0;
          auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
          if (error != std::errc() || end != text.data() + text.size() || number < low) return std::nullopt;
          return static_cast<uint64_t>(number);
        }
        uint64_t number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // from_chars stops at the first character it cannot use, so the end must be compared to
        // refuse "12x". A number too large for 64 bits is reported through `error`.
        if (text.empty() || error != std::errc() || end != text.data() + text.size() || number > high)
          return std::nullopt;
        return number;
      };
      bool repeated = field->is_repeated();
      switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: {
        auto number = integer(INT32_MIN, INT32_MAX);
        if (!number) return false;
        // Lossless, as the range was checked above: the first cast restores the sign, the second
        // only narrows.
        int32_t v = static_cast<int32_t>(static_cast<int64_t>(*number));
        repeated ? reflection->AddInt32(&message, field, v) : reflection->SetInt32(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_INT64: {
        auto number = integer(INT64_MIN, INT64_MAX);
        if (!number) return false;
        int64_t v = static_cast<int64_t>(*number);
        repeated ? reflection->AddInt64(&message, field, v) : reflection->SetInt64(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT32: {
        auto number = integer(0, UINT32_MAX);
        if (!number) return false;
        uint32_t v = static_cast<uint32_t>(*number);
        repeated ? reflection->AddUInt32(&message, field, v) : reflection->SetUInt32(&message, field, v);
        break;
      }
      case FieldDescriptor::CPPTYPE_UINT64: {
        auto number = integer(0, UINT64_MAX);
        if (!number) return false;
        repeated ? reflection->AddUInt64(&message, field, *number)
                 : reflection->SetUInt64(&message, field, *number);
        break;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT: {
        if (!item->isNumber()) return false;
        double v = item->asDouble();
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE)
          repeated ? reflection->AddDouble(&message, field, v) : reflection->SetDouble(&message, field, v);
        else
          repeated ? reflection->AddFloat(&message, field, static_cast<float>(v))
                   : reflection->SetFloat(&message, field, static_cast<float>(v));
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (!item->isBool()) return false;
        repeated ? reflection->AddBool(&message, field, item->asBool())
                 : reflection->SetBool(&message, field, item->asBool());
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        // The configuration has text fields only (no bytes, which JSON would carry as base64).
        if (!item->isString() || field->type() == FieldDescriptor::TYPE_BYTES) return false;
        repeated ? reflection->AddString(&message, field, item->asString())
                 : reflection->SetString(&message, field, item->asString());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // Either call attaches the child to the parent before it is filled, so an empty JSON
        // object still leaves the field present.
        auto* child =
            repeated ? reflection->AddMessage(&message, field) : reflection->MutableMessage(&message, field);
        if (!fillFromJson(*item, *child)) return false;
        break;
      }
      default: // enumerations: the configuration carries none (its match types are plain numbers)
        return false;
      }
    }
  }
  return true;
}

// Lists each broken rule as one line, so a single bundle can give several. `index` is the bundle's
// position in its batch, from 0: the second bundle with version 2 gives "bundle 1:
// protocol_version is 2, not 1". Equal start and end times pass.
std::vector<std::string> violationsOf(const pb::MeasurementBundle& bundle, int index) {
  std::vector<std::string> found;
  std::string where = "bundle " + std::to_string(index) + ": ";
  if (bundle.protocol_version() != 1)
    found.push_back(where + "protocol_version is " + std::to_string(bundle.protocol_version()) + ", not 1");
  if (bundle.app_id().empty()) found.push_back(where + "app_id is empty");
  if (bundle.end_timestamp_millis() < bundle.start_timestamp_millis())
    found.push_back(where + "end_timestamp_millis is before start_timestamp_millis");
  for (int e = 0; e < bundle.events_size(); ++e) {
    const pb::Event& event = bundle.events(e);
    // An event without parameters is flagged too, as any_of is false on an empty range; a bundle
    // without events has nothing to flag here.
    bool hasOrigin = std::any_of(event.params().begin(), event.params().end(),
                                 [](const pb::EventParam& param) { return param.name() == "_o"; });
    if (!hasOrigin)
      found.push_back(where + "event " + std::to_string(e) + " (" + event.name() + ") has no \"_o\"");
  }
  return found;
}

// Formats a file time as an HTTP date in GMT. The result has whole seconds only, so two writes
// within the same second give the same text, and handleConfig() cannot tell them apart.
std::string httpDate(std::filesystem::file_time_type time) {
  auto system = std::chrono::file_clock::to_sys(time);
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
  std::tm parts{};
  // gmtime_r writes to a local buffer, where gmtime would share one between threads.
  gmtime_r(&seconds, &parts);
  char text[64];
  size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return std::string(text, length);
}

} // namespace

std::optional<MeasurementService::ScriptedReply>
MeasurementService::nextScripted(std::deque<ScriptedReply>& script) {
  // Both scripts are guarded by mutex_, so concurrent requests each take a different reply, in the
  // order scripted.
  std::lock_guard lock(mutex_);
  if (script.empty()) return std::nullopt;
  ScriptedReply reply = std::move(script.front());
  script.pop_front();
  return reply;
}

HttpResponse MeasurementService::finish(ReceivedRequest request, HttpResponse response, bool upload) {
  request.status = response.action == HttpResponse::Action::kDropConnection ? 0 : response.status;
  {
    std::lock_guard lock(mutex_);
    // Computed before the request is moved into the list, when its strings are still there to
    // measure.
    size_t bytes = request.method.size() + request.target.size() + pairBytes(request.headers);
    received_.add(std::move(request), bytes);
    if (upload) ++uploadsAnswered_;
  }
  // Signalled after the count has changed. Configuration requests wake the waiters as well, which
  // is harmless because waitForUploads() checks its condition again.
  changed_.notify_all();
  return response;
}

HttpResponse MeasurementService::handleUpload(const HttpRequest& request) {
  ReceivedRequest seen{request.method, request.target, request.headers, 0};
  // Taken before any check, so a request refused below still uses up one scripted reply.
  std::optional<ScriptedReply> scripted = nextScripted(uploadScript_);
  // Moves `seen` away, so it may run only once per request; each path returns right after it. The
  // delay is only noted on the response, and the handler itself does not sleep.
  auto answer = [&](HttpResponse response) {
    if (scripted) response.delay = scripted->delay;
    return finish(std::move(seen), std::move(response), true);
  };
  if (scripted && scripted->drop) return answer(HttpResponse::drop());
  // Status 0, 200 or 204 goes on to the normal checks, which can still refuse the request with
  // another status.
  if (scripted && scripted->status != 0 && scripted->status != 200 && scripted->status != 204)
    return answer(HttpResponse::text(scripted->status, "Scripted failure.\n"));

  std::optional<std::string> type = request.header("Content-Type");
  if (!type || !equalsIgnoringAsciiCase(mediaType(*type), "application/x-www-form-urlencoded"))
    return answer(HttpResponse::text(415, "Content-Type must be application/x-www-form-urlencoded.\n"));
  std::optional<std::string> encoding = request.header("Content-Encoding");
  if (!encoding || !equalsIgnoringAsciiCase(mediaType(*encoding), "gzip"))
    return answer(HttpResponse::text(415, "Content-Encoding must be gzip.\n"));
  // Only the presence and form of the header are checked. Its value is not compared with
  // body.size(), since the body has been inflated by now.
  std::optional<std::string> length = request.header("Content-Length");
  if (!length || !isDecimal(*length))
    return answer(HttpResponse::text(411, "A decimal Content-Length is required.\n"));
  if (request.body.size() > kMaxInflatedBytes)
    return answer(HttpResponse::text(413, "The batch inflates beyond 16 MiB.\n"));

  pb::MeasurementBatch batch;
  if (!batch.ParseFromString(request.body))
    return answer(HttpResponse::text(400, "The body is not a measurement batch.\n"));
  // An empty body parses as an empty batch, so this is the check that refuses it.
  if (batch.bundles_size() == 0) return answer(HttpResponse::text(400, "The batch holds no bundles.\n"));
  // Looks at the batch's own level only; unknown fields inside a bundle do not refuse the upload.
  if (!batch.unknown_fields().empty())
    return answer(HttpResponse::text(400, "The body carries fields a measurement batch does not have.\n"));

  // Gathered before the lock is taken, as reading the batch needs no shared state.
  std::vector<std::string> found;
  for (int i = 0; i < batch.bundles_size(); ++i) {
    std::vector<std::string> more = violationsOf(batch.bundles(i), i);
    found.insert(found.end(), more.begin(), more.end());
  }
  {
    std::lock_guard lock(mutex_);
    if (!store_) return answer(HttpResponse::text(503, "The measurement store is closed.\n"));
    if (!store_->insertAll(batch, Clock::shared()->nowMilliseconds()))
      return answer(HttpResponse::text(500, "The batch could not be stored.\n"));
    // Reached only after the batch was stored, so a refused upload adds no violations.
    violations_.insert(violations_.end(), found.begin(), found.end());
    // Kept for the tests like the received requests: the most recent only.
    if (violations_.size() > kRecentRecordsCount)
      violations_.erase(violations_.begin(), violations_.end() - static_cast<ptrdiff_t>(kRecentRecordsCount));
  }
  // Only 0, 200 and 204 get this far: a scripted 200 is answered as 200, everything else as 204.
  int status = scripted && scripted->status != 0 ? scripted->status : 204;
  return answer(HttpResponse::text(status, ""));
}

HttpResponse MeasurementService::handleConfig(const HttpRequest& request) {
  ReceivedRequest seen{request.method, request.target, request.headers, 0};
  std::optional<ScriptedReply> scripted = nextScripted(configScript_);
  auto answer = [&](HttpResponse response) {
    if (scripted) response.delay = scripted->delay;
    return finish(std::move(seen), std::move(response), false);
  };
  if (scripted && scripted->drop) return answer(HttpResponse::drop());
  // Answers without looking at the app ID or the fixture. An empty scripted body counts as well,
  // because the test is whether one was set.
  if (scripted && scripted->body) {
    HttpResponse response =
        HttpResponse::text(scripted->status != 0 ? scripted->status : 200, *scripted->body);
    response.headers.clear();
    response.setHeader("Content-Type", "application/x-protobuf");
    return answer(std::move(response));
  }
  // Unlike on the upload route, a scripted 200 also ends the request here. A reply with only a
  // delay falls through to the normal answer.
  if (scripted && scripted->status != 0)
    return answer(HttpResponse::text(scripted->status, "Scripted reply.\n"));

  constexpr std::string_view kPrefix = "/config/app/";
  // Only the prefix's length is used, so the path must begin with it: substr() throws when the
  // path is shorter.
  std::string_view segment = std::string_view(request.path).substr(kPrefix.size());
  // Checked before decoding, so an encoded slash (%2F) inside an app ID is not taken for a
  // separator.
  if (segment.empty() || segment.find('/') != std::string_view::npos)
    return answer(HttpResponse::text(404, "No such app.\n"));
  std::string appId = percentDecode(segment, false);

  std::filesystem::path file = configFixtureFile();
  std::error_code error;
  // The time is read before the content. If the file is replaced in between, the new content goes
  // out under the old date, and the client's next conditional request gets a full answer instead
  // of a wrong 304.
  std::filesystem::file_time_type modified = std::filesystem::last_write_time(file, error);
  if (error) return answer(HttpResponse::text(404, "No configuration for this app.\n"));
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return answer(HttpResponse::text(500, "The configuration fixture cannot be read.\n"));

  // The fixture maps app IDs to configurations; all of it must be valid.
  Result<Value> fixture = parseJson(text.str());
  if (!fixture.ok() || !fixture.value().isDictionary())
    return answer(HttpResponse::text(500, "The configuration fixture is not valid.\n"));
  std::optional<pb::MeasurementConfig> found;
  // The loop does not stop at the match: one bad entry anywhere makes every app's request fail,
  // which shows a broken fixture early.
  for (const auto& [id, json] : fixture.value().asDictionary()) {
    pb::MeasurementConfig config;
    if (!fillFromJson(json, config))
      return answer(HttpResponse::text(500, "The configuration fixture is not valid.\n"));
    if (id == appId) found = std::move(config);
  }
  if (!found) return answer(HttpResponse::text(404, "No configuration for this app.\n"));

  std::string lastModified = httpDate(modified);
  std::optional<std::string> since = request.header("If-Modified-Since");
  // An exact text comparison, not a date comparison: an earlier, later or differently written date
  // gets the full answer. An unknown app has already been answered 404.
  if (since && *since == lastModified) {
    HttpResponse response = HttpResponse::text(304, "");
    response.headers.clear();
    response.setHeader("Last-Modified", lastModified);
    return answer(std::move(response));
  }
  std::string body;
  found->SerializeToString(&body);
  HttpResponse response = HttpResponse::text(200, std::move(body));
  response.headers.clear();
  response.setHeader("Content-Type", "application/x-protobuf");
  response.setHeader("Last-Modified", lastModified);
  return answer(std::move(response));
}

void MeasurementService::scriptUploads(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  // Replaces replies still waiting instead of adding to them; an empty list cancels them.
  uploadScript_.assign(replies.begin(), replies.end());
}

void MeasurementService::scriptConfigs(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  configScript_.assign(replies.begin(), replies.end());
}

std::vector<MeasurementService::ReceivedRequest> MeasurementService::received() const {
  std::lock_guard lock(mutex_);
  return received_.list();
}

bool MeasurementService::waitForUploads(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once when the count is already reached. The lock is released while waiting, so
  // finish() can record uploads.
  return changed_.wait_for(lock, timeout, [&] { return uploadsAnswered_ >= count; });
}

std::vector<MeasurementService::StoredBundle> MeasurementService::storedBundles() const {
  std::lock_guard lock(mutex_);
  return store_ ? store_->all() : std::vector<StoredBundle>{};
}

std::vector<std::string> MeasurementService::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

void MeasurementService::clear() {
  std::lock_guard lock(mutex_);
  received_.clear();
  // Later waits count from zero again. Waiters need no signal, as a lower count cannot satisfy
  // them.
  uploadsAnswered_ = 0;
  violations_.clear();
  uploadScript_.clear();
  configScript_.clear();
}

} // namespace vod::backend
